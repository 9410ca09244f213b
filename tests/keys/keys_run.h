// Running vurodoze-keys and vurodoze from the keys tests, and the few facts
// about a store that they check.
#pragma once

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/run.h"

// vurodoze-keys: VURODOZE_KEYS_BINARY, else the one built with the tests; as another account, a
// copy that the account can reach, like reachable_binary_path.
run_result run_keys(const std::vector<std::string>& args, const run_options& options = {});
// A copy of the file at path that any account may read and run, made once.
std::string reachable_copy(const std::string& path);
std::string keys_binary_path(bool reachable);

// The Base64 blob that `vurodoze -e` prints for this text's Base64, run
// with options; empty when it fails.
std::string protect_text(const std::string& text, const run_options& options);
// Whether `vurodoze -d blob` opens it, run with options, giving text.
bool opens_to(const std::string& blob, const std::string& text, const run_options& options);

// python3 tests/keys/make_archive.py CASE KEY_FILE OUTPUT: one archive of
// the hostile kinds that restore refuses, around the valid key file.
void make_test_archive(const std::string& kind, const std::string& key_file,
                       const std::string& output);

// A valid key file of the same id as the key file `bytes`, with another key.
std::string other_key_with_same_id(const std::string& bytes);

// Waits for each child running an `-e` loop, expects it to exit 0, and
// answers every line the loops printed, as they wrote them.
std::vector<std::string> finished_loop_lines(std::vector<started_child>& loops);

// Every entry of a store with its bytes, to compare before and after.
std::vector<std::string> store_snapshot(const std::string& store);
