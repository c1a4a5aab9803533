/*
 * Decides whether a page may run a command and whether a URL may go to the system's handler. Both
 * answers come from one fixed permission table in which whatever is not listed is refused. A
 * command check first works out from the page's URL whether the caller is the program's own
 * origin, then finds the command's key by binary search and compares the grant's locality and
 * window pattern with the call. The same glob matcher serves window labels and opener URLs.
 * Nothing here changes after the table is built.
 */
#include "lumeth/desktop/core/acl.h"

#include <algorithm>

namespace lumeth::desktop {
namespace {

// Shared by every entry below, so changing the locality or the window here changes it for the
// whole table.
constexpr Grant kMain{true, "main"};

// The resolved grants of the program's capability, sorted by key: core:default (the
// default sets of the built-in facilities), dialog:default, opener:default,
// process:allow-restart, updater:default and the program's own four commands. Every
// grant is local to the program's own origin and bound to the window "main".
constexpr GrantEntry kAllowed[] = {
    {"get_desktop_runtime", kMain},
    {"get_desktop_token", kMain},
    {"notify_frontend_ready", kMain},
    {"pick_local_vault_directory", kMain},
    {"plugin:app|bundle_type", kMain},
    {"plugin:app|identifier", kMain},
    {"plugin:app|name", kMain},
    {"plugin:app|register_listener", kMain},
    {"plugin:app|remove_listener", kMain},
    {"plugin:app|shell_version", kMain},
    {"plugin:app|version", kMain},
    {"plugin:dialog|message", kMain},
    {"plugin:dialog|open", kMain},
    {"plugin:dialog|save", kMain},
    {"plugin:event|emit", kMain},
    {"plugin:event|emit_to", kMain},
    {"plugin:event|listen", kMain},
    {"plugin:event|unlisten", kMain},
    {"plugin:image|from_bytes", kMain},
    {"plugin:image|from_path", kMain},
    {"plugin:image|new", kMain},
    {"plugin:image|rgba", kMain},
    {"plugin:image|size", kMain},
    {"plugin:menu|append", kMain},
    {"plugin:menu|create_default", kMain},
    {"plugin:menu|get", kMain},
    {"plugin:menu|insert", kMain},
    {"plugin:menu|is_checked", kMain},
    {"plugin:menu|is_enabled", kMain},
    {"plugin:menu|items", kMain},
    {"plugin:menu|new", kMain},
    {"plugin:menu|popup", kMain},
    {"plugin:menu|prepend", kMain},
    {"plugin:menu|remove", kMain},
    {"plugin:menu|remove_at", kMain},
    {"plugin:menu|set_accelerator", kMain},
    {"plugin:menu|set_as_app_menu", kMain},
    {"plugin:menu|set_as_help_menu_for_nsapp", kMain},
    {"plugin:menu|set_as_window_menu", kMain},
    {"plugin:menu|set_as_windows_menu_for_nsapp", kMain},
    {"plugin:menu|set_checked", kMain},
    {"plugin:menu|set_enabled", kMain},
    {"plugin:menu|set_icon", kMain},
    {"plugin:menu|set_text", kMain},
    {"plugin:menu|text", kMain},
    {"plugin:opener|open_url", kMain},
    {"plugin:opener|reveal_item_in_dir", kMain},
    {"plugin:path|basename", kMain},
    {"plugin:path|dirname", kMain},
    {"plugin:path|extname", kMain},
    {"plugin:path|is_absolute", kMain},
    {"plugin:path|join", kMain},
    {"plugin:path|normalize", kMain},
    {"plugin:path|resolve", kMain},
    {"plugin:path|resolve_directory", kMain},
    {"plugin:process|restart", kMain},
    {"plugin:resources|close", kMain},
    {"plugin:tray|get_by_id", kMain},
    {"plugin:tray|new", kMain},
    {"plugin:tray|remove_by_id", kMain},
    {"plugin:tray|set_icon", kMain},
    {"plugin:tray|set_icon_as_template", kMain},
    {"plugin:tray|set_menu", kMain},
    {"plugin:tray|set_show_menu_on_left_click", kMain},
    {"plugin:tray|set_temp_dir_path", kMain},
    {"plugin:tray|set_title", kMain},
    {"plugin:tray|set_tooltip", kMain},
    {"plugin:tray|set_visible", kMain},
    {"plugin:updater|check", kMain},
    {"plugin:updater|download", kMain},
    {"plugin:updater|download_and_install", kMain},
    {"plugin:updater|install", kMain},
    {"plugin:webview|get_all_webviews", kMain},
    {"plugin:webview|internal_toggle_devtools", kMain},
    {"plugin:webview|webview_position", kMain},
    {"plugin:webview|webview_size", kMain},
    {"plugin:window|available_monitors", kMain},
    {"plugin:window|current_monitor", kMain},
    {"plugin:window|cursor_position", kMain},
    {"plugin:window|get_all_windows", kMain},
    {"plugin:window|inner_position", kMain},
    {"plugin:window|inner_size", kMain},
    {"plugin:window|internal_toggle_maximize", kMain},
    {"plugin:window|is_always_on_top", kMain},
    {"plugin:window|is_closable", kMain},
    {"plugin:window|is_decorated", kMain},
    {"plugin:window|is_enabled", kMain},
    {"plugin:window|is_focused", kMain},
    {"plugin:window|is_fullscreen", kMain},
    {"plugin:window|is_maximizable", kMain},
    {"plugin:window|is_maximized", kMain},
    {"plugin:window|is_minimizable", kMain},
    {"plugin:window|is_minimized", kMain},
    {"plugin:window|is_resizable", kMain},
    {"plugin:window|is_visible", kMain},
    {"plugin:window|monitor_from_point", kMain},
    {"plugin:window|outer_position", kMain},
    {"plugin:window|outer_size", kMain},
    {"plugin:window|primary_monitor", kMain},
    {"plugin:window|scale_factor", kMain},
    {"plugin:window|theme", kMain},
    {"plugin:window|title", kMain},
};
// Catches an entry added or dropped by accident, but not one out of order, which the binary search
// in find depends on.
static_assert(std::size(kAllowed) == 102);

// Each pattern must cover the whole URL and letter case counts, so "mailto:*" accepts "mailto:"
// plus anything, and a file URL matches none of the four.
constexpr std::string_view kOpenerAllow[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// Needs entries sorted by key in byte order. An entry out of place can be missed, and a missed
// grant then reads as a refusal. lower_bound stops at the first key not below the one sought, so
// the equality test is needed to tell a hit from a mere neighbour.
const GrantEntry* find(std::span<const GrantEntry> entries, std::string_view key) {
    auto it = std::lower_bound(entries.begin(), entries.end(), key,
                               [](const GrantEntry& e, std::string_view k) { return e.key < k; });
    return it != entries.end() && it->key == key ? &*it : nullptr;
}

// Locality must be equal both ways: a local grant does not cover an outside page, nor a non-local
// grant the program's own.
bool matches(const Grant& grant, const CallSite& call, bool local) {
    if (grant.local != local) return false;
    return wildcard_match(grant.window_pattern, call.window_label);
}

}  // namespace

// Built on the first call, once even when several threads arrive together. Both deny lists are
// empty.
const PermissionTable& permission_table() {
    static const PermissionTable table{kAllowed, {}, kOpenerAllow, {}};
    return table;
}

// Must match all of the text, not a part. With "a*bc" against "abbc", the star first takes
// nothing, "b" matches and "c" fails on the second "b"; the star then takes one character and "bc"
// matches the rest.
bool wildcard_match(std::string_view pattern, std::string_view text) {
    // Iterative glob with one back-tracking point per "*".
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        // Tested before the literal case, so that a "*" in the text cannot use up the pattern's
        // star as a plain character.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Only the latest star is retried, each time taking one character more; resume only
            // grows, so the loop ends.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up, so a literal left in the pattern means failure: "tel:*" does not match
    // "tel".
    return p == pattern.size();
}

// The origin must come without a trailing slash. The character after it has to end the host part:
// a longer host that merely begins with the origin leaves a rest such as "b/x" and is refused.
bool is_own_origin(std::string_view url, std::string_view origin) {
    if (!url.starts_with(origin)) return false;
    const std::string_view rest = url.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// Returns an empty string when the command may run, otherwise the text of the refusal. An unknown
// key and a grant for another window or origin give the same text.
std::string check_command(const PermissionTable& table, const CallSite& call, std::string_view own_origin) {
    const bool local = is_own_origin(call.page_url, own_origin);
    const std::string rejected = "Command " + std::string(call.key) + " not allowed by ACL";
    // Denials come first, so a matching one overrides any grant; one that does not fit this call
    // falls through to the grants.
    if (const GrantEntry* denied = find(table.denied, call.key); denied && matches(denied->grant, call, local))
        return rejected;
    if (const GrantEntry* allowed = find(table.allowed, call.key); allowed && matches(allowed->grant, call, local))
        return {};
    return rejected;
}

// A deny pattern wins over an allow pattern, and a URL that matches neither list is refused.
bool opener_allows(const PermissionTable& table, std::string_view url) {
    for (auto pattern : table.opener_deny)
        if (wildcard_match(pattern, url)) return false;
    for (auto pattern : table.opener_allow)
        if (wildcard_match(pattern, url)) return true;
    return false;
}

}  // namespace lumeth::desktop
