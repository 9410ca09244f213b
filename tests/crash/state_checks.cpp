/*
 * Checks the state a crashed run left behind. The store's entries are checked, the protectors file
 * must decode and have mode 0600, and each blob the run printed must still open. Then one more
 * protect must succeed without replacing current, and every blob, old and new, must open again.
 * check_state drives the steps, while check_store_into and check_opens add one-line messages to a
 * shared list. An empty list means no problem was found, and the checks stop early only when the
 * next protect prints no blob.
 */
#include "tests/crash/state_checks.h"

#include "protect/protectors.h"
#include "tests/support/files.h"
#include "tests/support/run.h"

namespace {

// Base64 of "after crash", protected by the check's own protect.
constexpr const char* NEXT_SECRET = "YWG4VAAeV8Hak3k=";

// Newlines become spaces so that the tool's output fits inside one problem message.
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

// A locked store's protectors file: whole, decodable and private.
std::string protectors_problem(const std::string& path)
{
    const std::string content = read_file(path);
    protectors_file file;
    // The mode test and the decode share one condition, so either failing gives the same message;
    // the permissions must be exactly 0600.
    if (facts_of(path).permissions != 0600 ||
        !decode_protectors(reinterpret_cast<const uint8_t*>(content.data()), content.size(),
                           &file)) {
        return "a protectors file that is not whole, or not private";
    }
    return "";
}

// Checks every entry of the store; answers the bytes of `current`, empty
// when there is none.
std::string check_store_into(const std::string& store, std::vector<std::string>* problems)
{
    store_check check = check_store(store);
    problems->insert(problems->end(), check.problems.begin(), check.problems.end());
    // An empty protectors path from check_store means there was none to check, so nothing is added
    // for it.
    if (!check.protectors.empty()) {
        const std::string problem = protectors_problem(check.protectors);
        if (!problem.empty()) {
            problems->push_back("store entry " + std::string(PROTECTORS_FILE_NAME) + ": " +
                                problem);
        }
    }
    return check.current;
}

void check_opens(const run_options& state, const printed_blob& printed, const std::string& when,
                 std::vector<std::string>* problems)
{
    // Runs the tool with -d under the same home and data home, and compares what success_data
    // takes from its output for Decrypt with the printed secret; a mismatch is tagged with when.
    const run_result opened = run_vurodoze({"-d", printed.blob}, state);
    if (success_data(opened.out, "Decrypt") != printed.secret) {
        problems->push_back(when + ", a printed blob does not open: " + one_line(opened.out));
    }
}

}  // namespace

std::vector<std::string> check_state(const std::string& home, const std::string& data_home,
                                     const std::vector<printed_blob>& printed)
{
    run_options state;
    state.home = home;
    state.data_home = data_home;
    std::vector<std::string> problems;
    const std::string store = data_home + "/vurodoze";
    // current is read before the next protect so that a later read can show whether that protect
    // replaced it.
    const std::string current = check_store_into(store, &problems);
    for (const printed_blob& blob : printed) {
        check_opens(state, blob, "after the crash", &problems);
    }

    // Without a blob from this protect the later checks have nothing to open, so the problems
    // found so far are returned.
    const run_result next = run_vurodoze({"-e", NEXT_SECRET}, state);
    const std::string next_blob = success_data(next.out, "Encrypt");
    if (next_blob.empty()) {
        problems.push_back("the next protect fails: " + one_line(next.out));
        return problems;
    }
    const std::string current_after = check_store_into(store, &problems);
    // A store that had no current yet may gain one; a current that existed must keep the same
    // bytes.
    if (!current.empty() && current_after != current) {
        problems.push_back("the next protect replaced current");
    }
    // The new blob joins the printed ones, so that every blob is opened again after the store has
    // changed.
    std::vector<printed_blob> all = printed;
    all.push_back({NEXT_SECRET, next_blob});
    for (const printed_blob& blob : all) {
        check_opens(state, blob, "after the next protect", &problems);
    }
    return problems;
}
