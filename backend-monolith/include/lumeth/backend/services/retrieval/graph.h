// Graph search: query texts become search terms that are matched against entity aliases;
// the matched entities, widened by one hop along accepted relations, score the documents
// that mention them (weighted by verification, relation confidence and how often each
// entity is mentioned). One statement per text; reads only. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/backend/services/scope.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"

namespace lumeth::retrieval {

struct GraphHit {
    std::string doc_id;
    std::optional<std::string> top_entity_id;
    std::optional<std::string> top_entity_name;
    std::optional<std::vector<std::string>> relation_path;  // "direct_entity_match" or "one_hop_relation"
    std::optional<std::uint32_t> hop_distance;
    std::size_t rank = 0;  // 1-based
    float graph_score = 0;
};

// The search terms of one text (at most 10): its tokens, their ASCII variants and those
// variants' spellings; the whole text as one token when the tokens give none.
std::vector<std::string> graph_terms(std::string_view text);

// "%term%" with "\", "%" and "_" escaped by "\".
std::string like_pattern(std::string_view term);

// The first three texts with weights 1.0, 0.9, 0.84; at most `limit` hits ranked 1..n.
Result<std::vector<GraphHit>, AppError> graph_alias_search(db::Pool& pool, const std::string& vault_id,
                                                                 const std::vector<std::string>& texts,
                                                                 std::size_t limit, const scope::ScopeFilter& scope,
                                                                 std::stop_token stop = {});

}  // namespace lumeth::retrieval
