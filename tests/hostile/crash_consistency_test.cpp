// First protects on an empty store killed at random moments, round after
// round: what real runs leave behind, where tests/crash lists what a power
// cut could. VURODOZE_CRASH_ROUNDS sets the rounds and VURODOZE_CRASH_SEED
// the seed, which is printed so that a failing run can be replayed.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/formats.h"
#include "tests/support/run.h"

namespace {

constexpr int PROCESSES_PER_ROUND = 4;
constexpr int DEFAULT_ROUNDS = 150;

long environment_number(const char* name, long fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : fallback;
}

int64_t now_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void sleep_us(int64_t us)
{
    const timespec pause{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    nanosleep(&pause, nullptr);
}

std::string secret_text(int round, int index)
{
    return to_base64(byte_string(static_cast<size_t>(index + 1), static_cast<uint8_t>(round)));
}

// How long a round's first protects take here when none is killed, start-up
// included and run side by side as in a round: the kills are spread over
// that time and a little past it, so that rounds end before, during and
// after the key is made.
int64_t first_protects_us()
{
    std::vector<int64_t> times;
    for (int i = 0; i < 5; ++i) {
        const scratch_dir root("crash");
        const run_options options = with_home(make_home(root.path()).home);
        const int64_t start = now_us();
        std::vector<started_child> children;
        children.reserve(PROCESSES_PER_ROUND);
        for (int p = 0; p < PROCESSES_PER_ROUND; ++p) {
            children.push_back(start_vurodoze({"-e", "QUJD"}, options));
        }
        for (const started_child& child : children) {
            const run_result result = finish(child);
            EXPECT_TRUE(parse_output(result.out).ok) << result.out;
        }
        times.push_back(now_us() - start);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

struct crash_counts {
    long rounds = 0;
    long killed = 0;
    long finished = 0;
    long blobs_checked = 0;
    long rounds_left_empty = 0;
    long rounds_left_a_key = 0;
    long temporary_leftovers = 0;
};

// The store after a round: empty or only complete keys. Answers the id of
// `current`, empty when there is none.
std::string store_after_round(const std::string& store, crash_counts* counts)
{
    const store_check check = check_store(store);
    EXPECT_EQ(check.problems, std::vector<std::string>{});
    counts->temporary_leftovers += check.temporary_files;
    return check.current.empty() ? "" : key_id_hex_of(bytes_of(check.current));
}

void run_round(int round, int64_t window_us, std::mt19937& random, crash_counts* counts)
{
    const scratch_dir root("crash");
    const home_layout layout = make_home(root.path());
    const std::string& store = layout.store;
    const run_options setup = with_home(layout.home);

    std::vector<started_child> children;
    children.reserve(PROCESSES_PER_ROUND);
    for (int i = 0; i < PROCESSES_PER_ROUND; ++i) {
        children.push_back(start_vurodoze({"-e", secret_text(round, i)}, setup));
    }
    sleep_us(std::uniform_int_distribution<int64_t>(0, window_us)(random));
    for (const started_child& child : children) {
        kill(child.pid, SIGKILL);
    }

    std::vector<printed_blob> printed;
    for (int i = 0; i < PROCESSES_PER_ROUND; ++i) {
        const run_result result = finish(children[static_cast<size_t>(i)]);
        if (result.status == 128 + SIGKILL) {
            ++counts->killed;
        } else {
            ++counts->finished;
            EXPECT_EQ(result.status, 0);
        }
        if (result.out.empty()) {
            continue;
        }
        // Whatever a process printed is a whole success: a first protect
        // does not fail because others run or die beside it.
        const command_output lines = parse_output(result.out);
        ASSERT_TRUE(lines.ok) << "round " << round << " printed: " << result.out;
        EXPECT_EQ(lines.length, static_cast<uint32_t>(i + 1) + BLOB_OVERHEAD);
        printed.push_back({secret_text(round, i), lines.data});
    }

    const std::string current_id = store_after_round(store, counts);
    ++(current_id.empty() ? counts->rounds_left_empty : counts->rounds_left_a_key);
    const std::string key_before = current_id.empty() ? "" : read_file(store + "/current");
    for (const printed_blob& p : printed) {
        ASSERT_FALSE(current_id.empty()) << "a blob was printed before its key was stored";
        EXPECT_EQ(key_id_hex_of(from_base64(p.blob)), current_id);
        const run_result opened = run_vurodoze({"-d", p.blob}, setup);
        const command_output lines = parse_output(opened.out);
        EXPECT_TRUE(lines.ok && lines.data == p.secret)
            << "round " << round << ": a printed blob does not open: " << opened.out;
        ++counts->blobs_checked;
    }

    // The next protect completes the store's first use.
    const run_result after = run_vurodoze({"-e", "QUJD"}, setup);
    const command_output lines = parse_output(after.out);
    ASSERT_TRUE(lines.ok) << "round " << round << ": protect after the crash: " << after.out;
    const std::string id_after = store_after_round(store, counts);
    EXPECT_EQ(key_id_hex_of(from_base64(lines.data)), id_after);
    if (!key_before.empty()) {
        EXPECT_EQ(read_file(store + "/current"), key_before) << "the surviving key was replaced";
    }
}

}  // namespace

TEST(CrashConsistency, FirstProtectsKilledAtRandomMomentsLoseNothing)
{
    const long rounds = environment_number("VURODOZE_CRASH_ROUNDS", DEFAULT_ROUNDS);
    const auto seed =
        static_cast<uint32_t>(environment_number("VURODOZE_CRASH_SEED", time(nullptr)));
    std::mt19937 random(seed);
    const int64_t typical_us = first_protects_us();
    int64_t window_us = typical_us * 3 / 2;
    std::printf("crash rounds: %ld, seed %u, %d first protects side by side take %lld us\n", rounds,
                seed, PROCESSES_PER_ROUND, static_cast<long long>(typical_us));

    crash_counts counts;
    for (long round = 0; round < rounds && !HasFatalFailure(); ++round) {
        const crash_counts before = counts;
        run_round(static_cast<int>(round), window_us, random, &counts);
        ++counts.rounds;
        // The machine may get busier or quieter after the measurement (other
        // test programs start and end): a round in which every process was
        // killed widens the window, one in which none was narrows it, so
        // that the kills keep landing before, during and after the key is
        // made whatever the load.
        if (counts.finished == before.finished) {
            window_us += window_us / 4;
        } else if (counts.killed == before.killed) {
            window_us -= window_us / 5;
        }
    }
    std::printf(
        "crash consistency: %ld rounds, %ld processes killed, %ld finished, %ld printed blobs "
        "opened, %ld rounds left no key, %ld left a key, %ld temporary files left\n",
        counts.rounds, counts.killed, counts.finished, counts.blobs_checked,
        counts.rounds_left_empty, counts.rounds_left_a_key, counts.temporary_leftovers);
    RecordProperty("killed", std::to_string(counts.killed));
    // The kills must have landed both before and after processes finished,
    // or the rounds proved nothing.
    EXPECT_GT(counts.killed, 0);
    EXPECT_GT(counts.finished, 0);
}
