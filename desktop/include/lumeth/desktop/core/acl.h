// The command permission table compiled into the program and the check every bridge call
// passes before any handler runs: a command runs only when a grant for its key matches the
// calling window's label and the calling page is on the program's own origin. The table is
// the resolution of the program's one capability (window "main", local pages only); it is
// immutable and the check is a pure function. Thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumeth::desktop {

struct Grant {
    bool local = true;                   // only pages on the program's own origin
    std::string_view window_pattern;     // wildcard pattern over the window label
};

struct GrantEntry {
    std::string_view key;  // "get_desktop_runtime", "plugin:opener|open_url", ...
    Grant grant;
};

struct PermissionTable {
    std::span<const GrantEntry> allowed;  // sorted by key
    std::span<const GrantEntry> denied;   // sorted by key (empty here)
    // Global scope of the opener: wildcard patterns over whole URLs.
    std::span<const std::string_view> opener_allow;
    std::span<const std::string_view> opener_deny;
};

// The table of this program.
const PermissionTable& permission_table();

struct CallSite {
    std::string_view key;
    std::string_view window_label;
    std::string_view page_url;
};

// True when `url` lies on `origin` ("lumeth://localhost"): the same scheme and host, no port.
bool is_own_origin(std::string_view url, std::string_view origin);

// The rejection text ("Command {key} not allowed by ACL"), or empty when the call may run.
std::string check_command(const PermissionTable& table, const CallSite& call, std::string_view own_origin);

// "*" matches any run of characters; everything else matches itself.
bool wildcard_match(std::string_view pattern, std::string_view text);

// True when the opener's scope allows `url`.
bool opener_allows(const PermissionTable& table, std::string_view url);

}  // namespace lumeth::desktop
