/*
 * Lists a vault's think sessions page by page, together with the total for the same filter. The
 * filter is checked and turned into one WHERE text with its bind values; that pair serves first
 * the count and then the page query, so both select by the same conditions. Values are bound by
 * position, which is why conditions and values have to be added in the same order. Each row then
 * becomes a list item, with its session mode read from the stored context and a short preview made
 * from the first user message.
 */
#include "lumeth/backend/services/sessions/listing.h"

#include "lumeth/backend/services/retrieval/text.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/unicode.h"
#include "lumeth/domain/sessions/context.h"

namespace lumeth::sessions {
namespace {

struct ListRow {
    std::string doc_id;
    std::string created_at;
    std::string activity_at;
    std::string topic;
    std::string purpose;
    std::optional<std::string> expected_output;
    std::string language_code;
    std::string status;
    std::optional<std::string> ended_at;
    std::optional<std::string> context_json;
    std::int64_t message_count = 0;
    // Holds the whole content of the first user message; clean_preview shortens it when the item
    // is built.
    std::optional<std::string> first_user_message_preview;
};
LUMETH_RECORD(ListRow, doc_id, created_at, activity_at, topic, purpose, expected_output, language_code, status,
              ended_at, context_json, message_count, first_user_message_preview)

// A project id is an element of the session's stored scope list (unreadable lists hold none).
constexpr std::string_view kScopeHasProject =
    "EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(ts.scope_project_ids) THEN ts.scope_project_ids ELSE "
    "'[]' END) j WHERE j.value = ?)";

// A filter value trimmed and ASCII-lower-cased; blank counts as no filter.
std::optional<std::string> normalized(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string folded = ascii_lower(trim_white_space(*value));
    if (folded.empty()) return std::nullopt;
    return folded;
}

// Collects conditions joined by AND. Each "?" in sql needs one entry in binds at the same place in
// the order, since query_think_sessions binds them by position.
struct Where {
    std::string sql;
    std::vector<std::string> binds;
    bool dynamic = false;  // its shape depends on the number of ids

    void add(std::string_view condition) {
        // The first condition opens the clause and later ones extend it: adding "a" and then "b"
        // gives " WHERE a AND b".
        sql += sql.empty() ? " WHERE " : " AND ";
        sql += condition;
    }
    void add(std::string_view condition, std::string value) {
        add(condition);
        binds.push_back(std::move(value));
    }
};

Result<Where, AppError> where_clause(const VaultId& vault_id, const SessionListFilter& filter) {
    // The value is normalised before it is checked, so " Analysis " passes as "analysis", and a
    // blank one means no filter. An unknown value is a bad request, not an empty page.
    auto purpose = normalized(filter.purpose);
    if (purpose && *purpose != "ideation" && *purpose != "analysis" && *purpose != "synthesis" &&
        *purpose != "decision" && *purpose != "learning" && *purpose != "general")
        return std::unexpected(AppError::bad_request("Invalid purpose filter: " + *purpose));
    auto status = normalized(filter.status);
    if (status && *status != "active" && *status != "ended")
        return std::unexpected(AppError::bad_request("Invalid status filter: " + *status));

    Where where;
    where.add("d.vault_id = ?", vault_id.str());
    where.add("d.doc_type = 'think_session'");
    where.add("d.deleted_at IS NULL");
    if (purpose) where.add("ts.purpose = ?", *purpose);
    if (status) where.add("ts.status = ?", *status);
    // The language is compared as given, without the trimming and lower-casing that purpose and
    // status get.
    if (filter.language) where.add("ts.language_code = ?", *filter.language);
    if (auto origin_type = trim_optional(filter.origin_type))
        where.add("json_extract(ts.context_json, '$.origin.origin_type') = ?", *origin_type);
    if (auto origin_id = trim_optional(filter.origin_id))
        where.add("json_extract(ts.context_json, '$.origin.origin_id') = ?", *origin_id);
    // A message of any role makes a session count as not empty.
    if (filter.exclude_empty)
        where.add("EXISTS (SELECT 1 FROM think_session_message em WHERE em.session_doc_id = d.doc_id)");

    // The mode is matched exactly; an absent or different value adds no scope condition, so
    // sessions of all scopes are listed.
    if (filter.scope_mode == "global") {
        where.add("ts.scope_mode = 'global'");
    } else if (filter.scope_mode == "project") {
        // Asking for a project without naming one gives the condition 1=0, so the page is empty
        // instead of showing every session. The list of projects below does the same when it holds
        // no ids.
        if (auto project_id = trim_optional(filter.project_id))
            where.add("(ts.scope_mode IN ('project', 'projects') AND " + std::string(kScopeHasProject) + ")",
                      *project_id);
        else
            where.add("1=0");
    } else if (filter.scope_mode == "projects") {
        auto ids = split_trimmed(filter.project_ids.value_or(""), ',');
        if (ids.empty()) {
            where.add("1=0");
        } else {
            std::string any;
            // Two ids give two EXISTS tests joined by OR, each with its own placeholder. The
            // brackets put around them below keep the OR from bypassing the vault and deletion
            // conditions.
            for (std::size_t i = 0; i < ids.size(); ++i) any += (i ? " OR " : "") + std::string(kScopeHasProject);
            where.add("(ts.scope_mode IN ('project', 'projects') AND (" + any + "))");
            // No condition is added after this one, so appending the ids now keeps the values in
            // step with the placeholders.
            for (auto& id : ids) where.binds.push_back(std::move(id));
            where.dynamic = true;
        }
    }
    return where;
}

db::DbResult<db::Stmt> prepare(db::Connection& conn, const Where& where, const std::string& sql) {
    // The SQL of a project list changes with the number of ids, so it bypasses the statement
    // cache, which would otherwise gain an entry for each length.
    return where.dynamic ? conn.prepare_uncached(sql) : conn.prepare(sql);
}

}  // namespace

// Turns message text into one short line without common Markdown marks. "## Plan (*draft*)" loses
// its marks, has its brackets blanked and its white space collapsed, and becomes "Plan draft".
// Text with nothing left gives no preview.
std::optional<std::string> clean_preview(std::string_view text) {
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text)
        if (c != '#' && c != '*' && c != '`' && c != '[' && c != ']') cleaned += c;
    // Round brackets become spaces where square ones vanish, so "[a](b)" reads "a b" and not "ab".
    for (char& c : cleaned)
        if (c == '(' || c == ')') c = ' ';
    cleaned = retrieval::join(retrieval::split_white_space(replace_all(cleaned, "://", " ")));
    if (cleaned.empty()) return std::nullopt;
    // The length is counted in characters, not bytes. The ellipsis comes on top of the limit, so a
    // cut preview can be one character longer than kPreviewChars.
    if (char_count(cleaned) <= kPreviewChars) return cleaned;
    // The collapsed text starts with a character that is not blank, so trimming the cut
    // removes trailing white space only.
    return std::string(trim_white_space(take_chars(cleaned, kPreviewChars))) + "\u2026";
}

Result<SessionListPage, AppError> query_think_sessions(db::Pool& pool, const VaultId& vault_id,
                                                       const SessionListFilter& filter, std::int32_t limit,
                                                       std::int32_t offset) {
    // Comes before a connection is taken, so an invalid filter is refused without using the pool.
    const Where where = TRY(where_clause(vault_id, filter));
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    db::Connection& c = **conn;
    const std::string from = " FROM document d JOIN think_session ts ON d.doc_id = ts.doc_id" + where.sql;

    SessionListPage page;
    {
        auto stmt = prepare(c, where, "SELECT COUNT(*) as total" + from);
        if (!stmt) return lumeth::database_error(stmt.error());
        // SQL parameters are numbered from 1.
        int index = 1;
        for (const auto& value : where.binds) stmt->bind(index++, value);
        auto row = stmt->step();
        if (!row) return lumeth::database_error(row.error());
        page.total = *row ? stmt->int64(0) : 0;
    }
    auto stmt = prepare(
        c, where,
        "SELECT d.doc_id, d.created_at, d.updated_at AS activity_at, ts.topic, ts.purpose, ts.expected_output, "
        "ts.language_code, ts.status, ts.ended_at, ts.context_json, (SELECT COUNT(*) FROM think_session_message m "
        "WHERE m.session_doc_id = d.doc_id) AS message_count, (SELECT m.content FROM think_session_message m WHERE "
        "m.session_doc_id = d.doc_id AND m.role = 'user' ORDER BY m.created_at ASC, m.message_id ASC LIMIT 1) AS "
        "first_user_message_preview" +
            from + " ORDER BY d.updated_at DESC, d.doc_id DESC LIMIT ? OFFSET ?");
    if (!stmt) return lumeth::database_error(stmt.error());
    // The filter's placeholders come first in this statement too, so its values are bound again in
    // the same order. The sort uses doc_id to break ties in updated_at, which keeps sessions with
    // equal times in a fixed order from page to page.
    int index = 1;
    for (const auto& value : where.binds) stmt->bind(index++, value);
    // LIMIT and OFFSET stand last in the SQL, so they take the two numbers after the filter
    // values. Both are passed on as given, and SQLite reads a negative LIMIT as no limit, so the
    // range is up to the caller.
    stmt->bind(index++, static_cast<std::int64_t>(limit));
    stmt->bind(index, static_cast<std::int64_t>(offset));
    while (true) {
        auto step = stmt->step();
        if (!step) return lumeth::database_error(step.error());
        if (!*step) break;
        ListRow row = db::read_row<ListRow>(*stmt);
        SessionListItem item;
        item.session_id = std::move(row.doc_id);
        item.topic = std::move(row.topic);
        item.purpose = std::move(row.purpose);
        item.session_mode = parse_session_context(row.context_json).session_mode;
        item.expected_output = std::move(row.expected_output);
        item.language_code = std::move(row.language_code);
        item.status = std::move(row.status);
        item.message_count = static_cast<std::int32_t>(row.message_count);
        item.created_at = std::move(row.created_at);
        item.activity_at = std::move(row.activity_at);
        item.ended_at = std::move(row.ended_at);
        // A session without a user message has no text here; the empty string makes clean_preview
        // return no snippet.
        item.preview_snippet = clean_preview(row.first_user_message_preview.value_or(""));
        page.items.push_back(std::move(item));
    }
    return page;
}

}  // namespace lumeth::sessions
