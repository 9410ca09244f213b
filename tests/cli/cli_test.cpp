// The command line through the real executable: usage bytes, exit statuses,
// which option and text the scan takes, the commands' output lines, lenient
// input, failures, lost output, and the secret wiped from the argument list
// and kept out of core dumps.
// The same cases run against vurodoze.exe under Wine; only the failure codes
// and what Linux alone offers (/dev/full, /proc) differ there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/version.h"
#include "protect/dpapi.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/formats.h"
#include "tests/support/run.h"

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

const std::string BANNER = "vurodoze " VURODOZE_VERSION " - Data protection utility";

// Every byte from 1 to 255 that has no value in Base64, and the bytes with
// the high bit set.
std::string bytes_outside_alphabet()
{
    std::string text;
    for (int c = 1; c < 256; ++c) {
        if (std::string_view(BASE64_ALPHABET).find(static_cast<char>(c)) == std::string::npos) {
            text += static_cast<char>(c);
        }
    }
    return text;
}

std::string high_bytes()
{
    std::string text;
    for (int c = 0x80; c < 0x100; ++c) {
        text += static_cast<char>(c);
    }
    return text;
}

// High bytes between the characters of "QUJD", which are skipped like
// spaces.
std::string high_bytes_around_qujd()
{
    std::string text;
    for (size_t i = 0; i < 4; ++i) {
        text += high_bytes().substr(i * 32, 32);
        text += "QUJD"[i];
    }
    return text;
}

// The soft and hard core limits of a process, as /proc/PID/limits shows
// them: "0 0" when it may write no core.
std::string core_limit_of(pid_t pid)
{
    const std::string limits = read_file("/proc/" + std::to_string(pid) + "/limits");
    const size_t core_line = limits.find("Max core file size");
    if (core_line == std::string::npos) {
        return "no core limit line";
    }
    std::istringstream core_limit(limits.substr(core_line + std::strlen("Max core file size")));
    std::string soft;
    std::string hard;
    core_limit >> soft >> hard;
    return soft + " " + hard;
}

class CommandLine : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        home_ = std::make_unique<scratch_dir>("cli", 0700);
        blob_ = protect("c2VjcmV0");
    }

    static void TearDownTestSuite()
    {
        home_.reset();
    }

    // The Windows executable keeps its keys where Wine's prefix says.
    static run_options options()
    {
        return platform_is_windows() ? run_options{} : with_home(home_->path());
    }

    static run_result run(const std::vector<std::string>& args)
    {
        return run_vurodoze(args, options());
    }

    static std::string protect(const std::string& text)
    {
        return protect_through_tool(text, options());
    }

    static std::unique_ptr<scratch_dir> home_;
    static std::string blob_;  // a blob of "c2VjcmV0" ("secret")
};

std::unique_ptr<scratch_dir> CommandLine::home_;
std::string CommandLine::blob_;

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
        {"-d", "-e", "-d", "--help", "QUJD"},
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

TEST_F(CommandLine, LastOptionAndLastTextDecideAndAnyOtherArgumentIsText)
{
    // BLOB stands for a real blob of "secret": a decrypt that opens it shows
    // that this text, and no other, was taken. Every other text decodes to
    // fewer bytes than any blob, so a decrypt of it fails.
    enum outcome { ENCRYPTS, OPENS_BLOB, DECRYPT_FAILS };
    const std::string BLOB = "<blob>";
    struct scan_case {
        std::vector<std::string> args;
        outcome expected;
        std::string text;  // what ENCRYPTS protects
    };
    const std::vector<scan_case> cases = {
        {{"-d", BLOB}, OPENS_BLOB, ""},
        {{BLOB, "-d"}, OPENS_BLOB, ""},
        {{"-d", "QUJD"}, DECRYPT_FAILS, ""},
        {{"-d", "QUJD", BLOB}, OPENS_BLOB, ""},
        {{"-d", BLOB, "QUJD"}, DECRYPT_FAILS, ""},
        {{"-e", "AAAA", "QUJD"}, ENCRYPTS, "QUJD"},
        {{"-d", "-e", "QUJD"}, ENCRYPTS, "QUJD"},
        {{"-e", "-d", BLOB}, OPENS_BLOB, ""},
        {{"-e", "-d", "-e", "Zm9v", "-d", "QUJD", "-e"}, ENCRYPTS, "QUJD"},
        {{"-e", "QUJD", "-h"}, ENCRYPTS, "QUJD"},
        {{"-d", BLOB, "--help", "QUJD", "-e"}, OPENS_BLOB, ""},
        {{"-d", "--helpx"}, DECRYPT_FAILS, ""},
        {{"-d", "--HELP"}, DECRYPT_FAILS, ""},
        {{"-d", "-dd"}, DECRYPT_FAILS, ""},
        {{"-e", "--help="}, ENCRYPTS, "--help="},
        {{"-e", "-"}, ENCRYPTS, "-"},
        {{"-e", "--"}, ENCRYPTS, "--"},
        {{"-e", "-x"}, ENCRYPTS, "-x"},
        {{"-e", "-E"}, ENCRYPTS, "-E"},
        {{"-e", "-help"}, ENCRYPTS, "-help"},
        {{"-e", ""}, ENCRYPTS, ""},
    };
    for (const scan_case& c : cases) {
        std::vector<std::string> args = c.args;
        for (std::string& arg : args) {
            arg = arg == BLOB ? blob_ : arg;
        }
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const run_result r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const command_output printed = parse_output(r.out);
        switch (c.expected) {
            case ENCRYPTS: {
                ASSERT_TRUE(printed.ok && printed.verb == "Encrypt") << r.out;
                EXPECT_EQ(parse_output(run({"-d", printed.data}).out).data,
                          to_base64(from_base64(c.text)));
                break;
            }
            case OPENS_BLOB:
                EXPECT_EQ(r.out, "Decrypt succeeded.\nReturned data length: 6\nData: c2VjcmV0\n");
                break;
            case DECRYPT_FAILS:
                EXPECT_TRUE(printed.failed) << r.out;
                EXPECT_EQ(printed.verb, "Decrypt");
                if (!platform_is_windows()) {
                    EXPECT_EQ(printed.code, ERROR_INVALID_DATA);
                }
                break;
        }
    }
}

TEST_F(CommandLine, RoundTripPrintsTheExactLines)
{
    const run_result sealed = run({"-e", "aGVsbG8="});
    const command_output printed = parse_output(sealed.out);
    ASSERT_TRUE(printed.ok) << sealed.out;
    EXPECT_EQ(printed.data, to_base64(from_base64(printed.data))) << "not one padded Base64 line";
    EXPECT_EQ(printed.length, from_base64(printed.data).size())
        << "the length is of the blob's bytes, not of its text";

    const run_result opened = run({"-d", printed.data});
    EXPECT_EQ(opened.status, 0);
    EXPECT_EQ(opened.err, "");
    EXPECT_EQ(opened.out, "Decrypt succeeded.\nReturned data length: 5\nData: aGVsbG8=\n");

    // The blob's text broken into lines and indented still opens: only the
    // alphabet characters count.
    std::string wrapped;
    for (size_t i = 0; i < printed.data.size(); i += 20) {
        wrapped += printed.data.substr(i, 20) + "\n ";
    }
    EXPECT_EQ(run({"-d", wrapped}).out, opened.out);
}

TEST_F(CommandLine, TextsProtectTheirAlphabetCharactersOnly)
{
    struct text_case {
        const char* name;
        std::string text;
        std::string secret;  // the Base64 of what the blob opens to
    };
    // "*" also shows that wildcards reach the tool unexpanded: expanded in
    // the test's working directory, it would name files.
    const text_case cases[] = {
        {"empty", "", ""},
        {"no alphabet character", "!!!", ""},
        {"pad characters alone", "====", ""},
        {"a single character", "Q", ""},
        {"a wildcard", "*", ""},
        {"UTF-8 and high bytes", "\xc3\xa9\x80\xff", ""},
        {"every byte outside the alphabet", bytes_outside_alphabet(), ""},
        {"bytes 0x80 to 0xFF", high_bytes(), ""},
        {"bytes 0x80 to 0xFF around QUJD", high_bytes_around_qujd(), "QUJD"},
        {"white space, pads and others", " aGVs\r\nbG8=====\t!", "aGVsbG8="},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string blob = protect(c.text);
        EXPECT_EQ(run({"-d", blob}).out, "Decrypt succeeded.\nReturned data length: " +
                                             std::to_string(from_base64(c.secret).size()) +
                                             "\nData: " + c.secret + "\n");
    }
}

TEST_F(CommandLine, LongResultsStayOnOneLine)
{
    // Windows caps a whole command line at 32,767 characters.
    const size_t largest = platform_is_windows() ? 16U * 1024U : 64U * 1024U;
    for (const size_t size : {size_t{57}, size_t{58}, size_t{4096}, largest}) {
        SCOPED_TRACE(size);
        byte_string secret(size);
        for (size_t i = 0; i < size; ++i) {
            secret[i] = static_cast<uint8_t>(i * 31 + 7);
        }
        const std::string text = to_base64(secret);
        const run_result opened = run({"-d", protect(text)});
        EXPECT_EQ(opened.out, "Decrypt succeeded.\nReturned data length: " + std::to_string(size) +
                                  "\nData: " + text + "\n");
    }
}

TEST_F(CommandLine, JunkAndAlteredBlobsFailWithOneLine)
{
    const byte_string blob = from_base64(blob_);
    struct junk_case {
        std::string name;
        std::string text;
        DWORD code;  // on Linux; Wine gives codes of its own
        bool on_windows;
    };
    // The first character of the last group of the text: all its bits reach
    // the blob, unlike a character before "=" padding, whose low bits are
    // dropped. Wine's blobs carry unchecked header text, so under Wine only
    // this tail is altered.
    std::string tail_altered = blob_;
    char& tail = tail_altered[tail_altered.size() - 4];
    tail = tail == 'A' ? 'B' : 'A';
    std::vector<junk_case> cases = {
        {"empty", "", ERROR_INVALID_DATA, true},
        {"three bytes", "QUJD", ERROR_INVALID_DATA, true},
        {"no alphabet character", "!!!!", ERROR_INVALID_DATA, true},
        {"every byte outside the alphabet", bytes_outside_alphabet(), ERROR_INVALID_DATA, true},
        {"bytes 0x80 to 0xFF", high_bytes(), ERROR_INVALID_DATA, true},
        {"bytes 0x80 to 0xFF around QUJD", high_bytes_around_qujd(), ERROR_INVALID_DATA, true},
        {"first half of a blob", blob_.substr(0, blob_.size() / 2), ERROR_INVALID_DATA, true},
        {"text altered in its last group", tail_altered, NTE_BAD_DATA, true},
    };
    // Our own blobs: each part of the format answers with its own code.
    const std::pair<size_t, DWORD> flips[] = {
        {0, ERROR_INVALID_DATA},
        {BLOB_VERSION_OFFSET, ERROR_INVALID_DATA},
        {BLOB_KEY_ID_OFFSET, NTE_BAD_KEY_STATE},
        {BLOB_NONCE_OFFSET - 1, NTE_BAD_KEY_STATE},
        {BLOB_NONCE_OFFSET, NTE_BAD_DATA},
        {BLOB_HEADER_SIZE, NTE_BAD_DATA},
        {blob.size() - 1, NTE_BAD_DATA},
    };
    for (const auto& [at, code] : flips) {
        byte_string flipped = blob;
        flipped[at] ^= 0x80;
        cases.push_back(
            {"byte " + std::to_string(at) + " flipped", to_base64(flipped), code, false});
    }
    byte_string extended = blob;
    extended.push_back(0);
    cases.push_back({"cut to the overhead less one",
                     to_base64(byte_string(blob.begin(), blob.begin() + BLOB_OVERHEAD - 1)),
                     ERROR_INVALID_DATA, false});
    cases.push_back({"last byte cut", to_base64(byte_string(blob.begin(), blob.end() - 1)),
                     NTE_BAD_DATA, false});
    cases.push_back({"byte added", to_base64(extended), NTE_BAD_DATA, false});

    for (const junk_case& c : cases) {
        if (platform_is_windows() && !c.on_windows) {
            continue;
        }
        SCOPED_TRACE(c.name);
        const run_result r = run({"-d", c.text});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const command_output printed = parse_output(r.out);
        EXPECT_TRUE(printed.failed) << r.out;
        EXPECT_EQ(printed.verb, "Decrypt");
        if (!platform_is_windows()) {
            EXPECT_EQ(r.out, failure_line("Decrypt", c.code));
        }
    }
    EXPECT_EQ(parse_output(run({"-d", blob_}).out).data, "c2VjcmV0") << "the blob itself opens";
}

TEST_F(CommandLine, LostOutputIsAFailureNotASuccess)
{
    if (platform_is_windows()) {
        GTEST_SKIP() << "/dev/full and closed descriptors are tested on Linux";
    }
    struct lost_output_case {
        const char* name;
        output_to out;
        const char* error;
    };
    const lost_output_case cases[] = {
        {"full disk", output_to::full_device, "vurodoze: write error: No space left on device\n"},
        {"reader gone", output_to::reader_gone, "vurodoze: write error: Broken pipe\n"},
        {"no standard output", output_to::closed, "vurodoze: write error: Bad file descriptor\n"},
    };
    const std::string store = home_->path() + "/.local/share/vurodoze";
    for (const lost_output_case& c : cases) {
        SCOPED_TRACE(c.name);
        run_options lost = options();
        lost.out = c.out;
        for (const char* option : {"-e", "-d"}) {
            const run_result r = run_vurodoze({option, "QUJD"}, lost);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, c.error);
        }
        // Whatever descriptor the store got in place of standard output, no
        // key file took the output.
        EXPECT_EQ(key_file_problem(store + "/current"), "");
        EXPECT_EQ(list_entries(store), one_key_store(store));
    }

    run_options full = options();
    full.out = output_to::full_device;
    EXPECT_EQ(run_vurodoze({"-h"}, full).status, 1) << "usage goes to standard error only";
}

// The tool held at its first write to either stream: standard output on a
// full pipe (output_to::held), standard error on one of its own, whose
// reading end the tool itself keeps open.
started_child start_held(const std::vector<std::string>& args, run_options options)
{
    options.out = output_to::held;
    std::vector<std::string> argv{binary_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return start_function(
        [argv]() mutable {
            int ends[2];
            if (pipe(ends) != 0) {
                return 127;
            }
            fcntl(ends[1], F_SETFL, O_NONBLOCK);
            const std::string filler(4096, '.');
            while (write(ends[1], filler.data(), filler.size()) > 0) {
            }
            fcntl(ends[1], F_SETFL, 0);
            if (dup2(ends[1], STDERR_FILENO) < 0) {
                return 127;
            }
            std::vector<char*> pointers = pointers_to(argv);
            execv(pointers[0], pointers.data());
            return 127;
        },
        options);
}

// Every text argument is overwritten in place while the process still runs:
// the one a command takes once decoded, every other right after the scan,
// those after "-h" too, and all of them on the usage path. /proc/PID/cmdline
// shows the argument list to every account, so another one reads it.
TEST_F(CommandLine, TextsLeaveTheProcessListBeforeTheProcessEnds)
{
    if (platform_is_windows() || launcher_is_set()) {
        GTEST_SKIP() << "needs the Linux binary run directly";
    }
    // A 120-byte secret as an unquoted $(base64 ...) passes it: three words,
    // since base64 wraps at 76 characters.
    byte_string secret(120);
    for (size_t i = 0; i < secret.size(); ++i) {
        secret[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    const std::string text = to_base64(secret);
    const std::string w1 = text.substr(0, 76);
    const std::string w2 = text.substr(76, 76);
    const std::string w3 = text.substr(152);
    struct held_case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> texts;  // the last one a command takes
        bool usage;
    };
    const held_case cases[] = {
        {"one text",
         {"-e", "c3VwZXJzZWNyZXRwYXNzd29yZA=="},
         {"c3VwZXJzZWNyZXRwYXNzd29yZA=="},
         false},
        {"the words of an unquoted $(base64)", {"-e", w1, w2, w3}, {w1, w2, w3}, false},
        {"a text after -h", {"-e", "aGVsbG8=", "-h", "c2VjcmV0"}, {"c2VjcmV0", "aGVsbG8="}, false},
        {"the usage path", {"QUJDRA==", "-h", "c2VjcmV0"}, {"QUJDRA==", "c2VjcmV0"}, true},
    };
    const std::string why_not_another = why_no_accounts();
    const scratch_dir root("cmdline");
    std::optional<throwaway_account> reader;
    if (why_not_another.empty()) {
        reader = make_account("cmdline", root.path() + "/home");
    }

    for (const held_case& c : cases) {
        SCOPED_TRACE(c.name);
        const started_child child = start_held(c.args, options());
        const std::string cmdline_path = "/proc/" + std::to_string(child.pid) + "/cmdline";
        // The tool's own argument list, not the test's from before the exec,
        // which may hold "-e" anywhere (in a directory name, say).
        const std::string tool_started = binary_path() + '\0';
        auto all_gone = [&c](const std::string& cmdline) {
            return std::none_of(c.texts.begin(), c.texts.end(), [&cmdline](const std::string& t) {
                return cmdline.find(t) != std::string::npos;
            });
        };
        // Once the text the tool wipes last is gone, every other must be.
        const std::string& last_wiped = c.texts.back();
        std::string cmdline;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            cmdline = read_file(cmdline_path);
            if (cmdline.rfind(tool_started, 0) == 0 &&
                cmdline.find(last_wiped) == std::string::npos) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(cmdline.rfind(tool_started, 0) == 0 && all_gone(cmdline))
            << "left in " << cmdline_path << ": " << ::testing::PrintToString(cmdline);
        if (reader) {
            run_options as_reader;
            as_reader.as = reader->ids;
            const run_result seen = run_function(
                [&cmdline_path] {
                    try {
                        const std::string read = read_file(cmdline_path);
                        return write(STDOUT_FILENO, read.data(), read.size()) ==
                                       static_cast<ssize_t>(read.size())
                                   ? 0
                                   : 1;
                    } catch (const std::exception&) {
                        return 1;
                    }
                },
                as_reader);
            EXPECT_EQ(seen.status, 0) << "another account cannot read " << cmdline_path;
            EXPECT_TRUE(seen.out.rfind(tool_started, 0) == 0 && all_gone(seen.out))
                << "another account reads: " << ::testing::PrintToString(seen.out);
        }

        if (c.usage) {
            // Held on standard error for good: its usage text is tested elsewhere.
            ASSERT_EQ(kill(child.pid, SIGKILL), 0);
            EXPECT_EQ(finish(child).status, 128 + SIGKILL);
        } else {
            // Let it finish: it still prints its result.
            const run_result r = finish(child);
            EXPECT_EQ(r.status, 0);
            EXPECT_NE(r.out.find("Encrypt succeeded.\n"), std::string::npos);
        }
    }
    if (!why_not_another.empty()) {
        GTEST_SKIP() << "the lists were read as this account only: " << why_not_another;
    }
}

// While a command holds a secret, its process is not dumpable and has no
// core limit: no core file, and no other process of the account, can take
// the secret out of its memory. proc(5): the files in /proc/PID of a process
// that is not dumpable belong to root, so the run is another account's.
TEST_F(CommandLine, NoCoreDumpWhileASecretIsHeld)
{
    if (platform_is_windows() || launcher_is_set()) {
        GTEST_SKIP() << "needs the Linux binary run directly";
    }
    if (!why_no_accounts().empty()) {
        GTEST_SKIP() << why_no_accounts();
    }
    const scratch_dir root("core");
    const throwaway_account owner = make_account("core", root.path() + "/home");
    make_directory(root.path() + "/home", 0700, owner.ids);
    // Where a core file would land with a relative core_pattern.
    const std::string cwd = root.path() + "/cwd";
    make_directory(cwd, 0700, owner.ids);
    run_options as_owner = with_home(root.path() + "/home");
    as_owner.as = owner.ids;
    const command_output made = parse_output(run_vurodoze({"-e", "c2VjcmV0"}, as_owner).out);
    ASSERT_TRUE(made.ok);

    // -d, held at its first write with the secret in its memory, started
    // under the highest core limit there is and in a directory it may
    // write: everything the kernel needs to write a core, but for what the
    // tool itself does. The limit is raised in this process for the child
    // to inherit, and put back at once.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &saved), 0);
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &unlimited), 0);
    as_owner.out = output_to::held;
    const std::string binary = reachable_binary_path();
    const std::string blob = made.data;
    const started_child child = start_function(
        [&binary, &blob, &cwd] {
            std::string d = "-d";
            std::string text = blob;
            std::string path = binary;
            char* argv[] = {path.data(), d.data(), text.data(), nullptr};
            if (chdir(cwd.c_str()) == 0) {
                execv(argv[0], argv);
            }
            return 127;
        },
        as_owner);
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &saved), 0);

    // Once the blob is gone from its argument list, the command is past
    // the point where it drops the core limit and its dumpability.
    const std::string process = "/proc/" + std::to_string(child.pid);
    bool under_way = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!under_way && std::chrono::steady_clock::now() < deadline) {
        const std::string cmdline = read_file(process + "/cmdline");
        under_way = cmdline.find(std::string("\0-d\0", 4)) != std::string::npos &&
                    cmdline.find(blob) == std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(under_way) << "the run never reached its decode";
    EXPECT_EQ(facts_of(process + "/status").owner, 0U) << "the process is dumpable";
    EXPECT_EQ(core_limit_of(child.pid), "0 0");

    ASSERT_EQ(kill(child.pid, SIGABRT), 0);
    EXPECT_EQ(finish(child).status, 128 + SIGABRT);
    const std::string pattern = read_file("/proc/sys/kernel/core_pattern");
    if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos) {
        GTEST_SKIP() << "kernel.core_pattern is \"" << pattern.substr(0, pattern.size() - 1)
                     << "\": a core would not land in the working directory to be looked for";
    }
    EXPECT_EQ(list_entries(cwd), std::vector<std::string>{}) << "a core file was written";
}

// The executable's own entry point (cli/linux_entry.cpp) makes the core
// limit 0 and the process non-dumpable as its first two system calls,
// before the C library's start-up: followed under ptrace from the exec on,
// the first two calls it makes are those, and a SIGSEGV delivered right
// after them, under the highest core limit there is, leaves no core. What
// comes before is the kernel's execve itself, out of any program's reach.
TEST_F(CommandLine, CoreDumpsAreOffFromTheFirstSystemCall)
{
    if (platform_is_windows() || launcher_is_set()) {
        GTEST_SKIP() << "needs the Linux binary run directly";
    }
#ifndef VURODOZE_ENTRY_RUNS_FIRST
    GTEST_SKIP() << "the kernel does not start this build's executable at vurodoze_entry (a "
                    "sanitizer, fuzzing or dynamically linked build, or another architecture)";
#else
    const scratch_dir cwd("first-call");
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &saved), 0);
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &unlimited), 0);
    const std::string binary = binary_path();
    const std::string directory = cwd.path();
    const started_child child = start_function(
        [&binary, &directory] {
            std::string path = binary;
            std::string e = "-e";
            std::string text = "c2VjcmV0";
            char* argv[] = {path.data(), e.data(), text.data(), nullptr};
            if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
                return 126;
            }
            if (chdir(directory.c_str()) == 0) {
                execv(argv[0], argv);
            }
            return 127;
        },
        options());
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &saved), 0);

    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    if (!WIFSTOPPED(status)) {
        const bool no_ptrace = WIFEXITED(status) && WEXITSTATUS(status) == 126;
        static_cast<void>(finish(child));
        if (no_ptrace) {
            GTEST_SKIP() << "ptrace is not allowed here";
        }
        FAIL() << "the exec did not stop under ptrace: status " << status;
    }
    ASSERT_EQ(WSTOPSIG(status), SIGTRAP) << "the stop after the exec";
    ASSERT_EQ(
        ptrace(PTRACE_SETOPTIONS, child.pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL),
        0);

    struct expected_call {
        const char* name;
        uint64_t number;
        uint64_t first_argument;
        bool second_is_zero;  // else it points at a zero limit
    };
    const expected_call calls[] = {
        {"setrlimit(RLIMIT_CORE, {0, 0})", SYS_setrlimit, RLIMIT_CORE, false},
        {"prctl(PR_SET_DUMPABLE, 0)", SYS_prctl, PR_SET_DUMPABLE, true},
    };
    for (const expected_call& call : calls) {
        SCOPED_TRACE(call.name);
        for (const uint8_t stop : {PTRACE_SYSCALL_INFO_ENTRY, PTRACE_SYSCALL_INFO_EXIT}) {
            ASSERT_EQ(ptrace(PTRACE_SYSCALL, child.pid, nullptr, nullptr), 0);
            ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
            ASSERT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == (SIGTRAP | 0x80))
                << "status " << status;
            __ptrace_syscall_info info{};
            ASSERT_GT(ptrace(PTRACE_GET_SYSCALL_INFO, child.pid, sizeof info, &info), 0);
            ASSERT_EQ(info.op, stop);
            if (stop == PTRACE_SYSCALL_INFO_ENTRY) {
                EXPECT_EQ(info.entry.nr, call.number) << "another system call came first";
                EXPECT_EQ(info.entry.args[0], call.first_argument);
                if (call.second_is_zero) {
                    EXPECT_EQ(info.entry.args[1], 0U);
                } else {
                    for (const uint64_t at : {info.entry.args[1], info.entry.args[1] + 8}) {
                        errno = 0;
                        const long word = ptrace(PTRACE_PEEKDATA, child.pid,
                                                 reinterpret_cast<void*>(at), nullptr);
                        EXPECT_EQ(errno, 0);
                        EXPECT_EQ(word, 0);
                    }
                }
            } else {
                EXPECT_EQ(info.exit.rval, 0);
            }
        }
    }
    EXPECT_EQ(core_limit_of(child.pid), "0 0");

    // The signal is sent, then let through at its delivery stop.
    ASSERT_EQ(kill(child.pid, SIGSEGV), 0);
    ASSERT_EQ(ptrace(PTRACE_CONT, child.pid, nullptr, nullptr), 0);
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    ASSERT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGSEGV) << "status " << status;
    ASSERT_EQ(ptrace(PTRACE_CONT, child.pid, nullptr, SIGSEGV), 0);
    siginfo_t ended{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child.pid), &ended, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(ended.si_status, SIGSEGV);
    EXPECT_EQ(ended.si_code, CLD_KILLED) << "CLD_DUMPED: a core was written";
    EXPECT_EQ(finish(child).status, 128 + SIGSEGV);
#endif
}

}  // namespace
