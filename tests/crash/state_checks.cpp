#include "tests/crash/state_checks.h"

#include <sys/stat.h>

#include "protect/key_file.h"
#include "protect/key_store.h"
#include "protect/protectors.h"
#include "tests/support/files.h"
#include "tests/support/run.h"

namespace {

// A key being written under a name of its own, where O_TMPFILE is missing;
// never read as a key.
constexpr const char* TEMPORARY_PREFIX = ".tmp-";
// Base64 of "after crash", protected by the check's own protect.
constexpr const char* NEXT_SECRET = "YWZ0ZXIgY3Jhc2g=";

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

bool is_key_id_name(const std::string& name)
{
    const size_t digits = 2 * KEY_ID_SIZE;
    return name.size() == digits + 4 && name.compare(digits, 4, ".key") == 0 &&
           name.find_first_not_of("0123456789abcdef") == digits;
}

// A key file of either version: a plain one whole, a wrapped one as far as
// its form goes (its tag is checked by the blobs that open under it).
std::string stored_key_problem(const std::string& path)
{
    const std::string content = read_file(path);
    if (content.size() != WRAPPED_KEY_FILE_SIZE) {
        return key_file_problem(path);
    }
    const file_facts facts = facts_of(path);
    if (!S_ISREG(facts.mode) || facts.permissions != 0600) {
        return "not a regular 0600 file";
    }
    return key_file_version(reinterpret_cast<const uint8_t*>(content.data()), content.size()) == 2
               ? ""
               : "wrong magic or version";
}

// A locked store's protectors file: whole, decodable and private.
std::string protectors_problem(const std::string& path)
{
    const std::string content = read_file(path);
    protectors_file file;
    if (facts_of(path).permissions != 0600 ||
        !decode_protectors(reinterpret_cast<const uint8_t*>(content.data()), content.size(),
                           &file)) {
        return "a protectors file that is not whole, or not private";
    }
    return "";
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
        if (name == PROTECTORS_FILE_NAME) {
            problem = protectors_problem(path);
        } else if (name == CURRENT_KEY_NAME) {
            problem = stored_key_problem(path);
            if (problem.empty()) {
                current = read_file(path);
            }
        } else if (is_key_id_name(name)) {
            problem = stored_key_problem(path);
            if (problem.empty() && key_file_id(path) != name.substr(0, 2 * KEY_ID_SIZE)) {
                problem = "holds the key " + key_file_id(path);
            }
        } else {
            problem = "is not a name the store uses";
        }
        if (!problem.empty()) {
            problems->push_back(
                std::string("store entry ").append(name).append(": ").append(problem));
        }
    }
    return current;
}

void check_opens(const run_options& state, const printed_blob& printed, const std::string& when,
                 std::vector<std::string>* problems)
{
    const run_result opened = run_vurodoze({"-d", printed.blob}, state);
    if (success_data(opened.out, "Decrypt") != printed.secret) {
        problems->push_back(when + ", a printed blob does not open: " + one_line(opened.out));
    }
}

}  // namespace

std::string success_data(const std::string& out, const std::string& verb)
{
    const command_output parsed = parse_output(out);
    return parsed.ok && parsed.verb == verb ? parsed.data : "";
}

std::vector<std::string> check_state(const std::string& home, const std::string& data_home,
                                     const std::vector<printed_blob>& printed)
{
    run_options state;
    state.home = home;
    state.data_home = data_home;
    std::vector<std::string> problems;
    const std::string store = data_home + "/vurodoze";
    const std::string current = check_store(store, &problems);
    for (const printed_blob& blob : printed) {
        check_opens(state, blob, "after the crash", &problems);
    }

    const run_result next = run_vurodoze({"-e", NEXT_SECRET}, state);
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
        check_opens(state, blob, "after the next protect", &problems);
    }
    return problems;
}
