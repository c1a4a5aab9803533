// The session list of a vault: most recently active first, one page at a time, with the
// number of all sessions that match, narrowed by purpose, status, language, origin, project
// scope and emptiness. Each item carries its message count and a plain-text preview of the
// first thing the user wrote. One count and one page statement per call; the counts and
// previews come from subqueries of the page statement. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::sessions {

inline constexpr std::int32_t kDefaultSessionPage = 20;
inline constexpr std::int32_t kMaxSessionPage = 100;
inline constexpr std::size_t kPreviewChars = 120;

// The filters as the client sends them (absent: no filter).
struct SessionListFilter {
    std::optional<std::string> purpose;      // trimmed, ASCII-lower-cased; blank: none
    std::optional<std::string> status;       // the same; "active" or "ended"
    std::optional<std::string> language;     // compared as given
    std::optional<std::string> origin_type;  // trimmed; blank: none
    std::optional<std::string> origin_id;    // trimmed; blank: none
    std::optional<std::string> scope_mode;   // "global", "project" or "projects" exactly; others: none
    std::optional<std::string> project_id;   // for "project"
    std::optional<std::string> project_ids;  // comma-separated, for "projects"
    bool exclude_empty = true;               // sessions without any message are left out
};

struct SessionListItem {
    std::string session_id;
    std::string topic;
    std::string purpose;
    std::string session_mode;
    std::optional<std::string> expected_output;
    std::string language_code;
    std::string status;
    std::int32_t message_count = 0;
    std::string created_at;
    std::string activity_at;  // the document's updated_at
    Omittable<std::string> ended_at;
    Omittable<std::string> preview_snippet;
};
LUMETH_RECORD(SessionListItem, session_id, topic, purpose, session_mode, expected_output, language_code, status,
              message_count, created_at, activity_at, ended_at, preview_snippet)

struct SessionListPage {
    std::vector<SessionListItem> items;
    std::int64_t total = 0;
};
LUMETH_RECORD(SessionListPage, items, total)

// The preview of a first user message: markup characters (#, *, `, [, ]) removed, brackets
// and "://" turned into blanks, white space collapsed; at most 120 characters, a longer text
// cut (trailing white space removed) and followed by "…". None when nothing is left.
std::optional<std::string> clean_preview(std::string_view text);

// `limit` and `offset` already clamped. BadRequest "Invalid purpose filter: {}" or "Invalid
// status filter: {}" (the normalised value) before any database access; Internal
// "Database error: {}".
Result<SessionListPage, AppError> query_think_sessions(db::Pool& pool, const VaultId& vault_id,
                                                       const SessionListFilter& filter, std::int32_t limit,
                                                       std::int32_t offset);

}  // namespace lumeth::sessions
