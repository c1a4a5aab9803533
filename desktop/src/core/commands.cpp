/*
 * Answers the calls a page makes to the native side. dispatch() checks each call against the
 * permission table, then routes it either to a named application command or, for "plugin:" names,
 * to a built-in facility. Accepted work is posted to the blocking pool and its result goes to the
 * reply callback from there, while rejections and unknown names are answered at once on the
 * calling thread. The work reads runtime values through cells that the startup sequence fills in
 * later, so a command may run before they are set and must handle their absence.
 */
#include "lumeth/desktop/core/commands.h"

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "lumeth/desktop/core/acl.h"
#include "lumeth/desktop/core/identity.h"

namespace lumeth::desktop {
namespace {

// Returns an empty string for a valid name and the message otherwise. An empty name is invalid,
// although all_of alone would accept it.
std::string event_name_error(std::string_view event) {
    auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    };
    if (!event.empty() && std::all_of(event.begin(), event.end(), allowed)) return {};
    return "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
}

// A missing argument, one of another type, or arguments that are not an object all give an empty
// string, so callers cannot tell these cases from an empty value.
std::string string_arg(const Json& args, const char* name) {
    if (!args.is_object()) return {};
    auto it = args.find(name);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; the number 1 or the string "true" gives false.
bool bool_arg(const Json& args, const char* name) {
    if (!args.is_object()) return false;
    auto it = args.find(name);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

Json optional_path(const std::optional<std::string>& path) { return path ? Json(*path) : Json(nullptr); }

}  // namespace

// A cell that cannot be read is treated like one not yet filled: the field stays unset and `ready`
// stays false. The page therefore sees "not ready" and no error.
DesktopRuntimeStatus desktop_runtime_status(const DesktopState& state) {
    DesktopRuntimeStatus status;
    if (auto port = state.api_port->read()) status.apiPort = *port;
    if (auto token = state.desktop_token->read()) status.token = *token;
    status.ready = status.apiPort.has_value() && status.token.has_value();
    return status;
}

// Returns the cached token when there is one; otherwise mints a new one from the data directory,
// the signing secret and the pool, and caches it. Each input has two separate failures: the cell
// could not be read, or it holds nothing yet. Two calls that both find the cache empty may each
// mint a token, and the later write is the one kept.
Result<std::string, std::string> get_desktop_token(const DesktopState& state) {
    auto cached = state.desktop_token->read();
    if (!cached) return std::unexpected(std::string("Failed to access desktop token cache"));
    // The outer level says whether the read worked, the inner one whether a token is present.
    if (*cached) return **cached;
    auto dir = state.app_data_dir->read();
    if (!dir) return std::unexpected(std::string("Failed to access desktop app data dir"));
    if (!*dir) return std::unexpected(std::string("Desktop app data dir unavailable"));
    auto secret = state.jwt_secret->read();
    if (!secret) return std::unexpected(std::string("Failed to access desktop JWT secret"));
    if (!*secret) return std::unexpected(std::string("Desktop JWT secret unavailable"));
    auto pool = state.pool->read();
    if (!pool) return std::unexpected(std::string("Failed to access desktop pool"));
    // Three levels are checked before the triple dereference below: the read, the optional value,
    // and the handle itself, which may be null.
    if (!*pool || !**pool) return std::unexpected(std::string("Desktop database pool unavailable"));
    auto token = mint_desktop_token(***pool, std::filesystem::path(**dir), **secret);
    if (!token) return std::unexpected("Failed to refresh desktop token: " + token.error().message());
    state.desktop_token->write(*token);
    return *token;
}

// Shows the main window unless the error window is up, so a page that reports late cannot cover a
// startup failure. A missing main window counts as success, because there is nothing left to
// reveal.
Result<void, std::string> notify_frontend_ready(Shell& shell) {
    if (shell.window_exists(kErrorLabel)) return {};
    if (!shell.window_exists(kMainLabel)) return {};
    if (auto shown = shell.show(kMainLabel); !shown)
        return std::unexpected("Failed to show main window: " + shown.error().message());
    (void)shell.focus(kMainLabel);
    return {};
}

CommandBridge::CommandBridge(Shell& shell, DesktopState state, const AppContext& context,
                             std::shared_ptr<Updater> updater, BlockingPool& runtime)
    : shell_(shell),
      state_(std::move(state)),
      context_(context),
      updater_(std::move(updater)),
      runtime_(runtime),
      next_listener_id_(std::make_shared<std::atomic<std::uint32_t>>(1)) {}

// `reply` and `work` move into the task, so anything the work needs must be captured by value or
// outlive the pool's tasks. The work that captures `this` relies on the pool being drained before
// the bridge is destroyed.
void CommandBridge::run(BridgeReply reply, std::function<Result<Json, std::string>()> work) {
    runtime_.post([reply = std::move(reply), work = std::move(work)]() mutable { reply(work()); });
}

void CommandBridge::dispatch(BridgeCall call, BridgeReply reply) {
    const CallSite site{call.command, call.window_label, call.page_url};
    // The permission check comes before any parsing or routing, so a rejected call learns nothing
    // about whether the command exists.
    if (auto rejected = check_command(*context_.permissions, site, kOrigin); !rejected.empty()) {
        reply(std::unexpected(std::move(rejected)));
        return;
    }
    if (call.command.starts_with("plugin:")) {
        // 7 is the length of "plugin:". For "plugin:event|listen" the name is "event" and the
        // command "listen"; without a bar the whole rest is the name and the command is empty.
        const std::string_view rest = std::string_view(call.command).substr(7);
        const auto bar = rest.find('|');
        const std::string_view name = rest.substr(0, bar);
        const std::string_view command = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
        // facility() receives a copy of `reply`, so it can still be used here. The rule that keeps
        // replies single is that a handler returning false must not have answered or posted
        // anything.
        if (!facility(name, command, call.args, reply))
            reply(std::unexpected("Command " + std::string(command) + " not found"));
        return;
    }
    if (!invoke_handler(call.command, reply)) reply(std::unexpected("Command " + call.command + " not found"));
}

// Returns false only for an unknown command, and then `reply` has not been called. True means the
// work was posted, not that it succeeded.
bool CommandBridge::invoke_handler(const std::string& command, BridgeReply reply) {
    if (command == "get_desktop_runtime") {
        // The work captures a copy of the state, whose pointers lead to the same cells, so it sees
        // values written after the bridge was built.
        run(std::move(reply), [state = state_]() -> Result<Json, std::string> {
            return encode_json(desktop_runtime_status(state));
        });
    } else if (command == "get_desktop_token") {
        run(std::move(reply), [state = state_]() -> Result<Json, std::string> {
            return Json(TRY(get_desktop_token(state)));
        });
    } else if (command == "notify_frontend_ready") {
        run(std::move(reply), [this]() -> Result<Json, std::string> {
            // The listener runs first, on a pool thread, and is told even when the window is then
            // left alone or cannot be shown.
            if (ready_listener_) ready_listener_();
            TRY(notify_frontend_ready(shell_));
            return Json(nullptr);
        });
    } else if (command == "pick_local_vault_directory") {
        run(std::move(reply), [this]() -> Result<Json, std::string> { return optional_path(shell_.pick_folder()); });
    } else {
        return false;
    }
    return true;
}

// Routes by facility name, then by command, with the same contract as invoke_handler(): false
// means unknown and unanswered. `args` belongs to the caller and is gone once dispatch() returns,
// so every branch copies what it needs before posting its work.
bool CommandBridge::facility(std::string_view name, std::string_view command, const Json& args, BridgeReply reply) {
    using R = Result<Json, std::string>;
    if (name == "opener") {
        if (command == "open_url") {
            run(std::move(reply), [this, url = string_arg(args, "url")]() -> R {
                // A second check on top of the one in dispatch(): being allowed to call open_url
                // does not allow every URL. A missing "url" argument is checked as an empty
                // string.
                if (!opener_allows(*context_.permissions, url)) return std::unexpected("Not allowed to open url " + url);
                if (auto opened = shell_.open_url(url); !opened) return std::unexpected(opened.error().message());
                return Json(nullptr);
            });
            return true;
        }
        if (command == "reveal_item_in_dir") {
            run(std::move(reply), [this, path = string_arg(args, "path")]() -> R {
                if (path.empty()) return std::unexpected(std::string("No path was given"));
                if (auto shown = shell_.reveal_item(path); !shown) return std::unexpected(shown.error().message());
                return Json(nullptr);
            });
            return true;
        }
        return false;
    }
    if (name == "process") {
        if (command != "restart") return false;
        run(std::move(reply), [this]() -> R {
            if (auto restarted = shell_.relaunch(); !restarted) return std::unexpected(restarted.error().message());
            return Json(nullptr);
        });
        return true;
    }
    if (name == "updater") {
        if (command == "check") {
            std::vector<std::pair<std::string, std::string>> headers;
            // Headers are optional. Entries whose value is not a string are skipped and do not
            // fail the check.
            if (args.is_object())
                if (auto it = args.find("headers"); it != args.end() && it->is_object())
                    for (auto h = it->begin(); h != it->end(); ++h)
                        if (h.value().is_string()) headers.emplace_back(h.key(), h.value().get<std::string>());
            // Captures the shared pointer itself, so the updater stays alive for as long as the
            // request runs.
            run(std::move(reply), [updater = updater_, headers = std::move(headers)]() -> R {
                auto found = updater->check(headers);
                if (!found) return std::unexpected(found.error().message());
                // Three outcomes reach the page: an error, null when there is no update, or the
                // details of the one found.
                return *found ? update_info_json(**found) : Json(nullptr);
            });
            return true;
        }
        using Step = Status (Updater::*)();
        // The three remaining commands take no arguments and return the same type, so a member
        // pointer picks the step and one piece of work serves them all. Null marks an unknown
        // command.
        Step step = command == "download"               ? &Updater::download
                    : command == "install"              ? &Updater::install
                    : command == "download_and_install" ? &Updater::download_and_install
                                                        : nullptr;
        if (!step) return false;
        run(std::move(reply), [updater = updater_, step]() -> R {
            if (auto done = ((*updater).*step)(); !done) return std::unexpected(done.error().message());
            return Json(nullptr);
        });
        return true;
    }
    if (name == "event") {
        if (command == "listen") {
            // Listeners live in the page (its bridge script); the id only pairs listen and unlisten.
            const std::uint32_t id = next_listener_id_->fetch_add(1);
            run(std::move(reply), [id]() -> R { return Json(id); });
            return true;
        }
        // There is nothing to remove on this side, so the id is not looked at and every unlisten
        // succeeds.
        if (command == "unlisten") {
            run(std::move(reply), []() -> R { return Json(nullptr); });
            return true;
        }
        if (command == "emit" || command == "emit_to") {
            const std::string event = string_arg(args, "event");
            // A missing payload is sent as null, so listeners still receive valid JSON.
            Json payload = args.is_object() && args.contains("payload") ? args["payload"] : Json(nullptr);
            run(std::move(reply), [this, event, payload = std::move(payload)]() -> R {
                // Checked inside the work, so a bad name is answered with its own message and not
                // with "not found".
                if (auto invalid = event_name_error(event); !invalid.empty()) return std::unexpected(invalid);
                if (auto sent = shell_.emit(event, dump_json(payload)); !sent)
                    return std::unexpected(sent.error().message());
                return Json(nullptr);
            });
            return true;
        }
        return false;
    }
    if (name == "app") {
        // These answers are constants of the build, so they are worked out here and the posted
        // work only hands them back. The listener commands are accepted and answered with null.
        Json answer;
        if (command == "name")
            answer = context_.package.name;
        else if (command == "version")
            answer = context_.version;
        else if (command == "identifier")
            answer = context_.identifier;
        else if (command == "bundle_type")
            answer = std::string(updater_bundle_type());
        else if (command == "shell_version")
            answer = context_.version;
        else if (command == "register_listener" || command == "remove_listener")
            answer = nullptr;
        else
            return false;
        run(std::move(reply), [answer = std::move(answer)]() -> R { return answer; });
        return true;
    }
    if (name == "resources") {
        // No resource table is kept here, so closing one only needs an acknowledgement.
        if (command != "close") return false;
        run(std::move(reply), []() -> R { return Json(nullptr); });
        return true;
    }
    if (name == "dialog") {
        if (command == "message") {
            MessageDialogRequest request{string_arg(args, "title"), string_arg(args, "message"), string_arg(args, "kind")};
            run(std::move(reply), [this, request = std::move(request)]() -> R {
                shell_.message_dialog(request);
                return Json(nullptr);
            });
            return true;
        }
        if (command == "open" || command == "save") {
            // One request type serves both commands: the first field tells save from open, and
            // "directory" asks for a folder. When no path comes back the page receives null, not
            // an error.
            FileDialogRequest request{command == "save", bool_arg(args, "directory"), string_arg(args, "title"),
                                      string_arg(args, "defaultPath")};
            run(std::move(reply), [this, request = std::move(request)]() -> R {
                return optional_path(shell_.file_dialog(request));
            });
            return true;
        }
        return false;
    }
    return false;
}

}  // namespace lumeth::desktop
