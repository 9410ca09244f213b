// Command lines at the edges of what Linux allows: the largest single
// argument it passes and a thousand arguments. Each run does what the option
// scan and the commands say, ends normally, and stays within a few megabytes
// of what a tiny run needs. The scan's rules case by case, and texts without
// Base64 characters, are the command-line tests' (tests/cli).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "protect/dpapi.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/formats.h"
#include "tests/support/run.h"

namespace {

// MAX_ARG_STRLEN is 131072 bytes including the terminating NUL.
constexpr size_t LARGEST_ARGUMENT = 131071;
constexpr long MEMORY_MARGIN_KIB = 16L * 1024;

class BadCommandLines : public ::testing::Test {
protected:
    void SetUp() override
    {
        const run_result help = run_vurodoze({"-h"}, options_);
        ASSERT_EQ(help.status, 1);
        usage_ = help.err;
        ASSERT_NE(usage_.find("Usage: vurodoze [options]\n"), std::string::npos);
        const run_result small = run_vurodoze({"-e", "QUJD"}, options_);
        ASSERT_TRUE(parse_output(small.out).ok);
        baseline_kib_ = std::max(help.peak_rss_kib, small.peak_rss_kib);
    }

    run_result run_bounded(const std::vector<std::string>& args) const
    {
        run_result result = run_vurodoze(args, options_);
        EXPECT_LE(result.peak_rss_kib, baseline_kib_ + MEMORY_MARGIN_KIB)
            << "peak memory of a run with " << args.size() << " arguments";
        EXPECT_LT(result.status, 128) << "ended by signal " << result.status - 128;
        return result;
    }

    // The Base64 of what the blob printed by an encrypt run opens to.
    std::optional<std::string> opened_data(const run_result& encrypted) const
    {
        return opened_through_tool(printed_blob_of(encrypted), options_);
    }

    const std::string& usage() const
    {
        return usage_;
    }

private:
    scratch_dir root_{"bad-line"};
    home_layout layout_ = make_home(root_.path());
    run_options options_ = with_home(layout_.home);
    std::string usage_;      // what -h prints on standard error
    long baseline_kib_ = 0;  // peak memory of a run on a four-character text
};

byte_string random_bytes(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    byte_string bytes(size);
    for (uint8_t& b : bytes) {
        b = static_cast<uint8_t>(random());
    }
    return bytes;
}

TEST_F(BadCommandLines, LargestSingleArgumentInBothDirections)
{
    // The largest secret whose blob's Base64 still fits in one argument:
    // 98,240 bytes make a blob of 98,301, printed as 131,068 characters.
    // Each text is filled up to the limit with pad characters, which the
    // decoder skips, so every run here is given the longest argument there
    // is, and the blob comes back through a real one.
    const byte_string secret = random_bytes(98240, 1);
    std::string text = to_base64(secret);
    text.resize(LARGEST_ARGUMENT, '=');
    const run_result encrypted = run_bounded({"-e", text});
    const command_output lines = parse_output(encrypted.out);
    ASSERT_TRUE(lines.ok) << encrypted.out.substr(0, 200);
    EXPECT_EQ(lines.length, secret.size() + BLOB_OVERHEAD);
    ASSERT_LE(lines.data.size(), LARGEST_ARGUMENT);

    std::string blob_text = lines.data;
    blob_text.resize(LARGEST_ARGUMENT, '=');
    const run_result decrypted = run_bounded({"-d", blob_text});
    const command_output back = parse_output(decrypted.out);
    ASSERT_TRUE(back.ok) << decrypted.out.substr(0, 200);
    EXPECT_EQ(back.length, secret.size());
    EXPECT_EQ(back.data, to_base64(secret));

    // One byte more and the blob's text would fit in no argument: the
    // failure line alone, and no blob.
    std::string one_more = to_base64(random_bytes(98241, 2));
    one_more.resize(LARGEST_ARGUMENT, '=');
    // (Cut short, so that a blob printed by mistake does not flood the log.)
    EXPECT_EQ(run_bounded({"-e", one_more}).out.substr(0, 200),
              failure_line("Encrypt", ERROR_FILENAME_EXCED_RANGE));

    // Junk of the same size decodes to 98,303 zero bytes: no blob.
    const run_result junk = run_bounded({"-d", std::string(LARGEST_ARGUMENT, 'A')});
    EXPECT_EQ(junk.out, failure_line("Decrypt", ERROR_INVALID_DATA));
}

TEST_F(BadCommandLines, AThousandArguments)
{
    auto text_of = [](int i) { return to_base64(bytes_of("argument " + std::to_string(i))); };
    std::vector<std::string> texts_then_option;
    texts_then_option.reserve(1000);
    for (int i = 0; i < 999; ++i) {
        texts_then_option.push_back(text_of(i));
    }
    texts_then_option.emplace_back("-e");

    std::vector<std::string> help_in_the_middle{"-e"};
    help_in_the_middle.reserve(1000);
    for (int i = 0; i < 999; ++i) {
        help_in_the_middle.push_back(i == 499 ? "-h" : text_of(i));
    }
    std::vector<std::string> empty_texts(999, "");
    empty_texts.emplace_back("-e");

    struct thousand_case {
        const char* name;
        std::vector<std::string> args;
        bool usage;
        std::string protected_data;
    };
    const thousand_case cases[] = {
        {"the last of 999 texts wins", texts_then_option, false, text_of(998)},
        {"-h stops the scan after text 498", help_in_the_middle, false, text_of(498)},
        {"999 empty texts", empty_texts, false, ""},
        {"a thousand -d and no text", std::vector<std::string>(1000, "-d"), true, ""},
        {"a thousand -h", std::vector<std::string>(1000, "-h"), true, ""},
    };
    for (const thousand_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.args.size(), 1000U);
        const run_result result = run_bounded(c.args);
        if (c.usage) {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, usage());
        } else {
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(opened_data(result), c.protected_data);
        }
    }
}

}  // namespace
