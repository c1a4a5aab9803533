/*
 * Stores user preferences as one row per user, with the preferred language held on the account
 * side. Two paths reach the row: single switches are read and written one column at a time, while
 * the preferences record is read, merged and written as a group together with the language. Both
 * read a missing row or a NULL switch as on, so a user who has saved nothing needs no row. The
 * record path also requires that the user exists and answers unauthorized otherwise.
 */
#include "lumeth/backend/services/preferences.h"

#include <fmt/format.h>

#include "lumeth/backend/services/accounts.h"
#include "lumeth/base/time.h"

namespace lumeth::preferences {
namespace {

// A stored boolean: true unless it holds 0; absent (no row, or NULL) gives `fallback`.
bool flag(const std::optional<std::int64_t>& stored, bool fallback) { return stored ? *stored != 0 : fallback; }

// The columns of the preferences record as stored; absent members had no row or NULL.
struct StoredRecord {
    std::optional<std::int64_t> include_citations;
    std::optional<std::string> primary_use_case;
    std::optional<std::int64_t> auto_detect_language;
    std::optional<std::int64_t> auto_promote_session_artifacts;
};

// A user without a row gives a record with all members absent, so callers treat it just like a row
// of NULLs. The numbers passed to the readers follow the order of the selected columns, and the
// two must change together.
db::DbResult<StoredRecord> stored_record(db::Connection& conn, const UserId& user_id) {
    auto stmt = TRY(conn.prepare(
        "SELECT include_citations, primary_use_case, auto_detect_language, auto_promote_session_artifacts FROM "
        "user_preference WHERE user_id = ?"));
    stmt.bind_all(user_id.str());
    if (!TRY(stmt.step())) return StoredRecord{};
    return StoredRecord{stmt.optional_int64(0), stmt.optional_text(1), stmt.optional_int64(2), stmt.optional_int64(3)};
}

// Puts the column name into the error text, as in "get auto_graph_refactor: ...", so a failure
// shows which switch was asked for.
Result<bool, AppError> get_graph_switch(db::Pool& pool, const UserId& user_id, Switch which) {
    auto on = switch_on(pool, user_id, which);
    if (!on) return std::unexpected(AppError::internal(fmt::format("get {}: {}", column_name(which), on.error().message)));
    return *on;
}

Result<bool, AppError> set_graph_switch(db::Pool& pool, const UserId& user_id, Switch which, bool enabled) {
    auto failed = [which](const db::DbError& e) {
        return std::unexpected(AppError::internal(fmt::format("set {}: {}", column_name(which), e.message)));
    };
    auto conn = pool.acquire();
    if (!conn) return failed(conn.error());
    // A placeholder can stand for a value but not for a column, so the name is joined into the
    // SQL. It comes from the fixed literals in column_name, not from request text.
    const std::string column(column_name(which));
    // The insert covers a user without a row. On conflict just this switch and updated_at change,
    // so the other preferences and created_at keep their values.
    auto written = (*conn)->execute("INSERT INTO user_preference (user_id, " + column +
                                        ", created_at, updated_at) VALUES (?, ?, datetime('now'), datetime('now')) ON "
                                        "CONFLICT(user_id) DO UPDATE SET " +
                                        column + " = excluded." + column + ", updated_at = datetime('now')",
                                    user_id.str(), enabled);
    if (!written) return failed(written.error());
    return enabled;
}

}  // namespace

// The switch has no default label, which lets compilers warn when a new enumerator lacks a case.
// The last return serves values that match none.
std::string_view column_name(Switch which) {
    switch (which) {
        case Switch::IncludeCitations: return "include_citations";
        case Switch::AutoDetectLanguage: return "auto_detect_language";
        case Switch::AutoGraphRefactor: return "auto_graph_refactor";
        case Switch::AutoPromoteSessionArtifacts: return "auto_promote_session_artifacts";
        case Switch::AutoCombineSessionGraph: return "auto_combine_session_graph";
    }
    return "include_citations";
}

// A stored 0 gives false and a stored 1 gives true; no row and NULL give true as well.
db::DbResult<bool> switch_on(db::Connection& conn, const UserId& user_id, Switch which) {
    auto stored = TRY(conn.query_int(
        "SELECT " + std::string(column_name(which)) + " FROM user_preference WHERE user_id = ?", user_id.str()));
    return flag(stored, true);
}

// For callers without a connection. Code already inside a transaction should use the other
// overload, since a separate connection would not see its uncommitted changes.
db::DbResult<bool> switch_on(db::Pool& pool, const UserId& user_id, Switch which) {
    auto conn = TRY(pool.acquire());
    return switch_on(*conn, user_id, which);
}

Result<bool, AppError> get_auto_graph_refactor(db::Pool& pool, const UserId& user_id) {
    return get_graph_switch(pool, user_id, Switch::AutoGraphRefactor);
}
Result<bool, AppError> set_auto_graph_refactor(db::Pool& pool, const UserId& user_id, bool enabled) {
    return set_graph_switch(pool, user_id, Switch::AutoGraphRefactor, enabled);
}
Result<bool, AppError> get_auto_combine_session_graph(db::Pool& pool, const UserId& user_id) {
    return get_graph_switch(pool, user_id, Switch::AutoCombineSessionGraph);
}
Result<bool, AppError> set_auto_combine_session_graph(db::Pool& pool, const UserId& user_id, bool enabled) {
    return set_graph_switch(pool, user_id, Switch::AutoCombineSessionGraph, enabled);
}

// Members without a stored value are filled in for the answer only; nothing is written back.
Result<Preferences, AppError> get_preferences(db::Pool& pool, const UserId& user_id) {
    auto conn = pool.acquire();
    if (!conn) return database_error(conn.error());
    // One snapshot for the language and the row.
    auto tx = (*conn)->begin_read();
    if (!tx) return database_error(tx.error());
    auto language = accounts::preferred_language(**conn, user_id.str());
    if (!language) return database_error(language.error());
    // The lookup itself worked but found no language for this id, which is treated as an unknown
    // user and not as a database error.
    if (!*language) return std::unexpected(AppError::unauthorized("User not found"));
    auto stored = stored_record(**conn, user_id);
    if (!stored) return database_error(stored.error());
    return Preferences{flag(stored->include_citations, true), std::move(*language),
                       std::move(stored->primary_use_case), flag(stored->auto_detect_language, true),
                       flag(stored->auto_promote_session_artifacts, true)};
}

// Members absent from the changes keep their stored value, or the default if there is none. The
// whole merged record is then written, so changing just the language of a user without a row also
// creates the row, with its three switches on.
Result<Preferences, AppError> update_preferences(db::Pool& pool, const UserId& user_id,
                                                 const PreferenceChanges& changes) {
    // One time is used for the account change and for the row, so both carry the same stamp.
    const std::string now = now_rfc3339();
    auto conn = pool.acquire();
    if (!conn) return database_error(conn.error());
    // The language, the read of the row, the merge and the upsert commit together: a
    // concurrent change of another member is read here, never overwritten with an old value.
    auto tx = (*conn)->begin_immediate();
    if (!tx) return database_error(tx.error());
    auto language = accounts::preferred_language(**conn, user_id.str());
    if (!language) return database_error(language.error());
    if (!*language) return std::unexpected(AppError::unauthorized("User not found"));
    if (changes.preferred_language) {
        auto set = accounts::set_preferred_language(**conn, user_id.str(), *changes.preferred_language, now);
        if (!set) return database_error(set.error());
        *language = *changes.preferred_language;
    }
    auto stored = stored_record(**conn, user_id);
    if (!stored) return database_error(stored.error());
    // For a stored include_citations of 0, no change keeps false and a change to true wins.
    // primary_use_case has no default and stays absent if neither side has it.
    Preferences merged{
        changes.include_citations.value_or(flag(stored->include_citations, true)),
        std::move(*language),
        changes.primary_use_case ? changes.primary_use_case : std::move(stored->primary_use_case),
        changes.auto_detect_language.value_or(flag(stored->auto_detect_language, true)),
        changes.auto_promote_session_artifacts.value_or(flag(stored->auto_promote_session_artifacts, true)),
    };
    // The update part leaves out created_at, which therefore keeps the time of the first insert.
    // Columns not named here, such as auto_graph_refactor, are untouched as well.
    auto written = (*conn)->execute(
        "INSERT INTO user_preference (user_id, include_citations, primary_use_case, auto_detect_language, "
        "auto_promote_session_artifacts, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(user_id) DO "
        "UPDATE SET include_citations = excluded.include_citations, primary_use_case = excluded.primary_use_case, "
        "auto_detect_language = excluded.auto_detect_language, auto_promote_session_artifacts = "
        "excluded.auto_promote_session_artifacts, updated_at = excluded.updated_at",
        user_id.str(), merged.include_citations, merged.primary_use_case, merged.auto_detect_language,
        merged.auto_promote_session_artifacts, now, now);
    if (!written) return database_error(written.error());
    // Language and row become permanent together here; an earlier error return leaves neither of
    // them changed.
    if (auto done = tx->commit(); !done) return database_error(done.error());
    return merged;
}

}  // namespace lumeth::preferences
