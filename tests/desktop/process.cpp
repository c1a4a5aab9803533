/*
 * Runs a program in its own process group and follows its output and exit. Standard output and
 * error share one pipe, which a reader thread splits into lines, waking waiting callers through
 * the condition variable. The exit status is collected by polling and then kept, because a child
 * can be reaped only once. One mutex guards the lines and the status.
 */
#include "desktop/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace lumeth::testing {

ChildProcess::ChildProcess(const std::string& exe, const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env) {
    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the program. The copies dup2 makes on
    // 1 and 2 do not inherit the flag and stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv_text{exe};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::syscall(SYS_close_range, 3u, ~0u, 0u);
        for (const auto& [name, value] : env) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        // The pointers refer to the strings in argv_text, and execv needs a null pointer as the
        // end mark.
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] {
        char buffer[4096];
        while (true) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // Taken only after read returns, so callers are not blocked while the child is quiet.
            std::lock_guard lock(mutex_);
            if (n <= 0) {
                if (!partial_.empty()) lines_.push_back(std::exchange(partial_, {}));
                eof_ = true;
                cv_.notify_all();
                return;
            }
            partial_.append(buffer, static_cast<std::size_t>(n));
            // With "ab" left over and "c\nd" arriving, this stores "abc" and keeps "d" for the
            // next read.
            for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
                lines_.push_back(partial_.substr(0, end));
                partial_.erase(0, end + 1);
            }
            cv_.notify_all();
        }
    });
}

// The order matters: killing the group closes the pipe's write ends, which ends the reader, and
// only then may its descriptor be closed.
ChildProcess::~ChildProcess() {
    terminate();
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
}

void ChildProcess::terminate() {
    if (pid_ <= 0) return;
    std::lock_guard lock(mutex_);
    // A child that has already exited keeps its real status. Otherwise it is killed and reported
    // as 128 + 9 = 137.
    reap_locked();
    if (!status_) {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ::kill(-pid_, SIGKILL);  // helpers left in the group
}

// The caller must hold mutex_. WNOHANG returns 0 for a child still running, which leaves the
// status unset.
void ChildProcess::reap_locked() {
    if (status_ || pid_ <= 0) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_)
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> ChildProcess::lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string ChildProcess::output() {
    std::string out;
    for (const auto& line : lines()) out += line + "\n";
    return out;
}

bool ChildProcess::wait_for_line(const std::string& prefix, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
        for (const auto& line : lines_)
            if (line.starts_with(prefix)) return true;
        return false;
    });
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        {
            std::lock_guard lock(mutex_);
            reap_locked();
            // Checked before the deadline, so even a limit of zero notices a child that has
            // exited.
            if (status_) return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool ChildProcess::running() {
    std::lock_guard lock(mutex_);
    reap_locked();
    return !status_;
}

}  // namespace lumeth::testing
