// A child process for the real-binary tests: started with changes to the environment, its
// standard output and error collected line by line, killed with its helpers (its own
// process group) when the object goes. Test helper; thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumeth::testing {

class ChildProcess {
public:
    // `env` entries with a value set the variable; entries with std::nullopt remove it.
    ChildProcess(const std::string& exe, const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::vector<std::string> lines();
    std::string output();  // all lines joined
    // Waits until a line starting with `prefix` arrived; false at the limit.
    bool wait_for_line(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The exit status, or none when still running at the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));
    bool running();
    void terminate();
    pid_t pid() const { return pid_; }

private:
    void reap_locked();
    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::string partial_;
    bool eof_ = false;
    std::optional<int> status_;
};

}  // namespace lumeth::testing
