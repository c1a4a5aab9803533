/*
 * Reads what is needed of a session around a chat turn: its message history, whether a message is
 * a user message of it, its topic, and its purpose with language. The queries join the session's
 * document to hold results to one vault and leave out deleted sessions. The history combines two
 * reads over a shared SELECT, the first message and the newest page, and puts a marker between
 * them when the page does not reach back to the start.
 */
#include "lumeth/backend/services/sessions/turn_reads.h"

#include <algorithm>

#include "lumeth/base/sqlite.h"

namespace lumeth::sessions {
namespace {

// Ends in a space because callers append ORDER BY and LIMIT. The placeholders must stay in the
// order read_messages binds them: session, vault, then the appended limit. Each row goes to
// session_message_from_row, so the column list has to suit that function.
constexpr std::string_view kHistorySelect =
    "SELECT m.message_id, m.role, m.content, m.referenced_card_ids, m.model_id, m.coaching_intent, "
    "m.coaching_question_text, m.created_at FROM think_session_message m JOIN document d ON m.session_doc_id = "
    "d.doc_id WHERE m.session_doc_id = ? AND d.vault_id = ? AND d.doc_type = 'think_session' AND d.deleted_at IS "
    "NULL ";

// Returns the rows in the order the given SQL asks for. A failing step gives up the rows read so
// far and returns the error.
Result<std::vector<SessionMessage>, AppError> read_messages(db::Connection& conn, const std::string& sql,
                                                            const SessionId& session_id, const VaultId& vault_id,
                                                            std::int64_t limit) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return lumeth::database_error(stmt.error());
    stmt->bind_all(session_id.str(), vault_id.str(), limit);
    std::vector<SessionMessage> messages;
    while (true) {
        auto row = stmt->step();
        if (!row) return lumeth::database_error(row.error());
        if (!*row) return messages;
        messages.push_back(session_message_from_row(*stmt));
    }
}

}  // namespace

// Keeps the opening message in view however long the session is. With ten messages and latest 3,
// the result is message 1, the marker, then messages 8, 9 and 10; with latest 10, the page already
// holds message 1 and is returned unchanged. The result can thus be two entries longer than the
// page.
Result<std::vector<SessionMessage>, AppError> load_turn_history(db::Pool& pool, const SessionId& session_id,
                                                                const VaultId& vault_id, std::int32_t latest) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto first = TRY(read_messages(**conn, std::string(kHistorySelect) + "ORDER BY m.created_at ASC, m.message_id ASC LIMIT ?",
                                   session_id, vault_id, 1));
    // The message id settles ties between equal times, which makes this order the exact reverse of
    // the one above. The clamp turns 0 or a negative count into 1 and caps large ones at the page
    // limit.
    auto newest = TRY(read_messages(**conn,
                                    std::string(kHistorySelect) + "ORDER BY m.created_at DESC, m.message_id DESC LIMIT ?",
                                    session_id, vault_id, std::clamp(latest, 1, kMaxMessagePage)));
    std::reverse(newest.begin(), newest.end());
    // No first message means the session has none, is deleted or belongs to another vault. These
    // cases share an empty result without an error.
    if (first.empty()) return newest;
    const bool included = std::any_of(newest.begin(), newest.end(), [&](const SessionMessage& m) {
        return m.message_id == first.front().message_id;
    });
    if (included) return newest;
    std::vector<SessionMessage> history;
    history.reserve(newest.size() + 2);
    history.push_back(std::move(first.front()));
    // The marker is made here and not read from the table, so its fixed id names no stored
    // message.
    SessionMessage marker;
    marker.message_id = "trimmed-history-marker";
    marker.role = "system";
    marker.content = std::string(kTrimmedHistoryMarker);
    history.push_back(std::move(marker));
    for (auto& m : newest) history.push_back(std::move(m));
    return history;
}

// False covers a missing message, one from another session or vault, and one with another role;
// only a failed read is an error.
Result<bool, AppError> is_user_message_of(db::Pool& pool, const SessionId& session_id, const VaultId& vault_id,
                                          const std::string& message_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to verify message: ", conn.error());
    auto found = (*conn)->exists(
        "SELECT m.message_id FROM think_session_message m JOIN document d ON m.session_doc_id = d.doc_id WHERE "
        "m.message_id = ? AND m.session_doc_id = ? AND d.vault_id = ? AND d.deleted_at IS NULL AND m.role = 'user'",
        message_id, session_id.str(), vault_id.str());
    if (!found) return lumeth::internal_error("Failed to verify message: ", found.error());
    return *found;
}

// An empty result means the session is missing, deleted or in another vault. Its status plays no
// part, so an ended session still gives its topic.
Result<std::optional<std::string>, AppError> live_session_topic(db::Pool& pool, const SessionId& session_id,
                                                                const VaultId& vault_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto topic = (*conn)->query_text(
        "SELECT ts.topic FROM think_session ts JOIN document d ON d.doc_id = ts.doc_id WHERE d.doc_id = ? AND "
        "d.vault_id = ? AND d.deleted_at IS NULL",
        session_id.str(), vault_id.str());
    if (!topic) return lumeth::database_error(topic.error());
    return std::move(*topic);
}

Result<std::optional<SessionPurposeLanguage>, AppError> session_purpose_language(db::Pool& pool,
                                                                                 const SessionId& session_id,
                                                                                 const VaultId& vault_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto stmt = (*conn)->prepare(
        "SELECT ts.purpose, ts.language_code FROM think_session ts JOIN document d ON d.doc_id = ts.doc_id WHERE "
        "ts.doc_id = ? AND d.vault_id = ? AND d.deleted_at IS NULL LIMIT 1");
    if (!stmt) return lumeth::database_error(stmt.error());
    stmt->bind_all(session_id.str(), vault_id.str());
    auto row = stmt->step();
    if (!row) return lumeth::database_error(row.error());
    // No row gives an empty outer optional, while a session without a purpose gives a value whose
    // purpose is empty. Callers must tell the two apart.
    if (!*row) return std::optional<SessionPurposeLanguage>{};
    return std::optional<SessionPurposeLanguage>(SessionPurposeLanguage{stmt->optional_text(0), stmt->text(1)});
}

}  // namespace lumeth::sessions
