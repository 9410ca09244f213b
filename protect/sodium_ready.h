// Lazy libsodium start-up, so that runs which never reach a service call
// (usage text, bad Base64) pay nothing for it.
#pragma once

// Initialises libsodium on first use. Answers false if it cannot start, in
// practice when the system's random source is unavailable.
bool sodium_ready();
