// Two throwaway accounts on one machine, each running the executable as
// itself: the second cannot read the first's key, cannot open the first's
// blobs, and cannot get the first to use a store it planted in a shared
// place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/hostile/child_run.h"
#include "tests/hostile/hostile_support.h"

namespace {

const std::string SECRET = to_base64({'o', 'u', 'r', 's'});

child_setup as_account(const throwaway_account& account, const std::string& home)
{
    child_setup setup = with_home(home);
    setup.as_account = true;
    setup.uid = account.uid;
    setup.gid = account.gid;
    return setup;
}

std::string protect_as(const child_setup& setup)
{
    const child_result result = run_binary({"-e", SECRET}, setup);
    const success_lines lines = parse_success(result.out);
    EXPECT_TRUE(lines.ok) << "protect: " << result.out << result.err;
    return lines.data;
}

}  // namespace

TEST(AttackerNextDoor, SecondAccountCannotReadTheKeyOrOpenTheBlobs)
{
    if (!why_no_accounts().empty()) {
        GTEST_SKIP() << why_no_accounts();
    }
    const std::string root = make_scratch_dir();
    const throwaway_account first = make_account("a", root + "/a");
    const throwaway_account second = make_account("b", root + "/b");
    // The first home is open for walking through, as many homes are; the
    // store inside it is what must hold.
    make_directory(root + "/a", 0755, first.uid, first.gid);
    make_directory(root + "/b", 0700, second.uid, second.gid);
    const child_setup first_setup = as_account(first, root + "/a");
    const child_setup second_setup = as_account(second, root + "/b");

    const std::string blob = protect_as(first_setup);
    const std::string key_path = root + "/a/.local/share/vurodoze/current";
    ASSERT_EQ(key_file_problem(key_path), "");
    EXPECT_EQ(facts_of(key_path).owner, first.uid);

    const child_result read_key = run_program({"cat", key_path}, second_setup);
    EXPECT_NE(read_key.status, 0);
    EXPECT_EQ(read_key.out, "") << "the second account read the first's key";
    const child_result list_store =
        run_program({"ls", root + "/a/.local/share/vurodoze"}, second_setup);
    EXPECT_NE(list_store.status, 0);
    EXPECT_EQ(list_store.out, "");

    // Without a store of its own, and with one.
    EXPECT_EQ(run_binary({"-d", blob}, second_setup).out,
              failure_line("Decrypt", NTE_BAD_KEY_STATE));
    const std::string their_blob = protect_as(second_setup);
    EXPECT_EQ(run_binary({"-d", blob}, second_setup).out,
              failure_line("Decrypt", NTE_BAD_KEY_STATE));
    // Pointing its own run at the first account's store gets it nowhere.
    child_setup aimed = second_setup;
    aimed.home = root + "/a";
    EXPECT_EQ(run_binary({"-d", blob}, aimed).out, failure_line("Decrypt", ERROR_ACCESS_DENIED));

    // And the other way round; each still opens its own.
    EXPECT_EQ(run_binary({"-d", their_blob}, first_setup).out,
              failure_line("Decrypt", NTE_BAD_KEY_STATE));
    EXPECT_EQ(parse_success(run_binary({"-d", blob}, first_setup).out).data, SECRET);
    EXPECT_EQ(parse_success(run_binary({"-d", their_blob}, second_setup).out).data, SECRET);
}

TEST(AttackerNextDoor, StorePlantedInASharedPlaceIsRefused)
{
    if (!why_no_accounts().empty()) {
        GTEST_SKIP() << why_no_accounts();
    }
    const std::string root = make_scratch_dir();
    const throwaway_account first = make_account("c", root + "/c");
    const throwaway_account second = make_account("d", root + "/d");
    make_directory(root + "/c", 0700, first.uid, first.gid);
    make_directory(root + "/d", 0700, second.uid, second.gid);
    const child_setup first_setup = as_account(first, root + "/c");
    const child_setup second_setup = as_account(second, root + "/d");

    struct planted_case {
        const char* name;
        const char* data_home;  // below the shared directory
        // What the second account leaves there, as shell commands run as it;
        // a blob it prints was made under the planted key.
        const char* plant;
        bool prints_blob;
    };
    const planted_case cases[] = {
        {"store with a key, then opened to all", "",
         "XDG_DATA_HOME=$S $VZ -e QUJD | sed -n 's/^Data: //p' && chmod 0777 $S/vurodoze && "
         "chmod 0666 $S/vurodoze/current",
         true},
        {"private store of the second account", "",
         "XDG_DATA_HOME=$S $VZ -e QUJD | sed -n 's/^Data: //p'", true},
        {"empty store open to all", "", "mkdir -m 0777 $S/vurodoze", false},
        {"data directory of the second account, open to all", "/data", "mkdir -m 0777 $S/data",
         false},
    };
    // The planting shell runs as the second account and without root's
    // capabilities, so it gets a copy of the executable that any account can
    // reach: the build itself may sit in a private directory.
    const std::string reachable_binary = root + "/vurodoze";
    std::filesystem::copy_file(binary_path(), reachable_binary);
    std::filesystem::permissions(reachable_binary, std::filesystem::perms(0755));
    for (const planted_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared like /tmp: root's, world-writable, sticky.
        const std::string shared = root + "/shared-" + std::to_string(&c - cases);
        make_directory(shared, 01777);
        std::string plant = "S=" + shared;
        plant += " VZ=" + reachable_binary + "; ";
        plant += c.plant;
        const child_result planted = run_program({"sh", "-c", plant}, second_setup);
        ASSERT_EQ(planted.status, 0) << planted.err;

        const std::string store = shared + c.data_home + "/vurodoze";
        const std::vector<std::string> entries_before = list_entries(store);
        const std::string key_before =
            path_exists(store + "/current") ? read_file(store + "/current") : "";
        child_setup aimed = first_setup;
        aimed.data_home = shared + c.data_home;

        // The first account neither binds its secret to the planted store
        // nor takes a blob made under the planted key for one of its own.
        EXPECT_EQ(run_binary({"-e", SECRET}, aimed).out,
                  failure_line("Encrypt", ERROR_ACCESS_DENIED));
        ASSERT_EQ(!planted.out.empty(), c.prints_blob) << planted.out;
        if (c.prints_blob) {
            const std::string planted_blob = planted.out.substr(0, planted.out.size() - 1);
            EXPECT_EQ(run_binary({"-d", planted_blob}, aimed).out,
                      failure_line("Decrypt", ERROR_ACCESS_DENIED));
        }
        EXPECT_EQ(list_entries(store), entries_before) << "the first account wrote into it";
        if (!key_before.empty()) {
            EXPECT_EQ(read_file(store + "/current"), key_before);
        }
    }
    EXPECT_FALSE(path_exists(root + "/c/.local")) << "nothing was made in the first's home";
}
