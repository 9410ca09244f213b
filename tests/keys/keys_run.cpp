/*
 * Locates the vurodoze-keys binary, runs it and vurodoze through run_program, and reduces a store
 * to values a test can compare. keys_binary_path takes VURODOZE_KEYS_BINARY or the built path, and
 * reachable_copy swaps in a copy made once beside reachable_binary_path when the run is as another
 * account. protect_text and opens_to round-trip text through `vurodoze -e` and `-d` in Base64.
 * store_snapshot, other_key_with_same_id and finished_loop_lines turn stores, key files and loop
 * output into strings to check.
 */
#include "tests/keys/keys_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "protect/key_file.h"
#include "tests/support/bytes.h"

std::string reachable_copy(const std::string& path)
{
    // Beside the copy of vurodoze, in a directory every account may enter,
    // since the build may sit in one only its owner may (a clone in a
    // `mktemp -d` directory).
    static std::map<std::string, std::string> copies;
    // operator[] inserts an empty string on the first lookup, so an empty entry means not yet
    // copied; later calls for the same path reuse the copy.
    std::string& copy = copies[path];
    if (copy.empty()) {
        const std::filesystem::path directory =
            std::filesystem::path(reachable_binary_path()).parent_path();
        copy = (directory / std::filesystem::path(path).filename()).string();
        std::filesystem::copy_file(path, copy);
        // 0755 lets any account read and run the copy, whatever the process umask left.
        std::filesystem::permissions(copy, std::filesystem::perms(0755));
    }
    return copy;
}

std::string keys_binary_path(bool reachable)
{
    const char* binary = std::getenv("VURODOZE_KEYS_BINARY");
    if (binary == nullptr) {
        binary = VURODOZE_KEYS_BUILT;
    }
    return reachable ? reachable_copy(binary) : binary;
}

run_result run_keys(const std::vector<std::string>& args, const run_options& options)
{
    // A run with `as` set belongs to another account, which may not reach the build directory, so
    // it gets the reachable copy.
    std::vector<std::string> argv{keys_binary_path(options.as.has_value())};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, options);
}

std::string protect_text(const std::string& text, const run_options& options)
{
    // vurodoze takes its input as Base64, so the text is encoded first; a failed run gives an
    // empty string rather than a partial blob.
    const command_output out =
        parse_output(run_vurodoze({"-e", to_base64(bytes_of(text))}, options).out);
    return out.ok ? out.data : std::string();
}

bool opens_to(const std::string& blob, const std::string& text, const run_options& options)
{
    const command_output out = parse_output(run_vurodoze({"-d", blob}, options).out);
    // `-d` answers with Base64 data, so the comparison is against the Base64 of the text, not the
    // text itself.
    return out.ok && out.data == to_base64(bytes_of(text));
}

void make_test_archive(const std::string& kind, const std::string& key_file,
                       const std::string& output)
{
    const run_result made =
        run_program({"python3", std::string(VURODOZE_KEYS_TEST_DIR) + "/make_archive.py", kind,
                     key_file, output});
    // Throwing carries the script's standard error into the failing test instead of leaving an
    // archive half made.
    if (made.status != 0) {
        throw std::runtime_error("make_archive.py " + kind + " failed: " + made.err);
    }
}

// Each line is "name mode inode" plus Base64 content for regular files, so a file replaced by an
// identical copy still differs by inode.
std::vector<std::string> store_snapshot(const std::string& store)
{
    std::vector<std::string> entries;
    for (const std::string& name : list_entries(store)) {
        std::string path(store);
        path.append("/").append(name);
        const file_facts facts = facts_of(path);
        std::string line(name);
        line.append(" ").append(std::to_string(facts.mode));
        line.append(" ").append(std::to_string(facts.inode));
        if (S_ISREG(facts.mode)) {
            line.append(" ").append(to_base64(bytes_of(read_file(path))));
        }
        entries.push_back(line);
    }
    return entries;
}

std::string other_key_with_same_id(const std::string& bytes)
{
    key_file_bytes file;
    // Copies exactly KEY_FILE_SIZE bytes, so bytes must be at least that long.
    std::memcpy(file.bytes, bytes.data(), KEY_FILE_SIZE);
    master_key key;
    EXPECT_TRUE(decode_key_file(file, &key));
    // Flipping the low bit of the first key byte changes the key; the re-encoding keeps the id of
    // the original.
    key.key[0] ^= 1;
    encode_key_file(key, &file);
    return {reinterpret_cast<const char*>(file.bytes), KEY_FILE_SIZE};
}

std::vector<std::string> finished_loop_lines(std::vector<started_child>& loops)
{
    std::vector<std::string> lines;
    for (started_child& child : loops) {
        const run_result finished = finish(child);
        EXPECT_EQ(finished.status, 0);
        size_t at = 0;
        while (at < finished.out.size()) {
            // Each piece between newlines becomes one line without its '\n', in the order each
            // loop wrote them, loop by loop.
            const size_t end = finished.out.find('\n', at);
            lines.push_back(finished.out.substr(at, end - at));
            at = end + 1;
        }
    }
    return lines;
}
