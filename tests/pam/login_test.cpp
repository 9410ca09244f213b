// pam_vurodoze.so end to end, with vurodoze-keys and vurodoze as built: a
// throwaway account whose store is locked under its throwaway password, a
// PAM service of the test's own under /etc/pam.d (pam_unix, then the
// module), and pamtester as the application. Whether the store key is
// loaded is seen the way a job sees it: `vurodoze -d` of a blob made after
// the lock, run as the account in a fresh session keyring with nothing
// linked into it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/pam/pam_stack.h"

namespace {

constexpr const char* PASSWORD = "Throwaway-login-4711";
constexpr const char* NEW_PASSWORD = "Throwaway-login-0815";
constexpr const char* SECRET = "c2RmvcZ5UQYryCXcLBHsNVYai8Tw";  // "secret after the lock"
// key_loaded treats a decryption that fails with exactly this code as "key not loaded". Any other
// failure code fails the test.
constexpr uint32_t NTE_BAD_KEY_STATE = 2148073483U;

// Returns the first missing prerequisite: the general PAM reasons, then pamtester, then keyctl.
// Each later check runs only while why is still empty, so the earliest reason is the one reported.
// An empty result means the login tests can run.
std::string why_no_login_tests()
{
    std::string why = why_no_pam_tests();
    if (why.empty() && find_program("pamtester").empty()) {
        why = "pamtester is not installed (scripts/packages/pam.txt)";
    }
    if (why.empty() && find_program("keyctl").empty()) {
        why = "keyctl is not installed (Debian package keyutils)";
    }
    return why;
}

// An account with a locked store, a blob made under the lock, and the
// store key dropped from the keyring again.
struct locked_account {
    // The throwaway account, its home and ids; pamtester and run_as both act on it.
    pam_login login;
    // Contents of the file that lock wrote, fed back unchanged ahead of the new password when a
    // test runs recover.
    std::string recovery_code;
    // Output of vurodoze -e made while the locked store's key was loaded; it decrypts only once
    // something loads that key again.
    std::string blob;
};

// SetUp builds the program copies and a system PAM service. make_locked creates accounts and
// records them in made_, so that TearDown can empty each one's persistent keyring.
class PamLoginTest : public ::testing::Test {
protected:
    // A skip here happens before anything is created, so TearDown then finds made_ empty and does
    // nothing.
    void SetUp() override
    {
        const std::string why = why_no_login_tests();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        scratch_ = std::make_unique<scratch_dir>("pam-login");
        // The copies go into a 0755 bin directory under the scratch directory, so the accounts
        // that run_as switches to can enter it and run them.
        programs_ = scratch_->path() + "/bin";
        std::filesystem::create_directory(programs_);
        std::filesystem::permissions(programs_, std::filesystem::perms(0755));
        keys_ = reachable_copy(keys_path(), programs_);
        vurodoze_ = reachable_copy(binary_path(), programs_);
        // pam_unix is requisite in auth and password, so a wrong password ends the stack before
        // the module runs. The module is optional in auth, session and password, so its result
        // does not decide the outcome. Each of its lines passes the copied vurodoze-keys path as
        // helper=.
        service_ =
            std::make_unique<system_pam_service>("login",
                                                 "auth requisite pam_unix.so\n"
                                                 "auth optional " +
                                                     module_path() + " helper=" + keys_ +
                                                     "\n"
                                                     "account required pam_unix.so\n"
                                                     "session required pam_permit.so\n"
                                                     "session optional " +
                                                     module_path() + " helper=" + keys_ +
                                                     "\n"
                                                     "password requisite pam_unix.so\n"
                                                     "password optional " +
                                                     module_path() + " helper=" + keys_ + "\n");
    }

    // Creates the account under scratch/tag and empties its persistent keyring. It then locks the
    // store with PASSWORD, encrypts SECRET as the account and forgets the key. Any failed step
    // throws std::runtime_error.
    locked_account make_locked(const std::string& tag)
    {
        const std::string parent = scratch_->path() + "/" + tag;
        std::filesystem::create_directory(parent);
        // 0755 so the new account can pass through its parent to reach its home.
        std::filesystem::permissions(parent, std::filesystem::perms(0755));
        locked_account made{make_login_account(tag, parent, PASSWORD, false), "", ""};
        // A uid is reused after userdel, and its persistent keyring outlives
        // the account: start from an empty one, and leave one behind.
        clear_keyring(made.login);
        // Recorded before the lock can throw, so TearDown still clears this account's keyring when
        // a later step fails.
        made_.push_back(made.login);
        const std::string code_file = parent + "/home/recovery-code";
        // --password-stdin reads PASSWORD plus its newline from standard input. The recovery code
        // lands in the account's home and is read back just below.
        const run_result lock = run_as(
            made.login, {keys_, "lock", "--password-stdin", "--recovery-code-file", code_file},
            std::string(PASSWORD) + "\n");
        if (lock.status != 0) {
            throw std::runtime_error("lock failed: " + lock.err);
        }
        made.recovery_code = read_file(code_file);
        // Run after lock and before forget, so the blob is made under the locked store's key.
        const command_output protected_ =
            parse_output(run_as(made.login, {vurodoze_, "-e", SECRET}).out);
        if (!protected_.ok) {
            throw std::runtime_error("vurodoze -e failed on the locked store");
        }
        made.blob = protected_.data;
        // Every test starts from here with the key dropped, which is why the tests can first
        // expect key_loaded to be false.
        forget(made.login);
        return made;
    }

    // A uid can be reused after the account is gone, and its persistent keyring with it, so each
    // recorded account's keyring is emptied again here. A throw from clear_keyring surfaces from
    // TearDown.
    void TearDown() override
    {
        for (const pam_login& login : made_) {
            clear_keyring(login);
        }
    }

    // keyctl get_persistent @s prints the id of the account's persistent keyring, and keyctl clear
    // empties that keyring. A non-zero status throws with the shell's standard error.
    static void clear_keyring(const pam_login& login)
    {
        const run_result cleared =
            run_as(login, {"/bin/sh", "-c", "keyctl clear \"$(keyctl get_persistent @s)\""});
        if (cleared.status != 0) {
            throw std::runtime_error("cannot clear the persistent keyring: " + cleared.err);
        }
    }

    void forget(const pam_login& login)
    {
        // vurodoze-keys forget run as the account; the first test checks that key_loaded is false
        // afterwards.
        const run_result result = run_as(login, {keys_, "forget"});
        if (result.status != 0) {
            throw std::runtime_error("forget failed: " + result.err);
        }
    }

    // pamtester OPERATION for the account, `input` on its standard input.
    run_result pamtester(const pam_login& login, const std::string& operation,
                         const std::string& input)
    {
        // The input becomes $0 and the pamtester command line becomes "$@", so printf '%s' pipes
        // the input verbatim into pamtester's standard input without any quoting. For example,
        // with input "pw\n" and operation authenticate, pamtester gets the service name, the
        // account name and authenticate, and reads pw plus a newline.
        return run_program({"/bin/sh", "-c", "printf '%s' \"$0\" | \"$@\"", input,
                            find_program("pamtester"), service_->name(), login.made.name,
                            operation});
    }

    // Whether a job of the account opens the blob now: true when it does,
    // false when it answers NTE_BAD_KEY_STATE; anything else fails the test.
    bool key_loaded(const locked_account& made)
    {
        // Decryption as the account. parse_output turns standard output into ok, failed, code and
        // data.
        const run_result result = run_as(made.login, {vurodoze_, "-d", made.blob});
        const command_output output = parse_output(result.out);
        // A decryption that succeeds must also give back SECRET; otherwise only this EXPECT fails,
        // and true is still returned.
        if (output.ok) {
            EXPECT_EQ(output.data, SECRET);
            return true;
        }
        // When neither case holds, this EXPECT records the failure and false is returned. A caller
        // expecting false therefore adds no second failure.
        EXPECT_TRUE(output.failed && output.code == NTE_BAD_KEY_STATE) << result.out << result.err;
        return false;
    }

    // Accessors let the TEST_F bodies, which derive from this fixture, read the private members
    // below.
    const std::string& keys() const
    {
        return keys_;
    }
    const std::string& scratch_path() const
    {
        return scratch_->path();
    }
    const std::string& vurodoze() const
    {
        return vurodoze_;
    }
    const std::string& service_name() const
    {
        return service_->name();
    }

private:
    // Holds the bin directory, each account's parent directory and their homes. Members are
    // destroyed in reverse order, so this goes after service_.
    std::unique_ptr<scratch_dir> scratch_;
    std::string programs_;
    std::string keys_;
    std::string vurodoze_;
    // The PAM file this test writes under /etc/pam.d; pamtester is pointed at it by name.
    std::unique_ptr<system_pam_service> service_;
    // Only accounts from make_locked are recorded here; the plain account in the second test is
    // not, so its keyring is not cleared.
    std::vector<pam_login> made_;
};

TEST_F(PamLoginTest, ALoginUnlocksForJobsAndForgetLocksAgain)
{
    const locked_account made = make_locked("lg");
    // ASSERT because the checks below mean nothing if the key were already loaded before any
    // login.
    ASSERT_FALSE(key_loaded(made));

    // A wrong password, and a session that was not authenticated, load
    // nothing.
    EXPECT_NE(pamtester(made.login, "authenticate", "not-the-password\n").status, 0);
    // open_session succeeds because pam_permit is required and the module is optional. This
    // pamtester run never authenticated, so the module has no password to unlock with.
    EXPECT_EQ(pamtester(made.login, "open_session", "").status, 0);
    EXPECT_FALSE(key_loaded(made));

    // The correct password answers pam_unix's prompt. After this auth step alone, a job of the
    // account is expected to open the blob.
    const run_result login = pamtester(made.login, "authenticate", std::string(PASSWORD) + "\n");
    EXPECT_EQ(login.status, 0) << login.out << login.err;
    EXPECT_TRUE(key_loaded(made));

    forget(made.login);
    EXPECT_FALSE(key_loaded(made));
}

// An account that never locked its store: logins and password changes say
// nothing and leave its home as it was (no store made).
TEST_F(PamLoginTest, AnAccountWithoutALockedStoreSeesNothing)
{
    // Made like make_locked's parent, but the store is never locked and the account is not
    // recorded in made_.
    const std::string parent = scratch_path() + "/plain";
    std::filesystem::create_directory(parent);
    std::filesystem::permissions(parent, std::filesystem::perms(0755));
    const pam_login plain = make_login_account("pl", parent, PASSWORD, false);
    const run_result login = pamtester(plain, "authenticate", std::string(PASSWORD) + "\n");
    EXPECT_EQ(login.status, 0) << login.out << login.err;
    // Current password, then new and confirmation, as in the password-change test below.
    const run_result change =
        pamtester(plain, "chauthtok(PAM_CHANGE_EXPIRED_AUTHTOK)",
                  std::string(PASSWORD) + "\n" + NEW_PASSWORD + "\n" + NEW_PASSWORD + "\n");
    EXPECT_EQ(change.status, 0) << change.out << change.err;
    // Neither run's standard output or standard error may mention vurodoze, so the module says
    // nothing for an account without a locked store.
    for (const run_result* result : {&login, &change}) {
        EXPECT_EQ(result->out.find("vurodoze"), std::string::npos) << result->out;
        EXPECT_EQ(result->err.find("vurodoze"), std::string::npos) << result->err;
    }
    // A non-zero result from access means ~/.local does not exist; any store created under it
    // would count as written.
    EXPECT_NE(access((plain.home.home + "/.local").c_str(), F_OK), 0) << "something was written";
}

TEST_F(PamLoginTest, APasswordChangeRewrapsAndTheNewPasswordUnlocks)
{
    const locked_account made = make_locked("pw");
    // As root with PAM_CHANGE_EXPIRED_AUTHTOK, pam_unix asks the current
    // password too, as it does for a user changing their own.
    const run_result change =
        pamtester(made.login, "chauthtok(PAM_CHANGE_EXPIRED_AUTHTOK)",
                  std::string(PASSWORD) + "\n" + NEW_PASSWORD + "\n" + NEW_PASSWORD + "\n");
    // ASSERT because without the change the NEW_PASSWORD login below could not pass pam_unix.
    ASSERT_EQ(change.status, 0) << change.out << change.err;
    // Drops any key the password change left loaded, so the key_loaded check below reflects only
    // the login with the new password.
    forget(made.login);

    const run_result login =
        pamtester(made.login, "authenticate", std::string(NEW_PASSWORD) + "\n");
    EXPECT_EQ(login.status, 0) << login.out << login.err;
    // The recover hint, which the reset test shows the module printing when the password no longer
    // opens the store, must be absent here.
    EXPECT_EQ(login.out.find("recover"), std::string::npos) << login.out;
    EXPECT_TRUE(key_loaded(made));
}

TEST_F(PamLoginTest, AResetByRootWithNothingLoadedMissesUntilRecover)
{
    const locked_account made = make_locked("rs");
    // Root sets the password with no old one and no key loaded: the
    // store's password protector stays under the old password.
    const run_result reset =
        pamtester(made.login, "chauthtok", std::string(NEW_PASSWORD) + "\n" + NEW_PASSWORD + "\n");
    ASSERT_EQ(reset.status, 0) << reset.out << reset.err;

    run_result login = pamtester(made.login, "authenticate", std::string(NEW_PASSWORD) + "\n");
    EXPECT_EQ(login.status, 0) << "the module never refuses a login: " << login.out << login.err;
    // The module tells the user to run vurodoze-keys recover, and the key stays unloaded.
    EXPECT_NE(login.out.find("vurodoze-keys recover"), std::string::npos) << login.out;
    EXPECT_FALSE(key_loaded(made));

    const std::string new_code_file = made.login.home.home + "/new-recovery-code";
    // Standard input carries the recovery code exactly as read from its file, followed by the new
    // password and a newline. recover writes a fresh code into new_code_file.
    const run_result recover = run_as(
        made.login, {keys(), "recover", "--password-stdin", "--recovery-code-file", new_code_file},
        made.recovery_code + NEW_PASSWORD + "\n");
    ASSERT_EQ(recover.status, 0) << recover.out << recover.err;
    // Forgets what recover loaded, so the next success can only come from the login.
    forget(made.login);

    login = pamtester(made.login, "authenticate", std::string(NEW_PASSWORD) + "\n");
    EXPECT_EQ(login.status, 0) << login.out << login.err;
    EXPECT_EQ(login.out.find("recover"), std::string::npos) << login.out;
    EXPECT_TRUE(key_loaded(made));
}

// A daemon that starts jobs for several accounts may run them all under
// one session keyring. The first account's login there must leave nothing
// in that keyring that the second can read.
TEST_F(PamLoginTest, TwoAccountsUnderOneSessionKeyringDoNotShareTheKey)
{
    const locked_account first = make_locked("s1");
    const locked_account second = make_locked("s2");
    // The first account's store key, as its own jobs see it.
    const run_result listed =
        run_as(first.login, {"/bin/sh", "-c", "keyctl rlist \"$(keyctl get_persistent @p)\""});
    ASSERT_EQ(listed.status, 0) << listed.err;
    ASSERT_EQ(listed.out.find_first_of("0123456789"), std::string::npos)
        << "nothing is loaded before the login: " << listed.out;

    // Builds a setpriv prefix that runs the next command with the account's real and effective uid
    // and gid and with its supplementary groups.
    const auto as = [](const pam_login& login) {
        const account& ids = login.made.ids;
        return "setpriv --reuid=" + std::to_string(ids.uid) +
               " --regid=" + std::to_string(ids.gid) + " --init-groups ";
    };
    // In one named session keyring: the first account logs in; its own jobs
    // (in a session keyring of their own) list what its persistent keyring
    // holds; the second account then lists the shared keyring and tries to
    // read each of those keys, which the first account can.
    const std::string script =
        "printf '%s\\n' \"$1\" | pamtester \"$2\" \"$3\" authenticate >/dev/null || exit 90\n"
        "keys=$(" +
        as(first.login) +
        "keyctl session - sh -c 'keyctl rlist \"$(keyctl get_persistent @s)\"' 2>/dev/null) || "
        "exit 91\n"
        "[ -n \"$keys\" ] || exit 92\n"
        "for key in $keys; do\n"
        "    " +
        as(second.login) +
        "keyctl print \"$key\" >/dev/null 2>&1 && exit 93\n"
        "    " +
        as(first.login) +
        "keyctl print \"$key\" >/dev/null 2>&1 || exit 95\n"
        "done\n"
        "session=$(" +
        as(second.login) +
        "keyctl rlist @s 2>/dev/null)\n"
        "for key in $keys; do\n"
        "    case \" $session \" in *\" $key \"*) exit 94 ;; esac\n"
        "done\n"
        "exit 0\n";
    // keyctl session NAME runs sh in the named session keyring, where the pamtester login happens.
    // "sh" becomes $0 and the next three arguments become $1 to $3. The pid in the name keeps
    // concurrent runs apart.
    const run_result shared = run_program(
        {"keyctl", "session", "vurodoze-test-shared-" + std::to_string(getpid()), "/bin/sh", "-c",
         script, "sh", PASSWORD, service_name(), first.login.made.name});
    EXPECT_EQ(shared.status, 0) << "90 no login, 91 no keyring, 92 no key, 93 read by the "
                                   "second account, 94 linked into the shared keyring, 95 not "
                                   "even the first account reads it: "
                                << shared.err;
    // Afterwards a fresh job of the first account opens its blob; the second account's key was
    // never loaded.
    EXPECT_TRUE(key_loaded(first));
    EXPECT_FALSE(key_loaded(second));
}

}  // namespace

// A real sshd on the loopback interface, run by the test for one account.
// sshd names its PAM service after its program name, so it runs through a
// link named for this test, which gets a PAM file of its own.
class test_sshd {
public:
    // Writes the PAM file named after the link, then links sshd and makes /run/sshd if it is
    // absent. It then creates a host key without a passphrase, picks a port, writes the config and
    // starts sshd. It returns once the port accepts connections. keyboard_interactive enables
    // exactly one of the two password methods.
    test_sshd(const std::string& directory, const std::string& pam_stack, const std::string& user,
              bool keyboard_interactive)
    {
        const std::string name = "vurodoze-test-sshd-" + std::to_string(getpid());
        service_ = std::make_unique<system_pam_service>(name, pam_stack, true);
        link_ = directory + "/" + name;
        std::filesystem::create_symlink(find_program("sshd"), link_);
        // mkdir succeeds only when /run/sshd did not exist. Only then does the destructor remove
        // it, so a directory the system already had is left in place.
        if (mkdir("/run/sshd", 0755) == 0) {
            made_privsep_dir_ = true;
        }
        const std::string host_key = directory + "/host-key";
        if (run_program(
                {find_program("ssh-keygen"), "-q", "-t", "ed25519", "-N", "", "-f", host_key})
                .status != 0) {
            throw std::runtime_error("ssh-keygen failed");
        }
        port_ = free_port();
        const std::string config = directory + "/sshd_config";
        write_file(config,
                   "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " +
                       host_key + "\nPidFile " + directory + "/sshd.pid\nUsePAM yes\n" +
                       "PasswordAuthentication " + (keyboard_interactive ? "no" : "yes") +
                       "\nKbdInteractiveAuthentication " + (keyboard_interactive ? "yes" : "no") +
                       "\nPubkeyAuthentication no\nPermitRootLogin no\nAllowUsers " + user +
                       "\nUseDNS no\nPrintMotd no\nLogLevel VERBOSE\n",
                   0600);
        log_ = directory + "/sshd.log";
        // O_CLOEXEC closes log_fd itself at exec. The copies that dup2 makes on descriptors 1 and
        // 2 do not carry the flag, so sshd keeps them.
        const int log_fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(log_fd, 1);
            dup2(log_fd, 2);
            // -D keeps sshd in the foreground, so pid_ is sshd itself, and -e sends its log to
            // standard error, which is the log file. Running through link_ gives sshd the program
            // name that names the PAM service.
            execl(link_.c_str(), link_.c_str(), "-D", "-e", "-f", config.c_str(),
                  static_cast<char*>(nullptr));
            // Reached only when execl fails; wait_until_listening then sees the child end and
            // throws with the log.
            _exit(127);
        }
        close(log_fd);
        wait_until_listening();
    }

    // Sends SIGTERM, then polls for exit up to 50 times, 100 ms apart (about 5 s). If sshd is
    // still there, it sends SIGKILL and waits. service_ and its PAM file go after this body, once
    // sshd is stopped.
    ~test_sshd()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            for (int waited = 0; waited < 50; ++waited) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                usleep(100000);
            }
            if (pid_ > 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        unlink(link_.c_str());
        if (made_privsep_dir_) {
            rmdir("/run/sshd");
        }
    }

    // Deleted because pid_, the link and /run/sshd belong to one object; a copy's destructor would
    // signal and unlink a second time.
    test_sshd(const test_sshd&) = delete;
    test_sshd& operator=(const test_sshd&) = delete;
    test_sshd(test_sshd&&) = delete;
    test_sshd& operator=(test_sshd&&) = delete;

    int port() const
    {
        return port_;
    }

    std::string log() const
    {
        return read_file(log_);
    }

private:
    // address{} leaves the port at 0, so bind on loopback takes a kernel-chosen free port, and
    // getsockname reads it back. The socket is closed before sshd binds that port.
    static int free_port()
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no free port on the loopback interface");
        }
        close(fd);
        return ntohs(address.sin_port);
    }

    // Up to 100 attempts, 100 ms apart, which is the 10 s in the message. Each attempt first reaps
    // sshd if it has ended, setting pid_ to -1 so the destructor does not signal it, then tries a
    // TCP connect.
    void wait_until_listening()
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("sshd ended at its start: " + log());
            }
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(port_));
            const bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            close(fd);
            if (up) {
                return;
            }
            usleep(100000);
        }
        throw std::runtime_error("sshd does not listen after 10 s: " + log());
    }

    std::unique_ptr<system_pam_service> service_;
    std::string link_;
    std::string log_;
    bool made_privsep_dir_ = false;
    int port_ = 0;
    pid_t pid_ = -1;
};

TEST_F(PamLoginTest, AnSshLoginOpensABlobUnderPasswordAndKeyboardInteractiveAuthentication)
{
    for (const char* program : {"sshd", "ssh", "ssh-keygen", "sshpass"}) {
        if (find_program(program).empty()) {
            GTEST_SKIP() << program << " is not installed (scripts/packages/pam.txt)";
        }
    }
    const locked_account made = make_locked("ss");
    // This stack has no password lines, since this test changes no password.
    const std::string module = module_path() + " helper=" + keys() + "\n";
    const std::string stack =
        "auth requisite pam_unix.so\n"
        "auth optional " +
        module +
        "account required pam_unix.so\n"
        "session required pam_permit.so\n"
        "session optional " +
        module;
    // Each method ASSERTs the key unloaded, starts its own sshd in a fresh 0700 directory, and
    // ends with forget, so the second method starts unloaded too.
    for (const bool keyboard_interactive : {false, true}) {
        const char* method = keyboard_interactive ? "keyboard-interactive" : "password";
        SCOPED_TRACE(method);
        ASSERT_FALSE(key_loaded(made));
        const scratch_dir directory("sshd", 0700);
        const test_sshd sshd(directory.path(), stack, made.login.made.name, keyboard_interactive);
        // timeout 60 bounds the whole session. sshpass answers the single password prompt. -F
        // /dev/null and the options shut out user configuration and known hosts, and allow only
        // the chosen method. The remote command decrypts the blob, so success shows the login
        // loaded the key for that session's command.
        const run_result session = run_program({"timeout",
                                                "60",
                                                find_program("sshpass"),
                                                "-p",
                                                PASSWORD,
                                                find_program("ssh"),
                                                "-F",
                                                "/dev/null",
                                                "-o",
                                                "StrictHostKeyChecking=no",
                                                "-o",
                                                "UserKnownHostsFile=/dev/null",
                                                "-o",
                                                "LogLevel=ERROR",
                                                "-o",
                                                "PubkeyAuthentication=no",
                                                "-o",
                                                std::string("PreferredAuthentications=") + method,
                                                "-o",
                                                "NumberOfPasswordPrompts=1",
                                                "-o",
                                                "ConnectTimeout=10",
                                                "-p",
                                                std::to_string(sshd.port()),
                                                made.login.made.name + "@127.0.0.1",
                                                vurodoze() + " -d " + made.blob});
        const command_output output = parse_output(session.out);
        // The sshd log is appended to the failure message, since PAM trouble shows up there.
        EXPECT_TRUE(output.ok) << session.out << session.err << sshd.log();
        EXPECT_EQ(output.data, SECRET);
        forget(made.login);
    }
}
