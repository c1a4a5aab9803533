/*
 * Runs the desktop program from launch to process end. It builds the application context, connects
 * the shell and the Desktop to each other, makes sure one instance runs per data directory, and
 * then hands control to the GTK main loop. An idle callback starts the real set-up once the loop
 * turns, and GtkShell::exit brings the loop to its end. After that the backend is shut down under
 * a time limit, and the process leaves through _exit without joining its threads.
 */
#include "lumeth/desktop/main/desktop_main.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "lumeth/base/http_client.h"
#include "lumeth/desktop/core/app_data.h"
#include "lumeth/desktop/core/config.h"
#include "lumeth/desktop/core/desktop.h"
#include "lumeth/desktop/core/instance.h"
#include "lumeth/desktop/core/startup.h"
#include "lumeth/desktop/main/gtk_shell.h"
#include "lumeth/base/memory.h"

namespace lumeth::desktop {
namespace {

// Text and newline go out in one write call, past the stdio buffers, so nothing is left to flush
// when the process ends through _exit.
void write_line(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(2, text.data(), text.size());
}

// Lives on the caller's stack, which holds because the caller joins the thread before it reads
// result. An empty result means that build_context stored nothing.
struct ContextJob {
    const AssetTable* assets;
    std::optional<Result<AppContext, Error>> result;
};

// Runs build_context on a thread with an 8 MiB stack and waits for it.
int build_context_on_large_stack(ContextJob& job) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* j = static_cast<ContextJob*>(data);
            j->result = build_context(*j->assets);
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    // The pthread functions return their error code and do not set errno, so rc is what the caller
    // passes to strerror.
    if (rc != 0) return rc;
    pthread_join(thread, nullptr);
    return 0;
}

// A relative XDG_CACHE_HOME is ignored, as the XDG base directory rules ask. An empty path means
// that neither variable helps, and the caller then puts the cache under the data directory.
std::filesystem::path cache_home() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".cache";
    return {};
}

// Starts the program anew with this process's arguments; the child keeps none of our
// descriptors.
Status spawn_again(const std::vector<std::string>& args) {
    const std::filesystem::path& exe = own_executable();
    if (exe.empty()) return std::unexpected(Error("Failed to restart: the program's own file is unknown"));
    std::vector<std::string> argv_text = args;
    if (argv_text.empty()) argv_text.push_back(exe.string());
    // These pointers lead into argv_text, which must not change or go away before execv. All of it
    // is built before the fork because a child of a process with several threads may call just
    // async-signal-safe functions, which rules out allocating memory.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string path = exe.string();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(Error("Failed to restart", Error(std::strerror(errno))));
    if (pid == 0) {
        ::syscall(SYS_close_range, 3u, ~0u, 0u);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    // Success means that the fork worked. An exec that fails shows up as the child's exit status
    // 127 and is not reported here.
    return {};
}

}  // namespace

int desktop_main(int argc, char** argv, const DesktopMainOptions& options) {
    const auto launched_at = std::chrono::steady_clock::now();
    configure_allocator();
    net::http::global_init();  // before any thread uses libcurl
    // spawn_again needs this path later, when an update may have replaced the file.
    remember_own_executable();
    // Copied before gtk_init_check, which removes the options it knows from argv; a restart and a
    // forwarded launch should carry all of them.
    const std::vector<std::string> args(argv, argv + argc);

    // The application context, built on a thread with a large stack.
    ContextJob job{options.assets, std::nullopt};
    if (const int rc = build_context_on_large_stack(job); rc != 0) {
        write_line(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
        return 101;
    }
    if (!job.result || !*job.result) {
        write_line("[desktop] failed to build the application context: " +
                   (job.result ? job.result->error().chain() : std::string("no result")));
        return 101;
    }
    // Static, because the shell and the Desktop refer to it for as long as the process runs.
    static AppContext context;
    context = std::move(**job.result);

    // The application: the window system first.
    if (!gtk_init_check(&argc, &argv)) {
        const char* display = std::getenv("DISPLAY");
        write_line(std::string("error while building Lumeth desktop app: cannot open display ") +
                   (display ? display : "(DISPLAY is not set)"));
        return 1;
    }
    g_set_prgname("lumeth");
    g_set_application_name(std::string(kProductName).c_str());

    const auto data_dir = resolve_app_data_dir(context.identifier);
    // Declared ahead of the shell because the relaunch callback captures them by reference; they
    // are filled in below, once the objects exist.
    std::unique_ptr<InstanceGuard> guard;
    Desktop* desktop_ptr = nullptr;

    GtkShellOptions shell_options;
    shell_options.context = &context;
    if (data_dir) {
        shell_options.webview_data_dir = *data_dir / "webview";
        if (auto cache = cache_home(); !cache.empty())
            shell_options.webview_cache_dir = cache / context.identifier / "webview";
        else
            shell_options.webview_cache_dir = *data_dir / "webview-cache";
    }
    shell_options.extra_script = options.extra_script;
    shell_options.pick_folder = options.pick_folder;
    shell_options.launched_at = launched_at;
    shell_options.log = write_line;
    GtkShell* shell_ptr = nullptr;
    shell_options.relaunch = [&guard, &desktop_ptr, &shell_ptr, &args]() -> Status {
        // The new process must find neither our instance socket nor our start-up lock.
        if (guard) guard->release();
        if (desktop_ptr) (void)desktop_ptr->state().startup_lock_file->take();
        // A failed spawn returns from here, so exit is not reached and this process keeps running.
        TRY(spawn_again(args));
        shell_ptr->exit(0);
        return {};
    };
    GtkShell shell(std::move(shell_options));
    shell_ptr = &shell;
    Desktop desktop(shell, context);
    desktop_ptr = &desktop;
    shell.set_bridge(&desktop.bridge());

    // One instance: a later launch is handed to the running one and ends here.
    if (data_dir) {
        char cwd[4096];
        const std::string working_dir = ::getcwd(cwd, sizeof cwd) ? cwd : "";
        // Comes after the Desktop is built because the callback for later launches uses it, and
        // before the main loop so that a second process ends without starting a backend.
        auto claim = InstanceClaim::claim(
            *data_dir, args, working_dir,
            [&desktop](std::vector<std::string> later_args, std::string later_cwd) {
                desktop.on_second_instance(later_args, later_cwd);
            });
        if (!claim) {
            // Not fatal: the program goes on without the single-instance guard.
            write_line("[desktop] single-instance guard unavailable: " + claim.error().chain());
        } else if (claim->forwarded) {
            write_line("[desktop] Lumeth is already running; its window was brought to the front");
            std::fflush(nullptr);
            ::_exit(0);
        } else {
            guard = std::move(claim->guard);
        }
    }

    // SIGTERM and SIGINT end the program the way closing its window does.
    for (const int signal : {SIGTERM, SIGINT})
        g_unix_signal_add(
            signal,
            [](gpointer data) -> gboolean {
                static_cast<GtkShell*>(data)->exit(0);
                // Keeps the handler installed, so a repeated signal also lands here and does not
                // kill the process by its default action.
                return G_SOURCE_CONTINUE;
            },
            &shell);

    // The first ready event of the loop builds the main window and starts the start-up.
    g_idle_add(
        [](gpointer data) -> gboolean {
            static_cast<Desktop*>(data)->setup_desktop();
            return G_SOURCE_REMOVE;
        },
        &desktop);
    // Returns after GtkShell::exit has called gtk_main_quit.
    gtk_main();

    limit_shutdown_time(write_line);
    desktop.shut_down();
    // Released after the shutdown, so a launch during it still finds this instance. After a
    // relaunch the guard has been released once already, and this is the second call.
    if (guard) guard->release();
    std::fflush(nullptr);
    // Other background threads are not joined: the process ends here.
    ::_exit(shell.exit_status());
}

}  // namespace lumeth::desktop
