/*
 * Finds documents through the entities they mention. graph_alias_search turns each of up to three
 * texts into terms, matches them against entity aliases in SQL, extends the matches by one
 * accepted relation, and scores documents by their mentions of those entities. The SQL is built
 * from three fixed pieces with the alias conditions and the scope filter placed between them, so
 * the pieces, the placeholders and the bind order must change together. Hits of all texts are
 * merged by document, the better weighted score winning, then sorted, cut to the limit and ranked
 * from 1.
 */
#include "lumeth/backend/services/retrieval/graph.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <unordered_map>

#include "lumeth/backend/services/retrieval/cancel.h"
#include "lumeth/backend/services/retrieval/text.h"

namespace lumeth::retrieval {
namespace {

constexpr std::size_t kMaxGraphTexts = 3;
// Later texts count for less: a document scoring 2.0 on the second text is entered as 1.8. Raising
// kMaxGraphTexts without adding a weight would still compile and leave that weight at zero.
constexpr std::array<float, kMaxGraphTexts> kGraphTextWeights = {1.0f, 0.9f, 0.84f};
// Puts later texts behind in ties: row 1 of the second text gets provisional rank 13, and of the
// third 25.
constexpr std::size_t kRankOffsetPerText = 12;
constexpr float kGraphTieEpsilon = 0.000001f;

// Ends inside an open parenthesis, where the alias conditions go. Only aliases that match a term
// take part in the MAX, so the 1.5 needs a verified alias among the matching ones.
constexpr std::string_view kMatchedHead =
    "WITH matched_entities AS ("
    "SELECT DISTINCT e.entity_id, e.canonical_name AS entity_name, "
    "MAX(CASE WHEN ea.is_verified = 1 THEN 1.5 ELSE 1.0 END) AS verified_bonus "
    "FROM entity e JOIN entity_alias ea ON e.entity_id = ea.entity_id "
    "WHERE e.vault_id = ? AND (";

// Relations are followed in both directions, at half their confidence, or 0.3 if none of an
// entity's relations has one. Importance grows with the logarithm of live mentions: a verified
// direct match mentioned 4 times in all gives 1.5 * ln 5, about 2.41, per mention. The text ends
// inside a WHERE clause so that a scope condition can follow with AND.
constexpr std::string_view kAfterTerms =
    ") GROUP BY e.entity_id), "
    "related_entities AS ("
    "SELECT entity_id, MAX(entity_name) AS entity_name, MAX(relation_weight) AS relation_weight FROM ("
    "SELECT DISTINCT r.entity_id_to AS entity_id, e2.canonical_name AS entity_name, "
    "r.confidence * 0.5 AS relation_weight "
    "FROM relation r JOIN matched_entities me ON r.entity_id_from = me.entity_id "
    "JOIN entity e2 ON e2.entity_id = r.entity_id_to "
    "WHERE r.vault_id = ? AND r.status IN ('accepted', 'edited') "
    "UNION ALL "
    "SELECT DISTINCT r.entity_id_from AS entity_id, e2.canonical_name AS entity_name, "
    "r.confidence * 0.5 AS relation_weight "
    "FROM relation r JOIN matched_entities me ON r.entity_id_to = me.entity_id "
    "JOIN entity e2 ON e2.entity_id = r.entity_id_from "
    "WHERE r.vault_id = ? AND r.status IN ('accepted', 'edited')"
    ") GROUP BY entity_id), "
    "all_relevant_entities AS ("
    "SELECT entity_id, entity_name, verified_bonus AS weight, 0 AS hop_distance, "
    "'direct_entity_match' AS relation_path FROM matched_entities "
    "UNION ALL "
    "SELECT entity_id, entity_name, COALESCE(relation_weight, 0.3) AS weight, 1 AS hop_distance, "
    "'one_hop_relation' AS relation_path FROM related_entities), "
    "entity_importance AS ("
    "SELECT are.entity_id, COUNT(DISTINCT em.mention_id) AS total_mentions, "
    "LN(COUNT(DISTINCT em.mention_id) + 1) AS importance_score "
    "FROM (SELECT DISTINCT entity_id FROM all_relevant_entities) are "
    "JOIN entity_mention em ON em.entity_id = are.entity_id "
    "JOIN document d ON d.doc_id = em.doc_id "
    "WHERE d.deleted_at IS NULL GROUP BY are.entity_id), "
    "doc_entity_scores AS ("
    "SELECT em.doc_id, are.entity_id, are.entity_name, are.hop_distance, are.relation_path, "
    "SUM(are.weight * COALESCE(ei.importance_score, 1.0)) AS contribution, COUNT(*) AS mention_count "
    "FROM entity_mention em "
    "JOIN all_relevant_entities are ON em.entity_id = are.entity_id "
    "JOIN document d ON d.doc_id = em.doc_id "
    "LEFT JOIN entity_importance ei ON ei.entity_id = are.entity_id "
    "WHERE d.vault_id = ? AND d.deleted_at IS NULL";

constexpr std::string_view kTail =
    " GROUP BY em.doc_id, are.entity_id, are.entity_name, are.hop_distance, are.relation_path), "
    "doc_scores AS ("
    "SELECT doc_id, SUM(contribution) / CAST(SUM(mention_count) AS REAL) AS graph_score "
    "FROM doc_entity_scores GROUP BY doc_id), "
    "top_entity AS ("
    "SELECT doc_id, entity_id, entity_name, hop_distance, relation_path FROM ("
    "SELECT doc_id, entity_id, entity_name, hop_distance, relation_path, "
    "ROW_NUMBER() OVER (PARTITION BY doc_id ORDER BY contribution DESC, mention_count DESC) AS rn "
    "FROM doc_entity_scores) WHERE rn = 1) "
    "SELECT ds.doc_id, ds.graph_score, te.entity_id AS top_entity_id, te.entity_name AS top_entity_name, "
    "te.hop_distance, te.relation_path "
    "FROM doc_scores ds LEFT JOIN top_entity te ON te.doc_id = ds.doc_id "
    "ORDER BY ds.graph_score DESC LIMIT ?";

// Keeps the tie-breaking rank apart from the hit's own rank, which is only set after the final
// sort.
struct Provisional {
    GraphHit hit;
    std::size_t provisional_rank = 0;
};

void collect_token(std::vector<std::string>& terms, std::set<std::string>& seen, std::string_view token) {
    collect_graph_term(terms, seen, token);
    if (auto variant = ascii_query_variant(token)) {
        collect_graph_term(terms, seen, *variant);
        for (const auto& spelling : spelling_variants(*variant)) collect_graph_term(terms, seen, spelling);
    }
}

}  // namespace

// Each token is tried as written, then in its ASCII variant and that variant's spellings, with the
// term limit tested before every token.
std::vector<std::string> graph_terms(std::string_view text) {
    std::vector<std::string> terms;
    std::set<std::string> seen;
    for (const auto& token : split_white_space(text)) {
        if (terms.size() >= kMaxGraphTerms) break;
        collect_token(terms, seen, token);
    }
    // When no token gave a term, the whole text is tried as one. The result can still be empty,
    // and graph_alias_search tests for that.
    if (terms.empty()) collect_token(terms, seen, text);
    return terms;
}

// Escapes the LIKE wildcards and the escape character itself, so that they match literally: 50%_a
// becomes %50\%\_a%. It depends on the ESCAPE clause that graph_alias_search adds to each
// condition.
std::string like_pattern(std::string_view term) {
    std::string out = "%";
    for (char c : term) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

Result<std::vector<GraphHit>, AppError> graph_alias_search(db::Pool& pool, const std::string& vault_id,
                                                                 const std::vector<std::string>& texts,
                                                                 std::size_t limit,
                                                                 const scope::ScopeFilter& scope_filter,
                                                                 std::stop_token stop) {
    if (limit == 0 || texts.empty()) return std::vector<GraphHit>{};
    // The column prefix d must stay the alias of document in the last WHERE of kAfterTerms, where
    // this condition is appended.
    const auto condition = scope::sql_in_placeholders(scope_filter, "d.project_id");
    std::vector<Provisional> merged;
    std::unordered_map<std::string, std::size_t> position;

    for (std::size_t i = 0; i < texts.size() && i < kMaxGraphTexts; ++i) {
        const auto terms = graph_terms(texts[i]);
        // Without terms the SQL would hold an empty pair of parentheses and fail to parse.
        if (terms.empty()) continue;
        // Later texts fetch half as many rows but at least 20: a limit of 50 gives 25, a limit of
        // 10 gives 20.
        const std::size_t row_limit = i == 0 ? limit : std::max<std::size_t>(limit / 2, 20);

        std::string sql(kMatchedHead);
        for (std::size_t t = 0; t < terms.size(); ++t)
            sql += t ? " OR LOWER(ea.alias_text) LIKE LOWER(?) ESCAPE '\\'" : "LOWER(ea.alias_text) LIKE LOWER(?) ESCAPE '\\'";
        sql += kAfterTerms;
        if (!condition.sql.empty()) sql += " AND " + condition.sql;
        sql += kTail;

        // Follows the placeholders in textual order: vault, one pattern per term, the vault three
        // times (both relation directions, then the documents), the scope values and the row
        // limit. A new vault placeholder in the SQL means changing the count of 3.
        auto bind = [&](db::Stmt& stmt) {
            int index = 1;
            stmt.bind(index++, vault_id);
            for (const auto& term : terms) stmt.bind(index++, like_pattern(term));
            for (int v = 0; v < 3; ++v) stmt.bind(index++, vault_id);
            for (const auto& value : condition.binds) stmt.bind(index++, value);
            stmt.bind(index, static_cast<std::int64_t>(row_limit));
        };
        std::size_t p = 0;
        // The text varies only with the number of terms and the scope's shape; compiling this
        // statement costs more than running it on most vaults, so it is kept unless the scope
        // names several projects (a shape per count).
        const auto preparation = condition.binds.size() <= 1 ? Preparation::Cached : Preparation::Once;
        auto on_row = [&](db::Stmt& row) {
            ++p;
            Provisional candidate;
            candidate.hit.doc_id = row.text(0);
            candidate.hit.graph_score = kGraphTextWeights[i] * static_cast<float>(row.real(1));
            candidate.hit.top_entity_id = row.optional_text(2);
            candidate.hit.top_entity_name = row.optional_text(3);
            if (auto hop = row.optional_int64(4)) candidate.hit.hop_distance = static_cast<std::uint32_t>(*hop);
            if (auto path = row.optional_text(5)) candidate.hit.relation_path = std::vector<std::string>{*path};
            candidate.provisional_rank = p + kRankOffsetPerText * i;

            auto found = position.find(candidate.hit.doc_id);
            if (found == position.end()) {
                // Stores the index the hit is about to take, and must read doc_id before the next
                // line moves the candidate away.
                position.emplace(candidate.hit.doc_id, merged.size());
                merged.push_back(std::move(candidate));
                return;
            }
            Provisional& stored = merged[found->second];
            const float a = candidate.hit.graph_score, b = stored.hit.graph_score;
            // The whole hit is replaced, so the entity and path always belong to the score kept. A
            // first-text score of 1.0 loses to 1.2 from the second, weighted to 1.08. Replacing in
            // place keeps the indexes in position valid.
            if (a > b || (std::fabs(a - b) < kGraphTieEpsilon && candidate.provisional_rank < stored.provisional_rank))
                stored = std::move(candidate);
        };
        // A failure on any text ends the search, dropping the hits already merged.
        TRY(for_each_row(pool, stop, sql, bind, on_row, preparation));
    }

    // Compares exactly where the merge allows a tolerance: near-equality is not transitive and
    // would break the ordering std::stable_sort requires.
    std::stable_sort(merged.begin(), merged.end(), [](const Provisional& x, const Provisional& y) {
        const float a = x.hit.graph_score, b = y.hit.graph_score;
        if (a > b) return true;
        if (a < b) return false;
        return x.provisional_rank < y.provisional_rank;  // equal or not comparable
    });
    std::vector<GraphHit> out;
    for (auto& entry : merged) {
        if (out.size() >= limit) break;
        // Provisional ranks can repeat across texts (row 13 of the first and row 1 of the second
        // are both 13), so the final rank is counted afresh.
        entry.hit.rank = out.size() + 1;
        out.push_back(std::move(entry.hit));
    }
    return out;
}

}  // namespace lumeth::retrieval
