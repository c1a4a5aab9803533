// The relation reads: a vault's relations a page at a time (newest first, filtered by
// status, by a confidence floor for inferred relations and by project scope), one
// relation in detail, and the relations of one entity; and the two batch reads they share
// (endpoint summaries and the newest evidence samples per relation). Each read runs its
// statements one after another outside a transaction. Reads only; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumeth/backend/services/relations/records.h"
#include "lumeth/backend/services/scope.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"

namespace lumeth::relations {

inline constexpr std::size_t kSummaryChunk = 500;
inline constexpr std::int64_t kListSamples = 3;
inline constexpr std::int64_t kDetailSamples = 5;
inline constexpr std::int64_t kMaxEntityRelations = 500;

struct RelationPage {
    std::vector<RelationListItem> items;  // evidence_samples still empty
    std::int64_t total = 0;
};

struct RelationFilter {
    std::optional<RelationStatus> status;
    std::optional<float> min_confidence;  // applies to inferred relations; checked by the caller
    scope::ScopeFilter scope = scope::All{};
};

// The page statement of query_relations for a filter, with its placeholders (the query
// plan that the benchmark checks).
std::string relation_page_statement(const RelationFilter& filter);

// The page (limit and offset already clamped) and the number of all matches.
Result<RelationPage, AppError> query_relations(db::Pool& pool, const VaultId& vault_id, const RelationFilter& filter,
                                               std::int32_t limit, std::int32_t offset);

// The entities among `ids` that exist, by id (no vault condition), read in chunks of
// kSummaryChunk ids.
Result<std::map<std::string, EntitySummary>, AppError> load_entity_summaries(db::Pool& pool,
                                                                             const std::set<std::string>& ids);

// Up to `per_relation` samples of each relation's evidence in live in-scope documents,
// newest first; relations without any are absent.
Result<std::map<std::string, std::vector<RelationEvidenceSample>>, AppError> load_relation_evidence_samples(
    db::Pool& pool, const std::vector<std::string>& relation_ids, std::int64_t per_relation,
    const scope::ScopeFilter& scope);

// One entity's summary by id. NotFound "Entity not found: {id}".
Result<EntitySummary, AppError> load_entity_summary(db::Pool& pool, const std::string& entity_id);

// One relation of the vault with kDetailSamples samples; under a scope other than all, the
// relation must have evidence in a live in-scope document. NotFound "Relation not found:
// {id}", "Entity not found: {id}" for a missing end.
Result<RelationListItem, AppError> load_relation_detail(db::Pool& pool, const VaultId& vault_id,
                                                        const std::string& relation_id, const scope::ScopeFilter& scope);

// The relations of an entity (checked by the caller to be of the vault), newest first,
// the kMaxEntityRelations newest read, then rejected ones left out unless asked for and
// inferred ones below `min_confidence` (none counting as 0) left out.
Result<std::vector<RelationListItem>, AppError> list_entity_relations(db::Pool& pool, const VaultId& vault_id,
                                                                      const EntityId& entity_id, bool include_rejected,
                                                                      std::optional<float> min_confidence,
                                                                      const scope::ScopeFilter& scope);

}  // namespace lumeth::relations
