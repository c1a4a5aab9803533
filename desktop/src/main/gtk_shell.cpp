/*
 * Shows the program's windows with GTK and WebKitGTK and carries commands between the page and the
 * bridge. A command goes from the page script by DOM event to the relay script, then through
 * on_script_message to the bridge's dispatch, and its answer returns the same way; emit sends
 * events to the page. Window work belongs to the main thread: methods called elsewhere post it
 * there and wait, so they need a running main loop. A window leaves windows_ through its destroy
 * signal, and the user closing the last one ends the loop.
 */
#include "lumeth/desktop/main/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "lumeth/desktop/core/acl.h"
#include "lumeth/desktop/core/assets.h"
#include "lumeth/desktop/core/error_page.h"
#include "lumeth/base/json.h"
#include "lumeth/base/unicode.h"

namespace lumeth::desktop {
namespace {

// The isolated script world that alone can reach the command handler.
constexpr const char* kBridgeWorld = "lumeth-bridge";
// The same name appears as messageHandlers.lumeth in the relay script and as the signal detail in
// build_main_window; all three must change together.
constexpr const char* kHandlerName = "lumeth";

// Main world, top frame, every page load, before the page's scripts: the globals the
// frontend reads, the page-side half of the bridge, and the opener's link rule.
constexpr const char* kPageScript = R"JS((function () {
  window.__LUMETH_DESKTOP__ = true;
  window.__LUMETH_BACKEND_READY__ = false;
  if (window.__LUMETH_IPC__) return;
  var target = window;
  var addListener = EventTarget.prototype.addEventListener;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var Custom = window.CustomEvent;
  var encode = JSON.stringify;
  var decode = JSON.parse;
  var Pending = window.Map;
  var pending = new Pending();
  var listeners = Object.create(null);
  var sequence = 0;
  addListener.call(target, "lumeth-bridge:reply", function (event) {
    var message;
    try { message = decode(event.detail); } catch (error) { return; }
    if (!message || !pending.has(message.id)) return;
    var entry = pending.get(message.id);
    pending.delete(message.id);
    if (!message.ok) { entry.reject(new Error(String(message.error))); return; }
    try {
      entry.resolve(typeof message.value === "string" && message.value !== "" ? decode(message.value) : null);
    } catch (error) {
      entry.reject(new Error(String(error)));
    }
  });
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = ++sequence;
      var detail;
      try { detail = encode({ id: id, cmd: String(cmd), args: args || {} }); } catch (error) { reject(error); return; }
      pending.set(id, { resolve: resolve, reject: reject });
      dispatch.call(target, new Custom("lumeth-bridge:invoke", { detail: detail }));
    });
  }
  window.__LUMETH_IPC__ = Object.freeze({
    invoke: invoke,
    listen: function (event, handler) {
      var list = listeners[event] || (listeners[event] = []);
      list.push(handler);
      return function () {
        var at = list.indexOf(handler);
        if (at >= 0) list.splice(at, 1);
      };
    },
    emit: function (event, payload) {
      (listeners[event] || []).slice().forEach(function (handler) {
        try { handler(payload); } catch (error) { setTimeout(function () { throw error; }); }
      });
    }
  });
  addListener.call(target, "click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var node = event.target;
    var link = node && node.closest ? node.closest("a[href]") : null;
    if (!link) return;
    var href;
    try { href = new URL(link.getAttribute("href"), document.baseURI).href; } catch (error) { return; }
    var blank = String(link.getAttribute("target") || "").toLowerCase() === "_blank";
    if (!blank && !event.ctrlKey && !event.shiftKey) return;
    var protocol = href.slice(0, href.indexOf(":") + 1).toLowerCase();
    if (["http:", "https:", "mailto:", "tel:"].indexOf(protocol) < 0) return;
    event.preventDefault();
    invoke("plugin:opener|open_url", { url: href }).catch(function () {});
  });
})();)JS";

// The isolated world, top frame only: relays the page's calls to the command handler
// (registered in this world alone, so no page script and no sub-frame can reach it).
constexpr const char* kRelayScript = R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.lumeth;
  function answer(id, ok, value) {
    var message = ok ? { id: id, ok: true, value: value } : { id: id, ok: false, error: value };
    window.dispatchEvent(new CustomEvent("lumeth-bridge:reply", { detail: JSON.stringify(message) }));
  }
  function text(reason) {
    return typeof reason === "string" ? reason : reason && reason.message ? reason.message : String(reason);
  }
  window.addEventListener("lumeth-bridge:invoke", function (event) {
    var message;
    try { message = JSON.parse(event.detail); } catch (error) { return; }
    if (!message || typeof message.id !== "number") return;
    if (!channel) { answer(message.id, false, "Desktop bridge unavailable"); return; }
    channel.postMessage({ cmd: String(message.cmd), args: message.args || {} }).then(
      function (json) { answer(message.id, true, json); },
      function (reason) { answer(message.id, false, text(reason)); });
  });
})();)JS";

// Either sign is enough: the explicit GTK preference, or a theme whose name ends in "-dark", such
// as "Adwaita-dark". Without a display's settings the answer is light.
bool prefers_dark() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return false;
    gboolean dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme, nullptr);
    const bool dark_theme = theme && g_str_has_suffix(theme, "-dark");
    // g_object_get hands out a copy of the string, which the caller must free; g_free accepts
    // null.
    g_free(theme);
    return dark || dark_theme;
}

// Builds the cover that hides the page until reveal_main destroys it. An event box is used because
// it has a GDK window of its own, which paints the background over the web view.
GtkWidget* make_splash() {
    GtkWidget* box = gtk_event_box_new();
    gtk_widget_set_name(box, "lumeth-splash");
    const std::string text(error_page_texts(preferred_language_from_environment()).splash);
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_widget_set_name(label, "lumeth-splash-label");
    gtk_container_add(GTK_CONTAINER(box), label);
    const bool dark = prefers_dark();
    const std::string css = std::string("#lumeth-splash { background-color: ") + (dark ? "#14120f" : "#f7f5ef") +
                            "; }\n#lumeth-splash-label { color: " + (dark ? "#f5efe4" : "#221f1a") +
                            "; font-size: 18px; font-weight: 600; }\n";
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    // A provider added to a style context applies to that widget and not to its children, so box
    // and label each need it.
    gtk_style_context_add_provider(gtk_widget_get_style_context(box), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_style_context_add_provider(gtk_widget_get_style_context(label), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // Both style contexts hold their own reference by now.
    g_object_unref(provider);
    return box;
}

// Carries one answer from the main thread to a waiting thread.
template <typename T>
struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    // Meant to be called once per waiter, since wait hands the value over and does not reset it.
    void set(T v) {
        std::lock_guard lock(mutex);
        value = std::move(v);
        cv.notify_all();
    }
    T wait() {
        std::unique_lock lock(mutex);
        // The predicate covers an answer that was set before the wait began, as well as spurious
        // wake-ups.
        cv.wait(lock, [&] { return value.has_value(); });
        // Moves the value out, so wait may be called once.
        return std::move(*value);
    }
};

// Runs fn once on the default main context. When the main thread itself calls this, GLib may run
// fn before the call returns, so callers must not count on a delay.
void post_to_main(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// One copy per tracked window. The "destroy" connection owns it, and the "delete-event" handler
// borrows it.
struct WindowLabel {
    GtkShell* shell;
    std::string label;
};

void on_destroy(GtkWidget*, gpointer data) {
    auto* info = static_cast<WindowLabel*>(data);
    info->shell->on_window_destroyed(info->label);
}

// GTK sends delete-event when the user closes the window, but not when the program calls
// gtk_widget_destroy. The flag set here is how on_window_destroyed tells the two apart.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* info = static_cast<WindowLabel*>(data);
    auto& windows = info->shell->windows();
    if (auto it = windows.find(info->label); it != windows.end()) it->second.closed_by_user = true;
    // FALSE lets GTK go on and destroy the window.
    return FALSE;
}

// Reports the window's closing (by the user or by the program) to the shell under `label`.
void track_window(GtkShell* shell, GtkWidget* window, const std::string& label) {
    // Freed with the closure of the "destroy" connection, which outlasts the last delete-event.
    auto* info = new WindowLabel{shell, label};
    g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), info,
                          [](gpointer data, GClosure*) { delete static_cast<WindowLabel*>(data); }, GConnectFlags(0));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), info);
}

// Answers a request for the program's own scheme from the asset table in memory. The request is
// finished before this returns, so nothing has to be kept for later.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    const AssetResponse answer = serve_asset(*shell->options().context->assets, webkit_uri_scheme_request_get_uri(request),
                                             kOrigin);
    // g_bytes_new copies the body, so the stream does not depend on the local answer.
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                          answer.status == 200 ? "OK" : "Internal Server Error");
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The response, the stream and the request hold their own references; these three calls give
    // up the local ones.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean on_script_message_signal(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) {
    auto* pair = static_cast<std::pair<GtkShell*, WebKitWebView*>*>(data);
    pair->first->on_script_message(pair->second, value, reply);
    // TRUE tells WebKit that the reply is taken care of, possibly later; on_script_message takes a
    // reference on it for that reason.
    return TRUE;
}

// Navigation of the top frame stays on the program's own origin; a link to the outside
// opens in the system's handler instead.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        // about:blank and a missing address are left to WebKit's default decision, as is the
        // program's own origin.
        if (uri && !is_own_origin(uri, kOrigin) && !g_str_equal(uri, "about:blank")) {
            // A link the user activated goes to the system's handler; a foreign navigation started
            // by script is dropped without a word.
            if (webkit_navigation_action_is_user_gesture(action)) shell->open_outside(uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The web view opens no windows of its own: the address is handed to open_outside, which
        // applies the opener's permission rule, and the request is refused.
        if (uri) shell->open_outside(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // FALSE leaves the decision to WebKit, which covers response decisions too.
    return FALSE;
}

// The error page is the data URL it was opened with; links on it open outside.
gboolean on_error_page_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                              gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Lets through the load that the program starts itself: WebKit gives that one the type OTHER,
    // while a clicked link or a reload has a type of its own and ends up refused below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && g_str_has_prefix(uri, "data:text/html;") &&
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER)
        return FALSE;
    if (uri && webkit_navigation_action_is_user_gesture(action)) static_cast<GtkShell*>(data)->open_outside(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_error_page_loaded(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    if (event == WEBKIT_LOAD_FINISHED && shell->options().log) shell->options().log("[desktop] error page shown");
}

void on_main_page_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // Committed means that the first data of the new page has arrived, so this reports the boot
    // page earlier than a finished load would.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShell*>(data)->on_main_page_committed();
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    if (shell->options().log) shell->options().log("[desktop] web content process ended; reloading the page");
    // The view and its window outlive the web process. The reload starts a new process, and the
    // user scripts are injected again at document start.
    webkit_web_view_reload(view);
}

}  // namespace

// Runs fn on the main thread and returns its result. On the main thread it is called directly,
// since waiting there would block the loop that has to run it. From another thread the call blocks
// without a time limit, so the main loop must be running or about to run.
template <typename F>
auto GtkShell::on_main(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (on_main_thread()) return fn();
    if constexpr (std::is_void_v<R>) {
        // A void function has no result to carry, so a bool stands for "done". Waiter and posted
        // function share ownership, so neither side can destroy the mutex while the other still
        // uses it.
        auto waiter = std::make_shared<Waiter<bool>>();
        post_to_main([waiter, f = std::forward<F>(fn)]() mutable {
            f();
            waiter->set(true);
        });
        waiter->wait();
    } else {
        auto waiter = std::make_shared<Waiter<R>>();
        post_to_main([waiter, f = std::forward<F>(fn)]() mutable { waiter->set(f()); });
        return waiter->wait();
    }
}

// Must run on the main thread, because the thread that constructs the shell is the one
// on_main_thread compares with. The context pointer must not be null, as its icon is read here.
GtkShell::GtkShell(GtkShellOptions options) : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {
    // With a do-nothing logger in place, later code can call options_.log without a test.
    if (!options_.log) options_.log = [](const std::string&) {};
    const auto& png = options_.context->default_icon_png;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader) {
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            // The loader owns the pixbuf and GTK takes its own reference, so the loader can be
            // released below. An icon that cannot be read is skipped, and the start goes on.
            if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
        }
        g_object_unref(loader);
    }
}

GtkShell::~GtkShell() {
    if (web_context_) g_object_unref(web_context_);
}

// Creates the web context on first use; the main and the error window then share it, with its
// scheme handler and its storage. Without a data directory the storage is ephemeral and ends with
// the process.
WebKitWebContext* GtkShell::web_context() {
    if (web_context_) return web_context_;
    WebKitWebsiteDataManager* manager;
    if (options_.webview_data_dir.empty()) {
        manager = webkit_website_data_manager_new_ephemeral();
    } else {
        manager = webkit_website_data_manager_new("base-data-directory", options_.webview_data_dir.c_str(),
                                                  "base-cache-directory", options_.webview_cache_dir.c_str(), nullptr);
    }
    web_context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string scheme(kScheme);
    // The handler gets this shell as a plain pointer, so the shell must outlive the loads in this
    // context.
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    // Marked as secure, the scheme does not count as mixed content beside https; marked as CORS
    // enabled, it may take part in cross-origin requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return web_context_;
}

// Builds the main window with its scripts, command handler and splash, and starts loading the boot
// page. The window counts as hidden until reveal_main runs, although GTK already shows it.
Status GtkShell::build_main_window() {
    return on_main([this]() -> Status {
        const std::string label(kMainLabel);
        if (windows_.contains(label)) return std::unexpected(Error("a window labelled \"main\" already exists"));
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        auto add = [&](const char* source, const char* world) {
            WebKitUserScript* script =
                world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr,
                                                         nullptr)
                      : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            // The content manager takes its own reference, so the local one is dropped next.
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        };
        add(kPageScript, nullptr);
        // A script world has its own JavaScript globals but shares the DOM, which is why the two
        // scripts talk through window events with JSON text as their detail.
        add(kRelayScript, kBridgeWorld);
        // Added after the page script, so the globals defined there exist when it runs.
        if (!options_.extra_script.empty()) add(options_.extra_script.c_str(), nullptr);
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                                    kBridgeWorld)) {
            // No view has taken the content manager yet, so it must be released here.
            g_object_unref(content);
            return std::unexpected(Error("the command bridge could not be registered"));
        }
        // The web context and the content manager are construct-only properties, so they have to
        // be passed at creation. The new view has a floating reference, which the overlay takes
        // over below.
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                                  "user-content-manager", content, nullptr));
        // The view goes along with the shell because the signal names the content manager and not
        // the view. The closure's notify deletes the pair when the handler is disconnected.
        auto* handler_data = new std::pair<GtkShell*, WebKitWebView*>(this, view);
        g_signal_connect_data(content, "script-message-with-reply-received::lumeth",
                              G_CALLBACK(on_script_message_signal), handler_data,
                              [](gpointer data, GClosure*) { delete static_cast<std::pair<GtkShell*, WebKitWebView*>*>(data); },
                              GConnectFlags(0));
        g_object_unref(content);  // the view keeps it
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_main_page_load_changed), this);
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        // Keeps page scripts from opening windows without a user's action; what a link requests
        // still arrives at on_decide_policy.
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), std::string(kProductName).c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), 1440, 960);
        GtkWidget* overlay = gtk_overlay_new();
        // The view is the overlay's base child and the splash lies above it, so destroying the
        // splash uncovers the page.
        gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
        GtkWidget* splash = make_splash();
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), splash);
        gtk_container_add(GTK_CONTAINER(window), overlay);
        track_window(this, window, label);
        // Entered before the page is loaded, so label_of can already name the window for the
        // page's first command.
        windows_[label] = Window{window, view, splash, false, false};
        // Mapped from the start (a window that is not mapped runs no animation frames, and
        // the frontend reports ready after two of them); the splash covers the page.
        gtk_widget_show_all(window);
        // The boot page is the origin's root: the frontend's router owns every path below it.
        webkit_web_view_load_uri(view, (std::string(kOrigin) + "/").c_str());
        return {};
    });
}

// This window gets neither the page scripts nor the command handler, so its page cannot call the
// bridge. The request is captured by value, so the posted function does not lean on the caller's
// object.
Status GtkShell::build_error_window(const ErrorWindowRequest& request) {
    return on_main([this, request]() -> Status {
        if (windows_.contains(request.label)) return std::unexpected(Error("the window already exists"));
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                                  "user-content-manager", content, nullptr));
        g_object_unref(content);
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_error_page_policy), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_error_page_loaded), this);
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), request.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), request.width, request.height);
        gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        track_window(this, window, request.label);
        // There is no splash here, and the window counts as revealed from the start.
        windows_[request.label] = Window{window, view, nullptr, true, false};
        gtk_widget_show_all(window);
        webkit_web_view_load_uri(view, request.url.c_str());
        gtk_window_present(GTK_WINDOW(window));
        return {};
    });
}

bool GtkShell::window_exists(std::string_view label) {
    return on_main([this, label = std::string(label)] { return windows_.contains(label); });
}

Result<bool, Error> GtkShell::is_visible(std::string_view label) {
    return on_main([this, label = std::string(label)]() -> Result<bool, Error> {
        Window* window = TRY(window_named(label));
        // The main window is mapped behind its splash from the beginning, so GTK would call it
        // visible too early. For it, revealed is the answer; for other windows GTK is asked.
        if (window->splash || label == kMainLabel) return window->revealed;
        return gtk_widget_get_visible(window->window) != FALSE;
    });
}

Status GtkShell::unminimize(std::string_view label) {
    return on_main([this, label = std::string(label)]() -> Status {
        Window* window = TRY(window_named(label));
        gtk_window_deiconify(GTK_WINDOW(window->window));
        return {};
    });
}

// Called inside on_main, as windows_ has no lock of its own. The pointer leads into the map and
// holds until that window's entry is erased.
Result<GtkShell::Window*, Error> GtkShell::window_named(std::string_view label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(Error("no window labelled \"" + std::string(label) + "\""));
    return &it->second;
}

void GtkShell::on_main_page_committed() {
    // Reloads commit the page again, but the time since launch is of interest once.
    if (page_logged_) return;
    page_logged_ = true;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - options_.launched_at)
            .count();
    options_.log("[desktop] boot page committed " + std::to_string(ms) + "ms after launch");
}

// Can be called again at any time: the splash is destroyed once, revealed is set once, and a
// further call just shows the window.
Status GtkShell::reveal_main(Window& window) {
    if (window.splash) {
        gtk_widget_destroy(window.splash);
        window.splash = nullptr;
    }
    if (!window.revealed) {
        window.revealed = true;
        // Kept on the shell and not on the window, so a main window built anew would not log a
        // second start-up time.
        if (!reveal_logged_) {
            reveal_logged_ = true;
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  options_.launched_at)
                                .count();
            options_.log("[desktop] window revealed " + std::to_string(ms) + "ms after launch");
        }
    }
    gtk_widget_show(window.window);
    return {};
}

Status GtkShell::show(std::string_view label) {
    return on_main([this, label = std::string(label)]() -> Status {
        Window* window = TRY(window_named(label));
        // The main window has a splash to remove as well, so it does not take the plain path.
        if (label == kMainLabel) return reveal_main(*window);
        gtk_widget_show(window->window);
        return {};
    });
}

Status GtkShell::focus(std::string_view label) {
    return on_main([this, label = std::string(label)]() -> Status {
        Window* window = TRY(window_named(label));
        gtk_window_present(GTK_WINDOW(window->window));
        // Presenting the window does not choose a widget inside it; the view must hold the focus
        // for keys to reach the page.
        if (window->view) gtk_widget_grab_focus(GTK_WIDGET(window->view));
        return {};
    });
}

Status GtkShell::close(std::string_view label) {
    return on_main([this, label = std::string(label)]() -> Status {
        Window* window = TRY(window_named(label));
        // The destroy signal runs within this call and on_window_destroyed erases the map entry,
        // so window must not be used afterwards. closed_by_user stays false, so closing the last
        // window this way does not end the program.
        gtk_widget_destroy(window->window);
        return {};
    });
}

void GtkShell::on_window_destroyed(const std::string& label) {
    auto it = windows_.find(label);
    // A window that is no longer in the map has been dealt with already.
    if (it == windows_.end()) return;
    // Read before the erase, which destroys the entry.
    const bool by_user = it->second.closed_by_user;
    windows_.erase(it);
    // Closing the last window ends the program; a window the program closed itself (the
    // hidden main window replaced by the error page) does not.
    if (windows_.empty() && by_user) exit(0);
}

// Calls the page's emit by script. The event name is quoted as JSON, but payload_json is inserted
// as it stands, so it must be a valid JSON text: event "ready" with payload {"n":1} gives
// emit("ready", {"n":1}).
Status GtkShell::emit(std::string_view event, const std::string& payload_json) {
    std::string script = "window.__LUMETH_IPC__ && window.__LUMETH_IPC__.emit(" + dump_json(Json(std::string(event))) +
                         ", " + payload_json + ")";
    return on_main([this, script = std::move(script)]() -> Status {
        for (auto& [label, window] : windows_) {
            // Error pages have no event hub, so they are passed over. With no main window open,
            // emit does nothing and still reports success.
            if (label != kMainLabel || !window.view) continue;
            // The length -1 means that the script ends at its null byte. No callback is given, so
            // an exception in the page is not reported back.
            webkit_web_view_evaluate_javascript(window.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
        }
        return {};
    });
}

std::optional<std::string> GtkShell::pick_folder() {
    // A picker supplied in the options replaces the dialog entirely.
    if (options_.pick_folder) return options_.pick_folder();
    FileDialogRequest request;
    request.directory = true;
    return file_dialog(request);
}

// Shows the system's file chooser and blocks the calling thread until the user answers. nullopt
// stands for a cancelled dialog, for a choice without a local file name and for a call on the main
// thread.
std::optional<std::string> GtkShell::file_dialog(const FileDialogRequest& request) {
    if (on_main_thread()) return std::nullopt;  // the chooser's answer comes through the main loop
    auto waiter = std::make_shared<Waiter<std::optional<std::string>>>();
    post_to_main([waiter, request] {
        // save takes precedence when both save and directory are set.
        const GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                            : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            request.title.empty() ? nullptr : request.title.c_str(), nullptr, action, nullptr, nullptr);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
        if (!request.default_path.empty()) {
            // default_path has two meanings: a suggested file name when saving, otherwise the
            // folder in which the chooser starts.
            if (request.save)
                gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), request.default_path.c_str());
            else
                gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), request.default_path.c_str());
        }
        // A signal handler takes a plain pointer, so the shared_ptr itself is put on the heap; the
        // closure's notify deletes it when the chooser goes away.
        auto* held = new std::shared_ptr<Waiter<std::optional<std::string>>>(waiter);
        g_signal_connect_data(
            chooser, "response",
            G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                auto* w = static_cast<std::shared_ptr<Waiter<std::optional<std::string>>>*>(data);
                std::optional<std::string> chosen;
                if (response == GTK_RESPONSE_ACCEPT) {
                    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                        // File names on Linux are bytes and need not be UTF-8, so the name is
                        // cleaned before it travels on as text.
                        chosen = sanitize_utf8(name);
                        g_free(name);
                    }
                }
                (*w)->set(std::move(chosen));
                // A native chooser belongs to no parent widget, so this reference is what keeps it
                // alive. Dropping it comes last, since it can also free held and with it w.
                g_object_unref(dialog);
            }),
            held, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Waiter<std::optional<std::string>>>*>(data); },
            GConnectFlags(0));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
    return waiter->wait();
}

// Shows a message with an OK button and blocks the calling thread until it is dismissed. On the
// main thread it returns without showing anything, because the wait would stop the loop that
// delivers the answer.
void GtkShell::message_dialog(const MessageDialogRequest& request) {
    if (on_main_thread()) return;
    auto waiter = std::make_shared<Waiter<bool>>();
    post_to_main([waiter, request] {
        // Kinds other than "error" and "warning" are shown as information.
        const GtkMessageType type = request.kind == "error"     ? GTK_MESSAGE_ERROR
                                    : request.kind == "warning" ? GTK_MESSAGE_WARNING
                                                                : GTK_MESSAGE_INFO;
        // The message is passed as an argument to "%s", so a percent sign in it, as in "50% done",
        // is not read as a format.
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_OK, "%s",
                                                   request.message.c_str());
        if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
        auto* held = new std::shared_ptr<Waiter<bool>>(waiter);
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                (*static_cast<std::shared_ptr<Waiter<bool>>*>(data))->set(true);
                // Closing the dialog by other means is a response too, so the waiting thread is
                // released in that case as well.
                gtk_widget_destroy(GTK_WIDGET(d));
            }),
            held, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Waiter<bool>>*>(data); },
            GConnectFlags(0));
        gtk_widget_show_all(dialog);
    });
    waiter->wait();
}

Status GtkShell::open_url(const std::string& url) {
    return on_main([url]() -> Status {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
            // GLib may fail without filling in an error, hence the fallback text.
            std::string text = error ? error->message : "no application handles this address";
            if (error) g_error_free(error);
            return std::unexpected(Error("Failed to open url " + url + ": " + text));
        }
        return {};
    });
}

// Opens the folder that holds the item and does not select the item in it: "/data/out/report.txt"
// opens "/data/out". The root directory has no parent and is opened itself.
Status GtkShell::reveal_item(const std::string& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    GFile* parent = g_file_get_parent(file);
    gchar* uri = g_file_get_uri(parent ? parent : file);
    const std::string folder = uri ? uri : "";
    g_free(uri);
    if (parent) g_object_unref(parent);
    g_object_unref(file);
    return open_url(folder);
}

// The path for links leaving the page, called from the policy callbacks. Addresses that the
// opener's permissions do not allow are dropped silently, and a failed launch is just logged, as
// no caller waits for a result.
void GtkShell::open_outside(const std::string& url) {
    if (!opener_allows(*options_.context->permissions, url)) return;
    if (auto opened = open_url(url); !opened) options_.log("[desktop] " + opened.error().message());
}

void GtkShell::exit(int status) {
    // Stored at once, so desktop_main can read it after the loop has ended.
    exit_status_ = status;
    post_to_main([this] {
        // Destroying the web views first lets their helper processes end with them.
        std::vector<GtkWidget*> open;
        // Destroying a window erases its entry from windows_, so the widgets are copied out before
        // the loop that destroys them.
        for (auto& [label, window] : windows_) open.push_back(window.window);
        for (GtkWidget* window : open) gtk_widget_destroy(window);
        // gtk_main_quit may be called just while a main loop runs, hence the level test.
        if (gtk_main_level() > 0) gtk_main_quit();
    });
}

Status GtkShell::relaunch() {
    if (!options_.relaunch) return std::unexpected(Error("Restarting is not available"));
    return options_.relaunch();
}

// Finds the window by its view. Null means that the view belongs to no tracked window; otherwise
// the pointer leads to the map's key and ends with that entry.
const std::string* GtkShell::label_of(WebKitWebView* view) const {
    for (const auto& [label, window] : windows_)
        if (window.view == view) return &label;
    return nullptr;
}

namespace {

// What must stay alive between a command's arrival and its answer: the reply object, and the
// JavaScript context in which the answer's value is made.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

// Must run on the main thread. The result goes back as a string holding JSON, which the page
// script decodes: an object with a set to 1 travels as the text {"a":1}. An error rejects the
// page's promise with its message.
void finish_reply(const std::shared_ptr<PendingReply>& pending, const Result<Json, std::string>& result) {
    if (result) {
        const std::string json = dump_json(*result);
        JSCValue* value = jsc_value_new_string(pending->context, json.c_str());
        webkit_script_message_reply_return_value(pending->reply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(pending->reply, result.error().c_str());
    }
}

}  // namespace

// Turns a message from the relay script into a BridgeCall and answers it when the bridge is done,
// which may be long after this returns.
void GtkShell::on_script_message(WebKitWebView* view, void* raw_value, void* raw_reply) {
    auto* value = static_cast<JSCValue*>(raw_value);
    auto* reply = static_cast<WebKitScriptMessageReply*>(raw_reply);
    // WebKit keeps the reply and the value just for the length of the signal, so both the reply
    // and the context get a reference here. The deleter gives them back when the last holder of
    // pending lets go.
    auto pending = std::shared_ptr<PendingReply>(
        new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))},
        [](PendingReply* p) {
            webkit_script_message_reply_unref(p->reply);
            g_object_unref(p->context);
            delete p;
        });

    BridgeCall call;
    gchar* json = jsc_value_to_json(value, 0);
    auto parsed = parse_json(json ? json : "");
    g_free(json);
    if (parsed && parsed->is_object()) {
        // A message of the wrong shape leaves the command empty or the arguments at their default,
        // and the call is still dispatched.
        if (auto cmd = parsed->find("cmd"); cmd != parsed->end() && cmd->is_string()) call.command = cmd->get<std::string>();
        if (auto args = parsed->find("args"); args != parsed->end() && args->is_object()) call.args = *args;
    }
    // Label and address are taken from the view and not from the message, so what the page sends
    // cannot set them.
    const std::string* label = label_of(view);
    call.window_label = label ? *label : std::string();
    const char* uri = webkit_web_view_get_uri(view);
    call.page_url = uri ? uri : "";

    // The bridge is attached through set_bridge after construction, so it can still be missing
    // here.
    if (!bridge_) {
        finish_reply(pending, std::unexpected(std::string("Desktop bridge unavailable")));
        return;
    }
    bridge_->dispatch(std::move(call), [this, pending](Result<Json, std::string> result) {
        // The bridge may finish on another thread, while WebKit and JavaScript objects must be
        // used on the main one. The posted function holds pending and the result by value, so both
        // last until it runs.
        if (on_main_thread()) {
            finish_reply(pending, result);
            return;
        }
        post_to_main([pending, result = std::move(result)] { finish_reply(pending, result); });
    });
}

}  // namespace lumeth::desktop
