// One recorded file system operation of a run of the tool, and how the
// recorder sends it to the test. Directories and files are given as device
// and inode numbers, names as the last path component, all resolved at the
// call, so that a replay never depends on descriptors or paths.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <string>

enum class op_kind : uint32_t {
    started,          // the recorder is loaded in the run; nothing happened yet
    make_directory,   // mkdir, mkdirat: `name` in `directory`, new directory `object`
    open_file,        // open, openat, creat with O_CREAT: `name` in `directory` is
                      // `object`; OP_CREATED when the call made the name
    open_unnamed,     // O_TMPFILE: a new nameless file `object` in `directory`
    write,            // write, pwrite: `bytes` at `offset` of regular file `object`
    sync,             // fsync, fdatasync (OP_DATA_ONLY) of `object`, file or directory
    link,             // link, linkat: `object` gets `name2` in `directory2`
    rename,           // rename, renameat, renameat2: `name` in `directory` becomes
                      // `name2` in `directory2`, dropping `replaced` if any
    unlink,           // unlink, unlinkat, rmdir: `name` in `directory` goes
    standard_output,  // the run handed `bytes` to its standard output
    exited,           // the run ended by itself; `result` is its exit status
    killed,           // the test killed the run, held before an operation
};

inline constexpr uint32_t OP_CREATED = 1;    // open_file: the name is new
inline constexpr uint32_t OP_TRUNCATED = 2;  // open_file: O_TRUNC emptied the file
inline constexpr uint32_t OP_DATA_ONLY = 4;  // sync: fdatasync

// An inode as stat gives it; inode 0 means none (the name did not exist, or
// the call failed before it).
struct inode_id {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint32_t mode = 0;
};

struct recorded_op {
    op_kind kind = op_kind::started;
    int32_t result = 0;  // the call's answer, clipped to 32 bits; -1 on failure
    int32_t error = 0;   // errno when result is -1
    uint32_t flags = 0;
    inode_id directory;
    inode_id object;
    inode_id directory2;
    inode_id replaced;
    uint64_t offset = 0;
    std::string name;
    std::string name2;
    std::string call;  // the call as made, for reading a record
    std::string bytes;
    // Set by the test that holds the runs: the common clock (one tick per
    // operation of any run) and which run made it.
    uint64_t clock = 0;
    int run = -1;
};

// One socket per run. The run sends frames (u32 size, record_phase, the
// fixed fields, the four strings): `request` before each call, then waits
// for the byte RELEASE, makes the call and sends `result`.
enum class record_phase : uint32_t { hello, request, result };
inline constexpr char RELEASE = 'g';

namespace record_wire {

struct fixed_fields {
    record_phase phase;
    op_kind kind;
    int32_t result;
    int32_t error;
    uint32_t flags;
    inode_id directory;
    inode_id object;
    inode_id directory2;
    inode_id replaced;
    uint64_t offset;
    uint64_t sizes[4];  // name, name2, call, bytes
};

inline std::string encode(record_phase phase, const recorded_op& op)
{
    const std::string* strings[4] = {&op.name, &op.name2, &op.call, &op.bytes};
    fixed_fields fixed{phase,     op.kind,       op.result,   op.error,  op.flags,    op.directory,
                       op.object, op.directory2, op.replaced, op.offset, {0, 0, 0, 0}};
    size_t size = sizeof fixed;
    for (int i = 0; i < 4; ++i) {
        fixed.sizes[i] = strings[i]->size();
        size += strings[i]->size();
    }
    const auto frame_size = static_cast<uint32_t>(size);
    std::string message;
    message.reserve(sizeof frame_size + size);
    message.append(reinterpret_cast<const char*>(&frame_size), sizeof frame_size);
    message.append(reinterpret_cast<const char*>(&fixed), sizeof fixed);
    for (const std::string* s : strings) {
        message.append(*s);
    }
    return message;
}

// Decodes one message without its size prefix; false when it is malformed.
inline bool decode(const std::string& message, record_phase* phase, recorded_op* op)
{
    fixed_fields fixed{};
    if (message.size() < sizeof fixed) {
        return false;
    }
    std::memcpy(&fixed, message.data(), sizeof fixed);
    size_t at = sizeof fixed;
    std::string* strings[4] = {&op->name, &op->name2, &op->call, &op->bytes};
    for (int i = 0; i < 4; ++i) {
        if (fixed.sizes[i] > message.size() - at) {
            return false;
        }
        strings[i]->assign(message, at, fixed.sizes[i]);
        at += fixed.sizes[i];
    }
    *phase = fixed.phase;
    op->kind = fixed.kind;
    op->result = fixed.result;
    op->error = fixed.error;
    op->flags = fixed.flags;
    op->directory = fixed.directory;
    op->object = fixed.object;
    op->directory2 = fixed.directory2;
    op->replaced = fixed.replaced;
    op->offset = fixed.offset;
    return at == message.size();
}

}  // namespace record_wire

// Environment of a recorded run: the descriptor of its socket, and whether
// O_TMPFILE is to fail as on a file system without it.
inline constexpr const char* RECORDER_FD_VARIABLE = "VURODOZE_RECORDER_FD";
inline constexpr const char* RECORDER_NO_TMPFILE_VARIABLE = "VURODOZE_RECORDER_NO_TMPFILE";
