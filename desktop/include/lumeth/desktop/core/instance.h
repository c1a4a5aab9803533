// Single instance through a Unix socket in the application data directory (there is no
// session bus to ask). The first process listens on desktop-instance.sock; a later one
// connects, hands over its arguments and working directory, waits for the
// acknowledgement and ends. Claiming is serialised between processes by a short flock on
// desktop-instance.lock, so two launches at the same moment cannot both listen. The
// listener runs on a thread of its own and calls back there. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lumeth/base/result.h"

namespace lumeth::desktop {

inline constexpr const char* kInstanceSocketFile = "desktop-instance.sock";
inline constexpr const char* kInstanceLockFile = "desktop-instance.lock";

using SecondInstanceCallback = std::function<void(std::vector<std::string> args, std::string cwd)>;

class InstanceGuard {
public:
    ~InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    // Stops listening and removes the socket (before a relaunch, so the new process
    // becomes the running instance).
    void release();

private:
    friend struct InstanceClaim;
    InstanceGuard() = default;
    std::filesystem::path socket_path_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::thread thread_;
};

struct InstanceClaim {
    // Set when this process is the running instance.
    std::unique_ptr<InstanceGuard> guard;
    // Set when the launch was handed to the running instance: this process should end.
    bool forwarded = false;

    // Claims the instance in `dir` (created 0700 when missing). `on_second_instance` runs
    // on the listener's thread for every later launch.
    static Result<InstanceClaim, Error> claim(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                              const std::string& cwd, SecondInstanceCallback on_second_instance,
                                              std::chrono::milliseconds ack_timeout = std::chrono::seconds(5));
};

}  // namespace lumeth::desktop
