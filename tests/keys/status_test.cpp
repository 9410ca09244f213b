// status: every refusal the service knows, each set up for real and fed to
// status as a throwaway account, which must name the refused entry and the
// rule it broke, give the code vurodoze itself answers, and the fixing
// command where there is one; and the report of a store in use.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/keys/keys_run.h"

namespace {

// A uid used as the foreign owner of entries in the cases below.
constexpr uid_t OTHER_ACCOUNT = 4242;
// The owner given in the unmapped_owner case.
constexpr uid_t OVERFLOW_ID = 65534;

// One place for one refusal: a home of the account's with its store, and
// the scratch folder around it.
struct refusal_place {
    std::string root;  // a 0755 folder of root's
    // The account's home, data folder and store, all made under root.
    home_layout home;
    // Run as the throwaway account. Cases may repoint data_home or home.
    run_options options;
};

// The rule is matched as a substring of both the "Rule:" line and stderr. When a fix is given, the
// "Fix:" line must start with the fix, a space and the returned path.
struct refusal_case {
    const char* name;
    // Breaks the place; answers the path status must name ("" for none).
    std::function<std::string(refusal_place*)> arrange;
    const char* rule;  // a part of the rule's words
    const char* fix;   // the command before the path; "" when none is offered
};

// lchown changes the link itself rather than its target. An ASSERT in this void helper returns
// only from the helper.
void make_link(const std::string& target, const std::string& path, uid_t owner)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
}

// Answers the text between the first occurrence of label and the next newline, or "" when label is
// absent. When no newline follows, npos − start is huge and substr takes the rest. For example,
// "State:     in use\n" with label "State:     " gives "in use".
std::string line_after(const std::string& text, const std::string& label)
{
    const size_t at = text.find(label);
    if (at == std::string::npos) {
        return {};
    }
    const size_t start = at + label.size();
    return text.substr(start, text.find('\n', start) - start);
}

TEST(Status, NamesEveryRefusalWithItsPathRuleAndFix)
{
    if (const std::string why = why_no_accounts(); !why.empty()) {
        GTEST_SKIP() << "the refusals are set up as a throwaway account: " << why;
    }
    scratch_dir scratch("keys-status");
    // One account serves every case, and each case gets its own root numbered by row.
    const throwaway_account ann = make_account("st", scratch.path() + "/unused");

    const refusal_case cases[] = {
        {"writable_by_others",
         [](refusal_place* place) {
             std::string local = place->home.home + "/.local";
             // 0757 lets others write to .local.
             chmod(local.c_str(), 0757);
             return local;
         },
         "must not be writable by others", "chmod o-w"},
        {"writable_by_group",
         [](refusal_place* place) {
             std::string local = place->home.home + "/.local";
             // A uid of −1 leaves the owner as it is, so only the group becomes 0 before group
             // write is added.
             EXPECT_EQ(chown(local.c_str(), static_cast<uid_t>(-1), 0), 0);
             chmod(local.c_str(), 0775);
             return local;
         },
         "writable by a group that has other members", "chmod g-w"},
        {"not_sticky",
         [](refusal_place* place) {
             std::string open = place->root + "/open";
             // A folder anyone may write to, without the sticky bit, on the way to the data
             // folder.
             make_directory(open, 0777);
             make_directory(open + "/data", 0700, place->options.as);
             place->options.data_home = open + "/data";
             return open;
         },
         "must have the sticky bit", "chmod o-w"},
        {"not_owned",
         [](refusal_place* place) {
             std::string local = place->home.home + "/.local";
             EXPECT_EQ(chown(local.c_str(), OTHER_ACCOUNT, OTHER_ACCOUNT), 0);
             return local;
         },
         "must be yours or root's", ""},
        {"unmapped_owner",
         [](refusal_place* place) {
             std::string local = place->home.home + "/.local";
             EXPECT_EQ(chown(local.c_str(), OVERFLOW_ID, OVERFLOW_ID), 0);
             return local;
         },
         "not mapped in this user namespace", ""},
        {"link_not_owned",
         [](refusal_place* place) {
             std::string local = place->home.home + "/.local";
             // The real folder is moved aside, and .local becomes a link to it owned by the other
             // account.
             EXPECT_EQ(rename(local.c_str(), (place->home.home + "/real").c_str()), 0);
             make_link("real", local, OTHER_ACCOUNT);
             return local;
         },
         "symbolic link on the way must be yours or root's", ""},
        {"link_second_name",
         [](refusal_place* place) {
             const std::string sticky = place->root + "/sticky";
             make_directory(sticky, 01777);
             make_link(place->home.data, sticky + "/link", place->options.as->uid);
             // A hard link to the symlink inside a sticky folder gives the symlink a second name.
             EXPECT_EQ(link((sticky + "/link").c_str(), (sticky + "/second").c_str()), 0);
             place->options.data_home = sticky + "/link";
             return sticky + "/link";
         },
         "must have no second name", ""},
        {"store_not_private",
         [](refusal_place* place) {
             chmod(place->home.store.c_str(), 0750);
             return place->home.store;
         },
         "the store must be your directory", "chmod 700"},
        {"key_not_private",
         [](refusal_place* place) {
             std::string current = place->home.store + "/current";
             chmod(current.c_str(), 0644);
             return current;
         },
         "a key file must be your regular file", "chmod 600"},
        {"not_a_directory",
         [](refusal_place* place) {
             remove_tree(place->home.data);
             // The data folder is replaced by an empty regular file, owned by the account with
             // group 0.
             write_file(place->home.data, "", 0600);
             EXPECT_EQ(chown(place->home.data.c_str(), place->options.as->uid, 0), 0);
             return place->home.data;
         },
         "a directory must be here", ""},
        {"missing",
         [](refusal_place* place) {
             place->options.home = place->root + "/absent";
             return place->root + "/absent";
         },
         "is missing", ""},
        {"too_many_links",
         [](refusal_place* place) {
             // a and b point at each other, so following them never ends. There is no single path
             // to name, hence "".
             make_link("b", place->home.home + "/a", place->options.as->uid);
             make_link("a", place->home.home + "/b", place->options.as->uid);
             place->options.data_home = place->home.home + "/a";
             return std::string();
         },
         "more symbolic links on the way than the walk follows", ""},
        {"path_too_long",
         [](refusal_place* place) {
             // A single path component 300 characters long.
             place->options.data_home = place->root + "/" + std::string(300, 'x');
             return std::string();
         },
         "too long", ""},
        {"too_deep",
         [](refusal_place* place) {
             std::string deep = place->home.home;
             // 130 nested folders below the home, each owned by the account.
             for (int level = 0; level < 130; ++level) {
                 deep += "/d";
                 make_directory(deep, 0700, place->options.as);
             }
             place->options.data_home = deep;
             return std::string();
         },
         "deeper than the walk goes", ""},
        {"system_error",
         [](refusal_place* place) {
             const std::string closed = place->root + "/closed";
             // A root-owned 0700 folder that the account cannot search, so reaching data inside it
             // fails with EACCES.
             make_directory(closed, 0700);
             make_directory(closed + "/data", 0700, place->options.as);
             place->options.data_home = closed + "/data";
             return closed + "/data";
         },
         "a system call failed: Permission denied", ""},
    };

    int row = 0;
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        refusal_place place;
        place.root = scratch.path() + "/" + std::to_string(row++);
        make_directory(place.root, 0755);
        place.home = make_home(place.root, ann.ids, true);
        place.options = with_home(place.home.home);
        place.options.as = ann.ids;
        // Protecting first makes the store and its key exist, so each arrange breaks one thing in
        // a working store.
        ASSERT_FALSE(protect_text("before", place.options).empty());
        const std::string path = c.arrange(&place);

        const run_result status = run_keys({"status"}, place.options);
        EXPECT_EQ(status.status, 1);
        // Runs vurodoze itself on the same broken place to get the error code that status must
        // quote.
        const command_output tool =
            parse_output(run_vurodoze({"-e", "aGVsbG8="}, place.options).out);
        ASSERT_TRUE(tool.failed) << "vurodoze did not refuse the store";
        EXPECT_EQ(line_after(status.out, "State:     "),
                  "refused (vurodoze answers error code " + std::to_string(tool.code) + ")")
            << status.out;
        if (!path.empty()) {
            EXPECT_EQ(line_after(status.out, "Refused:   "), path) << status.out;
        }
        EXPECT_NE(line_after(status.out, "Rule:      ").find(c.rule), std::string::npos)
            << status.out;
        const std::string fix = line_after(status.out, "Fix:       ");
        if (*c.fix == '\0') {
            EXPECT_EQ(fix, "") << status.out;
        } else {
            // rfind with position 0 equal to 0 is a prefix test.
            EXPECT_EQ(fix.rfind(std::string(c.fix) + " " + path, 0), 0u) << status.out;
        }
        // One diagnostic line, naming the path and the rule.
        EXPECT_EQ(std::count(status.err.begin(), status.err.end(), '\n'), 1) << status.err;
        // The stderr line starts with the program's prefix and then the refused path. For cases
        // that return "", only the prefix is checked.
        EXPECT_EQ(status.err.rfind("vurodoze-keys: " + path, 0), 0u) << status.err;
        EXPECT_NE(status.err.find(c.rule), std::string::npos) << status.err;
    }
}

// No HOME, no XDG_DATA_HOME and no passwd entry: no store to be found, and
// nothing to name but the rule.
TEST(Status, OfAnAccountWithoutAHome)
{
    // Switching to a uid with no passwd entry needs root.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run as a uid without a passwd entry";
    }
    run_options options;
    options.home = "";
    // A uid the test takes to have no passwd entry, with home cleared so HOME is unset.
    options.as = account{OTHER_ACCOUNT + 1, OTHER_ACCOUNT + 1};
    const run_result status = run_keys({"status"}, options);
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(line_after(status.out, "State:     "), "refused (vurodoze answers error code 3)")
        << status.out;
    EXPECT_EQ(status.err,
              "vurodoze-keys: no home directory to be found: set HOME or XDG_DATA_HOME\n");
}

TEST(Status, ReportsTheStoreItsRuleAndEveryKey)
{
    scratch_dir scratch("keys-status-keys");
    const home_layout layout = make_home(scratch.path());
    run_options options = with_home(layout.home);

    // Status on an empty home must report where the store would be and create nothing.
    run_result status = run_keys({"status"}, options);
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(line_after(status.out, "Store:     "), layout.store);
    EXPECT_EQ(line_after(status.out, "Chosen by: ").rfind("HOME", 0), 0u) << status.out;
    EXPECT_EQ(line_after(status.out, "State:     ").rfind("not made yet", 0), 0u) << status.out;
    EXPECT_TRUE(list_entries(layout.home).empty()) << "status made something";

    ASSERT_FALSE(protect_text("one", options).empty());
    const std::string old_id = key_file_id(layout.store + "/current");
    // After one rotate there are two keys: the old one under its id name only, and the new one as
    // current plus its id name.
    ASSERT_EQ(run_keys({"rotate"}, options).status, 0);
    const std::string new_id = key_file_id(layout.store + "/current");
    status = run_keys({"status"}, options);
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(line_after(status.out, "State:     "), "in use");
    EXPECT_NE(status.out.find("modification times: key files hold no date"), std::string::npos);
    // The new key's line reads "current, name on disk", and the old key's line must not mention
    // current.
    EXPECT_NE(line_after(status.out, "  " + new_id).find("current, name on disk"),
              std::string::npos)
        << status.out;
    EXPECT_EQ(line_after(status.out, "  " + old_id).find("current"), std::string::npos)
        << status.out;

    // current without its id name, as a crash may leave it.
    ASSERT_EQ(unlink((layout.store + "/" + new_id + ".key").c_str()), 0);
    // With the id name removed, the current key is reported as not yet known to be on disk.
    status = run_keys({"status"}, options);
    EXPECT_NE(line_after(status.out, "  " + new_id).find("name not yet known to be on disk"),
              std::string::npos)
        << status.out;

    // Setting the data home moves the store to <data_home>/vurodoze, and status reports it as
    // chosen by XDG_DATA_HOME rather than HOME.
    options.data_home = scratch.path() + "/xdg";
    status = run_keys({"status"}, options);
    EXPECT_EQ(line_after(status.out, "Store:     "), scratch.path() + "/xdg/vurodoze");
    EXPECT_EQ(line_after(status.out, "Chosen by: ").rfind("XDG_DATA_HOME", 0), 0u) << status.out;
}

}  // namespace
