/*
 * Compiles a user's current claims into a profile with separate, capped lists for principles,
 * beliefs, preferences, constraints and active decisions. build_opinion_profile checks the
 * filters, reads the newest claims, fetches the entity names linked to them in one further query,
 * and then deals the claims out by kind. Rows stay in newest-first order throughout, which is why
 * each cap keeps the latest claims.
 */
#include "lumeth/backend/services/trust/opinion_profile.h"

#include <map>

#include "lumeth/backend/services/claims/checks.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::trust {
namespace {

struct ProfileRow {
    std::string claim_id;
    std::string claim_kind;
    std::string statement;
    std::string confidence;
    std::string asserted_at;
};
LUMETH_RECORD(ProfileRow, claim_id, claim_kind, statement, confidence, asserted_at)

// The entity names of the claims' links, by claim, oldest link first.
Result<std::map<std::string, std::vector<std::string>>, AppError> linked_entity_names(
    db::Connection& conn, const VaultId& vault_id, const std::vector<ProfileRow>& rows) {
    std::map<std::string, std::vector<std::string>> names;
    std::string ph;
    // Builds one placeholder per claim, so three rows give "?,?,?". The values themselves are
    // bound below and do not enter the SQL text.
    for (std::size_t i = 0; i < rows.size(); ++i) ph += i ? ",?" : "?";
    auto stmt = conn.prepare_uncached(
        "SELECT cel.claim_id, e.canonical_name\n"
        "               FROM claim_entity_link cel\n"
        "               JOIN entity e ON cel.entity_id = e.entity_id\n"
        "               WHERE cel.claim_id IN (" +
        ph +
        ") AND e.vault_id = ?\n"
        "               ORDER BY cel.created_at ASC, cel.rowid ASC");
    if (!stmt) return lumeth::database_error(stmt.error());
    int index = 1;
    // Binding follows the text: the claim ids take positions 1 to n and the vault id takes n + 1,
    // which is where index stands after the loop.
    for (const auto& row : rows) stmt->bind(index++, row.claim_id);
    stmt->bind(index, vault_id.str());
    while (true) {
        auto row = stmt->step();
        if (!row) return lumeth::database_error(row.error());
        if (!*row) break;
        // A claim without links gets no entry, so the caller has to look it up with find. Names
        // are not deduplicated.
        names[stmt->text(0)].push_back(stmt->text(1));
    }
    return names;
}

// The list a claim of that kind goes to, with its cap; none for facts and hypotheses.
std::pair<std::vector<OpinionProfileEntry>*, std::size_t> list_for_kind(OpinionProfile& profile,
                                                                        std::string_view kind) {
    if (kind == "principle") return {&profile.principles, kMaxPrinciples};
    if (kind == "belief") return {&profile.beliefs, kMaxBeliefs};
    if (kind == "preference") return {&profile.preferences, kMaxPreferences};
    if (kind == "constraint") return {&profile.constraints, kMaxConstraints};
    if (kind == "decision") return {&profile.active_decisions, kMaxActiveDecisions};
    return {nullptr, 0};
}

}  // namespace

Result<OpinionProfile, AppError> build_opinion_profile(db::Pool& pool, const VaultId& vault_id, const UserId& user_id,
                                                       const std::optional<std::string>& scope,
                                                       const std::optional<std::string>& project_id) {
    std::optional<std::string> scope_filter;
    // A blank scope counts as no filter. Any other is normalized first and must then be a known
    // scope, or the request is refused before a connection is taken.
    if (scope && !is_blank(*scope)) {
        scope_filter = claims::normalize_choice(*scope);
        if (!claims::is_one_of(*scope_filter, claims::kScopes))
            return std::unexpected(AppError::bad_request("Invalid scope: " + *scope_filter));
    }
    const std::optional<std::string> project_filter = trim_optional(project_id);

    std::string where =
        "c.vault_id = ? AND c.owner_user_id = ? AND c.deleted_at IS NULL AND c.verification_state != 'superseded' "
        "AND c.superseded_at IS NULL";
    // The order of these two additions matters, because the binds below assign positions in the
    // same order.
    if (scope_filter) where += " AND c.scope = ?";
    if (project_filter) where += " AND c.project_id = ?";

    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto stmt = (*conn)->prepare_uncached(
        "SELECT c.claim_id, c.claim_kind, c.statement, c.confidence, c.asserted_at\n"
        "           FROM claim c\n"
        "           WHERE " +
        where +
        "\n"
        "           ORDER BY c.asserted_at DESC\n"
        "           LIMIT " +
        std::to_string(kProfileRows));
    if (!stmt) return lumeth::database_error(stmt.error());
    stmt->bind_all(vault_id.str(), user_id.str());
    // The vault and owner took positions 1 and 2. A project filter is therefore number 4 when a
    // scope is given and number 3 when it is not.
    int index = 3;
    if (scope_filter) stmt->bind(index++, *scope_filter);
    if (project_filter) stmt->bind(index, *project_filter);
    std::vector<ProfileRow> rows;
    while (true) {
        auto row = stmt->step();
        if (!row) return lumeth::database_error(row.error());
        if (!*row) break;
        rows.push_back(db::read_row<ProfileRow>(*stmt));
    }

    std::map<std::string, std::vector<std::string>> names;
    // With no claims there is nothing to look up, and the IN list would have no placeholders.
    if (!rows.empty()) names = TRY(linked_entity_names(**conn, vault_id, rows));

    OpinionProfile profile;
    for (auto& row : rows) {
        // The list pointer refers into the local profile, so it is used within this pass and not
        // kept.
        auto [list, cap] = list_for_kind(profile, row.claim_kind);
        // Tested before the moves below. Kinds without a list and claims beyond the cap are passed
        // over, and the loop continues because later rows may belong to lists with room.
        if (!list || list->size() >= cap) continue;
        OpinionProfileEntry entry{std::move(row.claim_id),
                                  std::move(row.statement),
                                  std::move(row.confidence),
                                  std::move(row.asserted_at),
                                  {}};
        // The lookup uses the entry's id because the row's own was moved out just above.
        if (auto it = names.find(entry.claim_id); it != names.end()) entry.entity_links = it->second;
        list->push_back(std::move(entry));
    }
    profile.compiled_at = now_rfc3339();
    return profile;
}

}  // namespace lumeth::trust
