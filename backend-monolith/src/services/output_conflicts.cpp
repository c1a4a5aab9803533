/*
 * Keeps the conflicts found for an output in the output_conflict table and moves them from pending
 * to dismissed or resolved. A conflict is written once per output and signature, and a repeat of
 * the same finding changes nothing. Calls that name a vault load the output through that vault
 * first and then work on rows of that output. Dismissing and resolving share one path: check that
 * the conflict belongs to the output, update it while it is still pending, then read it back for
 * the caller.
 */
#include "lumeth/backend/services/output_conflicts.h"

#include "lumeth/backend/services/output_review/evidence.h"
#include "lumeth/backend/services/outputs.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/time.h"

namespace lumeth::output_conflicts {
namespace {

// The limit applies to the serialized text, so braces, quotes and member names count too. Exactly
// 2000 bytes still passes.
constexpr std::size_t kMaxResolutionBytes = 2000;

// Used by both the list and the single lookup. The signature column is not selected, because it
// serves duplicate checks and has no field in ConflictRow.
constexpr const char* kColumns =
    "conflict_id, output_id, output_version_id, conflict_type, source_kind, summary, evidence_a_json, "
    "evidence_b_json, coaching_json, status, resolution_json, created_at, updated_at";

// Holds a row as read, with the JSON columns still as text. The two optional fields are the
// columns that may be null: coaching_json, and resolution_json, which insert_conflict leaves
// unset.
struct ConflictRow {
    std::string conflict_id;
    std::string output_id;
    std::string output_version_id;
    std::string conflict_type;
    std::string source_kind;
    std::string summary;
    std::string evidence_a_json;
    std::string evidence_b_json;
    std::optional<std::string> coaching_json;
    std::string status;
    std::optional<std::string> resolution_json;
    std::string created_at;
    std::string updated_at;
};
// Keep this list, the struct and kColumns in step, since the queries fill a ConflictRow from
// exactly those columns.
LUMETH_RECORD(ConflictRow, conflict_id, output_id, output_version_id, conflict_type, source_kind, summary,
              evidence_a_json, evidence_b_json, coaching_json, status, resolution_json, created_at, updated_at)

Result<OutputConflict, AppError> conflict_from_row(ConflictRow row) {
    // Both evidence texts are required. If one does not parse, the conversion fails, and through
    // list_output_conflicts a single such row fails the whole list.
    auto a = output_review::parse_evidence_ref(row.evidence_a_json);
    if (!a) return std::unexpected(AppError::internal("Deserialize evidence_a: " + a.error()));
    auto b = output_review::parse_evidence_ref(row.evidence_b_json);
    if (!b) return std::unexpected(AppError::internal("Deserialize evidence_b: " + b.error()));
    OutputConflict out;
    out.conflict_id = std::move(row.conflict_id);
    out.output_id = std::move(row.output_id);
    out.output_version_id = std::move(row.output_version_id);
    out.conflict_type = std::move(row.conflict_type);
    out.source_kind = std::move(row.source_kind);
    out.summary = std::move(row.summary);
    out.evidence_a = std::move(*a);
    out.evidence_b = std::move(*b);
    // Coaching and resolution are read leniently: text that does not parse is dropped and the
    // conflict is still returned without it.
    if (row.coaching_json)
        if (auto coaching = output_review::parse_coaching_question(*row.coaching_json)) out.coaching = std::move(*coaching);
    if (row.resolution_json)
        if (auto resolution = parse_json(*row.resolution_json)) out.resolution = std::move(*resolution);
    out.status = std::move(row.status);
    out.created_at = std::move(row.created_at);
    out.updated_at = std::move(row.updated_at);
    return out;
}

// Turns a failed acquire into an AppError, so that callers can use TRY. insert_conflict acquires
// directly because it reports its own message.
Result<db::PooledConnection, AppError> connection(db::Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return database_error(conn.error());
    return std::move(*conn);
}

}  // namespace

// Counts conflicts of every status. The comparison is strict, so a row created exactly at the
// cutoff is left out. The cutoff is bound as text and should have the format insert_conflict
// writes with now_rfc3339.
Result<std::int64_t, AppError> count_created_since(db::Pool& pool, const DocId& output_id, const std::string& cutoff) {
    auto conn = TRY(connection(pool));
    auto count = conn->query_int("SELECT COUNT(*) FROM output_conflict WHERE output_id = ? AND created_at > ?",
                                 output_id.str(), cutoff);
    if (!count) return database_error(count.error());
    return count->value_or(0);
}

// Looks at rows of any status, so a finding that was dismissed or resolved still counts as
// existing. A false answer may be outdated by the time of an insert, where the ON CONFLICT clause
// decides.
Result<bool, AppError> signature_exists(db::Pool& pool, const DocId& output_id, const std::string& signature) {
    auto conn = TRY(connection(pool));
    auto found = conn->exists("SELECT conflict_id FROM output_conflict WHERE output_id = ? AND signature = ?",
                              output_id.str(), signature);
    if (!found) return database_error(found.error());
    return *found;
}

// An empty optional means the output already has a conflict with this signature, which lets the
// caller tell a duplicate from a failure.
Result<std::optional<OutputConflict>, AppError> insert_conflict(db::Pool& pool, const NewConflict& conflict) {
    OutputConflict stored;
    stored.conflict_id = new_uuid_v4();
    stored.output_id = conflict.output_id;
    stored.output_version_id = conflict.output_version_id;
    stored.conflict_type = conflict.conflict_type;
    stored.source_kind = conflict.source_kind;
    stored.summary = conflict.summary;
    stored.evidence_a = conflict.evidence_a;
    stored.evidence_b = conflict.evidence_b;
    stored.coaching = conflict.coaching;
    // The returned object is built here and not read back, so this value has to agree with the
    // literal 'pending' in the INSERT.
    stored.status = "pending";
    stored.created_at = now_rfc3339();
    stored.updated_at = stored.created_at;
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to persist output conflict: ", conn.error());
    // Thirteen columns take twelve bound values: nine before the literal status, then the
    // signature and the two timestamps. The ON CONFLICT target needs a unique constraint on
    // output_id and signature, and violations of other constraints still come back as errors.
    auto inserted = (*conn)->execute(
        "INSERT INTO output_conflict (conflict_id, output_id, output_version_id, conflict_type, source_kind, summary, "
        "evidence_a_json, evidence_b_json, coaching_json, status, signature, created_at, updated_at) VALUES (?, ?, ?, "
        "?, ?, ?, ?, ?, ?, 'pending', ?, ?, ?) ON CONFLICT(output_id, signature) DO NOTHING",
        stored.conflict_id, stored.output_id, stored.output_version_id, stored.conflict_type, stored.source_kind,
        stored.summary, output_review::serialize_evidence_ref(stored.evidence_a),
        output_review::serialize_evidence_ref(stored.evidence_b),
        output_review::serialize_coaching_question(conflict.coaching), conflict.signature, stored.created_at,
        stored.updated_at);
    if (!inserted) return lumeth::internal_error("Failed to persist output conflict: ", inserted.error());
    // Zero rows means the existing conflict was kept untouched. The id generated above is then
    // discarded.
    if (*inserted == 0) return std::optional<OutputConflict>{};
    return std::optional<OutputConflict>(std::move(stored));
}

// Returns at most the 50 newest conflicts. Without a status, rows of every status are listed.
Result<std::vector<OutputConflict>, AppError> list_output_conflicts(db::Pool& pool, const VaultId& vault_id,
                                                                    const DocId& output_id,
                                                                    const std::optional<std::string>& status) {
    // The loaded output is not used. The call is made for its error, which ends the listing before
    // any conflict is read.
    TRY(outputs::load_vault_output(pool, vault_id, output_id));
    auto conn = TRY(connection(pool));
    const std::string base = std::string("SELECT ") + kColumns + " FROM output_conflict WHERE output_id = ?";
    auto rows = status ? db::query_rows<ConflictRow>(*conn, base + " AND status = ? ORDER BY created_at DESC LIMIT 50",
                                                     output_id.str(), *status)
                       : db::query_rows<ConflictRow>(*conn, base + " ORDER BY created_at DESC LIMIT 50", output_id.str());
    if (!rows) return database_error(rows.error());
    std::vector<OutputConflict> out;
    out.reserve(rows->size());
    for (auto& row : *rows) out.push_back(TRY(conflict_from_row(std::move(row))));
    return out;
}

// Both ids must match, so a conflict of another output gives the same not-found error as an id
// that does not exist.
Result<void, AppError> require_output_conflict(db::Pool& pool, const VaultId& vault_id, const DocId& output_id,
                                               const std::string& conflict_id) {
    TRY(outputs::load_vault_output(pool, vault_id, output_id));
    auto conn = TRY(connection(pool));
    auto found = conn->exists("SELECT conflict_id FROM output_conflict WHERE conflict_id = ? AND output_id = ?",
                              conflict_id, output_id.str());
    if (!found) return database_error(found.error());
    if (!*found) return std::unexpected(AppError::not_found("Conflict not found: " + conflict_id));
    return {};
}

// Searches by conflict id alone. Callers acting for a vault need require_output_conflict first, as
// dismiss and resolve do.
Result<OutputConflict, AppError> get_output_conflict(db::Pool& pool, const std::string& conflict_id) {
    auto conn = TRY(connection(pool));
    auto row = db::query_row<ConflictRow>(
        *conn, std::string("SELECT ") + kColumns + " FROM output_conflict WHERE conflict_id = ?", conflict_id);
    // Two layers are checked: the outer result carries a database failure, the inner optional a
    // missing row.
    if (!row) return database_error(row.error());
    if (!*row) return std::unexpected(AppError::not_found("Conflict not found: " + conflict_id));
    return conflict_from_row(std::move(**row));
}

// Returns the text to store. The reason must match one of three words exactly, so "Manual" is
// refused, while further members such as a note are accepted and stored along with it.
Result<std::string, AppError> validate_conflict_resolution(const Json& resolution) {
    if (!resolution.is_object()) return std::unexpected(AppError::bad_request("Conflict resolution must be a JSON object"));
    auto reason = resolution.find("reason");
    if (reason == resolution.end() || !reason->is_string())
        return std::unexpected(AppError::bad_request("Conflict resolution requires a string reason"));
    const std::string& text = reason->get_ref<const std::string&>();
    if (text != "manual" && text != "draft_supersedes" && text != "past_is_correct")
        return std::unexpected(AppError::bad_request("Conflict resolution reason is not allowed"));
    // Sorting the members makes equal resolutions give equal text whatever order the caller sent.
    // The size is then measured on the text that will be stored.
    std::string stored = dump_json(sorted_members(resolution));
    if (stored.size() > kMaxResolutionBytes)
        return std::unexpected(AppError::bad_request("Conflict resolution is too large"));
    return stored;
}

Result<OutputConflict, AppError> dismiss_output_conflict(db::Pool& pool, const VaultId& vault_id,
                                                         const DocId& output_id, const std::string& conflict_id) {
    TRY(require_output_conflict(pool, vault_id, output_id, conflict_id));
    {
        // The inner scope ends this connection's use before get_output_conflict acquires its own,
        // so the call does not hold two pooled connections at once.
        auto conn = TRY(connection(pool));
        // The status condition settles races. If two callers both pass the check above, the first
        // update changes the row and the second changes none, which becomes the conflict error
        // below.
        auto changed = conn->execute(
            "UPDATE output_conflict SET status = 'dismissed', updated_at = ? WHERE conflict_id = ? AND output_id = ? "
            "AND status = 'pending'",
            now_rfc3339(), conflict_id, output_id.str());
        if (!changed) return lumeth::internal_error("Failed to dismiss conflict: ", changed.error());
        if (*changed == 0)
            return std::unexpected(AppError::conflict("Conflict is no longer pending and cannot be dismissed"));
    }
    return get_output_conflict(pool, conflict_id);
}

Result<OutputConflict, AppError> resolve_output_conflict(db::Pool& pool, const VaultId& vault_id,
                                                         const DocId& output_id, const std::string& conflict_id,
                                                         const Json& resolution) {
    TRY(require_output_conflict(pool, vault_id, output_id, conflict_id));
    // Runs after the existence check, so an unknown conflict is reported ahead of a malformed
    // resolution, and before the UPDATE, so a refused resolution writes nothing.
    const std::string text = TRY(validate_conflict_resolution(resolution));
    {
        auto conn = TRY(connection(pool));
        // Status and resolution change in one statement, so no reader sees a resolved row still
        // waiting for its resolution.
        auto changed = conn->execute(
            "UPDATE output_conflict SET status = 'resolved', resolution_json = ?, updated_at = ? WHERE conflict_id = ? "
            "AND output_id = ? AND status = 'pending'",
            text, now_rfc3339(), conflict_id, output_id.str());
        if (!changed) return lumeth::internal_error("Failed to resolve conflict: ", changed.error());
        if (*changed == 0)
            return std::unexpected(AppError::conflict("Conflict is no longer pending and cannot be resolved"));
    }
    return get_output_conflict(pool, conflict_id);
}

// Runs on the caller's connection and takes the caller's timestamp, so it can share a transaction
// with the deletion. Rows already settled keep their resolution. The reason written here is not
// one validate_conflict_resolution accepts, which sets these rows apart from those a user
// resolved.
db::DbResult<std::int64_t> dismiss_for_deleted_output(db::Connection& conn, const std::string& output_id,
                                                      const std::string& now) {
    return conn.execute(
        "UPDATE output_conflict SET status = 'dismissed', resolution_json = ?, updated_at = ? WHERE output_id = ? AND "
        "status = 'pending'",
        R"({"reason":"output_deleted"})", now, output_id);
}

}  // namespace lumeth::output_conflicts
