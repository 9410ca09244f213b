// The command line through the real executable: usage bytes, exit statuses,
// option order, the commands' output lines, lenient input and failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "codec/base64.h"
#include "run_binary.h"
#include "tests/support/test_files.h"

namespace {

const std::string USAGE_AFTER_BANNER =
    "Usage: vurodoze [options]\n"
    "\n"
    "Options:\n"
    "  -h, --help\n"
    "      Print this message\n"
    "  -e <text>\n"
    "      Encrypt data, data must be converted to base64 format first\n"
    "  -d <text>\n"
    "      Decrypt data (base64 encoded)\n"
    "\n";

const std::string BANNER = "vurodoze 1.0.0.10 - Data protection utility";

constexpr uint32_t ERROR_INVALID_DATA = 13;

std::vector<uint8_t> decode(const std::string& text)
{
    std::vector<uint8_t> bytes(text.size() + 1);
    int32_t count = static_cast<int32_t>(text.size());
    EXPECT_TRUE(base64_decode(text.data(), count, bytes.data(), &count));
    bytes.resize(static_cast<size_t>(count));
    return bytes;
}

std::string encode(const std::vector<uint8_t>& bytes)
{
    const auto size = static_cast<int32_t>(bytes.size());
    std::string text(static_cast<size_t>(base64_encoded_length(size, 0)), '\0');
    int32_t count = static_cast<int32_t>(text.size());
    EXPECT_TRUE(base64_encode(bytes.data(), size, text.data(), &count));
    text.resize(static_cast<size_t>(count));
    return text;
}

class CommandLine : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        home_ = make_temp_dir("vurodoze-cli");
    }

    static void TearDownTestSuite()
    {
        remove_tree(home_);
    }

    static run_result run(const std::vector<std::string>& args)
    {
        return run_vurodoze(args, {platform_is_windows() ? "" : home_, ""});
    }

    // Protects `text` and answers the printed blob; fails the test when the
    // output is not the three lines of success.
    static std::string protect(const std::string& text)
    {
        const run_result r = run({"-e", text});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const command_lines lines = split_command_output(r.out);
        EXPECT_TRUE(lines.ok) << r.out;
        EXPECT_EQ(lines.status, "Encrypt succeeded.");
        EXPECT_EQ(lines.data.substr(0, 6), "Data: ");
        return lines.data.substr(std::min<size_t>(6, lines.data.size()));
    }

    static std::string home_;
};

std::string CommandLine::home_;

TEST_F(CommandLine, IncompleteCommandsPrintUsageAndExitOne)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-d"},
        {"-e"},
        {"QUJD"},
        {"-d", "-e"},
        {"-h"},
        {"--help"},
        {"-h", "-e", "QUJD"},
        {"--help", "-d", "QUJD"},
        {"-e", "-h", "QUJD"},  // the stop comes before the text
        {"QUJD", "--help", "-e"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const run_result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const size_t banner_end = r.err.find('\n');
        ASSERT_NE(banner_end, std::string::npos);
        EXPECT_EQ(r.err.substr(0, BANNER.size()), BANNER);
        EXPECT_EQ(r.err.substr(banner_end + 1), USAGE_AFTER_BANNER);
    }
}

TEST_F(CommandLine, LastOptionDecidesAndAnyOtherArgumentIsText)
{
    struct order_case {
        std::vector<std::string> args;
        const char* status_line;
    };
    // "QUJD" is three bytes: no blob, so a decrypt run fails, which shows it ran.
    const std::vector<order_case> cases = {
        {{"-d", "QUJD"}, "Decrypt failed"},           {{"QUJD", "-d"}, "Decrypt failed"},
        {{"-d", "-e", "QUJD"}, "Encrypt succeeded."}, {{"-e", "-d", "QUJD"}, "Decrypt failed"},
        {{"-e", "QUJD", "-h"}, "Encrypt succeeded."}, {{"-d", "QUJD", "--help"}, "Decrypt failed"},
        {{"-d", "--helpx"}, "Decrypt failed"},        {{"-d", "--HELP"}, "Decrypt failed"},
        {{"-e", "-"}, "Encrypt succeeded."},          {{"-e", "--"}, "Encrypt succeeded."},
        {{"-e", "-x"}, "Encrypt succeeded."},         {{"-e", "-help"}, "Encrypt succeeded."},
        {{"-e", ""}, "Encrypt succeeded."},
    };
    for (const order_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const run_result r = run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind(c.status_line, 0), 0U) << r.out;
    }
}

TEST_F(CommandLine, RoundTripPrintsTheExactLines)
{
    const std::string blob = protect("aGVsbG8=");
    const std::vector<uint8_t> blob_bytes = decode(blob);
    EXPECT_EQ(blob, encode(blob_bytes)) << "not one padded Base64 line";

    const run_result sealed = run({"-e", "aGVsbG8="});
    EXPECT_EQ(split_command_output(sealed.out).length,
              "Returned data length: " +
                  std::to_string(decode(split_command_output(sealed.out).data.substr(6)).size()));

    const run_result opened = run({"-d", blob});
    EXPECT_EQ(opened.status, 0);
    EXPECT_EQ(opened.err, "");
    EXPECT_EQ(opened.out, "Decrypt succeeded.\nReturned data length: 5\nData: aGVsbG8=\n");
}

TEST_F(CommandLine, LaterTextWinsAndIsTheOneProtected)
{
    const run_result r = run({"-e", "AAAA", "QUJD"});
    const std::string blob = split_command_output(r.out).data.substr(6);
    EXPECT_EQ(run({"-d", blob}).out, "Decrypt succeeded.\nReturned data length: 3\nData: QUJD\n");
}

TEST_F(CommandLine, InputIsReadLeniently)
{
    // Only the alphabet characters count, in the secret and in the blob.
    const std::string blob = protect(" aGVs\r\nbG8=====\t!");
    std::string wrapped;
    for (size_t i = 0; i < blob.size(); i += 20) {
        wrapped += blob.substr(i, 20) + "\n ";
    }
    EXPECT_EQ(run({"-d", wrapped}).out,
              "Decrypt succeeded.\nReturned data length: 5\nData: aGVsbG8=\n");
}

TEST_F(CommandLine, EmptySecretsRoundTripToAnEmptyDataLine)
{
    // "*" also shows that wildcards reach the tool unexpanded: expanded in
    // the test's working directory, it would name files.
    for (const std::string text : {"", "!!!", "====", "Q", "*", "\xc3\xa9\x80\xff"}) {
        SCOPED_TRACE(text);
        const std::string blob = protect(text);
        EXPECT_EQ(run({"-d", blob}).out, "Decrypt succeeded.\nReturned data length: 0\nData: \n");
    }
}

TEST_F(CommandLine, LongResultsStayOnOneLine)
{
    // Windows caps a whole command line at 32,767 characters.
    const size_t largest = platform_is_windows() ? 16U * 1024U : 64U * 1024U;
    for (const size_t size : {size_t{57}, size_t{58}, size_t{4096}, largest}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> secret(size);
        for (size_t i = 0; i < size; ++i) {
            secret[i] = static_cast<uint8_t>(i * 31 + 7);
        }
        const std::string text = encode(secret);
        const run_result opened = run({"-d", protect(text)});
        EXPECT_EQ(opened.out, "Decrypt succeeded.\nReturned data length: " + std::to_string(size) +
                                  "\nData: " + text + "\n");
    }
}

TEST_F(CommandLine, AlteredOrJunkBlobsFailWithOneLine)
{
    const std::string blob = protect("c2VjcmV0");
    std::vector<std::string> junk = {"", "QUJD", "!!!!", blob.substr(0, blob.size() / 2)};
    // Every byte of our own blobs is authenticated; the Windows tests run
    // under Wine, whose blobs carry unchecked header text, so there only the
    // tail is altered.
    // The first character of the last group: all its bits reach the blob,
    // unlike a character before "=" padding, whose low bits are dropped.
    std::vector<size_t> positions = {blob.size() - 4};
    if (!platform_is_windows()) {
        positions.insert(positions.end(), {0, blob.size() / 2});
    }
    for (const size_t at : positions) {
        std::string altered = blob;
        altered[at] = altered[at] == 'A' ? 'B' : 'A';
        junk.push_back(altered);
    }
    for (const std::string& text : junk) {
        SCOPED_TRACE(text);
        const run_result r = run({"-d", text});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(r.out.rfind("Decrypt failed, error code ", 0), 0U) << r.out;
        const std::string code = r.out.substr(27, r.out.size() - 27 - 2);
        EXPECT_EQ(r.out.substr(r.out.size() - 2), ".\n");
        EXPECT_FALSE(code.empty());
        EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
    }
    if (!platform_is_windows()) {
        EXPECT_EQ(run({"-d", "QUJD"}).out,
                  "Decrypt failed, error code " + std::to_string(ERROR_INVALID_DATA) + ".\n");
        EXPECT_EQ(run({"-d", ""}).out,
                  "Decrypt failed, error code " + std::to_string(ERROR_INVALID_DATA) + ".\n");
    }
}

TEST_F(CommandLine, LostOutputIsAFailureNotASuccess)
{
    if (platform_is_windows()) {
        GTEST_SKIP() << "/dev/full is a Linux device";
    }
    struct lost_output_case {
        const char* name;
        run_options options;
        const char* error;
    };
    const lost_output_case cases[] = {
        {"full disk", {home_, "/dev/full"}, "vurodoze: write error: No space left on device\n"},
        {"reader gone", {home_, "", true}, "vurodoze: write error: Broken pipe\n"},
    };
    for (const lost_output_case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* option : {"-e", "-d"}) {
            const run_result r = run_vurodoze({option, "QUJD"}, c.options);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, c.error);
        }
    }

    const run_result usage = run_vurodoze({"-h"}, {home_, "/dev/full"});
    EXPECT_EQ(usage.status, 1) << "usage goes to standard error only";
}

}  // namespace
