/*
 * Runs a child process with its output captured, under a time limit and a stop token, and offers
 * helpers that search a path list and build an environment. run() makes three pipes, spawns the
 * child as leader of its own process group and loops over poll until the child is reaped. Normally
 * both output streams end first and the exit status is collected after that; a stop, the deadline
 * or a failing poll kills the group instead. A stop wakes the loop through a byte in the third
 * pipe. Failures up to the spawn return a SpawnError, while later ones show in the RunOutcome.
 */
#include "lumeth/base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace lumeth::proc {
namespace {

using Clock = std::chrono::steady_clock;

// A descriptor closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    // The source is left at -1, which reset() does not close, so each descriptor has one owner.
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// The code is a parameter because the posix_spawn calls return theirs, while pipe2 leaves its own
// in errno.
SpawnError spawn_error(int code) { return SpawnError{code, std::strerror(code)}; }

struct Pipe {
    Fd read, write;
};

Result<Pipe, SpawnError> make_pipe() {
    int fds[2];
    // Close-on-exec keeps a child started at the same time by another thread from holding a write
    // end, which would delay the end of the stream. The copies dup2 makes on 1 and 2 do not carry
    // the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(spawn_error(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// posix_spawn's attribute and file-action objects, destroyed with the scope.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    // Set after each init succeeds, so an early return destroys just what was initialised.
    bool attr_ok = false, actions_ok = false;
    ~SpawnSetup() {
        if (attr_ok) posix_spawnattr_destroy(&attr);
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    }
};

// Reads what is there of one stream into `into` (up to `cap`, the rest dropped); false at
// its end.
bool drain(int fd, std::string& into, std::size_t cap, bool& cut) {
    std::array<char, 65536> buffer;
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            // With a cap of 10, 8 bytes held and 5 read, room is 2: two bytes are kept and `cut`
            // is set. Reading goes on past the cap so that the child does not block on a full
            // pipe.
            const std::size_t room = into.size() < cap ? cap - into.size() : 0;
            const std::size_t keep = std::min<std::size_t>(room, static_cast<std::size_t>(n));
            into.append(buffer.data(), keep);
            if (keep < static_cast<std::size_t>(n)) cut = true;
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        // Reached because run() makes the descriptor non-blocking; a blocking read would hold up
        // the deadline and stop checks.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return false;  // a broken stream counts as its end
    }
}

// The negative pid addresses the whole group, so the child's own children die too. Call it before
// the child is reaped, since afterwards the pid may belong to another process.
void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

void record_status(int status, RunOutcome& outcome) {
    if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
}

}  // namespace

// argv[0] is used as a path, with no PATH search. A child that exits with a failure code is still
// a successful result here.
Result<RunOutcome, SpawnError> run(const RunOptions& options, std::stop_token stop) {
    if (options.argv.empty()) return std::unexpected(SpawnError{EINVAL, std::strerror(EINVAL)});

    auto out_pipe = TRY(make_pipe());
    auto err_pipe = TRY(make_pipe());
    auto wake_pipe = TRY(make_pipe());
    // The wake pipe's write end is included so that a stop callback can't block. The child's write
    // ends stay blocking, as programs expect of their output.
    for (int fd : {out_pipe.read.get(), err_pipe.read.get(), wake_pipe.read.get(), wake_pipe.write.get()})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    SpawnSetup setup;
    if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) return std::unexpected(spawn_error(rc));
    setup.attr_ok = true;
    if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return std::unexpected(spawn_error(rc));
    setup.actions_ok = true;

    // The child would inherit our blocked and ignored signals, so it gets an empty mask and
    // default actions. SIGKILL and SIGSTOP are left out because their actions can't be changed.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    // Group 0 means a new group whose id is the child's pid, which kill_group() relies on.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    // File actions run in the order they are added: the pipes must be duplicated before the
    // closing from 3 upwards.
    posix_spawn_file_actions_adddup2(&setup.actions, out_pipe.write.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err_pipe.write.get(), 2);
    // Nothing of ours (database files, sockets, other children's pipes) reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    // The pointers borrow from options.argv and env_copy, which must stay unchanged until
    // posix_spawn returns. Both arrays need the final null.
    std::vector<char*> argv;
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> env_copy = options.env ? *options.env : current_environment();
    std::vector<char*> envp;
    for (const auto& e : env_copy) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    if (int rc = posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data()); rc != 0)
        return std::unexpected(spawn_error(rc));
    // While we hold a write end, its read end never reports the end of the stream, even after the
    // child exits.
    out_pipe.write.reset();
    err_pipe.write.reset();

    RunOutcome outcome;
    const auto deadline = Clock::now() + options.timeout;
    // Declared after wake_pipe, so it is destroyed first, and its destructor waits for a callback
    // running on another thread before the descriptor closes. If the stop was already requested,
    // the callback runs right here.
    std::stop_callback on_stop(stop, [fd = wake_pipe.write.get()] {
        const char byte = 1;
        [[maybe_unused]] auto n = ::write(fd, &byte, 1);
    });

    bool out_open = true, err_open = true;
    bool reaped = false;
    // Kills, then blocks until the child is reaped, retrying when a signal interrupts the wait.
    // The child may have exited just before the kill, so timed_out or cancelled can come with an
    // exit code instead of a signal.
    auto stop_child = [&](bool timed_out) {
        kill_group(pid);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
        record_status(status, outcome);
        (timed_out ? outcome.timed_out : outcome.cancelled) = true;
    };

    while (!reaped) {
        if (stop.stop_requested()) {
            stop_child(false);
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            stop_child(true);
            break;
        }
        if (!out_open && !err_open) {
            // Both streams are closed: wait for the exit itself, still within the limit.
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                reaped = true;
                record_status(status, outcome);
                break;
            }
            // A child can close its streams and keep running, and no polled descriptor would
            // report its exit, so the status is checked every 5 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        std::array<pollfd, 3> fds{};
        // A closed stream is left out, since poll would report its hangup at once on each pass.
        // With only stderr open, err_index is 0 and the wake pipe takes slot 1.
        nfds_t count = 0;
        int out_index = -1, err_index = -1;
        if (out_open) {
            out_index = static_cast<int>(count);
            fds[count++] = pollfd{out_pipe.read.get(), POLLIN, 0};
        }
        if (err_open) {
            err_index = static_cast<int>(count);
            fds[count++] = pollfd{err_pipe.read.get(), POLLIN, 0};
        }
        // The byte is not read back: the next pass sees stop_requested() and ends the loop.
        fds[count++] = pollfd{wake_pipe.read.get(), POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // The cast drops part milliseconds, so 0.4 ms left becomes 0 and is raised to 1 to avoid
        // spinning; 90 s becomes 1000.
        const int wait_ms = static_cast<int>(std::clamp<long long>(left, 1, 1000));
        const int ready = ::poll(fds.data(), count, wait_ms);
        if (ready < 0 && errno != EINTR) {
            // A poll failure is reported as cancelled.
            stop_child(false);
            break;
        }
        if (ready <= 0) continue;
        // Tests for any event, because a hangup may arrive without POLLIN and drain() must still
        // see the end.
        if (out_index >= 0 && fds[out_index].revents != 0)
            out_open = drain(out_pipe.read.get(), outcome.out, options.max_stdout_bytes, outcome.stdout_cut);
        if (err_index >= 0 && fds[err_index].revents != 0)
            err_open = drain(err_pipe.read.get(), outcome.err, options.max_stderr_bytes, outcome.stderr_cut);
    }
    return outcome;
}

std::optional<std::filesystem::path> find_on_path(std::string_view name, std::string_view path_value) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    std::size_t start = 0;
    // `<=` lets a trailing empty entry count: "/bin:" also searches the current directory, and so
    // does an empty list.
    while (start <= path_value.size()) {
        std::size_t end = path_value.find(':', start);
        if (end == std::string_view::npos) end = path_value.size();
        const std::string_view dir = path_value.substr(start, end - start);
        std::filesystem::path candidate = dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir);
        candidate /= std::string(name);
        struct stat st{};
        // The regular-file test matters because directories can pass X_OK as well.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// Inherited entries named in the overrides are dropped and the overrides appended: A=1, B=2 with
// the override A=3 gives B=2, A=3. Names compare case-sensitively, and repeated overrides are all
// kept.
std::vector<std::string> current_environment(const std::vector<std::string>& overrides) {
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        bool replaced = false;
        for (const auto& o : overrides)
            if (name_of(o) == name_of(entry)) replaced = true;
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& o : overrides) env.push_back(o);
    return env;
}

}  // namespace lumeth::proc
