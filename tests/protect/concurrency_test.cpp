// Many processes making their first protect on one empty store at once.
#include <unistd.h>

#include <string>
#include <vector>

#include "protect_fixture.h"
#include "tests/support/run.h"

TEST_F(ProtectTest, SimultaneousFirstProtectsShareOneKey)
{
    constexpr int PROCESS_COUNT = 16;
    // Every child waits until the parent closes the gate, then protects its
    // own text and writes the blob to its standard output.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<started_child> children;
    children.reserve(PROCESS_COUNT);
    for (int i = 0; i < PROCESS_COUNT; ++i) {
        children.push_back(start_function(
            [i, &gate] {
                close(gate[1]);
                char signal = 0;
                if (read(gate[0], &signal, 1) != 0) {  // 0 once the parent closes the pipe
                    return 100;
                }
                const call_result blob = protect_bytes(bytes_of("child " + std::to_string(i)));
                if (!blob.ok) {
                    return 101;
                }
                const auto size = static_cast<ssize_t>(blob.data.size());
                return write(1, blob.data.data(), blob.data.size()) == size ? 0 : 102;
            },
            {}));
    }
    close(gate[0]);
    close(gate[1]);  // every child starts now

    std::vector<byte_string> blobs;
    blobs.reserve(PROCESS_COUNT);
    for (started_child& child : children) {
        const run_result result = finish(child);
        EXPECT_EQ(result.status, 0) << "101: protect failed";
        blobs.push_back(bytes_of(result.out));
    }
    EXPECT_EQ(list_entries(store()), one_key_store(store()));
    for (int i = 0; i < PROCESS_COUNT; ++i) {
        const call_result opened = unprotect_bytes(blobs[static_cast<size_t>(i)]);
        ASSERT_TRUE(opened.ok) << "blob " << i << ": error " << opened.error;
        EXPECT_EQ(opened.data, bytes_of("child " + std::to_string(i)));
    }
}
