/*
 * Reads a think session in short form: topic, purpose and latest messages, the stored insight
 * triplet, a text transcript and a message count. The two loaders take their own connection from
 * the pool and turn database failures into an AppError, while the count runs on the caller's
 * connection and hands back the database result as it is. The transcript formatter touches no
 * database; it writes messages in the order given, and load_session_excerpt returns them oldest
 * first.
 */
#include "lumeth/backend/services/sessions/excerpt.h"

#include <algorithm>

#include "lumeth/backend/services/session_insights/triplet.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/unicode.h"
#include "lumeth/providers/lib/prompt_guard.h"

namespace lumeth::sessions {
namespace {

struct ExcerptSessionRow {
    std::string topic;
    std::optional<std::string> purpose;
};
LUMETH_RECORD(ExcerptSessionRow, topic, purpose)

}  // namespace

Result<SessionExcerpt, AppError> load_session_excerpt(db::Pool& pool, const VaultId& vault_id,
                                                      const SessionId& session_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto session = db::query_row<ExcerptSessionRow>(
        **conn,
        "SELECT ts.topic, ts.purpose FROM document d JOIN think_session ts ON d.doc_id = ts.doc_id "
        "WHERE d.doc_id = ? AND d.vault_id = ? AND d.doc_type = 'think_session' AND d.deleted_at IS NULL",
        session_id.str(), vault_id.str());
    if (!session) return lumeth::database_error(session.error());
    // An id from another vault, a deleted document or another document type gives no row either,
    // so these cases all answer as not found.
    if (!*session) return std::unexpected(AppError::not_found("Session not found: " + session_id.str()));
    // Messages stamped in the same instant keep the order they were written in.
    auto messages = db::query_rows<ExcerptMessage>(
        **conn,
        "SELECT role, content FROM think_session_message WHERE session_doc_id = ? "
        "ORDER BY created_at DESC, rowid DESC LIMIT ?",
        session_id.str(), static_cast<std::int64_t>(kExcerptMessages));
    if (!messages) return lumeth::database_error(messages.error());
    // The query sorts newest first so that LIMIT keeps the latest messages; reversing restores
    // reading order. With a limit of 3 and messages 1 to 5 it reads 5, 4, 3 and returns 3, 4, 5.
    std::reverse(messages->begin(), messages->end());
    return SessionExcerpt{std::move((*session)->topic), (*session)->purpose.value_or(""), std::move(*messages)};
}

Result<std::optional<Json>, AppError> load_session_triplet(db::Pool& pool, const SessionId& session_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto stored = session_insights::find_stored_triplet(**conn, session_id);
    if (!stored) return lumeth::database_error(stored.error());
    // Having no triplet is a success with an empty optional; stored text that does not parse is an
    // internal error.
    if (!*stored) return std::optional<Json>{};
    auto value = parse_json((*stored)->json_payload);
    if (!value) return std::unexpected(AppError::internal("Failed to parse insight triplet JSON: " + value.error()));
    return std::optional<Json>(std::move(*value));
}

std::string format_session_transcript(const std::vector<ExcerptMessage>& messages) {
    std::string out;
    for (const auto& message : messages) {
        // Each message adds at least its brackets, so out is empty only before the first one and
        // the blank line falls between messages.
        if (!out.empty()) out += "\n\n";
        out += '[';
        out += message.role;
        out += "] ";
        // The cut comes before the role labels are sanitised, so the character limit applies to
        // the stored content.
        out += llm::sanitize_role_labels(take_chars(message.content, kTranscriptMessageChars));
    }
    return out;
}

db::DbResult<std::int64_t> count_session_messages(db::Connection& conn, const SessionId& session_id) {
    auto stmt = TRY(conn.prepare("SELECT COUNT(*) FROM think_session_message WHERE session_doc_id = ?"));
    stmt.bind_all(session_id.str());
    // COUNT(*) without grouping yields one row even when nothing matches, so only the error of the
    // step matters before column 0 is read.
    TRY(stmt.step());
    return stmt.int64(0);
}

}  // namespace lumeth::sessions
