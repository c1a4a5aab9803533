// The command bridge's logic: the permission check, the four desktop commands
// (get_desktop_runtime, get_desktop_token, notify_frontend_ready,
// pick_local_vault_directory) and the facility commands the frontend calls (opener,
// process, updater, events, application, dialogs, resources). Every call that passes the
// check runs as a task on the shell's runtime and answers exactly once, through its reply,
// from that task's thread. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumeth/desktop/core/config.h"
#include "lumeth/desktop/core/shell.h"
#include "lumeth/desktop/core/state.h"
#include "lumeth/desktop/core/updater.h"
#include "lumeth/base/blocking_pool.h"
#include "lumeth/base/json.h"

namespace lumeth::desktop {

struct DesktopRuntimeStatus {
    bool ready = false;
    std::optional<std::uint16_t> apiPort;
    std::optional<std::string> token;
};
LUMETH_RECORD(DesktopRuntimeStatus, ready, apiPort, token)

// Reads api_port and desktop_token (an unusable slot counts as empty).
DesktopRuntimeStatus desktop_runtime_status(const DesktopState& state);

// The cached token, or one minted (and cached) for the local user.
Result<std::string, std::string> get_desktop_token(const DesktopState& state);
// Shows and focuses "main" unless the start-up error window exists.
Result<void, std::string> notify_frontend_ready(Shell& shell);

// One call over the bridge.
struct BridgeCall {
    std::string command;  // the key as called
    Json args = Json::object();
    std::string window_label;
    std::string page_url;  // the calling page's current address
};

// The JSON result, or the rejection text.
using BridgeReply = std::function<void(Result<Json, std::string>)>;

class CommandBridge {
public:
    // `runtime` runs the commands' tasks; it must outlive the bridge's last task.
    CommandBridge(Shell& shell, DesktopState state, const AppContext& context, std::shared_ptr<Updater> updater,
                  BlockingPool& runtime);

    // Checks the call, then routes it: a bare name to invoke_handler, "plugin:NAME|CMD" to
    // that facility. Rejections are answered at once.
    void dispatch(BridgeCall call, BridgeReply reply);

    // The program's own commands: starts the named one as a task and answers true, or
    // answers false for any other name (exact, case-sensitive comparison).
    bool invoke_handler(const std::string& command, BridgeReply reply);

    // Called with each "notify_frontend_ready" before the main window is shown. Set once,
    // before the first call.
    void on_frontend_ready(std::function<void()> listener) { ready_listener_ = std::move(listener); }

private:
    void run(BridgeReply reply, std::function<Result<Json, std::string>()> work);
    bool facility(std::string_view name, std::string_view command, const Json& args, BridgeReply reply);

    Shell& shell_;
    DesktopState state_;
    const AppContext& context_;
    std::shared_ptr<Updater> updater_;
    BlockingPool& runtime_;
    std::shared_ptr<std::atomic<std::uint32_t>> next_listener_id_;
    std::function<void()> ready_listener_;
};

}  // namespace lumeth::desktop
