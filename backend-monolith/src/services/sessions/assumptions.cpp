/*
 * Keeps the assumptions pinned to a session, together with their evidence and an audit trail of
 * edits. The public calls first check that the session is live in the given vault, then work on
 * rows that are not marked deleted. Writers validate input before opening an immediate
 * transaction, and commit the change and its audit row together. Row structs mirror the tables and
 * are turned into PinnedAssumption values, which serve both as results and, serialized, as the
 * before and after images in the audit table.
 */
#include "lumeth/backend/services/sessions/assumptions.h"

#include <unordered_map>

#include "lumeth/backend/services/sessions/detail.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::sessions {
namespace {

// One assumption as stored, with linked entities still as JSON text. Evidence lives in its own
// table and is joined in memory by assumption_from_row.
struct AssumptionRow {
    std::string assumption_id;
    std::string text;
    std::string status;
    std::string origin_type;
    std::string origin_id;
    std::optional<std::string> linked_entities_json;
    std::string created_at;
    std::string updated_at;
};
// The fields listed here match the select list of kAssumptionColumns in name and order. A new
// column has to be added to the struct, this list and the select together.
LUMETH_RECORD(AssumptionRow, assumption_id, text, status, origin_type, origin_id, linked_entities_json, created_at,
              updated_at)

constexpr std::string_view kAssumptionColumns =
    "SELECT assumption_id, text, status, origin_type, origin_id, linked_entities_json, created_at, updated_at FROM "
    "session_pinned_assumption ";

// Carries the owning assumption_id beside the reference itself, because the list query fetches
// evidence for several assumptions at once and needs it for grouping. evidence_from_row drops it
// again.
struct EvidenceRow {
    std::string assumption_id;
    std::string source_type;
    std::string source_id;
    std::optional<std::string> chunk_id;
    std::optional<std::string> doc_version_id;
    std::string snippet_text;
};
LUMETH_RECORD(EvidenceRow, assumption_id, source_type, source_id, chunk_id, doc_version_id, snippet_text)

// A stored list of entity references; anything but a JSON array of strings reads as none.
std::optional<std::vector<std::string>> linked_entities_from(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    std::vector<std::string> entities;
    for (const auto& item : *parsed) {
        // One element of the wrong kind discards the whole list: ["a", 3] reads as none, not as
        // ["a"]. An empty array passes the loop and gives an empty list, which stays distinct from
        // none.
        if (!item.is_string()) return std::nullopt;
        entities.push_back(item.get<std::string>());
    }
    return entities;
}

// Copies from the row instead of consuming it, since an update builds its before image from a
// stored row that it then copies and alters. The evidence is taken by value and moved in.
PinnedAssumption assumption_from_row(const AssumptionRow& row, std::vector<EvidenceRef> evidence) {
    return PinnedAssumption{row.assumption_id,   row.text,
                            row.status,          OriginRef{row.origin_type, row.origin_id},
                            std::move(evidence), linked_entities_from(row.linked_entities_json),
                            row.created_at,      row.updated_at};
}

// Consumes its argument, so a caller that still needs assumption_id must copy it first.
EvidenceRef evidence_from_row(EvidenceRow row) {
    return EvidenceRef{std::move(row.source_type), std::move(row.source_id), std::move(row.chunk_id),
                       std::move(row.doc_version_id), std::move(row.snippet_text)};
}

// Shared by the initial lookup and by writes that touch no row, so an assumption deleted midway
// gives the same answer as one that never existed.
AppError assumption_not_found(const std::string& assumption_id) {
    return AppError::not_found("Assumption not found: " + assumption_id);
}

// The live assumption of the session with that id.
Result<AssumptionRow, AppError> fetch_live_assumption(db::Connection& conn, const SessionId& session_id,
                                                      const std::string& assumption_id) {
    // The session is part of the lookup, so an id that belongs to another session is reported as
    // not found. Update and delete depend on this, because their own statements match on
    // assumption_id alone.
    auto row = db::query_row<AssumptionRow>(
        conn, std::string(kAssumptionColumns) + "WHERE assumption_id = ? AND session_id = ? AND deleted_at IS NULL",
        assumption_id, session_id.str());
    if (!row) return lumeth::database_error(row.error());
    if (!*row) return std::unexpected(assumption_not_found(assumption_id));
    return std::move(**row);
}

// Records one edit with its before and after images. The images supplied must fit the action: only
// after for "create", both for "update", only before for "delete". A mismatch would leave the
// placeholders and the bound values out of step. Callers run it inside their open transaction, so
// the entry is committed with the change it describes.
Result<void, AppError> insert_audit_row(db::Connection& conn, const std::string& assumption_id, const UserId& actor,
                                        std::string_view action, const std::optional<std::string>& before,
                                        const std::optional<std::string>& after, const std::string& now) {
    // The action is one of three literals; every other value is bound.
    std::string sql =
        "INSERT INTO session_pinned_assumption_edit (edit_id, assumption_id, actor_user_id, action, before_json, "
        "after_json, created_at) VALUES (?, ?, ?, ";
    if (action == "create") sql += "'create', NULL, ?, ?)";
    if (action == "update") sql += "'update', ?, ?, ?)";
    if (action == "delete") sql += "'delete', ?, NULL, ?)";
    auto stmt = conn.prepare(sql);
    if (!stmt) return lumeth::internal_error("Failed to create audit row: ", stmt.error());
    stmt->bind_all(new_uuid_v4(), assumption_id, actor.str());
    // The first three parameters are fixed, and the rest shift with the action. For "update",
    // before, after and now take 4, 5 and 6; for "create", after takes 4 and now takes 5, as the
    // missing side is a literal NULL in the SQL.
    int next = 4;
    if (before) stmt->bind(next++, *before);
    if (after) stmt->bind(next++, *after);
    stmt->bind(next, now);
    if (auto done = stmt->execute(); !done) return lumeth::internal_error("Failed to create audit row: ", done.error());
    return {};
}

// The text of a request, trimmed and within its bounds.
Result<std::string, AppError> checked_text(std::string_view text) {
    // Trimming comes before both checks, so text of nothing but white space is refused as empty
    // and surrounding blanks do not count towards the limit. The trimmed form is what gets stored.
    std::string trimmed(trim_white_space(text));
    if (trimmed.empty()) return std::unexpected(AppError::bad_request("Assumption text cannot be empty"));
    // The length is measured with char_count, not by the byte size of the string, and text of
    // exactly kMaxAssumptionChars is accepted.
    if (char_count(trimmed) > kMaxAssumptionChars)
        return std::unexpected(AppError::bad_request("Assumption text must be 1000 characters or less"));
    return trimmed;
}

}  // namespace

// The audit images are produced here too, so a change to how PinnedAssumption is encoded also
// changes the shape of later audit entries.
std::string serialize_pinned_assumption(const PinnedAssumption& assumption) {
    return dump_json(encode_json(assumption));
}

// Uses two queries whatever the number of assumptions, one for the assumptions and one for their
// evidence, and then joins them in memory. The result runs from oldest to newest.
Result<std::vector<PinnedAssumption>, AppError> list_pinned_assumptions(db::Connection& conn, const VaultId& vault_id,
                                                                        const SessionId& session_id) {
    TRY(require_live_session(conn, vault_id, session_id));
    auto rows = db::query_rows<AssumptionRow>(
        conn, std::string(kAssumptionColumns) + "WHERE session_id = ? AND deleted_at IS NULL ORDER BY created_at ASC",
        session_id.str());
    if (!rows) return lumeth::database_error(rows.error());
    std::vector<PinnedAssumption> assumptions;
    // Without this return the evidence query would be built with an empty IN list and run for
    // nothing.
    if (rows->empty()) return assumptions;

    // The evidence of every assumption in one statement, grouped by assumption.
    std::string placeholders;
    // Builds one placeholder per assumption, so three rows give "?,?,?". The ids are bound below
    // in the same number, starting at index 1.
    for (std::size_t i = 0; i < rows->size(); ++i) placeholders += i ? ",?" : "?";
    // The SQL text changes with the number of assumptions, so a cached statement could be reused
    // only for lists of equal length. Sorting by ordinal alone may interleave the owners, but
    // within one owner the order holds: rows A0, B0, A1 still group as A0, A1 and B0.
    auto stmt = conn.prepare_uncached(
        "SELECT assumption_id, source_type, source_id, chunk_id, doc_version_id, snippet_text FROM "
        "session_pinned_assumption_evidence WHERE assumption_id IN (" +
        placeholders + ") ORDER BY ordinal ASC");
    if (!stmt) return lumeth::database_error(stmt.error());
    int index = 1;
    for (const auto& row : *rows) stmt->bind(index++, row.assumption_id);
    std::unordered_map<std::string, std::vector<EvidenceRef>> evidence;
    while (true) {
        auto step = stmt->step();
        if (!step) return lumeth::database_error(step.error());
        if (!*step) break;
        auto row = db::read_row<EvidenceRow>(*stmt);
        // The owner is copied out first because the row is moved from on the next line.
        std::string owner = row.assumption_id;
        evidence[owner].push_back(evidence_from_row(std::move(row)));
    }
    assumptions.reserve(rows->size());
    for (const auto& row : *rows) {
        std::vector<EvidenceRef> own;
        // An assumption with no evidence rows keeps an empty list. Looking it up with find avoids
        // adding an entry to the map, and moving is fine because an assumption id occurs once in
        // the list.
        if (auto it = evidence.find(row.assumption_id); it != evidence.end()) own = std::move(it->second);
        assumptions.push_back(assumption_from_row(row, std::move(own)));
    }
    return assumptions;
}

// Borrows a pooled connection for the length of the call. The overload above suits a caller that
// already holds a connection.
Result<std::vector<PinnedAssumption>, AppError> list_pinned_assumptions(db::Pool& pool, const VaultId& vault_id,
                                                                        const SessionId& session_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    return list_pinned_assumptions(**conn, vault_id, session_id);
}

// Inserts the assumption, its evidence and a "create" audit row as one unit, with the status fixed
// at 'to_validate'. The value returned is assembled from what was written, not read back from the
// database.
Result<PinnedAssumption, AppError> create_pinned_assumption(db::Pool& pool, const VaultId& vault_id,
                                                            const SessionId& session_id, const UserId& actor,
                                                            const CreatePinnedAssumptionRequest& request) {
    // Request checks run before a connection is taken, so a malformed request never occupies one.
    const std::string text = TRY(checked_text(request.text));
    if (request.evidence_refs.size() < kMinAssumptionEvidence || request.evidence_refs.size() > kMaxAssumptionEvidence)
        return std::unexpected(AppError::bad_request("Evidence refs must be between 1 and 5"));
    for (const auto& evidence : request.evidence_refs)
        if (char_count(evidence.snippet_text) > kMaxEvidenceSnippetChars)
            return std::unexpected(AppError::bad_request("Snippet text must be 500 characters or less"));

    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    db::Connection& c = **conn;
    TRY(require_live_session(c, vault_id, session_id));

    const std::string assumption_id = new_uuid_v4();
    // A single timestamp serves the whole operation, so created_at equals updated_at on a new
    // assumption and matches its evidence and audit rows.
    const std::string now = now_rfc3339();
    // Stays NULL when the request names no entities, which linked_entities_from later reads back
    // as none.
    std::optional<std::string> linked;
    if (request.linked_entities) linked = dump_json(encode_json(*request.linked_entities));

    // From here on an early return leaves before the commit at the end, so a failure on the second
    // evidence row, for example, does not commit the assumption and first evidence row already
    // inserted.
    auto tx = c.begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    if (auto r = c.execute(
            "INSERT INTO session_pinned_assumption (assumption_id, session_id, text, status, origin_type, origin_id, "
            "linked_entities_json, created_at, updated_at) VALUES (?, ?, ?, 'to_validate', ?, ?, ?, ?, ?)",
            assumption_id, session_id.str(), text, request.origin_ref.type, request.origin_ref.id, linked, now, now);
        !r)
        return lumeth::internal_error("Failed to create assumption: ", r.error());
    std::vector<EvidenceRef> stored;
    for (std::size_t i = 0; i < request.evidence_refs.size(); ++i) {
        const EvidenceRef& e = request.evidence_refs[i];
        if (auto r = c.execute(
                "INSERT INTO session_pinned_assumption_evidence (evidence_id, assumption_id, source_type, source_id, "
                "chunk_id, doc_version_id, snippet_text, ordinal, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                new_uuid_v4(), assumption_id, e.source_type, e.source_id, e.chunk_id, e.doc_version_id, e.snippet_text,
                static_cast<std::int64_t>(i), now);
            !r)
            return lumeth::internal_error("Failed to create evidence: ", r.error());
        stored.push_back(e);
    }
    PinnedAssumption created{
        assumption_id, text, "to_validate", request.origin_ref, std::move(stored), request.linked_entities, now, now};
    TRY(insert_audit_row(c, assumption_id, actor, "create", std::nullopt, serialize_pinned_assumption(created), now));
    if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to commit transaction: ", r.error());
    return created;
}

// Changes the text, the status or both; an absent argument keeps the stored value. A call with
// neither still sets updated_at and writes an audit row. Evidence, origin and linked entities
// cannot be changed here.
Result<PinnedAssumption, AppError> update_pinned_assumption(db::Pool& pool, const VaultId& vault_id,
                                                            const SessionId& session_id,
                                                            const std::string& assumption_id, const UserId& actor,
                                                            const std::optional<std::string>& text,
                                                            const std::optional<std::string>& status) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    db::Connection& c = **conn;
    TRY(require_live_session(c, vault_id, session_id));
    const AssumptionRow stored = TRY(fetch_live_assumption(c, session_id, assumption_id));

    const std::string new_text = text ? TRY(checked_text(*text)) : stored.text;
    const std::string new_status = status.value_or(stored.status);
    // The check covers the merged value, so a status carried over from the stored row must also be
    // one of the two.
    if (new_status != "to_validate" && new_status != "validated")
        return std::unexpected(AppError::bad_request("Status must be 'to_validate' or 'validated'"));
    const std::string now = now_rfc3339();

    auto tx = c.begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    // A deleted assumption stays deleted: the update applies only while it is live.
    auto changed = c.execute(
        "UPDATE session_pinned_assumption SET text = ?, status = ?, updated_at = ? WHERE assumption_id = ? AND "
        "deleted_at IS NULL",
        new_text, new_status, now, assumption_id);
    if (!changed) return lumeth::internal_error("Failed to update assumption: ", changed.error());
    // The lookup ran before the transaction began, so a deletion in between shows up here as zero
    // changed rows.
    if (*changed == 0) return std::unexpected(assumption_not_found(assumption_id));
    // Evidence is read only to complete the two images and the result, since the update does not
    // alter it.
    auto evidence_rows = db::query_rows<EvidenceRow>(
        c,
        "SELECT assumption_id, source_type, source_id, chunk_id, doc_version_id, snippet_text FROM "
        "session_pinned_assumption_evidence WHERE assumption_id = ? ORDER BY ordinal ASC",
        assumption_id);
    if (!evidence_rows) return lumeth::database_error(evidence_rows.error());
    std::vector<EvidenceRef> evidence;
    for (auto& row : *evidence_rows) evidence.push_back(evidence_from_row(std::move(row)));

    // The before image takes a copy of the evidence and has to be built first, because the after
    // image below moves the same vector away.
    const PinnedAssumption before = assumption_from_row(stored, evidence);
    // Starting from the stored row carries over the fields an update does not touch, such as
    // created_at and the origin. The three assignments repeat what the UPDATE wrote, so a column
    // added there needs a line here as well.
    AssumptionRow updated_row = stored;
    updated_row.text = new_text;
    updated_row.status = new_status;
    updated_row.updated_at = now;
    PinnedAssumption after = assumption_from_row(updated_row, std::move(evidence));
    TRY(insert_audit_row(c, assumption_id, actor, "update", serialize_pinned_assumption(before),
                         serialize_pinned_assumption(after), now));
    if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to commit transaction: ", r.error());
    return after;
}

// Marks the row with deleted_at instead of removing it, after which the live lookups no longer
// find it. Deleting the same assumption again therefore returns not found.
Result<void, AppError> delete_pinned_assumption(db::Pool& pool, const VaultId& vault_id, const SessionId& session_id,
                                                const std::string& assumption_id, const UserId& actor) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    db::Connection& c = **conn;
    TRY(require_live_session(c, vault_id, session_id));
    const AssumptionRow stored = TRY(fetch_live_assumption(c, session_id, assumption_id));
    // The same instant goes into deleted_at, updated_at and the audit row, so the entry can be
    // matched to the deletion.
    const std::string now = now_rfc3339();

    auto tx = c.begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    auto changed = c.execute(
        "UPDATE session_pinned_assumption SET deleted_at = ?, updated_at = ? WHERE assumption_id = ? AND deleted_at IS "
        "NULL",
        now, now, assumption_id);
    if (!changed) return lumeth::internal_error("Failed to delete assumption: ", changed.error());
    // If another call deleted the assumption after the lookup, this return comes before the audit
    // insert, so one deletion does not get two audit entries.
    if (*changed == 0) return std::unexpected(assumption_not_found(assumption_id));
    // The audit row keeps the assumption as it stood, without its evidence (which stays).
    TRY(insert_audit_row(c, assumption_id, actor, "delete",
                         serialize_pinned_assumption(assumption_from_row(stored, {})), std::nullopt, now));
    if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to commit transaction: ", r.error());
    return {};
}

}  // namespace lumeth::sessions
