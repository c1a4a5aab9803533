// A window system that records what the desktop core asks of it: windows by label with a
// revealed flag, events, exits and relaunches; each request can be made to fail. Test
// helper; thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumeth/desktop/core/shell.h"

namespace lumeth::testing {

class FakeShell final : public desktop::Shell {
public:
    // Tests fill this by position, so the order of the members matters: {true} means visible, with
    // the rest at their defaults.
    struct Window {
        bool visible = false;
        bool minimized = false;
        bool focused = false;
        std::string title;
        std::string url;
    };
    struct Event {
        std::string name;
        std::string payload;
    };

    // Requests that fail ("build_main_window", "show", "is_visible", "emit", "focus", ...).
    std::set<std::string> failing;
    // Empty stands for a cancelled dialog. The same answer serves the folder picker and the file
    // dialog.
    std::optional<std::string> folder_answer;
    std::vector<std::string> opened_urls;

    // The call is recorded before the injected failure is looked at, so a refused request still
    // appears in calls(). A window that is built starts hidden and needs a show, and it replaces
    // any earlier one of that label.
    Status build_main_window() override {
        std::lock_guard lock(mutex_);
        calls_.push_back("build_main_window");
        if (failing.contains("build_main_window")) return fail("the window system refused");
        windows_["main"] = Window{};
        return {};
    }
    Status build_error_window(const desktop::ErrorWindowRequest& request) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("build_error_window");
        // Unlike the main window, the error window is visible and focused from the start, with no
        // separate show.
        windows_[request.label] = Window{true, false, true, request.title, request.url};
        // Wakes a test that is blocked in wait_for_window.
        cv_.notify_all();
        return {};
    }
    bool window_exists(std::string_view label) override {
        std::lock_guard lock(mutex_);
        return windows_.contains(std::string(label));
    }
    // An injected failure wins over the lookup. A missing window is an error rather than false, so
    // callers can tell hidden from absent.
    Result<bool, Error> is_visible(std::string_view label) override {
        std::lock_guard lock(mutex_);
        if (failing.contains("is_visible")) return std::unexpected(Error("no answer"));
        auto it = windows_.find(std::string(label));
        if (it == windows_.end()) return std::unexpected(Error("no such window"));
        return it->second.visible;
    }
    Status unminimize(std::string_view label) override { return act("unminimize", label, [](Window& w) { w.minimized = false; }); }
    Status show(std::string_view label) override { return act("show", label, [](Window& w) { w.visible = true; }); }
    Status focus(std::string_view label) override { return act("focus", label, [](Window& w) { w.focused = true; }); }
    // Closing a label that does not exist succeeds too, and the call is recorded either way.
    Status close(std::string_view label) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("close " + std::string(label));
        windows_.erase(std::string(label));
        return {};
    }
    Status emit(std::string_view event, const std::string& payload_json) override {
        std::lock_guard lock(mutex_);
        // A failed emit leaves no trace, so events() holds just those that reached the page.
        if (failing.contains("emit")) return fail("the page went away");
        events_.push_back({std::string(event), payload_json});
        cv_.notify_all();
        return {};
    }
    std::optional<std::string> pick_folder() override {
        std::lock_guard lock(mutex_);
        calls_.push_back("pick_folder");
        return folder_answer;
    }
    std::optional<std::string> file_dialog(const desktop::FileDialogRequest&) override { return folder_answer; }
    void message_dialog(const desktop::MessageDialogRequest&) override {}
    Status open_url(const std::string& url) override {
        std::lock_guard lock(mutex_);
        opened_urls.push_back(url);
        return {};
    }
    Status reveal_item(const std::string&) override { return {}; }
    // Stores the status and returns, so the test process goes on and can inspect it.
    void exit(int status) override {
        std::lock_guard lock(mutex_);
        exit_status_ = status;
        cv_.notify_all();
    }
    Status relaunch() override {
        std::lock_guard lock(mutex_);
        calls_.push_back("relaunch");
        return {};
    }

    // Inspection.
    std::optional<Window> window(const std::string& label) {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return std::nullopt;
        return it->second;
    }
    // Puts a window in place as a starting point, without adding to calls(), so a test's setup is
    // not mistaken for a request by the desktop.
    void set_window(const std::string& label, Window w) {
        std::lock_guard lock(mutex_);
        windows_[label] = std::move(w);
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Empty until exit is asked for, so an exit with status 0 can be told from none.
    std::optional<int> exit_status() {
        std::lock_guard lock(mutex_);
        return exit_status_;
    }
    // Returns at once if the window already exists, and false if it has not appeared within the
    // limit. Existing is enough; it need not be visible.
    bool wait_for_window(const std::string& label, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return windows_.contains(label); });
    }

private:
    static std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
    // Shared path of unminimize, show and focus. It records "show main", then applies an injected
    // failure, then looks up the window, and changes it only if both pass. The injected text is
    // the request's name plus " failed", which the bridge test expects to find in the command's
    // error.
    template <typename F>
    Status act(const char* name, std::string_view label, F change) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::string(name) + " " + std::string(label));
        if (failing.contains(name)) return fail(std::string(name) + " failed");
        auto it = windows_.find(std::string(label));
        if (it == windows_.end()) return fail("no such window");
        change(it->second);
        return {};
    }

    // Guards the members below. The methods that take it do not call one another, as it cannot be
    // locked twice by one thread.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, Window> windows_;
    std::vector<std::string> calls_;
    std::vector<Event> events_;
    std::optional<int> exit_status_;
};

}  // namespace lumeth::testing
