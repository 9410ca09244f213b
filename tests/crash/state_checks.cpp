#include "tests/crash/state_checks.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

#include "protect/key_file.h"
#include "protect/key_store.h"
#include "tests/crash/recorded_runs.h"
#include "tests/support/child_process.h"
#include "tests/support/test_files.h"

namespace {

// A key being written under a name of its own, where O_TMPFILE is missing;
// never read as a key.
constexpr const char* TEMPORARY_PREFIX = ".tmp-";
// Base64 of "after crash", protected by the check's own protect.
constexpr const char* NEXT_SECRET = "YWZ0ZXIgY3Jhc2g=";

struct tool_output {
    std::string out;
    int status = -1;
};

tool_output run_tool(const state_check& where, const std::string& option, const std::string& text)
{
    const piped_child child = start_piped({where.tool, option, text},
                                          {"PATH=/usr/bin:/bin", "LC_ALL=C", "HOME=" + where.home,
                                           "XDG_DATA_HOME=" + where.data_home});
    tool_output result;
    std::string err;
    drain_pipes(child.out, child.err, &result.out, &err);
    result.status = wait_status(child.pid);
    result.out += err;
    return result;
}

std::string one_line(const std::string& text)
{
    std::string line = text;
    for (char& c : line) {
        if (c == '\n') {
            c = ' ';
        }
    }
    return line;
}

std::string key_file_problem(const std::string& path, const std::string& expected_id)
{
    std::string bytes;
    try {
        bytes = read_file(path);
    } catch (const std::exception& error) {
        return error.what();
    }
    if (bytes.size() != KEY_FILE_SIZE) {
        return "holds " + std::to_string(bytes.size()) + " bytes, not a whole key";
    }
    // Checked here by the format, not by the product's own decoder.
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    unsigned char sum[KEY_FILE_CHECKSUM_SIZE];
    crypto_generichash(sum, sizeof sum, data, KEY_FILE_CHECKSUM_OFFSET, nullptr, 0);
    if (std::memcmp(data, KEY_FILE_MAGIC, sizeof KEY_FILE_MAGIC) != 0 ||
        data[KEY_FILE_VERSION_OFFSET] != KEY_FILE_VERSION ||
        std::memcmp(sum, data + KEY_FILE_CHECKSUM_OFFSET, KEY_FILE_CHECKSUM_SIZE) != 0) {
        return "fails its checksum";
    }
    char id[2 * KEY_ID_SIZE + 1];
    sodium_bin2hex(id, sizeof id, data + KEY_FILE_ID_OFFSET, KEY_ID_SIZE);
    if (!expected_id.empty() && id != expected_id) {
        return std::string("holds the key ") + id;
    }
    return "";
}

bool is_key_id_name(const std::string& name)
{
    const size_t digits = 2 * KEY_ID_SIZE;
    return name.size() == digits + 4 && name.compare(digits, 4, ".key") == 0 &&
           name.find_first_not_of("0123456789abcdef") == digits;
}

// Checks every entry of the store; answers the bytes of `current`, empty
// when there is none.
std::string check_store(const std::string& store, std::vector<std::string>* problems)
{
    std::string current;
    for (const std::string& name : list_entries(store)) {
        const std::string path = std::string(store).append("/").append(name);
        if (name.rfind(TEMPORARY_PREFIX, 0) == 0) {
            continue;
        }
        std::string problem;
        if (name == CURRENT_KEY_NAME) {
            problem = key_file_problem(path, "");
            if (problem.empty()) {
                current = read_file(path);
            }
        } else if (is_key_id_name(name)) {
            problem = key_file_problem(path, name.substr(0, 2 * KEY_ID_SIZE));
        } else {
            problem = "is not a name the store uses";
        }
        if (!problem.empty()) {
            problems->push_back(
                std::string("store entry ").append(name).append(" ").append(problem));
        }
    }
    return current;
}

void check_opens(const state_check& where, const printed_blob& printed, const std::string& when,
                 std::vector<std::string>* problems)
{
    const tool_output opened = run_tool(where, "-d", printed.blob);
    if (success_data(opened.out, "Decrypt") != printed.secret) {
        problems->push_back(when + ", a printed blob does not open: " + one_line(opened.out));
    }
}

}  // namespace

std::string success_data(const std::string& out, const std::string& verb)
{
    const std::string head = verb + " succeeded.\nReturned data length: ";
    const size_t data = out.find("\nData: ");
    if (out.rfind(head, 0) != 0 || data == std::string::npos || out.back() != '\n') {
        return "";
    }
    const size_t start = data + 7;
    const std::string text = out.substr(start, out.size() - start - 1);
    return text.find('\n') == std::string::npos ? text : "";
}

std::vector<std::string> check_state(const state_check& where,
                                     const std::vector<printed_blob>& printed)
{
    std::vector<std::string> problems;
    const std::string store = where.data_home + "/vurodoze";
    const std::string current = check_store(store, &problems);
    for (const printed_blob& blob : printed) {
        check_opens(where, blob, "after the crash", &problems);
    }

    const tool_output next = run_tool(where, "-e", NEXT_SECRET);
    const std::string next_blob = success_data(next.out, "Encrypt");
    if (next_blob.empty()) {
        problems.push_back("the next protect fails: " + one_line(next.out));
        return problems;
    }
    const std::string current_after = check_store(store, &problems);
    if (!current.empty() && current_after != current) {
        problems.push_back("the next protect replaced current");
    }
    std::vector<printed_blob> all = printed;
    all.push_back({NEXT_SECRET, next_blob});
    for (const printed_blob& blob : all) {
        check_opens(where, blob, "after the next protect", &problems);
    }
    return problems;
}
