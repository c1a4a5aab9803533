// Read-only summaries of a vault's knowledge graph that other areas rank by: the visible
// entities that many live documents mention, and the strongest relations between visible
// entities. Each read is one statement on the caller's connection; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/sqlite.h"

namespace lumeth::entities {

// A visible entity with the number of distinct live documents that mention it.
struct MentionedEntity {
    std::string entity_id;
    std::string canonical_name;
    std::string entity_type;
    std::int64_t doc_count = 0;
};
LUMETH_RECORD(MentionedEntity, entity_id, canonical_name, entity_type, doc_count)

// The vault's visible entities mentioned in at least `min_documents` live documents, most
// mentioned first, at most `limit`.
db::DbResult<std::vector<MentionedEntity>> most_mentioned_entities(db::Connection& conn, const VaultId& vault_id,
                                                                   std::int64_t min_documents, std::int64_t limit);

// A relation that is not rejected, between two visible entities, with both ends' names.
struct RankedRelation {
    std::string relation_id;
    std::string relation_type;
    std::optional<double> confidence;
    std::string entity_id_from;
    std::string entity_id_to;
    std::string from_name;
    std::string from_type;
    std::string to_name;
    std::string to_type;
};
LUMETH_RECORD(RankedRelation, relation_id, relation_type, confidence, entity_id_from, entity_id_to, from_name,
              from_type, to_name, to_type)

// The vault's relations, highest confidence first (unknown confidence last), at most `limit`.
db::DbResult<std::vector<RankedRelation>> strongest_relations(db::Connection& conn, const VaultId& vault_id,
                                                              std::int64_t limit);

}  // namespace lumeth::entities
