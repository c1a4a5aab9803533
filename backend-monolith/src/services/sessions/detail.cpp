/*
 * Reads stored think sessions back out: the full detail, pages of messages and the generated
 * insights. load_session_detail first finds the live session row for the vault, then adds a
 * message page, pinned assumptions, insights and summary over the same connection. Database errors
 * end a read, whereas stored insight or summary JSON that no longer parses is left out of the
 * result. The pool versions borrow a connection and pass it to the shared connection-level code.
 */
#include "lumeth/backend/services/sessions/detail.h"

#include <algorithm>
#include <array>

#include "lumeth/base/rows.h"

namespace lumeth::sessions {
namespace {

// Fields match the SELECT list in load_session_detail by name and order. Change the struct, its
// LUMETH_RECORD list and that query together.
struct SessionRow {
    std::string created_at;
    std::string topic;
    std::string purpose;
    std::optional<std::string> expected_output;
    std::string language_code;
    std::string status;
    std::optional<std::string> output_summary;
    std::optional<std::string> summary_json;
    std::optional<std::string> summary_status;
    std::optional<std::string> insight_status;
    std::optional<std::string> summary_provider;
    std::optional<std::string> summary_model_id;
    std::optional<std::string> ended_at;
    std::optional<std::string> context_json;
    std::optional<std::string> scope_mode;
    std::optional<std::string> scope_project_ids;
};
LUMETH_RECORD(SessionRow, created_at, topic, purpose, expected_output, language_code, status, output_summary,
              summary_json, summary_status, insight_status, summary_provider, summary_model_id, ended_at, context_json,
              scope_mode, scope_project_ids)

constexpr std::string_view kMessageColumns =
    "SELECT m.message_id, m.role, m.content, m.referenced_card_ids, m.model_id, m.coaching_intent, "
    "m.coaching_question_text, m.created_at FROM think_session_message m JOIN document d ON d.doc_id = "
    "m.session_doc_id WHERE m.session_doc_id = ? AND d.vault_id = ? AND d.doc_type = 'think_session' AND "
    "d.deleted_at IS NULL ORDER BY m.created_at DESC, m.message_id DESC LIMIT ? OFFSET ?";

AppError session_not_found(const SessionId& session_id) {
    return AppError::not_found("Session not found: " + session_id.str());
}

// A stored card list; anything but a JSON array of strings reads as empty.
std::vector<std::string> card_ids_from(const std::optional<std::string>& text) {
    if (!text) return {};
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<std::string> ids;
    for (const auto& item : *parsed) {
        // One bad element empties the whole list: ["a", 3] gives no ids, not just "a".
        if (!item.is_string()) return {};
        ids.push_back(item.get<std::string>());
    }
    return ids;
}

// Does not report a missing session: a deleted one, or one in another vault, gives an empty page
// with total 0. load_session_detail can rely on this because it has already found the session.
Result<SessionMessagePage, AppError> list_messages_on(db::Connection& conn, const VaultId& vault_id,
                                                      const SessionId& session_id, std::int32_t limit,
                                                      std::int32_t offset) {
    SessionMessagePage page;
    // Out-of-range requests are adjusted, not refused: a limit of 0 becomes 1 and an offset of -3
    // becomes 0. The page carries the adjusted values, so callers should continue from those and
    // not from what they asked for.
    page.limit = std::clamp(limit, 1, kMaxMessagePage);
    page.offset = std::max(offset, 0);
    // Uses the same filters as the page query; if the two drift apart, total and has_more no
    // longer describe the messages returned.
    auto total = conn.query_int(
        "SELECT COUNT(*) FROM think_session_message m JOIN document d ON d.doc_id = m.session_doc_id WHERE "
        "m.session_doc_id = ? AND d.vault_id = ? AND d.doc_type = 'think_session' AND d.deleted_at IS NULL",
        session_id.str(), vault_id.str());
    if (!total) return lumeth::database_error(total.error());
    page.total = total->value_or(0);

    // Sorted newest first, so offset 0 is the end of the conversation. message_id breaks ties
    // between equal timestamps; without it, messages could repeat or go missing between pages.
    auto stmt = conn.prepare(kMessageColumns);
    if (!stmt) return lumeth::database_error(stmt.error());
    stmt->bind_all(session_id.str(), vault_id.str(), static_cast<std::int64_t>(page.limit),
                   static_cast<std::int64_t>(page.offset));
    // A step has three outcomes: an error, false when the rows have run out, or true with a row to
    // read. An error midway discards the messages read so far.
    while (true) {
        auto row = stmt->step();
        if (!row) return lumeth::database_error(row.error());
        if (!*row) break;
        page.messages.push_back(session_message_from_row(*stmt));
    }
    // Puts the page back in reading order. With messages 1 to 5 and a limit of 2, offset 0 reads
    // 5, 4 and returns 4, 5; offset 2 returns 2, 3.
    std::reverse(page.messages.begin(), page.messages.end());
    // True while older messages remain. With 5 messages and a limit of 2, offset 2 gives 4 < 5, so
    // there is more, and offset 4 gives 6 < 5, so there is not. The sum is taken in 64 bits,
    // because a large offset could overflow 32.
    page.has_more = static_cast<std::int64_t>(page.limit) + page.offset < page.total;
    return page;
}

}  // namespace

// Finds columns by name, so a query may select them in any order or leave some out. A missing
// column reads as an empty string or an absent optional, without an error.
SessionMessage session_message_from_row(const db::Stmt& row) {
    // The position in this list is the index passed to text and optional below, so reordering the
    // names means renumbering those calls.
    static constexpr std::array<std::string_view, 8> kNames = {
        "message_id",      "referenced_card_ids",    "role",      "content", "model_id",
        "coaching_intent", "coaching_question_text", "created_at"};
    std::array<int, 8> at{};
    // -1 marks a name not found. It also makes the first column win when a query returns the same
    // name twice.
    at.fill(-1);
    for (int i = 0; i < row.column_count(); ++i) {
        const std::string name = row.column_name(i);
        for (std::size_t k = 0; k < kNames.size(); ++k)
            if (at[k] < 0 && kNames[k] == name) at[k] = i;
    }
    auto text = [&](std::size_t k) { return at[k] < 0 ? std::string() : row.text(at[k]); };
    auto optional = [&](std::size_t k) { return at[k] < 0 ? std::optional<std::string>() : row.optional_text(at[k]); };
    SessionMessage message;
    message.message_id = text(0);
    message.referenced_card_ids = card_ids_from(optional(1));
    message.role = text(2);
    message.content = text(3);
    message.model_id = optional(4);
    message.coaching_intent = optional(5);
    message.coaching_question_text = optional(6);
    message.created_at = text(7);
    return message;
}

// Absent, deleted, wrong-vault and wrong-type documents all end in the same not-found error, so
// the caller cannot tell them apart.
Result<void, AppError> require_live_session(db::Connection& conn, const VaultId& vault_id,
                                            const SessionId& session_id) {
    auto found = conn.exists(
        "SELECT 1 FROM document WHERE doc_id = ? AND vault_id = ? AND doc_type = 'think_session' AND deleted_at IS "
        "NULL",
        session_id.str(), vault_id.str());
    if (!found) return lumeth::database_error(found.error());
    if (!*found) return std::unexpected(session_not_found(session_id));
    return {};
}

Result<void, AppError> require_live_session(db::Pool& pool, const VaultId& vault_id, const SessionId& session_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    return require_live_session(**conn, vault_id, session_id);
}

// An unknown session comes back as an empty page. Callers that need a not-found error can use
// require_live_session first.
Result<SessionMessagePage, AppError> list_session_messages(db::Pool& pool, const VaultId& vault_id,
                                                           const SessionId& session_id, std::int32_t limit,
                                                           std::int32_t offset) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    return list_messages_on(**conn, vault_id, session_id, limit, offset);
}

Result<SessionDetail, AppError> load_session_detail(db::Pool& pool, const VaultId& vault_id,
                                                    const SessionId& session_id, std::int32_t message_limit,
                                                    std::int32_t message_offset) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    return load_session_detail(**conn, vault_id, session_id, message_limit, message_offset);
}

// Expects the caller's connection to stay valid for the whole call, since every query here runs on
// it. The session row is read first, so a missing session ends the call before the other lookups.
Result<SessionDetail, AppError> load_session_detail(db::Connection& c, const VaultId& vault_id,
                                                    const SessionId& session_id, std::int32_t message_limit,
                                                    std::int32_t message_offset) {
    auto row = db::query_row<SessionRow>(
        c,
        "SELECT d.created_at, ts.topic, ts.purpose, ts.expected_output, ts.language_code, ts.status, "
        "ts.output_summary, ts.summary_json, ts.summary_status, ts.insight_status, ts.summary_provider, "
        "ts.summary_model_id, ts.ended_at, ts.context_json, ts.scope_mode, ts.scope_project_ids FROM document d JOIN "
        "think_session ts ON d.doc_id = ts.doc_id WHERE d.doc_id = ? AND d.vault_id = ? AND d.doc_type = "
        "'think_session' AND d.deleted_at IS NULL",
        session_id.str(), vault_id.str());
    if (!row) return lumeth::database_error(row.error());
    if (!*row) return std::unexpected(session_not_found(session_id));
    // A reference into row, not a copy. The assignments at the end move its strings out, so
    // whatever parses or tests a field of s has to come before them.
    SessionRow& s = **row;

    SessionDetail detail;
    SessionMessagePage page = TRY(list_messages_on(c, vault_id, session_id, message_limit, message_offset));
    detail.pinned_assumptions = TRY(list_pinned_assumptions(c, vault_id, session_id));

    // This lookup takes no vault id. It relies on the row query above having tied the session to
    // the vault, so it must stay after that check.
    auto stored = session_insights::find_stored_triplet(c, session_id);
    if (!stored) return lumeth::database_error(stored.error());
    // A payload that no longer reads is left out, so the session stays usable and its
    // insights can be generated again.
    if (*stored)
        if (auto triplet = session_insights::parse_session_triplet((*stored)->json_payload)) {
            detail.insight_triplet = std::move(*triplet);
            // Provenance is set only alongside a readable payload, and only if a provider was
            // stored; the model id may be absent.
            if ((*stored)->provider_name)
                detail.insight_provenance =
                    session_insights::Provenance{*(*stored)->provider_name, (*stored)->model_id};
        }

    // The session mode comes from this JSON as well as the origin context. create_think_session
    // writes both into context_json, and the mode has no column of its own there.
    SessionContext context = parse_session_context(s.context_json);
    // The summary is parsed and rebuilt, not passed through as stored text. If it does not parse,
    // the field stays unset, while the summary status and provenance are still returned.
    if (s.summary_json)
        if (auto summary = parse_session_summary(*s.summary_json))
            detail.summary_json = session_summary_object(*summary);
    if (s.summary_provider)
        detail.summary_provenance = session_insights::Provenance{*s.summary_provider, s.summary_model_id};

    detail.session_id = session_id.str();
    detail.topic = std::move(s.topic);
    detail.purpose = std::move(s.purpose);
    detail.session_mode = std::move(context.session_mode);
    detail.expected_output = std::move(s.expected_output);
    detail.language_code = std::move(s.language_code);
    detail.status = std::move(s.status);
    detail.messages = std::move(page.messages);
    // The counts come from the page, so limit and offset are the adjusted values, not the
    // message_limit and message_offset arguments.
    detail.message_total = page.total;
    detail.message_limit = page.limit;
    detail.message_offset = page.offset;
    detail.has_more_messages = page.has_more;
    detail.created_at = std::move(s.created_at);
    detail.ended_at = std::move(s.ended_at);
    detail.output_summary = std::move(s.output_summary);
    detail.summary_status = std::move(s.summary_status);
    detail.insight_status = std::move(s.insight_status);
    detail.scope_mode = std::move(s.scope_mode);
    detail.scope_project_ids = std::move(s.scope_project_ids);
    detail.origin_context = std::move(context.origin);
    return detail;
}

// Returns an empty optional both when nothing is stored and when the stored payload does not
// parse, so callers see the two cases alike. Failures to get a connection or to run the lookup are
// returned as errors.
Result<std::optional<session_insights::SessionTriplet>, AppError> load_session_insights(db::Pool& pool,
                                                                                        const VaultId& vault_id,
                                                                                        const SessionId& session_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to fetch insights: ", conn.error());
    auto payload = TRY(session_insights::find_vault_triplet_payload(**conn, vault_id, session_id));
    if (!payload) return std::optional<session_insights::SessionTriplet>{};
    auto triplet = session_insights::parse_session_triplet(*payload);
    if (!triplet) return std::optional<session_insights::SessionTriplet>{};
    return std::optional<session_insights::SessionTriplet>(std::move(*triplet));
}

}  // namespace lumeth::sessions
