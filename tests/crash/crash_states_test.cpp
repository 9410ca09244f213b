// Every state a power cut can leave in the key store, listed, not sampled:
// runs of the tool are recorded operation by operation (recorder.cpp), held
// and released in chosen interleavings (recorded_runs.cpp); after each
// operation every state the model in crash_states.h allows is built in a
// scratch directory and checked with the tool itself (state_checks.h).
// Each scenario prints how many states it checked and how many lost a key
// or a printed blob.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "protect/key_store.h"
#include "tests/crash/crash_states.h"
#include "tests/crash/recorded_runs.h"
#include "tests/crash/state_checks.h"
#include "tests/support/files.h"
#include "tests/support/run.h"

namespace {

// Past this many states after one operation, the rest are not checked, and
// the scenario says so. No scenario here comes near it.
constexpr size_t STATES_PER_POINT_BOUND = 4096;
constexpr size_t EXAMPLES_SHOWN = 3;

// Under AddressSanitizer a run of the tool costs ten times as much, and what
// the sanitizers look for does not hang on the interleaving: there the grid
// of interleavings with both runs stopped part way is left to the plain
// build, and the scenarios say so.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZER_BUILD = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZER_BUILD = true;
#else
constexpr bool SANITIZER_BUILD = false;
#endif
#else
constexpr bool SANITIZER_BUILD = false;
#endif

// Base64 of "crash run 0", "crash run 1", ...: what run i protects.
const std::vector<std::string> RUN_SECRETS = {
    "Y3Jhc2ggcnVuIDA=", "Y3Jhc2ggcnVuIDE=", "Y3Jhc2ggcnVuIDI="};

// Paths of the build, baked in by tests/crash/CMakeLists.txt.
recorder_setup recorder_paths()
{
    return {VURODOZE_RECORDABLE_BINARY, VURODOZE_RECORDER_LIBRARY};
}

std::vector<std::string>& tmpfs_dirs()
{
    static std::vector<std::string> dirs;
    return dirs;
}

// Scratch directories on tmpfs where there is one: the tool flushes every
// directory it may have made, and each state is made and checked anew.
// Whatever a failed test left is removed when the program ends.
std::string tmpfs_dir(const std::string& tag)
{
    struct stat status {};
    const bool shm =
        stat("/dev/shm", &status) == 0 && S_ISDIR(status.st_mode) && access("/dev/shm", W_OK) == 0;
    std::string pattern = std::string(shm ? "/dev/shm" : "/tmp") + "/vurodoze-crash-" + tag + "-" +
                          std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a scratch directory");
    }
    if (tmpfs_dirs().empty()) {
        std::atexit([] {
            for (const std::string& dir : tmpfs_dirs()) {
                remove_tree(dir);
            }
        });
    }
    tmpfs_dirs().push_back(pattern);
    return pattern;
}

// A root holding an empty home; the store will be
// home/.local/share/vurodoze, none of it there yet.
struct world {
    std::string root;
    std::string home;
    std::string data_home;
};

// Where home and data home of `where` are in a copy of its tree at `root`.
world moved_to(const world& where, const std::string& root)
{
    return {root, root + where.home.substr(where.root.size()),
            root + where.data_home.substr(where.root.size())};
}

world make_world()
{
    world made = moved_to({"", "/home", "/home/.local/share"}, tmpfs_dir("run"));
    if (mkdir(made.home.c_str(), 0700) != 0) {
        throw std::runtime_error("cannot make " + made.home);
    }
    return made;
}

recorded_run_plan protect_plan(const world& where, int run, bool without_tmpfile = false)
{
    recorded_run_plan plan;
    plan.arguments = {"-e", RUN_SECRETS[static_cast<size_t>(run)]};
    // HOME alone, as most accounts run the tool: the run then makes the
    // directories below the home and must flush them, the home included,
    // which it knows only from where the home ends. (With XDG_DATA_HOME set
    // it would flush every directory on the way, and that rule would go
    // unchecked.)
    plan.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C", "HOME=" + where.home};
    plan.without_tmpfile = without_tmpfile;
    return plan;
}

struct figures {
    size_t schedules = 0;
    size_t interleavings = 0;
    size_t points = 0;
    size_t states = 0;
    size_t distinct = 0;
    size_t lost = 0;
    size_t bounded_points = 0;
    std::vector<std::string> examples;
};

struct printed_at {
    uint64_t clock;
    printed_blob blob;
};

// The blobs the runs printed, with the clock at which each one's last line
// was out.
std::vector<printed_at> printed_blobs(const recorded_history& history,
                                      const std::vector<recorded_run_plan>& plans)
{
    std::vector<printed_at> printed;
    std::vector<std::string> so_far(history.runs.size());
    for (const recorded_op& op : history.ops) {
        if (op.kind != op_kind::standard_output) {
            continue;
        }
        std::string& out = so_far[static_cast<size_t>(op.run)];
        const bool before = !success_data(out, "Encrypt").empty();
        out += op.bytes;
        const std::string blob = success_data(out, "Encrypt");
        if (!before && !blob.empty()) {
            printed.push_back({op.clock, {plans[static_cast<size_t>(op.run)].arguments[1], blob}});
        }
    }
    return printed;
}

// Which run made which operation with which answer, in order: schedules
// that let the runs go in different orders may still give the same history.
std::string interleaving_of(const recorded_history& history)
{
    std::string shape;
    for (const recorded_op& op : history.ops) {
        shape += std::to_string(op.run) + ":" + std::to_string(static_cast<int>(op.kind)) + "=" +
                 std::to_string(op.result) + "/" + std::to_string(op.error) + " ";
    }
    return shape;
}

std::string history_text(const recorded_history& history, uint64_t up_to)
{
    std::string text;
    for (const recorded_op& op : history.ops) {
        if (op.clock <= up_to) {
            text += "    " + describe_op(op) + "\n";
        }
    }
    return text;
}

// Records the plans under one schedule, then checks every crash state after
// every operation of the history.
// Blobs printed before the history began (printed_before) must open in
// every state too.
recorded_history check_schedule(const world& where, const std::vector<recorded_run_plan>& plans,
                                const schedule& order, figures* counts,
                                std::set<std::string>* interleavings = nullptr,
                                const std::vector<printed_blob>& printed_before = {})
{
    const tree_snapshot start = snapshot_tree(where.root);
    recorded_history history = record_runs(recorder_paths(), plans, order);
    ++counts->schedules;
    if (interleavings != nullptr && !interleavings->insert(interleaving_of(history)).second) {
        return history;  // another schedule gave the same history; its states were checked
    }
    ++counts->interleavings;
    for (size_t run = 0; run < history.runs.size(); ++run) {
        const run_record& record = history.runs[run];
        if (!plans[run].program.empty()) {
            EXPECT_TRUE(record.killed || record.status == 0)
                << order.name << ": run " << run << " failed: " << record.err;
            continue;
        }
        EXPECT_TRUE(record.killed || !success_data(record.out, "Encrypt").empty())
            << order.name << ": run " << run << " printed " << record.out << record.err;
    }
    const crash_model model = replay(start, history.ops);
    // The replay of the whole history, everything kept, is the tree the runs
    // left: the recorder missed nothing that the model needs.
    EXPECT_EQ(describe_tree(everything_kept(model, history.ops.size())),
              describe_tree(snapshot_tree(where.root).files))
        << order.name << ":\n"
        << history_text(history, history.ops.size());

    const bool verbose = std::getenv("VURODOZE_CRASH_VERBOSE") != nullptr;
    if (verbose) {
        std::printf("%s:\n%s", order.name.c_str(),
                    history_text(history, history.ops.size()).c_str());
    }
    const std::vector<printed_at> printed = printed_blobs(history, plans);
    const std::string state_root = tmpfs_dir("state");
    std::set<std::string> seen;
    for (uint64_t clock = 0; clock <= history.ops.size(); ++clock) {
        std::vector<printed_blob> out_before = printed_before;
        std::string printed_key;
        for (const printed_at& p : printed) {
            if (p.clock <= clock) {
                out_before.push_back(p.blob);
                printed_key += p.blob.blob + "\n";
            }
        }
        ++counts->points;
        const crash_enumeration listed =
            visit_crash_states(model, clock, STATES_PER_POINT_BOUND, [&](const tree& state) {
                const std::string shape = describe_tree(state);
                if (!seen.insert(shape + printed_key).second) {
                    return;
                }
                ++counts->distinct;
                if (verbose) {
                    std::printf("  state after #%llu, %zu blobs printed:\n%s",
                                static_cast<unsigned long long>(clock), out_before.size(),
                                shape.c_str());
                }
                const std::string dir = state_root + "/" + std::to_string(counts->distinct);
                if (mkdir(dir.c_str(), 0700) != 0) {
                    throw std::runtime_error("cannot make " + dir);
                }
                build_tree(state, dir);
                const world copy = moved_to(where, dir);
                const std::vector<std::string> problems =
                    check_state(copy.home, copy.data_home, out_before);
                remove_tree(dir);
                if (problems.empty()) {
                    return;
                }
                ++counts->lost;
                if (counts->examples.size() < EXAMPLES_SHOWN) {
                    std::string example =
                        order.name + ", crash after #" + std::to_string(clock) + ":\n" + shape;
                    for (const std::string& problem : problems) {
                        example += "  - " + problem + "\n";
                    }
                    counts->examples.push_back(example + "  history:\n" +
                                               history_text(history, clock));
                }
            });
        counts->states += listed.states;
        if (listed.bound_reached) {
            ++counts->bounded_points;
            std::printf(
                "%s: after #%llu more than %zu crash states; checked the first %zu in order\n",
                order.name.c_str(), static_cast<unsigned long long>(clock), STATES_PER_POINT_BOUND,
                STATES_PER_POINT_BOUND);
        }
    }
    remove_tree(state_root);
    return history;
}

void report(const std::string& scenario, const figures& counts)
{
    std::printf(
        "crash states, %s: %zu schedules, %zu interleavings, %zu crash points, %zu states "
        "(%zu distinct) checked, %zu lost%s\n",
        scenario.c_str(), counts.schedules, counts.interleavings, counts.points, counts.states,
        counts.distinct, counts.lost,
        counts.bounded_points != 0 ? ", some crash points bounded" : "");
    std::fflush(stdout);
    testing::Test::RecordProperty("states", std::to_string(counts.states));
    testing::Test::RecordProperty("lost", std::to_string(counts.lost));
    EXPECT_GT(counts.distinct, 0U);
    std::string examples;
    for (const std::string& example : counts.examples) {
        examples += example;
    }
    EXPECT_EQ(counts.lost, 0U) << "states that lost a key or a printed blob, for example:\n"
                               << examples;
}

// How many steps a run makes alone: its start, then one per held operation.
int steps_alone(const recorded_history& history, int run)
{
    int steps = 1;
    for (const recorded_op& op : history.runs[static_cast<size_t>(run)].ops) {
        if (op.kind != op_kind::standard_output && op.kind != op_kind::exited &&
            op.kind != op_kind::killed) {
            ++steps;
        }
    }
    return steps;
}

// Interleavings of first protects side by side, run 0 stopped after each
// of its steps in turn while
// - the others run to their ends, one after the other;
// - run 1 makes each number of its steps; then run 0 (with two runs) or
//   run 2 (with three) runs to its end;
// and the runs in turn, one step each, both ways round.
std::vector<schedule> side_by_side(int runs, int solo_steps)
{
    std::vector<schedule> orders;
    const auto steps = [](int run, int count) {
        return std::to_string(count) + " steps of run " + std::to_string(run);
    };
    for (int k = 0; k <= solo_steps; ++k) {
        schedule order{steps(0, k) + ", then the others", {{0, k}}};
        for (int run = 1; run < runs; ++run) {
            order.steps.push_back({run, TO_THE_END});
        }
        orders.push_back(order);
    }
    for (int k = 1; k <= solo_steps && !SANITIZER_BUILD; ++k) {
        for (int j = 1; j < solo_steps; ++j) {
            const int last = runs == 2 ? 0 : 2;
            orders.push_back({steps(0, k) + ", " + steps(1, j) + ", then run " +
                                  std::to_string(last) + " to its end",
                              {{0, k}, {1, j}, {last, TO_THE_END}}});
        }
    }
    schedule forward{"in turn", {}};
    schedule backward{"in turn, last run first", {}};
    for (int round = 0; round < 4 * solo_steps; ++round) {
        for (int run = 0; run < runs; ++run) {
            forward.steps.push_back({run, 1});
            backward.steps.push_back({runs - 1 - run, 1});
        }
    }
    orders.push_back(forward);
    orders.push_back(backward);
    return orders;
}

void check_side_by_side(int runs, bool without_tmpfile, const std::string& scenario)
{
    figures counts;
    const auto plans_in = [&](const world& where) {
        std::vector<recorded_run_plan> plans;
        plans.reserve(static_cast<size_t>(runs));
        for (int run = 0; run < runs; ++run) {
            plans.push_back(protect_plan(where, run, without_tmpfile));
        }
        return plans;
    };
    // One after the other first, to learn how many steps a run makes.
    std::set<std::string> interleavings;
    world where = make_world();
    const recorded_history first = check_schedule(
        where, plans_in(where), {"one after the other", {}}, &counts, &interleavings);
    remove_tree(where.root);
    for (const schedule& order : side_by_side(runs, steps_alone(first, 0))) {
        where = make_world();
        check_schedule(where, plans_in(where), order, &counts, &interleavings);
        remove_tree(where.root);
    }
    if (SANITIZER_BUILD) {
        std::printf(
            "sanitizer build: the interleavings with run 0 and run 1 both stopped part way "
            "are left to the plain build\n");
    }
    report(scenario, counts);
}

}  // namespace

TEST(CrashStates, FirstProtectAlone)
{
    figures counts;
    const world where = make_world();
    const recorded_history history =
        check_schedule(where, {protect_plan(where, 0)}, {"alone", {}}, &counts);
    remove_tree(where.root);
    report("a first protect alone", counts);
    // The states above came from the path through O_TMPFILE.
    bool unnamed = false;
    for (const recorded_op& op : history.ops) {
        unnamed = unnamed || (op.kind == op_kind::open_unnamed && op.result >= 0);
    }
    EXPECT_TRUE(unnamed) << "the first protect made no O_TMPFILE file";
}

TEST(CrashStates, TwoFirstProtectsSideBySide)
{
    check_side_by_side(2, false, "two first protects side by side");
}

TEST(CrashStates, ThreeFirstProtectsSideBySide)
{
    check_side_by_side(3, false, "three first protects side by side");
}

TEST(CrashStates, ProtectAfterARunThatDiedBeforeFlushing)
{
    // Run 0 is killed at the operation after it linked `current`: the key is
    // in the store with a single link, and nothing flushed its name. Then
    // run 1 alone, or runs 1 and 2 side by side, find it.
    const auto plans_in = [](const world& where, int runs) {
        std::vector<recorded_run_plan> plans;
        plans.reserve(static_cast<size_t>(runs));
        for (int run = 0; run < runs; ++run) {
            plans.push_back(protect_plan(where, run));
        }
        plans[0].kill_after = [](const recorded_op& op) {
            return op.kind == op_kind::link && op.result == 0 && op.name2 == CURRENT_KEY_NAME;
        };
        return plans;
    };
    const schedule after_one{"run 0 dies after linking current, then run 1", {{0, TO_THE_END}}};
    schedule after_two{"run 0 dies after linking current, then runs 1 and 2 in turn",
                       {{0, TO_THE_END}}};
    for (int round = 0; round < 100; ++round) {
        after_two.steps.push_back({1, 1});
        after_two.steps.push_back({2, 1});
    }
    figures counts;
    for (const auto& [order, runs] : {std::pair{after_one, 2}, std::pair{after_two, 3}}) {
        const world where = make_world();
        const recorded_history history =
            check_schedule(where, plans_in(where, runs), order, &counts);
        remove_tree(where.root);
        EXPECT_TRUE(history.runs[0].killed) << "run 0 never linked current";
        for (const recorded_op& op : history.ops) {
            EXPECT_FALSE(op.run != 0 && op.kind == op_kind::link && op.name2 == CURRENT_KEY_NAME)
                << order.name << ": run " << op.run
                << " made a key of its own instead of using the one it found";
        }
    }
    report("a protect that finds current linked by a run that died before flushing", counts);
}

TEST(CrashStates, FirstProtectsWithoutTmpfile)
{
    figures counts;
    world where = make_world();
    const recorded_history history = check_schedule(where, {protect_plan(where, 0, true)},
                                                    {"alone, without O_TMPFILE", {}}, &counts);
    remove_tree(where.root);
    where = make_world();
    check_schedule(where, {protect_plan(where, 0, true), protect_plan(where, 1, true)},
                   {"two in turn, without O_TMPFILE", {{0, 1}, {1, 1}, {0, 1}, {1, 1}}}, &counts);
    remove_tree(where.root);
    report("first protects on a file system without O_TMPFILE", counts);
    // The key was written under a name of its own.
    bool refused = false;
    bool named = false;
    for (const recorded_op& op : history.ops) {
        refused = refused || (op.kind == op_kind::open_unnamed && op.error == EOPNOTSUPP);
        named = named || (op.kind == op_kind::open_file && (op.flags & OP_CREATED) != 0);
    }
    EXPECT_TRUE(refused && named) << "the protect did not take the named temporary path";
}

// The model's rules on a history written out by hand: a root holding
// nothing; directory d made in it; an unnamed file F written, flushed, linked
// as d/k; d flushed, then the root; F written again; d/t made and removed.
TEST(CrashModel, ThingsAreDurableOnlyAfterAFlushThatCameAfterThem)
{
    const inode_id root{1, 1, 040700};
    const inode_id d{1, 2, 040700};
    const inode_id f{1, 3, 0100600};
    const inode_id t{1, 4, 0100600};
    const auto op = [](op_kind kind, inode_id directory, std::string name, inode_id object) {
        recorded_op made;
        made.kind = kind;
        made.directory = directory;
        made.name = std::move(name);
        made.object = object;
        return made;
    };
    std::vector<recorded_op> history{
        op(op_kind::make_directory, root, "d", d),  // 1
        op(op_kind::open_unnamed, d, "", f),        // 2
        op(op_kind::write, {}, "", f),              // 3
        op(op_kind::sync, {}, "", f),               // 4
        op(op_kind::link, {}, "", f),               // 5
        op(op_kind::sync, {}, "", d),               // 6
        op(op_kind::sync, {}, "", root),            // 7
        op(op_kind::write, {}, "", f),              // 8
        op(op_kind::open_file, d, "t", t),          // 9
        op(op_kind::unlink, d, "t", t),             // 10
    };
    history[2].bytes = "key";
    history[4].directory2 = d;
    history[4].name2 = "k";
    history[7].bytes = "!!";
    history[7].offset = 3;
    history[8].flags = OP_CREATED;
    for (size_t i = 0; i < history.size(); ++i) {
        history[i].clock = i + 1;
    }
    tree_snapshot start;
    start.root = root;
    const crash_model model = replay(start, history);

    const auto states_after = [&model](uint64_t clock) {
        std::set<std::string> states;
        visit_crash_states(model, clock, STATES_PER_POINT_BOUND, [&states](const tree& state) {
            std::string text;
            for (const tree_entry& entry : state.entries) {
                text += entry.path + (entry.directory ? "/ " : "=" + entry.contents + " ");
            }
            states.insert(text);
        });
        return states;
    };
    using states = std::set<std::string>;
    EXPECT_EQ(states_after(0), (states{""}));
    EXPECT_EQ(states_after(1), (states{"", "d/ "}));
    // F was flushed before its link: where the name is, the key is whole.
    EXPECT_EQ(states_after(5), (states{"", "d/ ", "d/ d/k=key "}));
    // The name k is durable in d, but d's own name is not in the root yet.
    EXPECT_EQ(states_after(6), (states{"", "d/ d/k=key "}));
    EXPECT_EQ(states_after(7), (states{"d/ d/k=key "}));
    // A flush before a write does not cover it.
    EXPECT_EQ(states_after(8), (states{"d/ d/k=key ", "d/ d/k=key!! "}));
    EXPECT_EQ(states_after(10),
              (states{"d/ d/k=key ", "d/ d/k=key!! ", "d/ d/k=key d/t= ", "d/ d/k=key!! d/t= "}));
    EXPECT_EQ(describe_tree(everything_kept(model, 10)),
              describe_tree(tree{{{"d", true, 0700, "", ""}, {"d/k", false, 0600, "key!!", ""}}}));
}

// The recorder on every call it stands in front of, in the *at forms from
// O_PATH and O_DIRECTORY descriptors that a store walk from checked
// descriptors uses: the replay of its record is the tree the probe left.
TEST(CrashRecorder, RecordsEveryCallFormSoThatTheReplayIsTheRealTree)
{
    const std::string root = tmpfs_dir("probe");
    const tree_snapshot start = snapshot_tree(root);
    recorded_run_plan plan;
    plan.arguments = {root};
    const recorded_history history =
        record_runs({VURODOZE_RECORDER_PROBE, VURODOZE_RECORDER_LIBRARY}, {plan}, {"probe", {}});
    ASSERT_EQ(history.runs[0].out, "done\n") << history.runs[0].err;

    std::vector<op_kind> kinds;
    for (const recorded_op& op : history.ops) {
        kinds.push_back(op.kind);
        EXPECT_GE(op.result, 0) << describe_op(op);
    }
    using k = op_kind;
    std::vector<op_kind> expected{
        k::make_directory,  // mkdirat(O_PATH root, "a")
        k::make_directory,  // mkdirat(O_PATH a, "b")
        k::open_unnamed,    // openat(O_PATH a, ".", O_TMPFILE)
        k::write,           // write
        k::sync,            // fsync
    };
    if (geteuid() == 0) {
        expected.push_back(k::link);  // linkat(fd, "", a, "k", AT_EMPTY_PATH)
    }
    const std::vector<op_kind> rest{
        k::link,             // linkat("/proc/self/fd/N", a, "k2", AT_SYMLINK_FOLLOW)
        k::open_file,        // openat(a, "b/n", O_CREAT | O_EXCL)
        k::write,            // pwrite
        k::write,            // write
        k::sync,             // fdatasync
        k::rename,           // renameat(a, "b/n", root, "m")
        k::unlink,           // unlinkat(a, "k2")
        k::sync,             // fsync of an O_DIRECTORY descriptor
        k::make_directory,   // mkdir("ROOT/c")
        k::rename,           // rename to "ROOT/c2"
        k::unlink,           // rmdir
        k::open_file,        // open("ROOT/p", O_CREAT)
        k::write,            // write
        k::open_file,        // open("ROOT/p", O_CREAT | O_TRUNC)
        k::write,            // write
        k::link,             // link to "ROOT/a/p"
        k::unlink,           // unlink("ROOT/p")
        k::standard_output,  // "done"
        k::exited,
    };
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(kinds, expected) << history_text(history, history.ops.size());

    const crash_model model = replay(start, history.ops);
    EXPECT_EQ(describe_tree(everything_kept(model, history.ops.size())),
              describe_tree(snapshot_tree(root).files))
        << history_text(history, history.ops.size());
    remove_tree(root);
}

namespace {

// vurodoze-keys, recorded like the tool, with HOME alone as protect_plan.
recorded_run_plan keys_plan(const world& where, const std::vector<std::string>& arguments)
{
    recorded_run_plan plan = protect_plan(where, 0);
    plan.program = VURODOZE_KEYS_RECORDABLE;
    plan.arguments = arguments;
    return plan;
}

// A protect run before the history begins, not recorded: its blob must open
// in every state after it.
printed_blob protect_before(const world& where)
{
    const std::string secret = RUN_SECRETS[2];
    const run_result run = run_vurodoze({"-e", secret}, with_home(where.home));
    const std::string blob = success_data(run.out, "Encrypt");
    EXPECT_FALSE(blob.empty()) << run.out << run.err;
    return {secret, blob};
}

// The store's `current` and its id name, as the protect before left them.
std::string current_id_name(const world& where)
{
    const std::string current = where.data_home + "/vurodoze/" + CURRENT_KEY_NAME;
    return where.data_home + "/vurodoze/" + key_file_id(current) + ".key";
}

// A plan set, first alone then in the side-by-side interleavings, each in a
// fresh world made ready by `prepare`, which answers the blobs printed
// before.
void check_keys_side_by_side(
    const std::function<std::vector<recorded_run_plan>(const world&)>& plans_in,
    const std::function<std::vector<printed_blob>(const world&)>& prepare, figures* counts)
{
    std::set<std::string> interleavings;
    world where = make_world();
    std::vector<printed_blob> before = prepare(where);
    const recorded_history first = check_schedule(
        where, plans_in(where), {"one after the other", {}}, counts, &interleavings, before);
    remove_tree(where.root);
    for (const schedule& order : side_by_side(2, steps_alone(first, 0))) {
        where = make_world();
        before = prepare(where);
        check_schedule(where, plans_in(where), order, counts, &interleavings, before);
        remove_tree(where.root);
    }
}

}  // namespace

TEST(CrashStates, RotationAlone)
{
    figures counts;
    for (const bool id_name : {true, false}) {
        const world where = make_world();
        const printed_blob before = protect_before(where);
        if (!id_name) {
            // As a protect that died before its flush leaves the store.
            ASSERT_EQ(unlink(current_id_name(where).c_str()), 0);
        }
        const recorded_history history =
            check_schedule(where, {keys_plan(where, {"rotate"})},
                           {id_name ? "rotate" : "rotate, current without its id name", {}},
                           &counts, nullptr, {before});
        bool renamed = false;
        for (const recorded_op& op : history.ops) {
            renamed = renamed || (op.kind == op_kind::rename && op.name2 == CURRENT_KEY_NAME);
        }
        EXPECT_TRUE(renamed) << "the rotation renamed nothing over current";
        remove_tree(where.root);
    }
    report("a rotation alone, with and without current's id name", counts);
}

TEST(CrashStates, RotationBesideAProtect)
{
    figures counts;
    check_keys_side_by_side(
        [](const world& where) {
            return std::vector<recorded_run_plan>{keys_plan(where, {"rotate"}),
                                                  protect_plan(where, 1)};
        },
        [](const world& where) { return std::vector<printed_blob>{protect_before(where)}; },
        &counts);
    report("a rotation beside a protect", counts);
}

TEST(CrashStates, RestoreBesideAFirstProtect)
{
    // The archive of another home's store, outside the tree the states are
    // made of.
    const world source = make_world();
    ASSERT_FALSE(protect_before(source).blob.empty());
    const std::string archive = tmpfs_dir("archive") + "/keys.tar";
    const run_result backup =
        run_program({VURODOZE_KEYS_RECORDABLE, "backup", archive}, with_home(source.home));
    ASSERT_EQ(backup.status, 0) << backup.err;
    remove_tree(source.root);

    figures counts;
    check_keys_side_by_side(
        [&archive](const world& where) {
            return std::vector<recorded_run_plan>{keys_plan(where, {"restore", archive}),
                                                  protect_plan(where, 1)};
        },
        [](const world&) { return std::vector<printed_blob>{}; }, &counts);
    report("a restore beside a first protect", counts);
}
