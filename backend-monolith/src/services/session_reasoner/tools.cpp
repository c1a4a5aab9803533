/*
 * Runs the lookups a reasoning step can ask for: a broad retrieval search, a walk over entity
 * relations and a search of earlier claims. run_reasoner_tool chooses between the first two by
 * name, and each appends to a vector owned by the caller and reports only what it added itself.
 * Thin results are not errors but raise an uncertainty signal, which open_questions_from_signals
 * can later turn into a question. The graph walk goes from names to seed entity ids to relation
 * paths.
 */
#include <algorithm>

#include "lumeth/backend/services/claims/read.h"
#include "lumeth/backend/services/entities/graph_walks.h"
#include "lumeth/backend/services/retrieval/graph.h"
#include "lumeth/backend/services/retrieval/pipeline.h"
#include "lumeth/backend/services/retrieval/session_context.h"
#include "lumeth/backend/services/session_reasoner/reasoner.h"
#include "lumeth/base/unicode.h"

namespace lumeth::session_reasoner {
namespace {

constexpr std::size_t kBroadLimit = 12;
constexpr std::size_t kMaxSeedNames = 4;
constexpr std::int64_t kSeedsPerName = 5;
constexpr std::uint32_t kGraphDepth = 2;
constexpr std::uint32_t kMaxGraphDepth = 3;
constexpr std::size_t kGraphPathLimit = 20;
constexpr std::size_t kDefaultClaimLimit = 10;

// Turns a failed acquire into an AppError, so callers can use TRY on it.
Result<db::PooledConnection, AppError> connection(db::Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return database_error(conn.error());
    return std::move(*conn);
}

// Blank input falls back to the session's question, so a step without its own query still searches
// for something useful.
Result<ToolOutcome, AppError> broad_search(const db::PoolHandle& pool, const VaultId& vault_id, std::string_view input,
                                           std::string_view question, const retrieval::RetrievalService& retrieval,
                                           std::vector<EvidenceHit>& evidence, std::stop_token stop) {
    const std::string_view text = is_blank(input) ? question : input;
    retrieval::RetrievalRequest request;
    request.query = retrieval::cut_session_context(trim_white_space(text));
    request.limit = kBroadLimit;
    request.include_memory = true;
    // Personal memory stays out of reasoning evidence, whereas compute_session_cards asks for it.
    request.include_personal_memory = false;
    auto results = TRY(retrieval::hybrid_retrieve(retrieval, pool, vault_id.str(), std::move(request), stop));
    auto hits = to_evidence_hits(results, "broad");
    // The evidence vector may already hold hits from earlier steps, so the count comes from this
    // call's hits and not from the size of the vector.
    const std::size_t n = hits.size();
    evidence.insert(evidence.end(), std::make_move_iterator(hits.begin()), std::make_move_iterator(hits.end()));
    ToolOutcome outcome;
    // Zero or one hit raises the signal, but the step still succeeds.
    if (n < 2) outcome.uncertainty_signals.emplace_back("limited_broad_results");
    outcome.tool_output_summary = "Broad search returned " + std::to_string(n) + " evidence items";
    outcome.evidence_count = n;
    outcome.tool_used = "broad_search";
    return outcome;
}

// The input is a comma-separated list of names, of which the first kMaxSeedNames are used. If no
// name resolves to an entity, the walk returns no paths, and the outcome reports 0 paths from 0
// seeds with the weak connectivity signal.
Result<ToolOutcome, AppError> graph_tool(db::Pool& pool, const VaultId& vault_id, std::string_view input,
                                         std::vector<GraphPath>& paths) {
    std::vector<std::string> names = split_trimmed(input, ',');
    if (names.size() > kMaxSeedNames) names.resize(kMaxSeedNames);
    const auto seeds = TRY(resolve_seed_entities(pool, vault_id, names));
    auto found = TRY(traverse_relation_paths(pool, vault_id, seeds, kGraphDepth, kGraphPathLimit));
    const std::size_t n = found.size();
    paths.insert(paths.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    ToolOutcome outcome;
    if (n < 2) outcome.uncertainty_signals.emplace_back("weak_graph_connectivity");
    outcome.tool_output_summary = "Graph traversal returned " + std::to_string(n) + " relation paths from " +
                                  std::to_string(seeds.size()) + " seed entities";
    outcome.evidence_count = n;
    outcome.tool_used = "graph_path";
    return outcome;
}

}  // namespace

// Any tool name other than "graph_path" runs the broad search instead of failing. The graph tool
// leaves evidence untouched, the search leaves paths untouched, and the stop token reaches only
// the search.
Result<ToolOutcome, AppError> run_reasoner_tool(const db::PoolHandle& pool, const VaultId& vault_id,
                                                std::string_view tool, std::string_view input,
                                                std::string_view question, const retrieval::RetrievalService& retrieval,
                                                std::vector<EvidenceHit>& evidence, std::vector<GraphPath>& paths,
                                                std::stop_token stop) {
    if (tool == "graph_path") return graph_tool(*pool, vault_id, input, paths);
    return broad_search(pool, vault_id, input, question, retrieval, evidence, std::move(stop));
}

// Collects entity ids for the names in order of first appearance, at most 4 names times 5 ids, so
// 20 seeds. An empty list returns before a connection is taken.
Result<std::vector<std::string>, AppError> resolve_seed_entities(db::Pool& pool, const VaultId& vault_id,
                                                                 const std::vector<std::string>& names) {
    std::vector<std::string> seeds;
    if (names.empty()) return seeds;
    auto conn = TRY(connection(pool));
    for (std::size_t i = 0; i < names.size() && i < kMaxSeedNames; ++i) {
        // The surrounding percent signs make LIKE match the name anywhere in the text, so "sleep"
        // also finds "sleep quality".
        auto ids = entities::entity_ids_like(*conn, vault_id, "%" + names[i] + "%", kSeedsPerName);
        if (!ids) return database_error(ids.error());
        // Two names can match the same entity, and a repeated seed would also inflate the seed
        // count in the summary.
        for (auto& id : *ids)
            if (std::find(seeds.begin(), seeds.end(), id) == seeds.end()) seeds.push_back(std::move(id));
    }
    return seeds;
}

// Out-of-range arguments are adjusted, not refused: depth 0 becomes 1, depth 9 becomes 3, and
// limit 0 means the default of 20. Without seeds it returns an empty list and never touches the
// database.
Result<std::vector<GraphPath>, AppError> traverse_relation_paths(db::Pool& pool, const VaultId& vault_id,
                                                                 const std::vector<std::string>& seeds,
                                                                 std::uint32_t depth, std::size_t limit) {
    std::vector<GraphPath> paths;
    if (seeds.empty()) return paths;
    depth = std::clamp<std::uint32_t>(depth, 1, kMaxGraphDepth);
    if (limit == 0) limit = kGraphPathLimit;
    auto conn = TRY(connection(pool));
    auto walked = entities::walk_relations(*conn, vault_id, seeds, depth, limit);
    if (!walked) return database_error(walked.error());
    for (auto& r : *walked)
        paths.push_back(GraphPath{std::move(r.from_name), std::move(r.relation_type), std::move(r.to_name), r.hop,
                                  std::move(r.evidence_quote), std::move(r.relation_id)});
    return paths;
}

// A limit of 0 stands for the default of 10, not for no rows. The term becomes a LIKE pattern
// through like_pattern, and errors from the claims service are passed on unchanged.
Result<std::vector<HistoricalClaim>, AppError> search_historical_claims(db::Pool& pool, const VaultId& vault_id,
                                                                        const UserId& user_id, std::string_view term,
                                                                        std::size_t limit, bool include_superseded) {
    if (limit == 0) limit = kDefaultClaimLimit;
    return claims::claims_with_statement_like(pool, vault_id, user_id, retrieval::like_pattern(term),
                                              static_cast<std::int64_t>(limit), include_superseded);
}

}  // namespace lumeth::session_reasoner
