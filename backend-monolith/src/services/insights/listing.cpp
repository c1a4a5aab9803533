#include <algorithm>

#include "lumeth/backend/services/insights/store.h"
#include "lumeth/base/unicode.h"

namespace lumeth::insights {
namespace {

// Each optional filter is off while its bound value is NULL. The search matches the
// note's title or the insight's body with SQLite's LIKE (its wildcards keep their meaning).
constexpr std::string_view kConditions =
    " FROM insight i JOIN note n ON n.doc_id = i.doc_id JOIN document d ON d.doc_id = i.doc_id"
    " WHERE d.vault_id = ? AND d.deleted_at IS NULL AND n.note_type = 'insight'"
    " AND (? IS NULL OR i.status = ?)"
    " AND (? IS NULL OR i.origin = ?)"
    " AND (? IS NULL OR d.project_id = ?)"
    " AND (? IS NULL OR n.title LIKE ? OR COALESCE(i.body, '') LIKE ?)";

struct Filters {
    std::optional<std::string> status;
    std::optional<std::string> origin;
    std::optional<std::string> project_id;
    std::optional<std::string> pattern;
};

void bind_filters(db::Stmt& stmt, const VaultId& vault_id, const Filters& f) {
    stmt.bind_all(vault_id.str(), f.status, f.status, f.origin, f.origin, f.project_id, f.project_id, f.pattern,
                  f.pattern, f.pattern);
}

}  // namespace

Result<InsightPage, AppError> list_insights(db::Pool& pool, const VaultId& vault_id, const ListInsightsQuery& query) {
    Filters filters;
    filters.status = lowercase_trimmed_optional(query.status);
    if (filters.status && !parse_insight_status(*filters.status))
        return std::unexpected(AppError::bad_request("Invalid status: " + *filters.status));
    filters.origin = lowercase_trimmed_optional(query.origin);
    if (filters.origin) TRY(validate_insight_origin(*filters.origin));
    filters.project_id = trim_optional(query.project_id);
    if (auto search = trim_optional(query.search)) filters.pattern = "%" + *search + "%";
    const std::int64_t limit = std::clamp(query.limit.value_or(20), 1, 100);
    const std::int64_t offset = std::max(query.offset.value_or(0), 0);

    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    // The count and the page read one snapshot, so the total always matches the rows.
    auto snapshot = (*conn)->begin_read();
    if (!snapshot) return lumeth::database_error(snapshot.error());

    InsightPage page;
    {
        auto stmt = (*conn)->prepare("SELECT COUNT(*)" + std::string(kConditions));
        if (!stmt) return lumeth::database_error(stmt.error());
        bind_filters(*stmt, vault_id, filters);
        auto row = stmt->step();
        if (!row) return lumeth::database_error(row.error());
        page.total = *row ? stmt->int64(0) : 0;
    }
    auto stmt = (*conn)->prepare("SELECT " + std::string(kInsightColumns) + std::string(kConditions) +
                                 " ORDER BY i.updated_at DESC LIMIT ? OFFSET ?");
    if (!stmt) return lumeth::database_error(stmt.error());
    bind_filters(*stmt, vault_id, filters);
    stmt->bind(11, limit).bind(12, offset);
    while (true) {
        auto row = stmt->step();
        if (!row) return lumeth::database_error(row.error());
        if (!*row) break;
        page.insights.push_back(TRY(insight_from_row(*stmt)));
    }
    return page;
}

Result<std::vector<PromptInsight>, AppError> insights_for_session_prompt(db::Connection& conn, const VaultId& vault_id,
                                                                         const std::string& session_id, int limit) {
    auto stmt = conn.prepare(
        "SELECT n.title, i.body FROM insight i JOIN note n ON i.doc_id = n.doc_id JOIN document d ON i.doc_id = d.doc_id "
        "WHERE d.vault_id = ? AND d.deleted_at IS NULL AND i.status = 'active' "
        "ORDER BY CASE WHEN COALESCE(n.tags, '') LIKE '%key-decision%' THEN 0 ELSE 1 END, "
        "CASE WHEN COALESCE(i.source_session_ids_json, '') LIKE ? THEN 0 ELSE 1 END, "
        "CASE WHEN i.origin = 'manual' THEN 0 ELSE 1 END, i.updated_at DESC LIMIT ?");
    if (!stmt) return lumeth::database_error(stmt.error());
    stmt->bind_all(vault_id.str(), "%" + session_id + "%", limit);
    std::vector<PromptInsight> out;
    while (true) {
        auto row = stmt->step();
        if (!row) return lumeth::database_error(row.error());
        if (!*row) break;
        out.push_back(PromptInsight{stmt->text(0), stmt->optional_text(1)});
    }
    return out;
}

}  // namespace lumeth::insights
