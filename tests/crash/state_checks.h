// What must hold in every state a crash leaves, checked with the tool under
// test (VURODOZE_BINARY) pointed at the state.
#pragma once

#include <string>
#include <vector>

// A secret and the blob a run printed for it, both as Base64 text.
struct printed_blob {
    std::string secret;
    std::string blob;
};

// The Base64 after "Data: " when out is the three lines of a success of
// that verb; empty for any other output.
std::string success_data(const std::string& out, const std::string& verb);

// Checks a state, given the HOME and XDG_DATA_HOME that lead to its store
// (<data_home>/vurodoze), and answers what is wrong with it (empty:
// nothing):
// - the store is missing, empty, or holds only complete keys that pass their
//   checksum (`current`, and each "<id>.key" holding the key with that id)
//   and temporary files of a key being written;
// - every blob printed before the crash opens;
// - a protect succeeds, leaves `current` as it was if there was one, and
//   every blob printed before, and its own, opens after it.
// The state is changed by the protect.
std::vector<std::string> check_state(const std::string& home, const std::string& data_home,
                                     const std::vector<printed_blob>& printed);
