// The command line of vurodoze-keys: help, version, usage errors and exit
// statuses (0 done, 1 failed, 2 usage).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/version.h"
#include "tests/keys/keys_run.h"

namespace {

// One invocation and what it must give: out and err must contain their text, or be wholly empty
// when it is "".
struct command_case {
    std::vector<std::string> args;
    int status;
    const char* out;  // a part of standard output; "" for none at all
    const char* err;  // a part of standard error; "" for none at all
};

TEST(KeysCommand, HelpVersionAndUsageErrors)
{
    scratch_dir root("keys-command");
    const home_layout layout = make_home(root.path());
    // The whole line, newline included, so `--version` must print the name and version together.
    const std::string version = std::string("vurodoze-keys ") + VURODOZE_VERSION + "\n";
    const command_case cases[] = {
        {{"--help"}, 0, "Usage: vurodoze-keys COMMAND", ""},
        {{"-h"}, 0, "Exit status: 0 success, 1 failure", ""},
        {{"--version"}, 0, version.c_str(), ""},
        {{}, 2, "", "vurodoze-keys: no command given\n"},
        {{"frobnicate"}, 2, "", "unknown command 'frobnicate'"},
        {{"status", "extra"}, 2, "", "takes no operand"},
        {{"rotate", "now"}, 2, "", "takes no operand"},
        {{"backup"}, 2, "", "takes one FILE"},
        {{"restore", "a", "b"}, 2, "", "takes one FILE"},
        {{"restore", root.path() + "/missing.tar"}, 1, "", "missing.tar: cannot open"},
        {{"backup", root.path() + "/keys.tar"}, 1, "", "no key store here"},
    };
    for (const command_case& c : cases) {
        // Labels each failure by its first argument; empty args would make args[0] out of range,
        // so "(none)" stands in.
        const std::string shown = c.args.empty() ? "(none)" : c.args[0];
        const run_result result = run_keys(c.args, with_home(layout.home));
        EXPECT_EQ(result.status, c.status) << shown;
        // An empty expectation checks the stream is completely empty, which a substring search for
        // "" could never catch.
        if (*c.out == '\0') {
            EXPECT_EQ(result.out, "") << shown;
        } else {
            EXPECT_NE(result.out.find(c.out), std::string::npos) << shown << ": " << result.out;
        }
        if (*c.err == '\0') {
            EXPECT_EQ(result.err, "") << shown;
        } else {
            EXPECT_NE(result.err.find(c.err), std::string::npos) << shown << ": " << result.err;
        }
    }
    // Nothing of the above made a store.
    EXPECT_TRUE(list_entries(layout.home).empty());
}

TEST(KeysCommand, BackupToATerminalIsRefused)
{
    scratch_dir root("keys-terminal");
    const home_layout layout = make_home(root.path());
    // A store must exist first, so the refusal comes from the terminal check and not from "no key
    // store here".
    ASSERT_FALSE(protect_text("secret", with_home(layout.home)).empty());
    const std::string binary = keys_binary_path(false);
    const run_result result = run_function(
        [&binary] {
            // The child opens a pseudo-terminal and puts its other side on standard output; 99, 98
            // and 97 mark which setup step failed, and none of them equals the expected 1.
            const int master = posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
                return 99;
            }
            // O_NOCTTY keeps the terminal from becoming the child's controlling terminal.
            const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
            if (terminal < 0 || dup2(terminal, 1) != 1) {
                return 98;
            }
            execl(binary.c_str(), binary.c_str(), "backup", "-", static_cast<char*>(nullptr));
            return 97;
        },
        with_home(layout.home));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("standard output is a terminal"), std::string::npos) << result.err;
}

}  // namespace
