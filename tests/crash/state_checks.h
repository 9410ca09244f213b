// What must hold in every state a crash leaves, checked with the tool under
// test (VURODOZE_BINARY) pointed at the state.
#pragma once

#include <string>
#include <vector>

#include "tests/support/run.h"

// What is wrong with a state (empty: nothing), reached through HOME and
// XDG_DATA_HOME: the store must pass check_store, every blob printed before
// the crash must open, and a protect must succeed without replacing
// `current`, after which all of them and its own open. The protect changes
// the state.
std::vector<std::string> check_state(const std::string& home, const std::string& data_home,
                                     const std::vector<printed_blob>& printed);
