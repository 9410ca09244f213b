// Protecting and opening through the executable under test, the way every
// test that drives the tool does it. Apart from run.cpp so that programs
// without GoogleTest (the fuzz targets) can link the rest of the support.
#include <gtest/gtest.h>

#include "tests/support/run.h"

std::string success_data(const std::string& out, const std::string& verb)
{
    const command_output parsed = parse_output(out);
    return parsed.ok && parsed.verb == verb ? parsed.data : "";
}

std::string printed_blob_of(const run_result& encrypted)
{
    const std::string blob = success_data(encrypted.out, "Encrypt");
    EXPECT_EQ(encrypted.status, 0);
    EXPECT_EQ(encrypted.err, "");
    EXPECT_FALSE(blob.empty()) << "no blob printed: " << encrypted.out.substr(0, 200)
                               << encrypted.err;
    return encrypted.status == 0 ? blob : "";
}

std::string protect_through_tool(const std::string& secret, const run_options& options)
{
    return printed_blob_of(run_vurodoze({"-e", secret}, options));
}

std::optional<std::string> opened_through_tool(const std::string& blob, const run_options& options)
{
    const command_output parsed = parse_output(run_vurodoze({"-d", blob}, options).out);
    if (!parsed.ok || parsed.verb != "Decrypt") {
        return std::nullopt;
    }
    return parsed.data;
}
