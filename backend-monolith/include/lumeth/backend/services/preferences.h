// User preferences: the one owner of `user_preference` (one row per user at most; a user
// without a row, or a column holding NULL, has the switch on). Other areas read a switch
// here and decide themselves what a failed read means; the preferences routes read and
// change the whole record, the language included (it lives in `user`, written through the
// accounts service). Functions take the shared pool or a caller's connection; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::preferences {

// The boolean columns of `user_preference`.
enum class Switch : std::uint8_t {
    IncludeCitations,             // source links in a session saved as a note
    AutoDetectLanguage,           // the frontend follows the language of what the user writes
    AutoGraphRefactor,            // the clean-up after new knowledge may apply safe actions itself
    AutoPromoteSessionArtifacts,  // session insights and improvement bundles are filed as insights
    AutoCombineSessionGraph,      // a session's concept map is merged into the vault's graph
};
std::string_view column_name(Switch which);

// Whether the user's switch is on: true without a row or with NULL, false only for a stored
// 0. The read's failure is returned as it is, for the caller's own rule.
db::DbResult<bool> switch_on(db::Connection& conn, const UserId& user_id, Switch which);
db::DbResult<bool> switch_on(db::Pool& pool, const UserId& user_id, Switch which);

// The graph switches read and set on their own. A set is one upsert of that column (a new
// row takes the defaults for every other column; an existing row keeps them and its
// created_at) and gives back the requested value. Internal "get auto_graph_refactor: {}",
// "set auto_graph_refactor: {}" and the same with auto_combine_session_graph.
Result<bool, AppError> get_auto_graph_refactor(db::Pool& pool, const UserId& user_id);
Result<bool, AppError> set_auto_graph_refactor(db::Pool& pool, const UserId& user_id, bool enabled);
Result<bool, AppError> get_auto_combine_session_graph(db::Pool& pool, const UserId& user_id);
Result<bool, AppError> set_auto_combine_session_graph(db::Pool& pool, const UserId& user_id, bool enabled);

// The preferences record of the preferences routes.
struct Preferences {
    bool include_citations = true;
    std::optional<std::string> preferred_language;
    std::optional<std::string> primary_use_case;
    bool auto_detect_language = true;
    bool auto_promote_session_artifacts = true;
};
LUMETH_RECORD(Preferences, include_citations, preferred_language, primary_use_case, auto_detect_language,
              auto_promote_session_artifacts)

// A change of the record: an absent member keeps the stored value.
struct PreferenceChanges {
    std::optional<bool> include_citations;
    std::optional<std::string> preferred_language;
    std::optional<std::string> primary_use_case;
    std::optional<bool> auto_detect_language;
    std::optional<bool> auto_promote_session_artifacts;
};
LUMETH_RECORD(PreferenceChanges, include_citations, preferred_language, primary_use_case, auto_detect_language,
              auto_promote_session_artifacts)

// The user's preferences with their defaults, read in one snapshot. Unauthorized "User not
// found"; Internal "Database error: {}".
Result<Preferences, AppError> get_preferences(db::Pool& pool, const UserId& user_id);

// Applies the changes member by member (the language through the accounts service) and
// answers the record as stored, all in one IMMEDIATE transaction: concurrent changes of
// different members are all kept, and a failure changes nothing. Unauthorized "User not
// found" (nothing written); Internal "Database error: {}".
Result<Preferences, AppError> update_preferences(db::Pool& pool, const UserId& user_id,
                                                 const PreferenceChanges& changes);

}  // namespace lumeth::preferences
