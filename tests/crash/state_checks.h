// What must hold in every state a crash leaves, checked with the real tool
// pointed at the state.
#pragma once

#include <string>
#include <vector>

// A secret and the blob a run printed for it, both as Base64 text.
struct printed_blob {
    std::string secret;
    std::string blob;
};

// The Data line of a command's three success lines; empty when the output
// is anything else.
std::string success_data(const std::string& out, const std::string& verb);

struct state_check {
    std::string tool;       // the executable under test
    std::string home;       // HOME and XDG_DATA_HOME of the state
    std::string data_home;  // (the store is <data_home>/vurodoze)
};

// Checks a state, and answers what is wrong with it (empty: nothing):
// - the store is missing, empty, or holds only complete keys that pass their
//   checksum (`current`, and each "<id>.key" holding the key with that id)
//   and temporary files of a key being written;
// - every blob printed before the crash opens;
// - a protect succeeds, leaves `current` as it was if there was one, and
//   every blob printed before, and its own, opens after it.
// The state is changed by the protect.
std::vector<std::string> check_state(const state_check& where,
                                     const std::vector<printed_blob>& printed);
