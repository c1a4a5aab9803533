/*
 * Stores and reads the conflicts found for a session, one row of session_conflict per conflict.
 * insert_session_conflict creates a row as pending and relies on the hash from conflict_signature
 * to keep one pair from being stored twice for a session. From there act_on_session_conflict or
 * auto_resolve_within_session_conflicts moves it to another status. Functions that take a vault id
 * join the document table, so a deleted session or one of another vault looks as if it had no
 * conflicts. The others do no vault check of their own.
 */
#include "lumeth/backend/services/session_conflicts.h"

#include <algorithm>
#include <vector>

#include "lumeth/backend/services/output_review/evidence.h"
#include "lumeth/base/crypto.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/unicode.h"

namespace lumeth::session_conflicts {

// Settles the session's pending within_session conflicts with the choice both_valid and returns
// how many rows changed; other types stay pending. The first failing update ends the loop with an
// error in place of the count.
Result<std::int64_t, std::string> auto_resolve_within_session_conflicts(db::Pool& pool, const SessionId& session_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("Database error: " + conn.error().message);
    auto ids = db::query_texts(**conn,
                               "SELECT conflict_id FROM session_conflict WHERE session_id = ? AND conflict_type = "
                               "'within_session' AND status = 'pending'",
                               session_id.str());
    if (!ids) return std::unexpected("Database error: " + ids.error().message);
    std::int64_t resolved = 0;
    for (const auto& conflict_id : *ids) {
        // The status is tested again here, so a conflict that was dismissed after the ids were
        // read keeps its new status and adds 0 to the count.
        auto changed = (*conn)->execute(
            "UPDATE session_conflict SET status = 'resolved', resolution_json = '{\"choice\":\"both_valid\"}', "
            "updated_at = datetime('now') WHERE conflict_id = ? AND conflict_type = 'within_session' AND status = "
            "'pending'",
            conflict_id);
        if (!changed) return std::unexpected("Failed to auto-resolve conflict: " + changed.error().message);
        resolved += *changed;
    }
    return resolved;
}

db::DbResult<std::int64_t> count_pending_conflicts(db::Connection& conn, const VaultId& vault_id) {
    auto count = conn.query_int(
        "SELECT COUNT(*) as cnt FROM session_conflict sc JOIN document d ON d.doc_id = sc.session_id WHERE d.vault_id = "
        "? AND d.deleted_at IS NULL AND sc.status = 'pending'",
        vault_id.str());
    if (!count) return std::unexpected(std::move(count).error());
    return count->value_or(0);
}

// Evidence and coaching are handed over as the stored JSON texts, so malformed evidence doesn't
// fail this call as it does in list_session_conflicts.
Result<std::vector<PendingConflict>, std::string> pending_session_conflicts(db::Pool& pool, const VaultId& vault_id,
                                                                           const SessionId& session_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("Database error: " + conn.error().message);
    auto rows = db::query_rows<PendingConflict>(
        **conn,
        "SELECT sc.conflict_id, sc.conflict_type, sc.summary, sc.evidence_a_json, sc.evidence_b_json, "
        "sc.coaching_json, sc.status FROM session_conflict sc JOIN document d ON sc.session_id = d.doc_id WHERE "
        "sc.session_id = ? AND d.vault_id = ? AND d.deleted_at IS NULL AND sc.status = 'pending' ORDER BY "
        "sc.created_at DESC",
        session_id.str(), vault_id.str());
    if (!rows) return std::unexpected("Database error: " + rows.error().message);
    return std::move(*rows);
}

namespace {

// A conflict row as stored: evidence, coaching and resolution as JSON texts.
struct ConflictRow {
    std::string conflict_id;
    std::string conflict_type;
    std::string summary;
    std::string evidence_a_json;
    std::string evidence_b_json;
    std::optional<std::string> coaching_json;
    std::string status;
    std::optional<std::string> resolution_json;
    std::string created_at;
    std::string updated_at;
};
LUMETH_RECORD(ConflictRow, conflict_id, conflict_type, summary, evidence_a_json, evidence_b_json, coaching_json,
              status, resolution_json, created_at, updated_at)

Result<SessionConflict, AppError> conflict_from_row(ConflictRow row) {
    // Both evidence texts must parse, or the row is refused with an error that names the conflict
    // id. That's why the id is moved out of the row after these checks.
    auto evidence_a = output_review::parse_evidence_ref(row.evidence_a_json);
    if (!evidence_a)
        return std::unexpected(
            AppError::internal("Corrupted conflict data for " + row.conflict_id + ": " + evidence_a.error()));
    auto evidence_b = output_review::parse_evidence_ref(row.evidence_b_json);
    if (!evidence_b)
        return std::unexpected(
            AppError::internal("Corrupted conflict data for " + row.conflict_id + ": " + evidence_b.error()));
    SessionConflict conflict;
    conflict.id = std::move(row.conflict_id);
    conflict.conflict_type = std::move(row.conflict_type);
    conflict.summary = std::move(row.summary);
    conflict.evidence_a = std::move(*evidence_a);
    conflict.evidence_b = std::move(*evidence_b);
    if (row.coaching_json) {
        auto coaching = output_review::parse_coaching_question(*row.coaching_json);
        // Coaching that doesn't parse is dropped and the conflict is still returned.
        if (coaching) conflict.coaching = std::move(*coaching);
    }
    if (row.resolution_json) {
        auto resolution = parse_json(*row.resolution_json);
        // A stored null counts as no resolution: a dismissed conflict holds the text null, which
        // parses to a JSON null and leaves the field unset. Text that doesn't parse ends the same
        // way.
        if (resolution && !resolution->is_null()) conflict.resolution = std::move(*resolution);
    }
    conflict.status = std::move(row.status);
    conflict.created_at = std::move(row.created_at);
    conflict.updated_at = std::move(row.updated_at);
    return conflict;
}

Result<db::PooledConnection, AppError> connection(db::Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(AppError::database(conn.error().message));
    return std::move(*conn);
}

}  // namespace

void serialize_conflict_list_field(Json& object, std::string_view name, const std::vector<SessionConflict>& conflicts) {
    object[std::string(name)] = encode_json(conflicts);
}

// Returns conflicts in any status, newest first. One row with unreadable evidence fails the whole
// list, while an unknown or deleted session gives an empty list and no error.
Result<std::vector<SessionConflict>, AppError> list_session_conflicts(db::Pool& pool, const VaultId& vault_id,
                                                                      const SessionId& session_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(AppError::internal("Failed to fetch conflicts: " + conn.error().message));
    auto rows = db::query_rows<ConflictRow>(
        **conn,
        "SELECT sc.conflict_id, sc.conflict_type, sc.summary, sc.evidence_a_json, sc.evidence_b_json, "
        "sc.coaching_json, sc.status, sc.resolution_json, sc.created_at, sc.updated_at FROM session_conflict sc JOIN "
        "document d ON sc.session_id = d.doc_id WHERE sc.session_id = ? AND d.vault_id = ? AND d.deleted_at IS NULL "
        "ORDER BY sc.created_at DESC",
        session_id.str(), vault_id.str());
    if (!rows) return std::unexpected(AppError::internal("Failed to fetch conflicts: " + rows.error().message));
    std::vector<SessionConflict> conflicts;
    conflicts.reserve(rows->size());
    for (auto& row : *rows) conflicts.push_back(TRY(conflict_from_row(std::move(row))));
    return conflicts;
}

// The current status isn't a condition, so a later action replaces the earlier status and
// resolution: a resolve followed by a defer ends as deferred with a null resolution.
Result<void, AppError> act_on_session_conflict(db::Pool& pool, const VaultId& vault_id, const SessionId& session_id,
                                               const std::string& conflict_id, std::string_view action,
                                               const std::optional<Json>& resolution) {
    std::string status;
    if (action == "dismiss")
        status = "dismissed";
    else if (action == "resolve")
        status = "resolved";
    else if (action == "defer")
        status = "deferred";
    else
        return std::unexpected(AppError::bad_request("Invalid action"));

    auto conn = pool.acquire();
    if (!conn) return std::unexpected(AppError::internal("Failed to verify conflict: " + conn.error().message));
    // This query ties the conflict to the vault. The update below tests conflict and session but
    // not the vault, so it depends on this check. A conflict in a foreign vault gets the same
    // answer as one that doesn't exist.
    auto found = (*conn)->exists(
        "SELECT 1 FROM session_conflict sc JOIN document d ON sc.session_id = d.doc_id WHERE sc.conflict_id = ? AND "
        "sc.session_id = ? AND d.vault_id = ? AND d.deleted_at IS NULL",
        conflict_id, session_id.str(), vault_id.str());
    if (!found) return std::unexpected(AppError::internal("Failed to verify conflict: " + found.error().message));
    if (!*found) return std::unexpected(AppError::not_found("Conflict not found"));

    // A resolution sent along with dismiss or defer is ignored and null is stored. For resolve, a
    // JSON null is refused like a missing one, since conflict_from_row reads null as no
    // resolution.
    Json stored = nullptr;
    if (action == "resolve") {
        if (!resolution || resolution->is_null())
            return std::unexpected(AppError::bad_request("Resolution required for resolve action"));
        stored = *resolution;
    }
    auto changed = (*conn)->execute(
        "UPDATE session_conflict SET status = ?, resolution_json = ?, updated_at = datetime('now') WHERE "
        "conflict_id = ? AND session_id = ?",
        status, dump_json(stored), conflict_id, session_id.str());
    if (!changed) return std::unexpected(AppError::internal("Failed to update conflict: " + changed.error().message));
    // Zero rows means the conflict went away between the check and the update.
    if (*changed == 0) return std::unexpected(AppError::not_found("Conflict not found"));
    return {};
}

// Counts conflicts of any type and status that are strictly newer than cutoff. The insert stores
// created_at as the caller's text, so cutoff needs the same time format.
Result<std::int64_t, AppError> count_conflicts_created_since(db::Pool& pool, const SessionId& session_id,
                                                             const std::string& cutoff) {
    auto conn = TRY(connection(pool));
    auto count = conn->query_int("SELECT COUNT(*) FROM session_conflict WHERE session_id = ? AND created_at > ?",
                                 session_id.str(), cutoff);
    if (!count) return std::unexpected(AppError::database(count.error().message));
    return count->value_or(0);
}

// Looks at conflicts in any status, so a pair that was dismissed or resolved still counts as
// known.
Result<bool, AppError> conflict_signature_exists(db::Pool& pool, const SessionId& session_id,
                                                 const std::string& signature) {
    auto conn = TRY(connection(pool));
    auto found = conn->exists("SELECT 1 FROM session_conflict WHERE session_id = ? AND signature = ?",
                              session_id.str(), signature);
    if (!found) return std::unexpected(AppError::database(found.error().message));
    return *found;
}

// Returns true when a row was added and false when the session already has this signature. The row
// starts as pending whatever conflict.status says, and conflict.resolution isn't stored.
Result<bool, AppError> insert_session_conflict(db::Pool& pool, const SessionId& session_id,
                                               const SessionConflict& conflict, const std::string& signature) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(AppError::internal("Failed to persist conflict: " + conn.error().message));
    const std::optional<std::string> coaching =
        conflict.coaching ? std::optional<std::string>(output_review::serialize_coaching_question(*conflict.coaching))
                          : std::nullopt;
    // ON CONFLICT needs a unique index over session_id and signature. With it the database settles
    // a race: when two runs insert the same pair, the second changes 0 rows and reports false.
    auto added = (*conn)->execute(
        "INSERT INTO session_conflict (conflict_id, session_id, conflict_type, summary, evidence_a_json, "
        "evidence_b_json, coaching_json, status, signature, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, "
        "'pending', ?, ?, ?) ON CONFLICT(session_id, signature) DO NOTHING",
        conflict.id, session_id.str(), conflict.conflict_type, conflict.summary,
        output_review::serialize_evidence_ref(conflict.evidence_a),
        output_review::serialize_evidence_ref(conflict.evidence_b), coaching, signature, conflict.created_at,
        conflict.updated_at);
    if (!added) return std::unexpected(AppError::internal("Failed to persist conflict: " + added.error().message));
    return *added > 0;
}

// Makes one key for a pair, whichever side comes first. With type within_session and the ids B2
// and a1, the ids become b2 and a1, are swapped, and the hashed text is within_session:a1:b2. The
// same ids under another type get another key. A change to this text form would make stored pairs
// look new.
std::string conflict_signature(std::string_view conflict_type, std::string_view source_id_a,
                               std::string_view source_id_b) {
    std::string a(trim_white_space(to_lower_root(source_id_a)));
    std::string b(trim_white_space(to_lower_root(source_id_b)));
    if (b < a) std::swap(a, b);
    return sha256_hex(std::string(conflict_type) + ":" + a + ":" + b);
}

}  // namespace lumeth::session_conflicts
