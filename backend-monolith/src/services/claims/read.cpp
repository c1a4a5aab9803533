#include "lumeth/backend/services/claims/read.h"

#include <algorithm>

#include "lumeth/backend/services/claims/checks.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/unicode.h"

namespace lumeth::claims {
namespace {

constexpr std::int32_t kDefaultPage = 50;
constexpr std::int32_t kMaxPage = 200;

// The claim columns every read selects, in the order of ClaimRow.
constexpr std::string_view kClaimColumns =
    "c.claim_id, c.vault_id, c.claim_kind, c.statement, c.reasoning, c.confidence, c.verification_state, c.scope, "
    "c.project_id, c.source_type, c.source_id, c.asserted_at, c.superseded_at, c.superseded_by_id, c.outcome_at, "
    "c.outcome_notes, c.owner_user_id, c.created_at, c.updated_at";

struct ClaimRow {
    std::string claim_id;
    std::string vault_id;
    std::string claim_kind;
    std::string statement;
    std::optional<std::string> reasoning;
    std::string confidence;
    std::string verification_state;
    std::string scope;
    std::optional<std::string> project_id;
    std::optional<std::string> source_type;
    std::optional<std::string> source_id;
    std::string asserted_at;
    std::optional<std::string> superseded_at;
    std::optional<std::string> superseded_by_id;
    std::optional<std::string> outcome_at;
    std::optional<std::string> outcome_notes;
    std::string owner_user_id;
    std::string created_at;
    std::string updated_at;
};
LUMETH_RECORD(ClaimRow, claim_id, vault_id, claim_kind, statement, reasoning, confidence, verification_state, scope,
              project_id, source_type, source_id, asserted_at, superseded_at, superseded_by_id, outcome_at,
              outcome_notes, owner_user_id, created_at, updated_at)

struct EvidenceRow {
    std::string evidence_id;
    std::string claim_id;
    std::string source_type;
    std::string source_id;
    std::optional<std::string> chunk_id;
    std::optional<std::string> doc_version_id;
    std::string snippet_text;
};
LUMETH_RECORD(EvidenceRow, evidence_id, claim_id, source_type, source_id, chunk_id, doc_version_id, snippet_text)

struct LinkRow {
    std::string link_id;
    std::string claim_id;
    std::string entity_id;
    std::string role;
};
LUMETH_RECORD(LinkRow, link_id, claim_id, entity_id, role)

// The row as a Claim with empty lists; a stored kind or state that does not parse fails.
Result<Claim, AppError> claim_from_row(ClaimRow row, std::string_view bad_kind_message) {
    auto kind = parse_claim_kind(row.claim_kind);
    if (!kind) return std::unexpected(AppError::internal(std::string(bad_kind_message)));
    auto state = parse_verification_state(row.verification_state);
    if (!state)
        return std::unexpected(AppError::internal("Invalid claim verification_state in DB: " + row.verification_state));
    Claim claim;
    claim.claim_id = std::move(row.claim_id);
    claim.vault_id = std::move(row.vault_id);
    claim.claim_kind = *kind;
    claim.statement = std::move(row.statement);
    claim.reasoning = std::move(row.reasoning);
    claim.confidence = std::move(row.confidence);
    claim.verification_state = *state;
    claim.scope = std::move(row.scope);
    claim.project_id = std::move(row.project_id);
    claim.source_type = std::move(row.source_type);
    claim.source_id = std::move(row.source_id);
    claim.asserted_at = std::move(row.asserted_at);
    claim.superseded_at = std::move(row.superseded_at);
    claim.superseded_by_id = std::move(row.superseded_by_id);
    claim.outcome_at = std::move(row.outcome_at);
    claim.outcome_notes = std::move(row.outcome_notes);
    claim.owner_user_id = std::move(row.owner_user_id);
    claim.created_at = std::move(row.created_at);
    claim.updated_at = std::move(row.updated_at);
    return claim;
}

template <typename Row>
db::DbResult<std::vector<Row>> rows_for_claims(db::Connection& conn, std::string_view head, std::string_view tail,
                                               const std::vector<std::string>& claim_ids) {
    std::string ph;
    for (std::size_t i = 0; i < claim_ids.size(); ++i) ph += i ? ",?" : "?";
    auto stmt = TRY(conn.prepare_uncached(std::string(head) + ph + std::string(tail)));
    for (std::size_t i = 0; i < claim_ids.size(); ++i) stmt.bind(static_cast<int>(i + 1), claim_ids[i]);
    std::vector<Row> rows;
    while (TRY(stmt.step())) rows.push_back(db::read_row<Row>(stmt));
    return rows;
}

// The filter value: none when absent or blank, else normalised and checked.
Result<std::optional<std::string>, AppError> choice_filter(const std::optional<std::string>& value,
                                                           std::span<const std::string_view> allowed,
                                                           std::string_view what) {
    if (!value || is_blank(*value)) return std::optional<std::string>{};
    std::string normalized = normalize_choice(*value);
    if (!is_one_of(normalized, allowed))
        return std::unexpected(AppError::bad_request("Invalid " + std::string(what) + " filter: " + normalized));
    return std::optional<std::string>(std::move(normalized));
}

}  // namespace

Result<std::map<std::string, std::vector<ClaimEvidence>>, AppError> load_claim_evidence(
    db::Connection& conn, const std::vector<std::string>& claim_ids) {
    std::map<std::string, std::vector<ClaimEvidence>> out;
    if (claim_ids.empty()) return out;
    auto rows = rows_for_claims<EvidenceRow>(
        conn,
        "SELECT evidence_id, claim_id, source_type, source_id, chunk_id, doc_version_id, snippet_text FROM "
        "claim_evidence WHERE claim_id IN (",
        ") ORDER BY ordinal ASC", claim_ids);
    if (!rows) return lumeth::database_error(rows.error());
    for (auto& row : *rows)
        out[row.claim_id].push_back(ClaimEvidence{std::move(row.evidence_id), std::move(row.source_type),
                                                  std::move(row.source_id), std::move(row.chunk_id),
                                                  std::move(row.doc_version_id), std::move(row.snippet_text)});
    return out;
}

Result<std::map<std::string, std::vector<ClaimEntityLink>>, AppError> load_claim_entity_links(
    db::Connection& conn, const std::vector<std::string>& claim_ids) {
    std::map<std::string, std::vector<ClaimEntityLink>> out;
    if (claim_ids.empty()) return out;
    auto rows = rows_for_claims<LinkRow>(
        conn, "SELECT link_id, claim_id, entity_id, role FROM claim_entity_link WHERE claim_id IN (",
        ") ORDER BY created_at ASC, rowid ASC", claim_ids);
    if (!rows) return lumeth::database_error(rows.error());
    for (auto& row : *rows)
        out[row.claim_id].push_back(
            ClaimEntityLink{std::move(row.link_id), std::move(row.entity_id), std::move(row.role)});
    return out;
}

Result<Claim, AppError> load_claim(db::Connection& conn, const VaultId& vault_id, const UserId& viewer,
                                   const ClaimId& claim_id) {
    auto row = db::query_row<ClaimRow>(conn,
                                       "SELECT " + std::string(kClaimColumns) +
                                           " FROM claim c WHERE c.claim_id = ? AND c.vault_id = ? AND c.deleted_at IS "
                                           "NULL AND " +
                                           std::string(kVisibleToCaller),
                                       claim_id.str(), vault_id.str(), viewer.str());
    if (!row) return lumeth::database_error(row.error());
    if (!*row) return std::unexpected(AppError::not_found("Claim not found: " + claim_id.str()));

    const std::vector<std::string> ids{claim_id.str()};
    auto evidence = TRY(load_claim_evidence(conn, ids));
    auto links = TRY(load_claim_entity_links(conn, ids));
    auto claim = TRY(claim_from_row(std::move(**row), "Invalid claim kind in DB for claim " + claim_id.str()));
    if (auto it = evidence.find(claim.claim_id); it != evidence.end()) claim.evidence = std::move(it->second);
    if (auto it = links.find(claim.claim_id); it != links.end()) claim.entity_links = std::move(it->second);
    return claim;
}

Result<Claim, AppError> load_claim(db::Pool& pool, const VaultId& vault_id, const UserId& viewer,
                                   const ClaimId& claim_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    return load_claim(**conn, vault_id, viewer, claim_id);
}

Result<ClaimPage, AppError> query_claims(db::Pool& pool, const VaultId& vault_id, const UserId& viewer,
                                         const ClaimListQuery& query) {
    const std::int32_t limit = query.limit ? std::clamp(*query.limit, 1, kMaxPage) : kDefaultPage;
    const std::int32_t offset = query.offset && *query.offset > 0 ? *query.offset : 0;
    const auto kind = TRY(choice_filter(query.kind, kClaimKinds, "kind"));
    const auto scope = TRY(choice_filter(query.scope, kScopes, "scope"));
    const auto state = TRY(choice_filter(query.verification_state, kVerificationStates, "verification_state"));
    const auto project = trim_optional(query.project_id);

    // The conditions in a fixed order, each with the value it binds (if any).
    std::string where = "c.vault_id = ? AND c.deleted_at IS NULL AND " + std::string(kVisibleToCaller);
    std::vector<std::string> values{vault_id.str(), viewer.str()};
    auto add = [&](const std::optional<std::string>& value, std::string_view condition) {
        if (!value) return;
        where += " AND ";
        where += condition;
        values.push_back(*value);
    };
    add(kind, "c.claim_kind = ?");
    add(scope, "c.scope = ?");
    add(project, "c.project_id = ?");
    add(state, "c.verification_state = ?");

    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    db::Connection& c = **conn;

    ClaimPage page;
    {
        auto stmt = c.prepare_uncached("SELECT COUNT(*) as total FROM claim c WHERE " + where);
        if (!stmt) return lumeth::database_error(stmt.error());
        for (std::size_t i = 0; i < values.size(); ++i) stmt->bind(static_cast<int>(i + 1), values[i]);
        auto row = stmt->step();
        if (!row) return lumeth::database_error(row.error());
        page.total = *row ? stmt->int64(0) : 0;
    }

    std::vector<ClaimRow> rows;
    {
        auto stmt = c.prepare_uncached("SELECT " + std::string(kClaimColumns) + " FROM claim c WHERE " + where +
                                       " ORDER BY c.asserted_at DESC LIMIT ? OFFSET ?");
        if (!stmt) return lumeth::database_error(stmt.error());
        int index = 1;
        for (const auto& value : values) stmt->bind(index++, value);
        stmt->bind(index++, limit);
        stmt->bind(index, offset);
        while (true) {
            auto row = stmt->step();
            if (!row) return lumeth::database_error(row.error());
            if (!*row) break;
            rows.push_back(db::read_row<ClaimRow>(*stmt));
        }
    }

    std::vector<std::string> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows) ids.push_back(row.claim_id);
    auto evidence = TRY(load_claim_evidence(c, ids));
    auto links = TRY(load_claim_entity_links(c, ids));

    page.items.reserve(rows.size());
    for (auto& row : rows) {
        const std::string message = "Invalid claim kind in DB: " + row.claim_kind;
        auto claim = TRY(claim_from_row(std::move(row), message));
        if (auto it = evidence.find(claim.claim_id); it != evidence.end()) claim.evidence = std::move(it->second);
        if (auto it = links.find(claim.claim_id); it != links.end()) claim.entity_links = std::move(it->second);
        page.items.push_back(std::move(claim));
    }
    return page;
}

Result<std::vector<ClaimStatementRow>, AppError> claims_with_statement_like(db::Pool& pool, const VaultId& vault_id,
                                                                           const UserId& owner,
                                                                           const std::string& pattern,
                                                                           std::int64_t limit,
                                                                           bool include_superseded) {
    std::string sql =
        "SELECT claim_id, claim_kind, statement, confidence, verification_state,\n"
        "asserted_at, superseded_at, superseded_by_id, reasoning\n"
        "FROM claim\n"
        "WHERE vault_id = ?\n"
        "AND owner_user_id = ?\n"
        "AND deleted_at IS NULL\n";
    if (!include_superseded) sql += "AND verification_state != 'superseded'\n";
    sql +=
        "AND statement LIKE ? ESCAPE '\\'\n"
        "ORDER BY asserted_at DESC\n"
        "LIMIT ?";
    auto conn = TRY_MAP(pool.acquire(), [](const db::DbError& e) { return AppError::database(e.message); });
    auto rows = db::query_rows<ClaimStatementRow>(*conn, sql, vault_id.str(), owner.str(), pattern, limit);
    if (!rows) return lumeth::database_error(rows.error());
    return std::move(*rows);
}

Result<std::vector<ClusterClaimRow>, AppError> claims_of_kind_with_first_evidence(db::Pool& pool,
                                                                                 const VaultId& vault_id,
                                                                                 const UserId& owner,
                                                                                 const std::string& claim_kind,
                                                                                 std::int64_t limit) {
    auto conn = TRY_MAP(pool.acquire(), [](const db::DbError& e) { return AppError::database(e.message); });
    auto rows = db::query_rows<ClusterClaimRow>(
        *conn,
        "SELECT c.claim_id, c.statement, c.confidence, c.asserted_at,\n"
        "ce.evidence_id, ce.source_type, ce.source_id, ce.snippet_text\n"
        "FROM claim c\n"
        "LEFT JOIN claim_evidence ce ON ce.claim_id = c.claim_id AND ce.evidence_id = (\n"
        "    SELECT ce2.evidence_id FROM claim_evidence ce2 WHERE ce2.claim_id = c.claim_id\n"
        "    ORDER BY ce2.ordinal ASC, ce2.created_at ASC LIMIT 1)\n"
        "WHERE c.vault_id = ? AND c.owner_user_id = ? AND c.claim_kind = ?\n"
        "AND c.deleted_at IS NULL AND c.verification_state != 'superseded'\n"
        "ORDER BY CASE c.confidence WHEN 'high' THEN 0 WHEN 'medium' THEN 1 ELSE 2 END ASC, c.asserted_at DESC\n"
        "LIMIT ?",
        vault_id.str(), owner.str(), claim_kind, limit);
    if (!rows) return lumeth::database_error(rows.error());
    return std::move(*rows);
}

}  // namespace lumeth::claims
