/*
 * Runs each planned program with a recorder library preloaded and lets them take turns, one held
 * operation at a time, in the order a schedule gives. Each run gets a socket at descriptor
 * CONTROL_FD_IN_RUN, and its standard output and error go to pipes. On the socket the recorder
 * sends framed messages: a hello, results of operations, and a notice that it is waiting at its
 * next operation. The parent answers a waiting run by sending RELEASE or by killing it. Every
 * result, batch of standard output and exit goes onto one clock shared by all runs, so the history
 * keeps the order in which the runs interleaved.
 */
#include "tests/crash/recorded_runs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "tests/support/run.h"

namespace {

// Where a run finds its end of the socket: far above what the tool opens.
constexpr int CONTROL_FD_IN_RUN = 100;
// A held run answers within milliseconds; this only ends a broken test.
constexpr int REPLY_TIMEOUT_MS = 30000;

// A run moves from not_started to running and then to held, where it waits at an operation. Each
// release makes it running again, until it ends.
enum class run_state { not_started, running, held, ended };

struct live_run {
    pid_t pid = -1;
    int control = -1;
    int out = -1;
    int err = -1;
    run_state state = run_state::not_started;
    std::string inbox;        // bytes of the socket not yet a whole message
    size_t out_recorded = 0;  // how much of the standard output has an event
    // Set by the recorder's hello message. A run that ends on its own without one makes finish_run
    // throw.
    bool said_hello = false;
    // Set when plan.kill_after accepts a result. The next advance then kills the run instead of
    // releasing it.
    bool kill_next = false;
};

// Resets the descriptor to -1 so a second call does nothing and poll ignores the slot.
void close_fd(int* fd)
{
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// runs and history.runs are indexed in parallel with plans.
struct holder {
    const recorder_setup& setup;
    const std::vector<recorded_run_plan>& plans;
    std::vector<live_run> runs;
    recorded_history history;
};

// Puts an operation of a run on the common clock, in its own record and in
// the history of all runs.
void add_op(holder* h, int index, recorded_op op)
{
    // The clock is the op's position in the shared history, counting from 1: the third op recorded
    // across all runs gets clock 3.
    op.clock = h->history.ops.size() + 1;
    op.run = index;
    h->history.runs[static_cast<size_t>(index)].ops.push_back(op);
    h->history.ops.push_back(std::move(op));
}

// A test that failed half-way leaves no run behind.
void stop_all(holder* h)
{
    for (live_run& run : h->runs) {
        // Only these states have a live child to kill and reap. Descriptors are closed in every
        // state.
        if (run.state == run_state::running || run.state == run_state::held) {
            kill(run.pid, SIGKILL);
            waitpid(run.pid, nullptr, 0);
        }
        close_fd(&run.control);
        close_fd(&run.out);
        close_fd(&run.err);
    }
}

// A started program: its pid and the reading ends of its standard output
// and error.
struct piped_child {
    pid_t pid;
    int out;
    int err;
};

// Starts argv[0] with exactly env plus the sanitizers' settings of this
// process, standard input from /dev/null, standard output and error on
// pipes, and pass_fd as its descriptor pass_as.
piped_child start_piped(const std::vector<std::string>& argv, std::vector<std::string> env,
                        int pass_fd, int pass_as)
{
    // In a sanitizer build the programs carry the sanitizers' runtime, which
    // would refuse to start behind a preloaded library unless told.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // If ASAN_OPTIONS is "detect_leaks=0", the child gets
    // "detect_leaks=0:verify_asan_link_order=0". If it is unset, the child gets only the new
    // setting.
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                  "verify_asan_link_order=0");
    for (const char* name : {"UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) {
            env.push_back(std::string(name) + "=" + value);
        }
    }
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the parent's pipe ends out of later runs. An inherited write end would
    // stop read_to_end from ever seeing end of file.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make a pipe");
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        throw std::runtime_error("cannot make a pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // The child finds the socket at descriptor pass_as. dup2 gives it that descriptor without
    // close-on-exec.
    posix_spawn_file_actions_adddup2(&actions, pass_fd, pass_as);
    std::vector<std::string> arguments = argv;
    std::vector<char*> arg_pointers = pointers_to(arguments);
    std::vector<char*> env_pointers = pointers_to(env);
    piped_child child{-1, out_pipe[0], err_pipe[0]};
    const int spawned = posix_spawn(&child.pid, argv[0].c_str(), &actions, nullptr,
                                    arg_pointers.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write ends closed, the pipes reach end of file once the child and its
    // descendants exit.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) {
        close(child.out);
        close(child.err);
        // posix_spawn returns its error number and does not set errno.
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
    }
    return child;
}

// Waits for a child: its exit status, or 128 + the signal that ended it.
int wait_status(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A run killed by SIGKILL gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The run gets only the plan's variables plus these, not this process's environment.
std::vector<std::string> run_environment(const recorded_run_plan& plan, const recorder_setup& setup)
{
    std::vector<std::string> env = plan.environment;
    env.push_back("LD_PRELOAD=" + setup.recorder_library);
    env.push_back(std::string(RECORDER_FD_VARIABLE) + "=" + std::to_string(CONTROL_FD_IN_RUN));
    if (plan.without_tmpfile) {
        env.push_back(std::string(RECORDER_NO_TMPFILE_VARIABLE) + "=1");
    }
    return env;
}

void start_run(holder* h, int index)
{
    live_run& run = h->runs[static_cast<size_t>(index)];
    const recorded_run_plan& plan = h->plans[static_cast<size_t>(index)];
    int sockets[2];
    // Close-on-exec keeps this socket out of later runs, so a run's socket ends when that run
    // ends.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        throw std::runtime_error("cannot make the socket of a recorded run");
    }
    // An empty program means the tool under test.
    std::vector<std::string> argv{plan.program.empty() ? h->setup.tool : plan.program};
    argv.insert(argv.end(), plan.arguments.begin(), plan.arguments.end());
    piped_child child{-1, -1, -1};
    try {
        child = start_piped(argv, run_environment(plan, h->setup), sockets[1], CONTROL_FD_IN_RUN);
    } catch (...) {
        close(sockets[0]);
        close(sockets[1]);
        throw;
    }
    // Once the child's end is closed in the parent, reading the control socket returns 0 when the
    // run exits.
    close(sockets[1]);
    run.pid = child.pid;
    run.control = sockets[0];
    run.out = child.out;
    run.err = child.err;
    run.state = run_state::running;
}

// Reads what a pipe holds now, without waiting; false at its end.
bool read_available(int fd, std::string* sink)
{
    char chunk[4096];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        // A zero timeout makes poll return at once, so "no data now" returns true. The pipe may
        // still have more to give later.
        if (poll(&ready, 1, 0) <= 0) {
            return true;
        }
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // 0 is end of file. A read error other than EINTR is also taken as the end.
        if (got <= 0) {
            return false;
        }
        sink->append(chunk, static_cast<size_t>(got));
    }
}

// Reads a pipe whose writer has ended, and closes it.
void read_to_end(int* fd, std::string* sink)
{
    char chunk[4096];
    // This blocks until end of file, so it is called only after the run has ended or been killed.
    while (*fd >= 0) {
        const ssize_t got = read(*fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            close_fd(fd);
        } else {
            sink->append(chunk, static_cast<size_t>(got));
        }
    }
}

// The standard output the run wrote since the last event, as an event.
void record_output(holder* h, int index)
{
    live_run& run = h->runs[static_cast<size_t>(index)];
    const std::string& out = h->history.runs[static_cast<size_t>(index)].out;
    // If out holds 10 bytes and out_recorded is 4, the event carries bytes 4 to 9 and out_recorded
    // becomes 10.
    if (out.size() > run.out_recorded) {
        recorded_op op;
        op.kind = op_kind::standard_output;
        op.call = "standard output";
        op.bytes = out.substr(run.out_recorded);
        run.out_recorded = out.size();
        add_op(h, index, op);
    }
}

void finish_run(holder* h, int index, bool killed)
{
    live_run& run = h->runs[static_cast<size_t>(index)];
    run_record& record = h->history.runs[static_cast<size_t>(index)];
    if (killed) {
        // After the kill, the pipes are drained before waitpid reaps the run. The new output event
        // is added before the end event, so it comes first on the clock.
        kill(run.pid, SIGKILL);
    }
    // The run has ended: its pipes end too.
    read_to_end(&run.out, &record.out);
    read_to_end(&run.err, &record.err);
    record.status = wait_status(run.pid);
    close_fd(&run.control);
    run.state = run_state::ended;
    record.killed = killed;
    // A run that ended without a hello never had the preloaded library working, so its standard
    // error goes into the message.
    if (!killed && !run.said_hello) {
        throw std::runtime_error("the recorder did not load in " + h->setup.tool +
                                 " (a static executable?): " + record.err);
    }
    record_output(h, index);
    recorded_op end;
    end.kind = killed ? op_kind::killed : op_kind::exited;
    end.call = killed ? "killed" : "exit";
    end.result = record.status;
    add_op(h, index, end);
}

// Reads one whole message from the run's socket, collecting its output
// meanwhile; false when the socket ended (the run ended).
bool next_message(holder* h, int index, std::string* message)
{
    live_run& run = h->runs[static_cast<size_t>(index)];
    run_record& record = h->history.runs[static_cast<size_t>(index)];
    for (;;) {
        uint32_t size = 0;
        // A frame is a 4-byte length in host byte order, then the body. If the inbox holds length
        // 5, 5 bytes and 2 more, the 5 are returned and 2 bytes stay.
        if (run.inbox.size() >= sizeof size) {
            std::memcpy(&size, run.inbox.data(), sizeof size);
            if (run.inbox.size() >= sizeof size + size) {
                message->assign(run.inbox, sizeof size, size);
                run.inbox.erase(0, sizeof size + size);
                return true;
            }
        }
        // The output pipes are polled too, so a run that fills a pipe cannot stall while the
        // parent waits only on the socket.
        pollfd fds[3] = {{run.control, POLLIN, 0}, {run.out, POLLIN, 0}, {run.err, POLLIN, 0}};
        const int ready = poll(fds, 3, REPLY_TIMEOUT_MS);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // A zero return means the timeout passed with nothing ready.
        if (ready <= 0) {
            throw std::runtime_error("run " + std::to_string(index) + " went silent");
        }
        if (fds[1].revents != 0 && !read_available(run.out, &record.out)) {
            close_fd(&run.out);
        }
        if (fds[2].revents != 0 && !read_available(run.err, &record.err)) {
            close_fd(&run.err);
        }
        if (fds[0].revents != 0) {
            char chunk[65536];
            const ssize_t got = read(run.control, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // End of the socket, or an error reading it, counts as the run having ended.
            if (got <= 0) {
                return false;
            }
            run.inbox.append(chunk, static_cast<size_t>(got));
        }
    }
}

// Lets a running run go on until it is held at its next operation or ends.
void run_until_held(holder* h, int index)
{
    live_run& run = h->runs[static_cast<size_t>(index)];
    const recorded_run_plan& plan = h->plans[static_cast<size_t>(index)];
    std::string message;
    while (next_message(h, index, &message)) {
        record_phase phase{};
        recorded_op op;
        if (!record_wire::decode(message, &phase, &op)) {
            throw std::runtime_error("a malformed record from run " + std::to_string(index));
        }
        // Any phase other than hello or result means the run is now waiting at its next operation.
        if (phase == record_phase::hello) {
            run.said_hello = true;
        } else if (phase == record_phase::result) {
            // The result is still recorded. The kill comes at the next advance.
            if (plan.kill_after && plan.kill_after(op)) {
                run.kill_next = true;
            }
            add_op(h, index, op);
        } else {
            // Output written before the held operation becomes an event ahead of that operation's
            // result.
            read_available(run.out, &h->history.runs[static_cast<size_t>(index)].out);
            record_output(h, index);
            run.state = run_state::held;
            return;
        }
    }
    // The socket ended without a hold, so the run exited by itself.
    finish_run(h, index, false);
}

void advance(holder* h, int index)
{
    live_run& run = h->runs[static_cast<size_t>(index)];
    // The first advance starts the run and lets it reach its first hold. Each later advance
    // releases one operation, or kills the run if kill_next is set.
    if (run.state == run_state::not_started) {
        start_run(h, index);
    } else if (run.kill_next) {
        finish_run(h, index, true);
        return;
    } else {
        // MSG_NOSIGNAL turns a vanished run into a failed send rather than a SIGPIPE.
        if (send(run.control, &RELEASE, 1, MSG_NOSIGNAL) != 1) {
            throw std::runtime_error("cannot release run " + std::to_string(index));
        }
        run.state = run_state::running;
    }
    run_until_held(h, index);
}

}  // namespace

recorded_history record_runs(const recorder_setup& setup,
                             const std::vector<recorded_run_plan>& plans, const schedule& order)
{
    holder h{setup, plans, std::vector<live_run>(plans.size()), {}};
    // Sized like plans, so a run's index also picks its record.
    h.history.runs.resize(plans.size());
    const auto ended = [&h](int index) {
        return h.runs[static_cast<size_t>(index)].state == run_state::ended;
    };
    try {
        for (const schedule_step& step : order.steps) {
            // A step advances its run step.steps times, or until it ends if steps is TO_THE_END.
            // It stops early if the run ends: with steps 3 and a run that ends on its second
            // advance, only two happen.
            for (int n = 0; (step.steps == TO_THE_END || n < step.steps) && !ended(step.run); ++n) {
                advance(&h, step.run);
            }
        }
        // After the schedule, every unfinished run is advanced once per pass, in index order,
        // until all have ended.
        for (bool going = true; going;) {
            going = false;
            for (int index = 0; index < static_cast<int>(plans.size()); ++index) {
                if (!ended(index)) {
                    advance(&h, index);
                    going = true;
                }
            }
        }
    } catch (...) {
        // Any failure kills and reaps the runs still alive before the error goes on.
        stop_all(&h);
        throw;
    }
    return std::move(h.history);
}

std::string describe_op(const recorded_op& op)
{
    // An end event reads as "#3 run 1: exit (status 0)". A write also shows its result, its inode
    // if nonzero, and its size and offset.
    std::string text =
        "#" + std::to_string(op.clock) + " run " + std::to_string(op.run) + ": " + op.call;
    if (op.kind == op_kind::standard_output) {
        return text + " \"" + op.bytes + "\"";
    }
    if (op.kind == op_kind::exited || op.kind == op_kind::killed) {
        return text + " (status " + std::to_string(op.result) + ")";
    }
    text += " = " + std::to_string(op.result);
    // A negative result is described with strerror of op.error.
    if (op.result < 0) {
        text += std::string(" (") + std::strerror(op.error) + ")";
    }
    if (op.object.inode != 0) {
        text += ", inode " + std::to_string(op.object.inode);
    }
    if (op.kind == op_kind::write) {
        text += ", " + std::to_string(op.bytes.size()) + " bytes at " + std::to_string(op.offset);
    }
    return text;
}
