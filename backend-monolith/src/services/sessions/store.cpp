/*
 * Holds the database work on think sessions that indexing, cleanup, project deletion and other
 * services draw on. The indexing part renders a session's messages to text and keeps that text in
 * a single document version, which later runs rewrite. The project part takes a deleted project
 * out of stored session scopes and keeps each session document's project in step. The rest are
 * lookups over sessions. Functions that take a connection open no transaction of their own, while
 * those that take a pool or an indexer context acquire their own connection.
 */
#include "lumeth/backend/services/sessions/store.h"

#include "lumeth/domain/indexing/language.h"
#include "lumeth/domain/indexing/text_render.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/unicode.h"

namespace lumeth::sessions {
namespace {

// The think_session columns a transcript is built from. Only the topic is required; the others may
// be NULL.
struct TranscriptSource {
    std::string topic;
    std::optional<std::string> purpose;
    std::optional<std::string> language_code;
    std::optional<std::string> output_summary;
    std::optional<std::string> transcript_version_id;
    std::optional<std::string> started_at;
};
LUMETH_RECORD(TranscriptSource, topic, purpose, language_code, output_summary, transcript_version_id, started_at)

struct MessageRow {
    std::string role;
    std::string content;
};
LUMETH_RECORD(MessageRow, role, content)

// The newest messages, put back into oldest-first order; a failing read gives none.
std::vector<indexing::TranscriptMessage> newest_messages(db::Connection& conn, const std::string& doc_id) {
    // Descending order makes the limit keep the newest rows: of 150 user and assistant messages,
    // the 30 oldest are left out. System messages are filtered first and take up none of the 120
    // places.
    auto rows = db::query_rows<MessageRow>(
        conn,
        "SELECT role, content FROM think_session_message WHERE session_doc_id = ? AND role IN ('user', "
        "'assistant') ORDER BY created_at DESC LIMIT 120",
        doc_id);
    if (!rows) return {};
    std::vector<indexing::TranscriptMessage> messages;
    for (auto it = rows->rbegin(); it != rows->rend(); ++it)
        messages.push_back({std::move(it->role), std::move(it->content)});
    return messages;
}

}  // namespace

Result<std::optional<jobs::IndexPlan>, AppError> index_transcript(const jobs::IndexerContext& ctx,
                                                                  const std::string& doc_id,
                                                                  const std::string& vault_id) {
    auto conn = ctx.pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    // Two indexing jobs of one session may run at once: the transcript version is read,
    // made and recorded under the write lock, so they share one version.
    auto tx = (*conn)->begin_immediate();
    if (!tx) return lumeth::database_error(tx.error());
    auto session = db::query_row<TranscriptSource>(
        **conn,
        "SELECT topic, purpose, language_code, output_summary, transcript_version_id, started_at "
        "FROM think_session WHERE doc_id = ?",
        doc_id);
    if (!session) return lumeth::database_error(session.error());
    // A session without a row gives an empty plan rather than an error.
    if (!*session) return std::optional<jobs::IndexPlan>{};
    const auto& s = **session;

    // The messages are read on the connection that holds the write lock, so the text matches the
    // session row read just above.
    const std::string text =
        indexing::render_session_transcript(s.topic, s.purpose, s.output_summary, newest_messages(**conn, doc_id));
    // Blank text offers nothing to detect, so the session's stored language code is used, then the
    // default. Any other text is detected afresh, and the stored code is ignored.
    const std::string language = is_blank(text) ? s.language_code.value_or(std::string(indexing::kDefaultLanguage))
                                                : std::string(indexing::detect_language(text));

    std::optional<std::string> version_id;
    // The recorded id counts only if its version still exists. A stale id leaves version_id empty,
    // and a new version is then made as on the first run.
    if (s.transcript_version_id)
        if (TRY(documents::find_document_version(**conn, DocVersionId(*s.transcript_version_id))))
            version_id = s.transcript_version_id;
    const bool rewritten = version_id.has_value();
    if (rewritten) {
        TRY(documents::rewrite_version_text(**conn, *version_id, text, language));
    } else {
        version_id = new_uuid_v4();
        TRY(documents::append_version(**conn, doc_id, *version_id, {s.started_at.value_or(""), text, language}));
        // Recording the new id in the same transaction is what lets the next run find this version
        // and rewrite it. Without it each run would append another one.
        if (auto r = (*conn)->execute("UPDATE think_session SET transcript_version_id = ? WHERE doc_id = ?",
                                      *version_id, doc_id);
            !r)
            return lumeth::database_error(r.error());
    }
    // The commit comes before the plan is handed out, so whoever works on the plan finds its
    // version already stored.
    if (auto committed = tx->commit(); !committed) return lumeth::database_error(committed.error());
    return std::optional<jobs::IndexPlan>(jobs::IndexPlan{
        .target = {doc_id, *version_id, vault_id, "think_session", language, s.topic},
        .text = text,
        .rewritten = rewritten,
        .after = {},
    });
}

// Both states change in one statement, so a failed summary never keeps an earlier insight status.
// An id that matches no session is not an error.
db::DbResult<void> mark_summary_failed(db::Connection& conn, const std::string& session_id) {
    TRY(conn.execute("UPDATE think_session SET summary_status = 'failed', insight_status = NULL WHERE doc_id = ?",
                     session_id));
    return {};
}

indexing::CleanupHook session_cleanup_hook() {
    return {"sessions", {},
            [](db::Connection& conn, const std::string& doc_id, const std::string& vault_id) -> db::DbResult<void> {
                // The document being cleaned up may be a session or a pinned card, so its id is
                // matched against both columns. Removing a session drops its pins, and removing a
                // card drops it from every session that pinned it.
                TRY(conn.execute("DELETE FROM session_pinned_card WHERE session_id = ? OR doc_id = ?", doc_id,
                                 doc_id));
                // For a document that is not a session this should match no row, so the hook needs
                // no type check.
                TRY(conn.execute("DELETE FROM session_graph WHERE session_id = ? AND vault_id = ?", doc_id,
                                 vault_id));
                return {};
            }};
}

// Works out a session's scope once a project is gone, without touching the database. From
// '["a","b","c"]', dropping "b" gives mode "projects" with a and c and no document project. From
// '["a","b"]' it gives mode "project" with a, which also becomes the document project. From
// '["b"]' nothing remains, so the mode is "global" and no ids are set.
RewrittenSessionScope scope_without_project(const std::optional<std::string>& stored_ids,
                                            const std::string& project_id) {
    std::vector<std::string> remaining;
    if (stored_ids) {
        auto parsed = parse_json(*stored_ids);
        if (parsed && parsed->is_array()) {
            // The list is used only if every item is text. One number in it, as in '["a", 7]',
            // leaves remaining empty, and the scope falls back to global just as for unreadable
            // JSON.
            bool all_text = true;
            for (const auto& item : *parsed) all_text = all_text && item.is_string();
            if (all_text)
                for (const auto& item : *parsed)
                    if (item.get<std::string>() != project_id) remaining.push_back(item.get<std::string>());
        }
    }
    RewrittenSessionScope scope;
    if (remaining.empty()) {
        scope.scope_mode = "global";
        return scope;
    }
    Json list = Json::array();
    for (const auto& id : remaining) list.push_back(id);
    scope.scope_project_ids = dump_json(list);
    if (remaining.size() == 1) {
        scope.scope_mode = "project";
        scope.document_project_id = remaining.front();
    } else {
        scope.scope_mode = "projects";
    }
    return scope;
}

// Collects the affected sessions first, then rewrites each scope through scope_without_project and
// moves its document to match. An error midway returns with earlier sessions already updated, so
// the caller needs a surrounding transaction to make the change all or nothing.
Result<std::vector<documents::DocumentMove>, AppError> drop_project_from_scopes(db::Connection& conn,
                                                                                 const VaultId& vault_id,
                                                                                 const std::string& project_id,
                                                                                 const std::string& now) {
    struct Scoped {
        std::string doc_id;
        std::optional<std::string> scope_project_ids;
    };
    std::vector<Scoped> sessions;
    {
        // json_each fails on malformed JSON, so such a value is replaced by an empty list and its
        // session is passed over. Whole elements are compared, so looking for "p1" does not find
        // "p10". The enclosing block ends this statement before the updates below change the table
        // it reads.
        auto stmt = conn.prepare(
            "SELECT ts.doc_id, ts.scope_project_ids\n FROM think_session ts\n JOIN document d ON d.doc_id = ts.doc_id\n "
            "WHERE d.vault_id = ?\n AND d.deleted_at IS NULL\n AND ts.scope_project_ids IS NOT NULL\n AND EXISTS "
            "(SELECT 1 FROM json_each(CASE WHEN json_valid(ts.scope_project_ids) THEN ts.scope_project_ids ELSE '[]' "
            "END) j WHERE j.value = ?)");
        if (!stmt) return lumeth::internal_error("Failed to fetch affected sessions: ", stmt.error());
        stmt->bind_all(vault_id.str(), project_id);
        while (true) {
            auto row = stmt->step();
            if (!row) return lumeth::internal_error("Failed to fetch affected sessions: ", row.error());
            if (!*row) break;
            sessions.push_back({stmt->text(0), stmt->optional_text(1)});
        }
    }
    std::vector<documents::DocumentMove> moves;
    for (const auto& [session_id, stored] : sessions) {
        const RewrittenSessionScope scope = scope_without_project(stored, project_id);
        if (auto r = conn.execute("UPDATE think_session SET scope_mode = ?, scope_project_ids = ? WHERE doc_id = ?",
                                  scope.scope_mode, scope.scope_project_ids, session_id);
            !r)
            return lumeth::internal_error("Failed to update session scope after project deletion: ", r.error());
        // The document can name just one project, so it gets one only when a single project is
        // left in the scope; otherwise its project is cleared.
        auto moved = documents::set_document_project(conn, vault_id, session_id, scope.document_project_id, now);
        if (!moved)
            return std::unexpected(AppError::internal("Failed to sync session document project after project "
                                                      "deletion: " + moved.error().message()));
        // Each rewritten session is reported, also one whose document ends up without a project.
        moves.push_back({session_id, scope.document_project_id});
    }
    return moves;
}

// Unlike drop_project_from_scopes, this also asks for a project mode. A session in another mode
// that still lists the project is not counted here, yet it would be rewritten there.
Result<std::int64_t, AppError> count_project_sessions(db::Connection& conn, const VaultId& vault_id,
                                                      const std::string& project_id) {
    auto count = conn.query_int(
        "SELECT COUNT(*) FROM think_session ts JOIN document d ON d.doc_id = ts.doc_id WHERE d.vault_id = ? AND "
        "d.deleted_at IS NULL AND ts.scope_mode IN ('project', 'projects') AND EXISTS (SELECT 1 FROM "
        "json_each(CASE WHEN json_valid(ts.scope_project_ids) THEN ts.scope_project_ids ELSE '[]' END) j WHERE "
        "j.value = ?)",
        vault_id.str(), project_id);
    if (!count) return lumeth::database_error(count.error());
    return count->value_or(0);
}

// Finds ended sessions, across all vaults, that have no live insight drawn from them and no
// compounding job pending or running. The user message count is only reported, not filtered on, so
// a session with none is returned too.
Result<std::vector<CompoundingCandidate>, AppError> compounding_candidates(db::Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    // Session ids are searched for as text with their quotes, so an id cannot match inside a
    // longer one. The job test also needs the payload written with no space after the colon.
    // Because the insight's document must be undeleted, deleting that insight makes its session a
    // candidate again.
    auto rows = db::query_rows<CompoundingCandidate>(**conn, R"SQL(
SELECT ts.doc_id AS session_id,
       d.vault_id AS vault_id,
       (SELECT COUNT(*) FROM think_session_message tsm
         WHERE tsm.session_doc_id = ts.doc_id AND tsm.role = 'user') AS user_message_count
FROM think_session ts
JOIN document d ON d.doc_id = ts.doc_id
WHERE ts.status = 'ended'
  AND d.deleted_at IS NULL
  AND NOT EXISTS (
      SELECT 1 FROM insight i
      JOIN document idoc ON idoc.doc_id = i.doc_id
      JOIN note n ON n.doc_id = i.doc_id
      WHERE idoc.vault_id = d.vault_id
        AND idoc.deleted_at IS NULL
        AND n.note_type = 'insight'
        AND i.origin IN ('session', 'system')
        AND instr(COALESCE(i.source_session_ids_json, '[]'), '"' || ts.doc_id || '"') > 0)
  AND NOT EXISTS (
      SELECT 1 FROM job j
      WHERE j.job_type = 'RunSessionCompounding'
        AND j.status IN ('pending', 'running')
        AND j.payload LIKE '%"session_id":"' || ts.doc_id || '"%')
)SQL");
    if (!rows) return lumeth::database_error(rows.error());
    return std::move(*rows);
}

// Live here means not deleted: the status is not looked at, so an ended session also counts.
Result<bool, AppError> live_session_exists(db::Connection& conn, const VaultId& vault_id,
                                           const std::string& session_id) {
    auto found = conn.exists(
        "SELECT 1 FROM think_session ts JOIN document d ON d.doc_id = ts.doc_id WHERE ts.doc_id = ? AND d.vault_id = ? "
        "AND d.doc_type = 'think_session' AND d.deleted_at IS NULL",
        session_id, vault_id.str());
    if (!found) return lumeth::database_error(found.error());
    return *found;
}

// The LEFT JOIN keeps sessions without messages, whose COUNT is 0, so a minimum of 0 includes them
// and 1 leaves them out. Messages of each role are counted. The activity time is the document's
// updated_at, which also moves on edits that add no message.
db::DbResult<std::vector<SessionExchange>> sessions_with_exchanges(db::Connection& conn, const VaultId& vault_id,
                                                                   std::int64_t min_messages, std::int64_t limit) {
    return db::query_rows<SessionExchange>(
        conn,
        "SELECT ts.doc_id, ts.topic, ts.purpose, COUNT(sm.message_id) as msg_count, MAX(d.updated_at) as "
        "last_activity FROM think_session ts JOIN document d ON ts.doc_id = d.doc_id LEFT JOIN think_session_message "
        "sm ON sm.session_doc_id = ts.doc_id WHERE d.vault_id = ? AND d.deleted_at IS NULL GROUP BY ts.doc_id HAVING "
        "msg_count >= ? ORDER BY last_activity DESC LIMIT ?",
        vault_id.str(), min_messages, limit);
}

// Ordering is by start time, so new messages do not move an old session up, as they can in
// sessions_with_exchanges. Sessions of any status are listed.
db::DbResult<std::vector<RecentSession>> recent_sessions(db::Connection& conn, const VaultId& vault_id,
                                                         std::int64_t limit) {
    return db::query_rows<RecentSession>(
        conn,
        "SELECT d.doc_id, ts.topic, ts.purpose, ts.status, ts.started_at FROM think_session ts JOIN document d ON "
        "d.doc_id = ts.doc_id WHERE d.vault_id = ? AND d.deleted_at IS NULL ORDER BY ts.started_at DESC LIMIT ?",
        vault_id.str(), limit);
}

}  // namespace lumeth::sessions
