// vurodoze-keys: the commands over the Linux service's key store, and what
// they share. The store is found, walked and checked by protect/'s own code;
// its rules are protect/key_store.h's. What a command reports goes to
// standard output; each diagnostic is one line on standard error, naming the
// path and the cause.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <memory>
#include <string>

#include "protect/key_file.h"
#include "protect/key_store.h"
#include "protect/store_dir.h"
#include "protect/store_walk.h"
#include "protect/system_calls.h"

// Exit statuses: unlike vurodoze's, a failed command is not a success.
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_FAILED = 1;  // a refused store included
inline constexpr int EXIT_USAGE_ERROR = 2;

inline constexpr const char* PROGRAM_NAME = "vurodoze-keys";

int status_command();

// The locked store's commands (lock.cpp). Secrets come from the terminal,
// or as lines of standard input with password_stdin; a fresh recovery code
// goes to the terminal, or to recovery_code_file when it is not null.
struct lock_options {
    bool password_stdin = false;
    const char* recovery_code_file = nullptr;
};
int lock_command(const lock_options& options);
int unlock_command(const lock_options& options);
int forget_command();
int recover_command(const lock_options& options);
int remove_lock_command();
// The modes the PAM module runs, with their own exit statuses.
int pam_unlock_command();
int pam_password_command();
// status's lines on the lock: whether the store is locked, and whether its
// key is loaded.
void print_lock_status(const store_directory& store);
int rotate_command();
// FILE, or "-" for standard output (never a terminal).
int backup_command(const char* target);
// FILE, or "-" for standard input.
int restore_command(const char* source);

// "vurodoze-keys: <path>: <cause>" on standard error. A null path leaves
// out its part.
void report(const char* path, const char* cause);
// The same with the text of errno value error_number after the cause.
void report_errno(const char* path, const char* cause, int error_number);

// What a service code means, in words, for a diagnostic.
const char* code_text(DWORD code);

// Why the walk refused a store, in words: the rule that failed; then the
// command that fixes it, where one command does (empty otherwise); and
// both as one diagnostic's cause.
std::string rule_text(const refusal_record& why);
std::string fix_command(const refusal_record& why);
std::string refusal_line(const refusal_record& why);

// Opens the store in use with the service's walk (protect/store_walk.h),
// reporting a failure with the entry refused and the rule it broke; answers
// false then. *location gets where the store is.
bool open_store_reporting(bool create, store_directory* store, store_location* location);

// The store directory open for readdir, closed when the answer goes; null,
// with a diagnostic, when it cannot be listed.
using store_listing = std::unique_ptr<DIR, int (*)(DIR*)>;
store_listing list_store(int store_fd, const store_location& location);

// Holds an exclusive lock on the store directory until it goes, so that two
// vurodoze-keys commands that change a store never interleave. The service
// takes no lock: nothing here may depend on one against it.
bool lock_store(const store_directory& store, const store_location& location);

// Rotation's steps (rotate.cpp), for rotate and for lock: a fresh key,
// wrapped under wrapping when it is not null, made `current`, every older
// key kept under its id name. Reports its failures.
bool rotate_store(const store_directory& store, const store_location& location,
                  const store_key* wrapping, master_key* key);

// For commands that write keys: *locked tells whether the store is locked,
// and then *key holds its store key, loaded from the keyring. False, with a
// diagnostic that says to unlock, when it is locked and the key is not
// loaded.
bool loaded_store_key_if_locked(const store_directory& store, const store_location& location,
                                bool* locked, store_key* key);

// True when name is "<32 lower-case hex digits>.key"; *id gets the id.
bool parse_key_file_name(const char* name, uint8_t (&id)[KEY_ID_SIZE]);

// The key's id as 32 lower-case hex digits.
struct key_id_text {
    char text[2 * KEY_ID_SIZE + 1];
};
key_id_text id_text(const uint8_t (&id)[KEY_ID_SIZE]);

// "<store path>/<name>" for a diagnostic.
struct store_file_path {
    char text[STORE_PATH_MAX + KEY_FILE_NAME_SIZE + 1];
};
store_file_path path_in_store(const store_location& location, const char* name);

// Whether `name` in the store is the same file as the one described by
// status (device and inode): the test of a key's name being on disk.
bool is_same_file(int store_fd, const char* name, const struct stat& status);
