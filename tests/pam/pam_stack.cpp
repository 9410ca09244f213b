/*
 * Supports tests that drive a PAM stack. run_pam opens one handle on a service read from a given
 * configuration directory, runs the requested steps in order and records each step's result, while
 * a conversation callback answers prompts from a list and keeps every message. Other helpers make
 * login accounts with passwords and optional supplementary groups, run commands as such an account
 * through setpriv and keyctl, and write service files under /etc/pam.d. Groups and service files
 * made here are kept in function-local static lists, and the first entry added to each list
 * registers an atexit handler that deletes everything recorded when the process exits.
 */
#include "tests/pam/pam_stack.h"

#include <grp.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace {

// Reaches converse through the pam_conv data pointer. answers and outcome point at run_pam's
// locals, so the state is valid only during that call, and next indexes the first unused answer.
struct conversation_state {
    const std::vector<std::string>* answers;
    size_t next = 0;
    pam_outcome* outcome;
};

// Each prompt, echoed or not, is recorded and answered with the next entry of answers, or with an
// empty string once they run out. Every other style goes to infos and keeps a null resp. With
// answers {"old", "new"} and three prompts, the replies are "old", "new" and "".
int converse(int count, const pam_message** messages, pam_response** responses, void* data)
{
    auto* state = static_cast<conversation_state*>(data);
    // PAM frees the reply array and each resp with free, so both come from the C allocator;
    // calloc's zeroing leaves resp null for messages that are not prompts.
    auto* replies =
        static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (replies == nullptr) {
        return PAM_BUF_ERR;
    }
    for (int i = 0; i < count; ++i) {
        const pam_message& message = *messages[i];
        switch (message.msg_style) {
            case PAM_PROMPT_ECHO_OFF:
            case PAM_PROMPT_ECHO_ON: {
                state->outcome->prompts.emplace_back(message.msg);
                const std::string answer = state->next < state->answers->size()
                                               ? (*state->answers)[state->next++]
                                               : std::string();
                // strdup is needed because answer is a local that is destroyed at the end of this
                // case.
                replies[i].resp = strdup(answer.c_str());
                break;
            }
            default:
                state->outcome->infos.emplace_back(message.msg);
                break;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

std::vector<std::string>& group_names()
{
    static std::vector<std::string> names;
    return names;
}

// Registered with atexit; runs groupdel for each recorded group and ignores every result.
void remove_groups()
{
    for (const std::string& name : group_names()) {
        run_program({"/usr/sbin/groupdel", name});
    }
}

// The account tools give up at once while another process holds the lock
// of /etc/passwd or /etc/shadow, as tests making accounts at the same moment
// do: try again a while.
void run_or_throw(const std::vector<std::string>& argv)
{
    run_result result;
    // Up to 20 tries with 200 ms between them, about four seconds in all; only the last failure's
    // standard error goes into the exception.
    for (int attempt = 0; attempt < 20; ++attempt) {
        result = run_program(argv);
        if (result.status == 0) {
            return;
        }
        usleep(200000);
    }
    throw std::runtime_error(argv[0] + " failed: " + result.err);
}

}  // namespace

pam_outcome run_pam(const std::string& confdir, const std::string& service, const std::string& user,
                    const std::vector<std::string>& answers, const std::vector<pam_step>& steps,
                    const std::function<void(size_t)>& before_step)
{
    pam_outcome outcome;
    // state and conversation live in this frame, and pam_end runs before the return, so the
    // callback never sees them after they are gone.
    conversation_state state{&answers, 0, &outcome};
    const pam_conv conversation{converse, &state};
    pam_handle_t* handle = nullptr;
    outcome.start =
        pam_start_confdir(service.c_str(), user.c_str(), &conversation, confdir.c_str(), &handle);
    // When the start fails, steps stays empty and no pam_end is called, because there is no handle
    // to end.
    if (outcome.start != PAM_SUCCESS) {
        return outcome;
    }
    // Starts at PAM_SUCCESS so that pam_end gets success when steps is empty.
    int last = PAM_SUCCESS;
    for (size_t index = 0; index < steps.size(); ++index) {
        if (before_step) {
            before_step(index);
        }
        switch (steps[index]) {
            case pam_step::authenticate:
                last = pam_authenticate(handle, 0);
                break;
            case pam_step::open_session:
                last = pam_open_session(handle, 0);
                break;
            case pam_step::change_password_as_user:
                last = pam_chauthtok(handle, PAM_CHANGE_EXPIRED_AUTHTOK);
                break;
            case pam_step::reset_password:
                last = pam_chauthtok(handle, 0);
                break;
        }
        // A failed step does not stop the loop; the following steps still run and every result is
        // recorded.
        outcome.steps.push_back(last);
    }
    // The last step's status is passed on to pam_end, which hands it to the modules' cleanup.
    pam_end(handle, last);
    return outcome;
}

std::string module_path()
{
    return VURODOZE_PAM_MODULE_BUILT;
}

pam_login make_login_account(const std::string& tag, const std::string& parent,
                             const std::string& password, bool with_group)
{
    pam_login made;
    made.made = make_account(tag, parent + "/home");
    made.password = password;
    made.home = make_home(parent, made.made.ids);
    run_or_throw({"/usr/sbin/usermod", "-s", "/bin/sh", made.made.name});
    set_password(made.made.name, password);
    if (with_group) {
        made.group = made.made.name + "g";
        run_or_throw({"/usr/sbin/groupadd", made.group});
        // Names are only ever appended, so the list is empty just once per process and the handler
        // is registered once.
        if (group_names().empty()) {
            std::atexit(remove_groups);
        }
        // The group is recorded before usermod runs, so it is still deleted at exit if adding the
        // member fails.
        group_names().push_back(made.group);
        run_or_throw({"/usr/sbin/usermod", "-a", "-G", made.group, made.made.name});
        // Reads the group back to learn the gid that groupadd chose.
        const group* entry = getgrnam(made.group.c_str());
        if (entry == nullptr) {
            throw std::runtime_error("no group " + made.group);
        }
        made.group_id = entry->gr_gid;
    }
    return made;
}

void set_password(const std::string& user, const std::string& password)
{
    // user and password reach sh as $0 and $1 instead of being spliced into the script, so the
    // shell does not interpret their characters; printf feeds the line "user:password" to
    // chpasswd.
    run_or_throw(
        {"/bin/sh", "-c", "printf '%s:%s\\n' \"$0\" \"$1\" | /usr/sbin/chpasswd", user, password});
}

std::string why_no_pam_tests()
{
    // A reason from the account prerequisites wins over a missing tool.
    std::string why = why_no_accounts();
    if (!why.empty()) {
        return why;
    }
    for (const char* tool : {"/usr/sbin/chpasswd", "/usr/sbin/groupadd", "/usr/sbin/usermod"}) {
        if (access(tool, X_OK) != 0) {
            return std::string(tool) + " is not installed (Debian package passwd)";
        }
    }
    return "";
}

run_result run_as(const pam_login& login, const std::vector<std::string>& argv,
                  const std::string& input)
{
    const account& ids = login.made.ids;
    // setpriv takes the account's uid, gid and groups, env -i drops every other variable, keyctl
    // session - starts an anonymous session keyring, and sh pipes its $0, which is input, into
    // "$@".
    std::vector<std::string> command = {"/usr/bin/setpriv",
                                        "--reuid=" + std::to_string(ids.uid),
                                        "--regid=" + std::to_string(ids.gid),
                                        "--init-groups",
                                        "/usr/bin/env",
                                        "-i",
                                        "HOME=" + login.home.home,
                                        "USER=" + login.made.name,
                                        "LOGNAME=" + login.made.name,
                                        "PATH=/usr/bin:/bin",
                                        "/usr/bin/keyctl",
                                        "session",
                                        "-",
                                        "/bin/sh",
                                        "-c",
                                        "printf '%s' \"$0\" | \"$@\"",
                                        input};
    // argv goes after input so that it fills "$@" of the sh script.
    command.insert(command.end(), argv.begin(), argv.end());
    return run_program(command);
}

namespace {

std::vector<std::string>& service_paths()
{
    static std::vector<std::string> paths;
    return paths;
}

void remove_services()
{
    for (const std::string& path : service_paths()) {
        unlink(path.c_str());
    }
}

}  // namespace

system_pam_service::system_pam_service(const std::string& tag, const std::string& contents,
                                       bool exact_name)
    : name_(exact_name ? tag : "vurodoze-test-" + tag + "-" + std::to_string(getpid())),
      path_("/etc/pam.d/" + name_)
{
    if (service_paths().empty()) {
        std::atexit(remove_services);
    }
    // The path is recorded before the write, so a file left by a failed write is still removed at
    // exit.
    service_paths().push_back(path_);
    write_file(path_, contents, 0644);
}

system_pam_service::~system_pam_service()
{
    // The path stays in service_paths, so the atexit handler unlinks it again; that call's result
    // is ignored.
    unlink(path_.c_str());
}

std::string reachable_copy(const std::string& path, const std::string& directory)
{
    // The copy keeps the source's file name, and an existing file of that name is overwritten.
    std::string copy = directory + "/" + std::filesystem::path(path).filename().string();
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    return copy;
}

std::string keys_path()
{
    return VURODOZE_KEYS_BUILT;
}

std::string find_program(const std::string& name)
{
    // The first executable match wins, so /usr/sbin is preferred over /usr/bin.
    for (const char* directory : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        std::string path = std::string(directory) + "/" + name;
        if (access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return "";
}
