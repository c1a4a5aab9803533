// The desktop core's window system on GTK 3 and WebKitGTK 4.1: windows by label, the main
// window with its web view on the private scheme (the compiled-in assets, the page's
// content security policy, the injected globals and the command bridge), the native
// splash that covers the page until the frontend is ready, the start-up error window,
// events to the page, the native choosers and message boxes, the system's URL handler
// and process control. Every GTK call runs on the main thread: a request from another
// thread is queued to the main loop and waits for its answer there.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "lumeth/desktop/core/commands.h"
#include "lumeth/desktop/core/config.h"
#include "lumeth/desktop/core/shell.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace lumeth::desktop {

struct GtkShellOptions {
    const AppContext* context = nullptr;
    // Where the web view keeps its storage and cache (empty: in memory only).
    std::filesystem::path webview_data_dir;
    std::filesystem::path webview_cache_dir;
    // A script run in the main window's top frame before the page's own (test fixtures).
    std::string extra_script;
    // Answers the folder chooser instead of the native dialog (test fixtures).
    std::function<std::optional<std::string>()> pick_folder;
    std::chrono::steady_clock::time_point launched_at = std::chrono::steady_clock::now();
    std::function<void(const std::string&)> log;
    // Hands the launch over to a new process (releasing what this one holds first).
    std::function<Status()> relaunch;
};

class GtkShell final : public Shell {
public:
    explicit GtkShell(GtkShellOptions options);
    ~GtkShell() override;

    // The bridge that serves the main window's commands (set before the loop runs).
    void set_bridge(CommandBridge* bridge) { bridge_ = bridge; }
    int exit_status() const { return exit_status_.load(); }

    Status build_main_window() override;
    Status build_error_window(const ErrorWindowRequest& request) override;
    bool window_exists(std::string_view label) override;
    Result<bool, Error> is_visible(std::string_view label) override;
    Status unminimize(std::string_view label) override;
    Status show(std::string_view label) override;
    Status focus(std::string_view label) override;
    Status close(std::string_view label) override;
    Status emit(std::string_view event, const std::string& payload_json) override;
    std::optional<std::string> pick_folder() override;
    std::optional<std::string> file_dialog(const FileDialogRequest& request) override;
    void message_dialog(const MessageDialogRequest& request) override;
    Status open_url(const std::string& url) override;
    Status reveal_item(const std::string& path) override;
    void exit(int status) override;
    Status relaunch() override;

    // Main-thread internals reached from GTK callbacks.
    struct Window {
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
        GtkWidget* splash = nullptr;
        bool revealed = false;
        bool closed_by_user = false;
    };
    void on_window_destroyed(const std::string& label);
    void on_script_message(WebKitWebView* view, void* value, void* reply);
    const std::string* label_of(WebKitWebView* view) const;
    const GtkShellOptions& options() const { return options_; }
    void open_outside(const std::string& url);
    // The main window's page was committed (its first load: logged once, for the start-up figures).
    void on_main_page_committed();
    std::map<std::string, Window, std::less<>>& windows() { return windows_; }

private:
    // Runs `fn` on the main thread and waits for it.
    template <typename F>
    auto on_main(F&& fn) -> decltype(fn());
    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
    WebKitWebContext* web_context();
    // The window under `label` (main thread).
    Result<Window*, Error> window_named(std::string_view label);
    Status reveal_main(Window& window);

    GtkShellOptions options_;
    std::thread::id main_thread_;
    CommandBridge* bridge_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    std::map<std::string, Window, std::less<>> windows_;
    std::atomic<int> exit_status_{0};
    bool reveal_logged_ = false;
    bool page_logged_ = false;
};

}  // namespace lumeth::desktop
