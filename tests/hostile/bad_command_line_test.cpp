// Command lines at the edges: the largest single argument Linux passes, texts
// of bytes that are no Base64 at all, bytes 0x80 to 0xFF, a thousand
// arguments, and random mixes of option words and texts. Each run does what
// the option scan and the commands say, ends normally, and stays within a
// few megabytes of what a tiny run needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "protect/dpapi.h"
#include "tests/hostile/child_run.h"
#include "tests/hostile/hostile_support.h"

namespace {

// MAX_ARG_STRLEN is 131072 bytes including the terminating NUL.
constexpr size_t LARGEST_ARGUMENT = 131071;
constexpr size_t BLOB_OVERHEAD_BYTES = 61;
constexpr long MEMORY_MARGIN_KIB = 16L * 1024;

const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool in_alphabet(char c)
{
    return c != '\0' && std::string(ALPHABET).find(c) != std::string::npos;
}

struct bad_line_context {
    std::string root;
    std::string home;
    child_setup setup;
    std::string usage;      // what -h prints on standard error
    long baseline_kib = 0;  // peak memory of a run on a four-character text
};

void prepare(bad_line_context* context)
{
    context->root = make_scratch_dir();
    context->home = context->root + "/home";
    make_directory(context->home, 0700);
    context->setup = with_home(context->home);
    const child_result help = run_binary({"-h"}, context->setup);
    ASSERT_EQ(help.status, 1);
    context->usage = help.err;
    ASSERT_NE(context->usage.find("Usage: vurodoze [options]\n"), std::string::npos);
    const child_result small = run_binary({"-e", "QUJD"}, context->setup);
    ASSERT_TRUE(parse_success(small.out).ok);
    context->baseline_kib = std::max(help.peak_rss_kib, small.peak_rss_kib);
}

child_result run_bounded(const bad_line_context& context, const std::vector<std::string>& args)
{
    child_result result = run_binary(args, context.setup);
    EXPECT_LE(result.peak_rss_kib, context.baseline_kib + MEMORY_MARGIN_KIB)
        << "peak memory of a run with " << args.size() << " arguments";
    EXPECT_LT(result.status, 128) << "ended by signal " << result.status - 128;
    return result;
}

// The Base64 of what the blob printed by an encrypt run opens to.
std::string opened_data(const bad_line_context& context, const child_result& encrypted)
{
    const success_lines lines = parse_success(encrypted.out);
    EXPECT_TRUE(lines.ok && lines.verb == "Encrypt") << encrypted.out;
    const child_result opened = run_binary({"-d", lines.data}, context.setup);
    const success_lines back = parse_success(opened.out);
    EXPECT_TRUE(back.ok) << opened.out;
    return back.data;
}

byte_string random_bytes(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    byte_string bytes(size);
    for (uint8_t& b : bytes) {
        b = static_cast<uint8_t>(random());
    }
    return bytes;
}

}  // namespace

TEST(BadCommandLines, LargestSingleArgumentInBothDirections)
{
    bad_line_context context;
    prepare(&context);

    // The largest secret whose blob's Base64 still fits in one argument:
    // 98,240 bytes make a blob of 98,301, printed as 131,068 characters.
    // Both texts are filled up to the limit with pad characters, which the
    // decoder skips, so each run is given the longest argument there is.
    const byte_string secret = random_bytes(98240, 1);
    std::string text = to_base64(secret);
    text.resize(LARGEST_ARGUMENT, '=');
    const child_result encrypted = run_bounded(context, {"-e", text});
    const success_lines lines = parse_success(encrypted.out);
    ASSERT_TRUE(lines.ok) << encrypted.out.substr(0, 200);
    EXPECT_EQ(lines.length, secret.size() + BLOB_OVERHEAD_BYTES);
    ASSERT_LE(lines.data.size(), LARGEST_ARGUMENT);

    std::string blob_text = lines.data;
    blob_text.resize(LARGEST_ARGUMENT, '=');
    const child_result decrypted = run_bounded(context, {"-d", blob_text});
    const success_lines back = parse_success(decrypted.out);
    ASSERT_TRUE(back.ok) << decrypted.out.substr(0, 200);
    EXPECT_EQ(back.length, secret.size());
    EXPECT_EQ(back.data, to_base64(secret));

    // One byte more and the blob's text would not fit in any argument: the
    // failure line and no blob.
    std::string too_long = to_base64(random_bytes(98241, 2));
    too_long.resize(LARGEST_ARGUMENT, '=');
    const child_result refused = run_bounded(context, {"-e", too_long});
    EXPECT_EQ(refused.out, failure_line("Encrypt", ERROR_FILENAME_EXCED_RANGE));

    // Junk of the same size decodes to 98,303 zero bytes: no blob.
    const child_result junk = run_bounded(context, {"-d", std::string(LARGEST_ARGUMENT, 'A')});
    EXPECT_EQ(junk.out, failure_line("Decrypt", ERROR_INVALID_DATA));
}

TEST(BadCommandLines, TextsWithoutBase64Characters)
{
    bad_line_context context;
    prepare(&context);
    std::string no_alphabet;
    std::string high_bytes;
    for (int c = 1; c < 256; ++c) {
        if (!in_alphabet(static_cast<char>(c))) {
            no_alphabet += static_cast<char>(c);
        }
        if (c >= 0x80) {
            high_bytes += static_cast<char>(c);
        }
    }
    // High bytes between the characters of "QUJD" are skipped like spaces.
    std::string mixed;
    for (size_t i = 0; i < 4; ++i) {
        mixed += high_bytes.substr(i * 32, 32);
        mixed += "QUJD"[i];
    }

    struct text_case {
        const char* name;
        std::string text;
        std::string protected_data;  // what the encrypted blob opens to
    };
    const text_case cases[] = {
        {"every byte outside the alphabet", no_alphabet, ""},
        {"bytes 0x80 to 0xFF", high_bytes, ""},
        {"0x80 to 0xFF around QUJD", mixed, "QUJD"},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.name);
        const child_result encrypted = run_bounded(context, {"-e", c.text});
        EXPECT_EQ(encrypted.status, 0);
        EXPECT_EQ(opened_data(context, encrypted), c.protected_data);

        // For decrypt, no alphabet characters means an empty blob.
        const child_result decrypted = run_bounded(context, {"-d", c.text});
        EXPECT_EQ(decrypted.status, 0);
        EXPECT_EQ(decrypted.out, failure_line("Decrypt", ERROR_INVALID_DATA));
        EXPECT_EQ(decrypted.err, "");
    }
    // An empty secret prints a length of 0 and an empty data line.
    const child_result empty = run_bounded(context, {"-e", no_alphabet});
    const child_result opened = run_bounded(context, {"-d", parse_success(empty.out).data});
    EXPECT_EQ(opened.out, "Decrypt succeeded.\nReturned data length: 0\nData: \n");
}

TEST(BadCommandLines, AThousandArguments)
{
    bad_line_context context;
    prepare(&context);
    auto text_of = [](int i) {
        const std::string plain = "argument " + std::to_string(i);
        return to_base64(byte_string(plain.begin(), plain.end()));
    };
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
        const child_result result = run_bounded(context, c.args);
        if (c.usage) {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, context.usage);
        } else {
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(opened_data(context, result), c.protected_data);
        }
    }
}

TEST(BadCommandLines, RandomMixesFollowTheScan)
{
    bad_line_context context;
    prepare(&context);
    const std::string blob = parse_success(run_binary({"-e", "c2VjcmV0"}, context.setup).out).data;
    ASSERT_FALSE(blob.empty());
    const std::vector<std::string> words = {"-d",     "-e",      "-h",       "--help", "-", "--",
                                            "--HELP", "--help=", "-dd",      "-E",     "",  "QUJD",
                                            "Zm9v",   "==",      "\x80\xff", blob};

    // A new mix every run; the seed is in the trace of any failure.
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // At least 60 mixes, and on until both outcomes have been seen often
    // enough: a fixed count of draws could fall short of either by chance.
    constexpr int MIXES = 60;
    constexpr int EACH_OUTCOME = 12;
    int command_runs = 0;
    int usage_runs = 0;
    for (int vector = 0; vector < 100 * MIXES && (vector < MIXES || command_runs < EACH_OUTCOME ||
                                                  usage_runs < EACH_OUTCOME);
         ++vector) {
        std::vector<std::string> args(random() % 7);
        for (std::string& arg : args) {
            arg = words[random() % words.size()];
        }
        // The scan, as it reads: up to the first -h or --help, the last -d
        // or -e and the last other argument.
        std::string mode;
        const std::string* text = nullptr;
        for (const std::string& arg : args) {
            if (arg == "-h" || arg == "--help") {
                break;
            }
            if (arg == "-d" || arg == "-e") {
                mode = arg;
            } else {
                text = &arg;
            }
        }
        std::string shown;
        for (const std::string& arg : args) {
            shown.append(1, '[').append(arg, 0, 12).append("] ");
        }
        SCOPED_TRACE(shown);
        const child_result result = run_bounded(context, args);
        if (mode.empty() || text == nullptr) {
            ++usage_runs;
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, context.usage);
            continue;
        }
        ++command_runs;
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        if (mode == "-e") {
            EXPECT_EQ(opened_data(context, result), to_base64(from_base64(*text)));
        } else if (*text == blob) {
            EXPECT_EQ(parse_success(result.out).data, "c2VjcmV0");
        } else {
            EXPECT_EQ(result.out, failure_line("Decrypt", ERROR_INVALID_DATA));
        }
    }
    EXPECT_GE(command_runs, EACH_OUTCOME);
    EXPECT_GE(usage_runs, EACH_OUTCOME);
}
