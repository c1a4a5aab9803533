/*
 * Runs the desktop program's life from window to shutdown. setup_desktop() builds the main window
 * and starts two detached threads: one brings up the data directory, secrets, database and
 * embedded backend, the other reveals the window if the page never reports ready. The backend is
 * launched on a further thread, which reports its port through a channel and hands the running
 * backend to a holder shared with shutdown. Once the port is known, the startup thread fills the
 * state cells that the command bridge reads and emits the ready event. Any failure on the way ends
 * in the error window, except a duplicate instance, which exits quietly.
 */
#include "lumeth/desktop/core/desktop.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cerrno>
#include <thread>

#include "lumeth/desktop/core/app_data.h"
#include "lumeth/desktop/core/error_page.h"
#include "lumeth/desktop/core/identity.h"
#include "lumeth/desktop/core/rescan.h"
#include "lumeth/desktop/core/startup.h"
#include "lumeth/base/settings.h"

namespace lumeth::desktop {
namespace {

using Clock = std::chrono::steady_clock;

void write_stderr_line(const std::string& line) {
    // One write per line, so lines from several threads never interleave.
    const std::string text = line + "\n";
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(2, rest.data(), rest.size());
        if (n < 0) {
            // An interrupted write is tried again; any other error drops the rest of the line,
            // since there is nowhere left to report it.
            if (errno == EINTR) continue;
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A channel that carries one bound address, or reports that its sender is gone.
class PortChannel {
public:
    // Only the first address counts; a later one, or one sent after close(), is ignored.
    void send(BoundAddress address) {
        std::lock_guard lock(mutex_);
        if (!value_ && !closed_) value_ = std::move(address);
        cv_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        cv_.notify_all();
    }
    enum class Outcome { Received, Dropped, TimedOut };
    // The value is looked at before the closed flag, so an address sent just before close() is
    // still received. The predicate also covers a send() or close() that came before the wait
    // began.
    Outcome wait(std::chrono::milliseconds limit, BoundAddress& out) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, limit, [&] { return value_.has_value() || closed_; })) return Outcome::TimedOut;
        if (!value_) return Outcome::Dropped;
        out = *value_;
        return Outcome::Received;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<BoundAddress> value_;
    bool closed_ = false;
};

// 15000 ms gives "15 s", while 1500 ms gives "1500 ms", so no fraction is ever rounded away.
std::string describe_wait(std::chrono::milliseconds wait) {
    if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
    return std::to_string(wait.count()) + " ms";
}

std::filesystem::path& executable_slot() {
    static std::filesystem::path path;
    return path;
}

}  // namespace

// A `now` earlier than `start` prints 0ms and not a negative time.
std::string startup_phase_line(std::string_view phase, Clock::time_point start, Clock::time_point now) {
    const auto ms = now < start ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    return "[desktop:startup] " + std::string(phase) + " " + std::to_string(ms) + "ms";
}

// Uses pthreads directly because std::thread cannot set a stack size. Nothing can join the thread,
// so whatever `body` captures must be owned by it or outlive it. On failure `body` has not run,
// and `error`, if given, receives the pthread_create code.
bool spawn_detached(std::function<void()> body, std::size_t stack_bytes, int* error) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* task = new std::function<void()>(std::move(body));
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            // The new thread takes ownership of the heap copy; the creator deletes it only when no
            // thread was started.
            std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
            (*fn)();
            return nullptr;
        },
        task);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete task;
        if (error) *error = rc;
        return false;
    }
    return true;
}

// Must run before a Desktop with default updater options is built, because the constructor copies
// this path as the install path. On Linux the link's text changes once the running file is deleted
// or replaced, which is a reason to read it early. On failure the stored path stays as it was.
void remember_own_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) executable_slot() = path;
}

const std::filesystem::path& own_executable() { return executable_slot(); }

// Fills every option left empty with its production default, so tests or other hosts can replace
// single parts. The pool is created before the bridge, which keeps a reference to it.
Desktop::Desktop(Shell& shell, const AppContext& context, DesktopOptions options)
    : shell_(shell), context_(context), options_(std::move(options)) {
    if (!options_.resolve_data_dir)
        options_.resolve_data_dir = [id = context_.identifier] { return resolve_app_data_dir(id); };
    if (!options_.log) options_.log = write_stderr_line;
    if (!options_.preferred_language) options_.preferred_language = preferred_language_from_environment;
    if (!options_.launch_backend) options_.launch_backend = start_backend;
    UpdaterOptions updater_options;
    if (options_.updater) {
        updater_options = *options_.updater;
    } else {
        updater_options.settings = context_.updater;
        updater_options.current_version = context_.version;
        updater_options.target = std::string(updater_target());
        updater_options.arch = std::string(updater_arch());
        updater_options.bundle_type = std::string(updater_bundle_type());
        updater_options.install_path = own_executable();
    }
    updater_ = std::make_shared<Updater>(std::move(updater_options));
    runtime_ = std::make_unique<BlockingPool>(64);
    bridge_ = std::make_unique<CommandBridge>(shell_, state_, context_, updater_, *runtime_);
    // Logged even when the watchdog revealed the window first: the page did report.
    bridge_->on_frontend_ready([this] { log("[desktop] frontend ready signal received"); });
}

Desktop::~Desktop() {
    runtime_.reset();  // waits for running commands, which use the bridge
    std::unique_ptr<RunningBackend> backend;
    {
        std::lock_guard lock(backend_->mutex);
        // Taken under the lock but stopped outside it, so a launching thread that needs the same
        // lock is not held up. After shut_down() has taken the backend this finds null and does
        // nothing.
        backend = std::move(backend_->backend);
    }
    if (backend) backend->stop();
}

// Takes the backend and the pool out of the shared state and closes them together. A failure is
// only logged, as the program is ending anyway.
void Desktop::shut_down() {
    std::unique_ptr<RunningBackend> backend;
    {
        // The port is reported before the launching thread stores the backend.
        std::unique_lock lock(backend_->mutex);
        // Without this wait, a quit just after the port was reported could miss the backend and
        // leave it running. The limit keeps a stuck launch from blocking the exit for ever.
        backend_->settled.wait_for(lock, options_.timings.port_wait, [&] { return !backend_->launching; });
        backend = std::move(backend_->backend);
    }
    auto pool = state_.pool->take();
    if (!backend && !pool) return;
    if (auto stopped = shut_down_backend(std::move(backend), pool.value_or(nullptr)); !stopped)
        log("[desktop] " + stopped.error().chain());
}

void Desktop::log(const std::string& line) const { options_.log(line); }

// The pointer is not owned by the caller. It is null until the launch has settled, and no longer
// valid once shut_down() or the destructor has taken the backend.
RunningBackend* Desktop::backend() {
    std::lock_guard lock(backend_->mutex);
    return backend_->backend.get();
}

void Desktop::setup_desktop() {
    {
        std::lock_guard lock(mutex_);
        // Later calls return at once, so there is never a second window or startup sequence.
        if (setup_done_) return;
        setup_done_ = true;
    }
    // The window comes first because both threads look for it. If it cannot be built, neither
    // thread starts and no backend is launched.
    if (auto built = shell_.build_main_window(); !built) {
        const Error error("Failed to build main window", built.error());
        log("[desktop] failed to build main window: " + error.chain());
        show_startup_error(error);
        return;
    }
    constexpr std::size_t kStack = 2 * 1024 * 1024;
    spawn_detached([this] { startup_watchdog(); }, kStack);
    spawn_detached([this] { startup_thread(); }, kStack);
}

void Desktop::on_second_instance(const std::vector<std::string>&, const std::string&) {
    std::string_view target;
    if (shell_.window_exists(kErrorLabel))
        target = kErrorLabel;
    else if (shell_.window_exists(kMainLabel))
        target = kMainLabel;
    else
        return;
    log("[desktop] later launch reported; bringing \"" + std::string(target) + "\" to the front");
    (void)shell_.unminimize(target);
    // A main window still covered by its splash stays covered until the frontend is ready.
    if (target != kMainLabel || shell_.is_visible(kMainLabel).value_or(false)) (void)shell_.show(target);
    (void)shell_.focus(target);
}

// Sleeps once, then reveals the main window only if it exists, is known to be hidden, and no error
// window has replaced it. If its visibility cannot be read, it is left alone.
void Desktop::startup_watchdog() {
    std::this_thread::sleep_for(options_.timings.watchdog);
    if (shell_.window_exists(kErrorLabel)) return;
    if (!shell_.window_exists(kMainLabel)) return;
    auto visible = shell_.is_visible(kMainLabel);
    if (!visible || *visible) return;
    log("[desktop] frontend ready signal timed out; revealing window");
    (void)shell_.show(kMainLabel);
    (void)shell_.focus(kMainLabel);
}

void Desktop::startup_thread() {
    auto result = run_desktop_startup();
    if (result) return;
    if (result.error().duplicate_instance) {
        log("[desktop] duplicate desktop instance detected; exiting");
        // Another instance already holds the data directory, so this one leaves with a success
        // code and shows no error page.
        shell_.exit(0);
        return;
    }
    log("[desktop] startup failed: " + result.error().error.chain());
    show_startup_error(result.error().error);
}

// The steps run in a fixed order: environment, token, backend launch, port, state, ready event.
// The state cells are written only after the port has arrived, so a failure before that leaves
// them untouched and the page never sees a half-started backend as ready.
Result<void, StartupError> Desktop::run_desktop_startup() {
    auto fail = [](Error error) { return std::unexpected(StartupError{false, std::move(error)}); };
    const auto total_start = Clock::now();
    auto phase_start = total_start;

    // app_data_dir, startup_lock, jwt_secret, encryption_secret, pool+migrations
    auto resolved = options_.resolve_data_dir();
    if (!resolved) return fail(resolved.error());
    EnvironmentOptions environment;
    environment.database.busy_timeout = options_.timings.db_busy_timeout;
    environment.database.log = options_.log;
    // Each finished step logs the time since the one before and restarts the clock. The callback
    // holds references to locals, so it must not be kept beyond this function.
    environment.step_done = [&](std::string_view step) {
        log(startup_phase_line(step, phase_start));
        phase_start = Clock::now();
    };
    auto prepared = prepare_backend_environment(*resolved, environment);
    if (!prepared) {
        if (prepared.error().duplicate_instance)
            return std::unexpected(StartupError{true, Error(kDuplicateDesktopInstanceMessage)});
        return fail(prepared.error().error);
    }
    const std::filesystem::path& dir = prepared->data_dir;
    const std::string database_path = sanitize_path_text(prepared->database_path);
    const std::string& jwt_secret = prepared->jwt_secret;
    const db::PoolHandle& pool = prepared->pool;
    // Owned by the sequence until it moves into the state; released on every failure.
    std::shared_ptr<StartupLock> lock = std::move(prepared->lock);

    // desktop_auth
    phase_start = Clock::now();
    // Signed with the same secret that is handed to the backend below; the two must stay the same
    // for the backend to accept the token.
    auto token = mint_desktop_token(*pool, dir, jwt_secret);
    if (!token) return fail(token.error());
    log(startup_phase_line("desktop_auth", phase_start));

    // Set before the backend thread is started, so the values are in place for whatever it reads.
    set_setting("CORS_ORIGIN", std::string(kOrigin));
    set_setting("LUMETH_LOCAL_PROVIDERS_ENABLED", "true");

    BackendConfig config;
    config.database_path = database_path;
    config.files_dir = sanitize_path_text(dir / "data" / "files");
    config.jwt_secret = jwt_secret;
    config.host = "127.0.0.1";
    // Port 0 lets the system choose a free port, which is why the real one has to come back
    // through the channel.
    config.port = "0";
    config.local_vault_enabled = true;
    config.local_providers_enabled = true;

    DesktopState shared = state_;
    // Shared ownership, because the launching thread may still use the channel after this function
    // has timed out and returned.
    auto channel = std::make_shared<PortChannel>();
    const auto launch = options_.launch_backend;
    const auto logger = options_.log;
    // Every path after `launching` is set must end here, the failed thread start included;
    // otherwise shut_down() would wait its full limit. It captures the holder and not `this`, so a
    // backend that comes up late still has a place to go.
    auto settle = [holder = backend_](std::unique_ptr<RunningBackend> backend) {
        std::lock_guard guard(holder->mutex);
        if (backend) holder->backend = std::move(backend);
        holder->launching = false;
        holder->settled.notify_all();
    };
    {
        std::lock_guard guard(backend_->mutex);
        // Set before the thread exists. Set afterwards, it could overwrite the false written by a
        // launch that had already settled.
        backend_->launching = true;
    }
    const bool started = spawn_detached(
        [settle, launch, logger, config, pool, channel] {
            auto running = launch(config, pool, [channel](const BoundAddress& bound) { channel->send(bound); });
            if (!running) {
                logger("Embedded backend failed: " + running.error().message());
                settle(nullptr);
            } else {
                settle(std::move(*running));
            }
            // Wakes the waiter at once when the launch failed without sending a port. After a
            // successful launch it changes nothing, as the address already sent takes precedence.
            channel->close();
        },
        8 * 1024 * 1024);
    if (!started) {
        settle(nullptr);
        channel->close();
    }

    // backend_bind
    phase_start = Clock::now();
    BoundAddress bound;
    switch (channel->wait(options_.timings.port_wait, bound)) {
        case PortChannel::Outcome::Received: break;
        case PortChannel::Outcome::Dropped: return fail(Error("Embedded backend failed to report bound port"));
        case PortChannel::Outcome::TimedOut:
            // The launch is not cancelled here. If it succeeds later, settle() stores the backend
            // and shut_down() can still stop it.
            return fail(Error("Embedded backend did not report its bound port within " +
                              describe_wait(options_.timings.port_wait)));
    }
    log(startup_phase_line("backend_bind", phase_start));

    shared.api_port->write(bound.port);
    shared.desktop_token->write(*token);
    shared.app_data_dir->write(sanitize_path_text(dir));
    shared.database_path->write(database_path);
    shared.jwt_secret->write(jwt_secret);
    shared.pool->write(pool);
    // The state now keeps the lock for the life of the process, so the local reference is dropped.
    // If the write fails, the local one releases the lock when this function returns.
    if (shared.startup_lock_file->write(lock)) lock.reset();

    // desktop_ready_emit
    phase_start = Clock::now();
    // Read back from the cells, so the event carries the same data as get_desktop_runtime, which a
    // page that missed the event can still call.
    const DesktopRuntimeStatus status = desktop_runtime_status(shared);
    if (auto emitted = shell_.emit(kReadyEvent, dump_json(encode_json(status))); !emitted)
        return fail(Error("Failed to emit desktop ready event", emitted.error()));
    log(startup_phase_line("desktop_ready_emit", phase_start));
    log(startup_phase_line("total", total_start));

    // The thread outlives this function, so port, token and delay are captured by value.
    spawn_detached([port = bound.port, token = *token, delay = options_.timings.rescan_delay] {
        rescan_local_vault_connections(port, token, delay);
    }, 2 * 1024 * 1024);
    return {};
}

// Closes the main window only when it is known to be hidden; one already on screen stays. A second
// failure does not open a second error window. The page shows only the top message, while the full
// chain goes to the log in the callers.
void Desktop::show_startup_error(const Error& error) {
    if (shell_.window_exists(kMainLabel)) {
        auto visible = shell_.is_visible(kMainLabel);
        if (visible && !*visible) (void)shell_.close(kMainLabel);
    }
    if (shell_.window_exists(kErrorLabel)) return;
    const std::string language = options_.preferred_language();
    const ErrorPageTexts& texts = error_page_texts(language);
    ErrorWindowRequest request;
    request.label = std::string(kErrorLabel);
    request.title = std::string(texts.title);
    request.url = startup_error_data_url(language, error.message());
    (void)shell_.build_error_window(request);
}

}  // namespace lumeth::desktop
