// Read-only summaries of a vault's knowledge graph that other areas rank by: the visible
// entities that many live documents mention, the strongest relations between visible
// entities, the entities mentioned most in recently created documents, one entity of a
// vault and the relations at either end of an entity (the bridge search walks them). Each
// read is one statement on the caller's connection; thread-safe.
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

// An entity mentioned in live documents created within the window, with the mentions in
// those documents and in all live documents.
struct ActiveEntity {
    std::string entity_id;
    std::string canonical_name;
    std::string entity_type;  // as stored
    std::int64_t recent_mention_count = 0;
    std::int64_t total_mention_count = 0;
};
LUMETH_RECORD(ActiveEntity, entity_id, canonical_name, entity_type, recent_mention_count, total_mention_count)

// The vault's entities with mentions in live documents created in the last `window_days`
// days (created_at compared as text with SQLite's datetime), most recent mentions first,
// then most mentions, at most `limit`.
db::DbResult<std::vector<ActiveEntity>> active_entities(db::Connection& conn, const VaultId& vault_id,
                                                        std::int64_t window_days, std::int64_t limit);

// An entity's id, name and type as stored.
struct EntityRow {
    std::string entity_id;
    std::string canonical_name;
    std::string entity_type;
};
LUMETH_RECORD(EntityRow, entity_id, canonical_name, entity_type)

// The entity of the vault with that id (hidden or not); none when the vault has none.
db::DbResult<std::optional<EntityRow>> find_vault_entity(db::Connection& conn, const VaultId& vault_id,
                                                         const std::string& entity_id);

// A relation that is not rejected, at either end of an entity; its confidence is 0.5 where
// none is stored.
struct NeighbourRelation {
    std::string entity_id_from;
    std::string entity_id_to;
    std::string relation_type;
    double confidence = 0.5;
};
LUMETH_RECORD(NeighbourRelation, entity_id_from, entity_id_to, relation_type, confidence)

// The vault's accepted, inferred and edited relations from or to the entity, highest stored
// confidence first (none stored last), at most `limit`.
db::DbResult<std::vector<NeighbourRelation>> relation_neighbours(db::Connection& conn, const VaultId& vault_id,
                                                                 const std::string& entity_id, std::int64_t limit);

}  // namespace lumeth::entities
