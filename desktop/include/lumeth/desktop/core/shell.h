// The window system as the desktop core sees it: windows by label, the main window's
// reveal, the start-up error window, events to pages, the native folder chooser, the
// system's URL handler and process control. The GTK adapter carries every request out on
// the main thread; a request made on another thread waits for its answer there. Tests
// drive the core with a recording implementation. Implementations are thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lumeth/base/result.h"

namespace lumeth::desktop {

struct ErrorWindowRequest {
    std::string label;  // "startup-error"
    std::string title;
    std::string url;    // a data URL, loaded as an outside address
    int width = 720;
    int height = 520;
};

struct MessageDialogRequest {
    std::string title;
    std::string message;
    std::string kind;  // "info", "warning" or "error"
};

struct FileDialogRequest {
    bool save = false;       // a save dialog instead of an open dialog
    bool directory = false;  // choose a folder
    std::string title;
    std::string default_path;
};

class Shell {
public:
    virtual ~Shell() = default;

    // Builds the main window "main" (its page is loaded from the program's own origin).
    // It stays hidden (covered, not revealed) until show("main").
    virtual Status build_main_window() = 0;
    virtual Status build_error_window(const ErrorWindowRequest& request) = 0;
    virtual bool window_exists(std::string_view label) = 0;
    // For "main": whether it has been revealed.
    virtual Result<bool, Error> is_visible(std::string_view label) = 0;
    virtual Status unminimize(std::string_view label) = 0;
    // For "main": reveals it (removes the splash that covers the page).
    virtual Status show(std::string_view label) = 0;
    virtual Status focus(std::string_view label) = 0;
    virtual Status close(std::string_view label) = 0;

    // Delivers an event to every window's page; `payload_json` is a JSON text.
    virtual Status emit(std::string_view event, const std::string& payload_json) = 0;

    // The native chooser for one folder; none when cancelled. Blocks the caller.
    virtual std::optional<std::string> pick_folder() = 0;
    // The native open/save chooser; none when cancelled. Blocks the caller.
    virtual std::optional<std::string> file_dialog(const FileDialogRequest& request) = 0;
    // A native message box; blocks the caller until it is dismissed.
    virtual void message_dialog(const MessageDialogRequest& request) = 0;
    // Opens `url` with the system's handler (an argument list, never a shell).
    virtual Status open_url(const std::string& url) = 0;
    // Shows the folder that holds `path` in the file manager.
    virtual Status reveal_item(const std::string& path) = 0;

    // Ends the event loop; the process then exits with `status`.
    virtual void exit(int status) = 0;
    // Starts a new instance of the program and then ends this one.
    virtual Status relaunch() = 0;
};

}  // namespace lumeth::desktop
