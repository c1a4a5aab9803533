/*
 * Offers a session the recent insights of its vault that bear on its topic, and lets the session
 * turn single ones away. The topic is cut into search terms, the terms find entities by name or
 * alias, and insights mentioning those entities come first; insights whose title holds a term fill
 * the places left. A dismissal is a row in session_memory_dismissal, which the shared SQL
 * conditions read on each lookup, so it takes effect with the next one. The cleanup hook deletes
 * those rows for a document id, whether it belongs to the session or to the insight.
 */
#include "lumeth/backend/services/session_turn/memory.h"

#include <algorithm>
#include <variant>

#include <unicode/utf8.h>

#include "lumeth/backend/services/feature_flags.h"
#include "lumeth/backend/services/retrieval/cancel.h"
#include "lumeth/backend/services/retrieval/graph.h"
#include "lumeth/backend/services/retrieval/text.h"
#include "lumeth/backend/services/sessions/turn_reads.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/sqlite.h"
#include "lumeth/base/unicode.h"

namespace lumeth::session_turn {
namespace {

using Param = std::variant<std::string, std::int64_t>;

// SQLite numbers its placeholders from 1, so the vector must hold the values in the order in which
// the question marks appear in the finished statement.
void bind_params(db::Stmt& stmt, const std::vector<Param>& params) {
    int index = 1;
    for (const auto& p : params) std::visit([&](const auto& v) { stmt.bind(index++, v); }, p);
}

// "{column} LIKE ? ESCAPE '\'" once per term, joined by " OR ".
std::string like_any(std::string_view column, std::size_t terms) {
    // Zero terms would give an empty string and leave bare parentheses in the SQL;
    // collect_session_memories returns early in that case.
    std::string out;
    for (std::size_t i = 0; i < terms; ++i) {
        if (i) out += " OR ";
        // The column is lowered here because memory_search_terms has already lowered the terms.
        out += "LOWER(" + std::string(column) + ") LIKE ? ESCAPE '\\'";
    }
    return out;
}

// The columns, tables and conditions both insight statements share. The window compares
// Julian days, so a stored RFC 3339 time and SQLite's own date-and-time form (the column
// default) are measured alike.
constexpr std::string_view kMemoryColumns =
    "i.doc_id, COALESCE(i.updated_at, d.created_at) AS session_date, n.title, COALESCE(i.body, n.body) AS body, "
    "i.status, i.origin FROM insight i JOIN document d ON d.doc_id = i.doc_id JOIN note n ON n.doc_id = i.doc_id ";
// Takes four values in this order: session, vault, source pattern, window. The left join looks for
// a dismissal by this session, and the closing IS NULL keeps the insights without one. An insight
// must name at least one source session and must not name the current one, so a session is not
// handed its own results. Drafts pass only when their origin is 'system'. The text starts with a
// join, so further joins go before it and further AND conditions after it.
constexpr std::string_view kMemoryConditions =
    "LEFT JOIN session_memory_dismissal smd ON smd.ck_doc_id = i.doc_id AND smd.session_id = ? "
    "WHERE d.vault_id = ? AND d.deleted_at IS NULL AND n.note_type = 'insight' AND i.origin IN ('session', "
    "'system') AND (i.status = 'active' OR (i.status = 'draft' AND i.origin = 'system')) AND "
    "COALESCE(i.source_session_ids_json, '[]') != '[]' AND COALESCE(i.source_session_ids_json, '[]') NOT LIKE ? AND "
    "julianday(COALESCE(i.updated_at, d.created_at)) >= julianday('now', ?) AND smd.dismissal_id IS NULL ";
constexpr std::string_view kMemoryOrder = "ORDER BY julianday(session_date) DESC LIMIT ?";

// The indexes follow the column order in kMemoryColumns, so the two must change together.
SessionMemory memory_from_row(const db::Stmt& row) {
    return SessionMemory{row.text(0), row.text(1), row.text(2), memory_snippet(row.text(3)), row.text(4),
                         row.optional_text(5)};
}

// Gives either the complete list or the error; rows gathered before a failure are dropped.
Result<std::vector<SessionMemory>, AppError> select_memories(db::Pool& pool, const std::stop_token& stop,
                                                             const std::string& sql,
                                                             const std::vector<Param>& params) {
    std::vector<SessionMemory> out;
    TRY(retrieval::for_each_row(
        pool, stop, sql, [&](db::Stmt& stmt) { bind_params(stmt, params); },
        [&](const db::Stmt& row) { out.push_back(memory_from_row(row)); }));
    return out;
}

// The values every insight statement binds first: the session, the vault, the pattern of
// insights that name this session, and the window.
std::vector<Param> leading_params(const SessionId& session_id, const VaultId& vault_id) {
    // The double quotes inside the pattern match the quotes around a JSON string, so an id is
    // compared whole: s1 becomes %"s1"%, which does not match ["s12"].
    return {session_id.str(), vault_id.str(), "%\"" + session_id.str() + "\"%",
            "-" + std::to_string(kMemoryWindowDays) + " days"};
}

}  // namespace

// Splits at white space, strips both ends of each word and lower-cases the rest. "(The AI-driven
// plan)" gives "the", "ai-driven" and "plan": punctuation inside a word stays. Repeated words are
// kept, and the result is empty if no word survives.
std::vector<std::string> memory_search_terms(std::string_view text) {
    std::vector<std::string> terms;
    for (const std::string& word : retrieval::split_white_space(text)) {
        const auto length = static_cast<std::int32_t>(word.size());
        std::int32_t begin = 0;
        std::int32_t end = length;
        // Drop non-alphanumeric characters from the front...
        while (begin < end) {
            std::int32_t next = begin;
            UChar32 c = 0;
            // U8_NEXT moves next past at least one byte, so the loop ends. Ill-formed bytes give a
            // negative c and are stripped like punctuation.
            U8_NEXT(word.data(), next, length, c);
            if (c >= 0 && retrieval::is_alphanumeric(static_cast<char32_t>(c))) break;
            begin = next;
        }
        // ...and from the back.
        while (end > begin) {
            // Works on a copy, so end stays behind the last alphanumeric character once one is
            // found.
            std::int32_t prev = end;
            UChar32 c = 0;
            U8_PREV(word.data(), begin, prev, c);
            if (c >= 0 && retrieval::is_alphanumeric(static_cast<char32_t>(c))) break;
            end = prev;
        }
        std::string term = to_lower_root(std::string_view(word).substr(static_cast<std::size_t>(begin),
                                                                       static_cast<std::size_t>(end - begin)));
        // The size is in bytes: "ai" is dropped, while a single Hangul syllable, three bytes in
        // UTF-8, is kept.
        if (term.size() > 2) terms.push_back(std::move(term));
    }
    return terms;
}

// A longer body is cut three characters short of the limit to make room for the dots, so the
// result is kMemorySnippetChars long.
std::string memory_snippet(std::string_view body) {
    if (char_count(body) <= kMemorySnippetChars) return std::string(body);
    return std::string(take_chars(body, kMemorySnippetChars - 3)) + "...";
}

// With the feature flag off, no usable term or a limit of zero, the answer is an empty list and
// not an error.
Result<std::vector<SessionMemory>, AppError> collect_session_memories(db::Pool& pool, const UserId& user_id,
                                                                      const VaultId& vault_id,
                                                                      const SessionId& session_id,
                                                                      std::string_view topic, std::size_t limit,
                                                                      std::stop_token stop) {
    if (!TRY(feature_flags::flag_is_enabled(pool, feature_flags::kSessionCompounding, user_id.str(), vault_id.str())))
        return std::vector<SessionMemory>{};
    const std::vector<std::string> terms = memory_search_terms(topic);
    if (terms.empty()) return std::vector<SessionMemory>{};
    const std::size_t wanted = std::min(limit, kMaxMemories);
    if (wanted == 0) return std::vector<SessionMemory>{};
    std::vector<std::string> patterns;
    // the statements say ESCAPE '\'
    for (const auto& t : terms) patterns.push_back(retrieval::like_pattern(t));

    // Entities whose name or alias holds a term.
    std::vector<std::string> entity_ids;
    {
        // The patterns are bound twice, first for the names and then for the aliases; two terms
        // make five values with the vault. The left join in the statement keeps entities that have
        // no alias.
        std::vector<Param> params{vault_id.str()};
        for (const auto& p : patterns) params.emplace_back(p);
        for (const auto& p : patterns) params.emplace_back(p);
        const std::string sql = "SELECT DISTINCT e.entity_id FROM entity e LEFT JOIN entity_alias ea ON ea.entity_id = "
                                "e.entity_id WHERE e.vault_id = ? AND ((" +
                                like_any("e.canonical_name", terms.size()) + ") OR (" +
                                like_any("ea.alias_text", terms.size()) + "))";
        TRY(retrieval::for_each_row(
            pool, stop, sql, [&](db::Stmt& stmt) { bind_params(stmt, params); },
            [&](const db::Stmt& row) { entity_ids.push_back(row.text(0)); }));
    }

    std::vector<SessionMemory> memories;
    if (!entity_ids.empty()) {
        std::vector<Param> params = leading_params(session_id, vault_id);
        for (const auto& id : entity_ids) params.emplace_back(id);
        params.emplace_back(static_cast<std::int64_t>(wanted));
        // An insight that mentions several of the entities joins to several rows; DISTINCT folds
        // them into one before the limit counts them.
        const std::string sql = "SELECT DISTINCT " + std::string(kMemoryColumns) +
                                "JOIN entity_mention em ON em.doc_id = i.doc_id " + std::string(kMemoryConditions) +
                                "AND em.entity_id IN (" + db::placeholders(entity_ids.size()) + ") " +
                                std::string(kMemoryOrder);
        memories = TRY(select_memories(pool, stop, sql, params));
    }
    // The second pass asks only for what is still lacking: with five wanted and two found, its
    // limit is three. Its rows go behind the entity matches, so dates descend within each pass but
    // not necessarily across the whole list.
    if (memories.size() < wanted) {
        std::vector<Param> params = leading_params(session_id, vault_id);
        for (const auto& p : patterns) params.emplace_back(p);
        std::string sql = "SELECT " + std::string(kMemoryColumns) + std::string(kMemoryConditions) + "AND (" +
                          like_any("n.title", terms.size()) + ") ";
        // Leaves out what the first pass found, so no insight is listed twice. These ids are bound
        // after the title patterns and before the limit, as their placeholders stand in the text.
        if (!memories.empty()) {
            sql += "AND i.doc_id NOT IN (" + db::placeholders(memories.size()) + ") ";
            for (const auto& m : memories) params.emplace_back(m.insight_doc_id);
        }
        sql += kMemoryOrder;
        params.emplace_back(static_cast<std::int64_t>(wanted - memories.size()));
        for (auto& m : TRY(select_memories(pool, stop, sql, params))) memories.push_back(std::move(m));
    }
    return memories;
}

Result<std::vector<SessionMemory>, AppError> list_session_memories(db::Pool& pool, const UserId& user_id,
                                                                   const VaultId& vault_id,
                                                                   const SessionId& session_id) {
    // An empty topic result means there is no live session with this id in the vault, which is
    // reported as not found and not as an empty list.
    auto topic = TRY(sessions::live_session_topic(pool, session_id, vault_id));
    if (!topic) return std::unexpected(AppError::not_found("Session not found: " + session_id.str()));
    return collect_session_memories(pool, user_id, vault_id, session_id, *topic, kListedMemories);
}

// Both ids are checked against the vault before anything is written. The insight's status and age
// are not checked, so a memory that has left the window since it was listed can still be
// dismissed.
Result<void, AppError> dismiss_session_memory(db::Pool& pool, const VaultId& vault_id, const SessionId& session_id,
                                              const std::string& insight_doc_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    db::Connection& c = **conn;
    auto session = c.exists(
        "SELECT 1 FROM think_session ts JOIN document d ON d.doc_id = ts.doc_id WHERE d.doc_id = ? AND d.vault_id = ? "
        "AND d.deleted_at IS NULL",
        session_id.str(), vault_id.str());
    if (!session) return lumeth::database_error(session.error());
    if (!*session) return std::unexpected(AppError::not_found("Session not found: " + session_id.str()));
    auto insight = c.exists(
        "SELECT 1 FROM insight i JOIN note n ON n.doc_id = i.doc_id JOIN document d ON d.doc_id = i.doc_id WHERE "
        "i.doc_id = ? AND n.note_type = 'insight' AND i.origin IN ('session', 'system') AND d.vault_id = ? AND "
        "d.deleted_at IS NULL",
        insight_doc_id, vault_id.str());
    if (!insight) return lumeth::database_error(insight.error());
    if (!*insight) return std::unexpected(AppError::not_found("Insight not found: " + insight_doc_id));
    // OR IGNORE turns a uniqueness conflict into a statement that does nothing, and the call still
    // reports success.
    if (auto r = c.execute(
            "INSERT OR IGNORE INTO session_memory_dismissal (dismissal_id, session_id, ck_doc_id) VALUES (?, ?, ?)",
            new_uuid_v4(), session_id.str(), insight_doc_id);
        !r)
        return lumeth::internal_error("Failed to dismiss session memory: ", r.error());
    return {};
}

indexing::CleanupHook session_memory_cleanup_hook() {
    return {"session memories", {},
            [](db::Connection& conn, const std::string& doc_id, const std::string&) -> db::DbResult<void> {
                // The same id is compared with both columns because sessions and insights are both
                // documents, and the hook is told only the document id.
                TRY(conn.execute("DELETE FROM session_memory_dismissal WHERE session_id = ? OR ck_doc_id = ?", doc_id,
                                 doc_id));
                return {};
            }};
}

}  // namespace lumeth::session_turn
