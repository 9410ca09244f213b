// rotate: a new current, every older key kept under its id name, from every
// state a store can be found in, and beside running vurodoze -e loops.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "protect/key_file.h"
#include "tests/keys/keys_run.h"
#include "tests/support/bytes.h"

namespace {

// Each instance gets its own scratch folder and home, so every test and every row of a table
// starts from an empty store. The members are set up in declaration order, so the layout is made
// under root before options is pointed at its home.
struct rotated_home {
    scratch_dir root{"keys-rotate"};
    home_layout layout = make_home(root.path());
    run_options options = with_home(layout.home);

    // Builds the path of an entry in the store, as in key("current") or key(id + ".key").
    std::string key(const std::string& name) const
    {
        return layout.store + "/" + name;
    }
};

// Decodes a base64 blob and reads the key id it carries, so a test can tell which key protected
// it.
std::string blob_key_id(const std::string& blob)
{
    return key_id_hex_of(from_base64(blob));
}

// Keeps the store entries whose names begin with ".tmp-". rfind with position 0 matches only a
// prefix, so a name such as "a.tmp-x" is not counted.
std::vector<std::string> temporary_names(const std::string& store)
{
    std::vector<std::string> found;
    for (const std::string& name : list_entries(store)) {
        if (name.rfind(".tmp-", 0) == 0) {
            found.push_back(name);
        }
    }
    return found;
}

TEST(Rotate, MakesANewCurrentAndKeepsEveryKey)
{
    rotated_home home;
    // The first protect makes the store and its first key. The key's id and exact bytes are kept
    // so the test can show that rotate leaves them untouched.
    const std::string first_blob = protect_text("first", home.options);
    const std::string first_id = key_file_id(home.key("current"));
    const std::string first_bytes = read_file(home.key("current"));

    const run_result rotated = run_keys({"rotate"}, home.options);
    ASSERT_EQ(rotated.status, 0) << rotated.err;
    const std::string new_id = key_file_id(home.key("current"));
    // On success rotate prints only the new id and one newline to stdout.
    EXPECT_EQ(rotated.out, new_id + "\n");
    EXPECT_NE(new_id, first_id);
    EXPECT_NE(rotated.err.find("backups made before now do not hold the new key " + new_id),
              std::string::npos)
        << rotated.err;
    // The old key stays under its id name, byte for byte.
    EXPECT_EQ(read_file(home.key(first_id + ".key")), first_bytes);
    // The same inode means current and the new id name are two links to one file, not two copies.
    EXPECT_EQ(facts_of(home.key(new_id + ".key")).inode, facts_of(home.key("current")).inode)
        << "the new current's name is not on disk";
    for (const std::string& name : {std::string("current"), first_id + ".key"}) {
        EXPECT_EQ(key_file_problem(home.key(name)), "") << name;
    }
    // No temporary file may be left once rotate has returned.
    EXPECT_TRUE(temporary_names(home.layout.store).empty());

    // Blobs made before the rotation still open through the kept old key.
    EXPECT_TRUE(opens_to(first_blob, "first", home.options));
    const std::string second_blob = protect_text("second", home.options);
    // New blobs are protected with the new current key.
    EXPECT_EQ(blob_key_id(second_blob), new_id);
    ASSERT_EQ(run_keys({"rotate"}, home.options).status, 0);
    // After two rotations the store holds current and three id-named keys: the first key and one
    // from each rotation, four entries in all.
    EXPECT_EQ(list_entries(home.layout.store).size(), 4u);
    EXPECT_TRUE(opens_to(first_blob, "first", home.options));
    EXPECT_TRUE(opens_to(second_blob, "second", home.options));
}

// The states a store may be found in, set up after a first -e.
struct starting_state {
    // Shown by SCOPED_TRACE so a failing row names its state.
    const char* name;
    // Runs after the first protect and receives the id of that first key.
    std::function<void(const rotated_home&, const std::string& id)> arrange;
    // True when rotate must succeed. False when it must refuse and leave the store exactly as
    // arranged.
    bool rotates;
};

TEST(Rotate, FromEveryStartingState)
{
    const starting_state states[] = {
        {"current_alone_after_a_crash",
         [](const rotated_home& home, const std::string& id) {
             // Leaves current as the key's only name.
             ASSERT_EQ(unlink(home.key(id + ".key").c_str()), 0);
         },
         true},
        {"id_name_a_copy_with_the_same_bytes",
         [](const rotated_home& home, const std::string& id) {
             const std::string bytes = read_file(home.key("current"));
             ASSERT_EQ(unlink(home.key(id + ".key").c_str()), 0);
             // Written anew, so the id name is a separate file with identical bytes rather than a
             // second link.
             write_file(home.key(id + ".key"), bytes, 0600);
         },
         true},
        {"id_name_holding_another_key",
         [](const rotated_home& home, const std::string& id) {
             const std::string bytes = read_file(home.key("current"));
             ASSERT_EQ(unlink(home.key(id + ".key").c_str()), 0);
             // Same id but a different key under the id name, so rotate must refuse rather than
             // replace it.
             write_file(home.key(id + ".key"), other_key_with_same_id(bytes), 0600);
         },
         false},
        {"damaged_current",
         [](const rotated_home& home, const std::string& id) {
             ASSERT_EQ(unlink(home.key(id + ".key").c_str()), 0);
             ASSERT_EQ(unlink(home.key("current").c_str()), 0);
             // Replaces current with a file of the right size whose content is not a key, with no
             // id name beside it.
             write_file(home.key("current"), std::string(KEY_FILE_SIZE, 'x'), 0600);
         },
         false},
        {"current_open_to_others",
         [](const rotated_home& home, const std::string&) {
             // Makes current readable by group and others.
             ASSERT_EQ(chmod(home.key("current").c_str(), 0644), 0);
         },
         false},
    };
    for (const starting_state& state : states) {
        SCOPED_TRACE(state.name);
        rotated_home home;
        const std::string blob = protect_text("kept", home.options);
        const std::string id = key_file_id(home.key("current"));
        const std::string bytes = read_file(home.key("current"));
        state.arrange(home, id);
        // Taken after arranging, so a refusal can be shown to change nothing.
        const std::vector<std::string> before = store_snapshot(home.layout.store);

        const run_result rotated = run_keys({"rotate"}, home.options);
        if (!state.rotates) {
            EXPECT_EQ(rotated.status, 1);
            EXPECT_NE(rotated.err.find(home.layout.store + "/"), std::string::npos) << rotated.err;
            // A refusal is exactly one diagnostic line, and it names a path inside the store.
            EXPECT_EQ(std::count(rotated.err.begin(), rotated.err.end(), '\n'), 1) << rotated.err;
            EXPECT_EQ(store_snapshot(home.layout.store), before);
            continue;
        }
        ASSERT_EQ(rotated.status, 0) << rotated.err;
        // The old key ends up under its id name with current's bytes, both where the id name was
        // missing and where it was a separate copy.
        EXPECT_EQ(read_file(home.key(id + ".key")), bytes);
        EXPECT_NE(key_file_id(home.key("current")), id);
        EXPECT_TRUE(opens_to(blob, "kept", home.options));
    }
}

TEST(Rotate, OfAHomeWithoutAStoreMakesTheFirstKey)
{
    rotated_home home;
    const run_result rotated = run_keys({"rotate"}, home.options);
    ASSERT_EQ(rotated.status, 0) << rotated.err;
    EXPECT_EQ(rotated.out, key_file_id(home.key("current")) + "\n");
    EXPECT_EQ(one_key_store(home.layout.store).size(), 2u);
}

// Three -e loops and a rotation every few of their runs: every blob any loop
// printed opens afterwards, and every key has its id name.
TEST(Rotate, BesideRunningProtectLoopsLosesNothing)
{
    // With 3 loops of 60 runs there are 180 blobs. The 12 rotations are 80 ms apart, which spreads
    // them over about a second of the loops' work.
    constexpr int LOOPS = 3;
    constexpr int RUNS_PER_LOOP = 60;
    constexpr int ROTATIONS = 12;
    rotated_home home;
    // Makes the store and its first key before any loop or rotation starts.
    ASSERT_FALSE(protect_text("first", home.options).empty());
    std::vector<started_child> loops;
    loops.reserve(LOOPS);
    for (int loop = 0; loop < LOOPS; ++loop) {
        // Each child writes one "blob text" line per run to its stdout, for finished_loop_lines to
        // read back. It answers 1 on an empty blob or a short write.
        loops.push_back(start_function(
            [&home, loop] {
                for (int run = 0; run < RUNS_PER_LOOP; ++run) {
                    std::string text("loop ");
                    text.append(std::to_string(loop)).append(" run ").append(std::to_string(run));
                    const std::string blob = protect_text(text, home.options);
                    std::string line(blob);
                    line.append(" ").append(text).append("\n");
                    if (blob.empty() ||
                        write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                        return 1;
                    }
                }
                return 0;
            },
            home.options));
    }
    int rotated = 0;
    for (; rotated < ROTATIONS; ++rotated) {
        const run_result rotation = run_keys({"rotate"}, home.options);
        ASSERT_EQ(rotation.status, 0) << rotation.err;
        usleep(80000);  // spread over the loops' runs
    }
    size_t blobs = 0;
    for (const std::string& line : finished_loop_lines(loops)) {
        // The text holds spaces, but base64 has none, so the first space ends the blob.
        const size_t space = line.find(' ');
        EXPECT_TRUE(opens_to(line.substr(0, space), line.substr(space + 1), home.options)) << line;
        ++blobs;
    }
    // Every run of every loop must have printed a line, 3 × 60 = 180.
    EXPECT_EQ(blobs, static_cast<size_t>(LOOPS * RUNS_PER_LOOP));
    // One key per rotation and the first, each a complete key under its id.
    size_t keys = 0;
    for (const std::string& name : list_entries(home.layout.store)) {
        // current is a second name of one id-named key, so skipping it counts each key once.
        if (name == "current") {
            continue;
        }
        EXPECT_EQ(key_file_problem(home.key(name)), "") << name;
        EXPECT_EQ(key_file_id(home.key(name)) + ".key", name);
        ++keys;
    }
    // 12 rotations plus the first key gives 13 id-named keys.
    EXPECT_EQ(keys, static_cast<size_t>(ROTATIONS + 1));
}

}  // namespace
