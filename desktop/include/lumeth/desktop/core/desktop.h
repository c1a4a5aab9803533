// The desktop program's core, independent of the window system: the handler of the event
// loop's first ready event, the watchdog that reveals the main window when the frontend
// never reports ready, the timed start-up sequence (data directory, start-up lock,
// secrets, database, local identity, embedded backend, ready event, delayed rescan), the
// start-up error page, later launches and the command bridge. It drives the windows only
// through Shell. The waits are constructor parameters so tests can shorten them.
// Thread-safe: its entry points are called from the main thread, the start-up and
// watchdog threads, command tasks and the single-instance listener.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/backend/lib/backend.h"
#include "lumeth/desktop/core/commands.h"
#include "lumeth/desktop/core/config.h"
#include "lumeth/desktop/core/rescan.h"
#include "lumeth/desktop/core/shell.h"
#include "lumeth/desktop/core/state.h"
#include "lumeth/desktop/core/updater.h"

namespace lumeth::desktop {

inline constexpr const char* kDuplicateDesktopInstanceMessage =
    "Another Lumeth desktop instance is already starting or running";
inline constexpr const char* kReadyEvent = "lumeth:desktop-ready";

struct DesktopTimings {
    std::chrono::milliseconds watchdog{8000};
    std::chrono::milliseconds rescan_delay{kRescanDelay};
    // The longest wait for the backend to report its port.
    std::chrono::milliseconds port_wait{30'000};
    // SQLite's wait for a lock on each connection.
    std::chrono::milliseconds db_busy_timeout{30'000};
};

// Starts the embedded backend; `report` receives the bound address once.
using BackendLauncher = std::function<Result<std::unique_ptr<RunningBackend>, Error>(
    const BackendConfig& config, db::PoolHandle pool, AddressReport report)>;

struct DesktopOptions {
    DesktopTimings timings;
    // Default: the XDG data directory named after the identifier.
    std::function<Result<std::filesystem::path, Error>()> resolve_data_dir;
    // Receives each diagnostic line (without its line end). Default: standard error.
    std::function<void(const std::string&)> log;
    // Default: the environment's first preferred language.
    std::function<std::string()> preferred_language;
    // Default: start_backend.
    BackendLauncher launch_backend;
    // Default: the compiled-in settings and this executable.
    std::optional<UpdaterOptions> updater;
};

// The outcome of a start-up that did not succeed.
struct StartupError {
    bool duplicate_instance = false;  // another process holds the start-up lock
    Error error;
};

class Desktop {
public:
    Desktop(Shell& shell, const AppContext& context, DesktopOptions options = {});
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    DesktopState& state() { return state_; }
    CommandBridge& bridge() { return *bridge_; }
    const AppContext& context() const { return context_; }

    // The event loop's ready event: builds "main" once and starts the watchdog and the
    // start-up thread (detached, 2 MiB stacks). Later calls do nothing.
    void setup_desktop();
    // A later launch: brings "startup-error", else "main", to the front.
    void on_second_instance(const std::vector<std::string>& args, const std::string& cwd);

    // Thread bodies (also called directly by tests).
    void startup_watchdog();
    void startup_thread();
    Result<void, StartupError> run_desktop_startup();

    // Puts the error window in front of the user; never fails.
    void show_startup_error(const Error& error);

    // The end of the program, once its window has closed: the embedded backend stops
    // gracefully, the database log is checkpointed and the pool closed. Later calls do
    // nothing.
    void shut_down();

    void log(const std::string& line) const;

    // The embedded backend once started (tests).
    RunningBackend* backend();

private:
    Shell& shell_;
    const AppContext& context_;
    DesktopOptions options_;
    DesktopState state_;
    std::shared_ptr<Updater> updater_;
    std::unique_ptr<CommandBridge> bridge_;
    // Declared after the bridge: destroyed first, it waits for the commands still running.
    std::unique_ptr<BlockingPool> runtime_;
    std::mutex mutex_;
    bool setup_done_ = false;
    // Shared with the thread that starts the backend, which may outlive a failed start-up.
    struct BackendHolder {
        std::mutex mutex;
        std::condition_variable settled;  // launching went false
        std::unique_ptr<RunningBackend> backend;
        bool launching = false;  // the thread has not stored its outcome yet
    };
    std::shared_ptr<BackendHolder> backend_ = std::make_shared<BackendHolder>();
};

// The phase line: "[desktop:startup] {phase} {ms}ms" with the whole milliseconds since `start`.
std::string startup_phase_line(std::string_view phase, std::chrono::steady_clock::time_point start,
                               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Starts `body` on a detached thread with the given stack size. False when the thread
// could not be created.
bool spawn_detached(std::function<void()> body, std::size_t stack_bytes, int* error = nullptr);

// The running executable's path (resolved when the process starts, so that it names the
// file even after an update replaced it).
const std::filesystem::path& own_executable();
void remember_own_executable();

}  // namespace lumeth::desktop
