// Entity merge: folding a duplicate entity (the source) into the entity that stays (the
// target). Its aliases, mentions, claim links and both ends of its relations move to the
// target; rows that would then repeat one of the target's are merged into it; relations
// that became duplicates collapse into the best one, which keeps the evidence of all;
// relations that became self-loops go; the source is deleted. All of it is one IMMEDIATE
// transaction. Afterwards, outside it, the merge is remembered as a tombstone suppression
// rule and a user override (a failure of either is not reported). Called by the merge
// route and by graph refactoring; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/backend/services/claims/entity_links.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::entities {

// Rows as they were stored before the merge removed them.
struct RemovedEntity {
    std::string entity_id;
    std::string canonical_name;
    std::string entity_type;
    std::string vault_id;
    std::string created_at;
    std::int64_t revision = 1;
    bool is_hidden = false;
    std::string ds_kind;
    bool is_graph_anchor = false;
    std::optional<std::string> graph_anchored_at;
};
LUMETH_RECORD(RemovedEntity, entity_id, canonical_name, entity_type, vault_id, created_at, revision, is_hidden, ds_kind,
              is_graph_anchor, graph_anchored_at)

struct RemovedAlias {
    std::string alias_id;
    std::string entity_id;
    std::string alias_text;
    std::string language_code;
    bool is_verified = false;
};
LUMETH_RECORD(RemovedAlias, alias_id, entity_id, alias_text, language_code, is_verified)

struct RemovedMention {
    std::string mention_id;
    std::string entity_id;
    std::string doc_id;
    std::optional<std::string> doc_version_id;
    std::optional<std::string> anchor_id;
};
LUMETH_RECORD(RemovedMention, mention_id, entity_id, doc_id, doc_version_id, anchor_id)

// Endpoints as they were before the merge re-pointed them.
struct RemovedRelation {
    std::string relation_id;
    std::string entity_id_from;
    std::string relation_type;
    std::string entity_id_to;
    std::string status;
    std::optional<double> confidence;
    std::string vault_id;
    std::string created_at;
    std::int64_t revision = 1;
    std::optional<std::string> asserted_at;
    std::optional<std::string> superseded_at;
    std::optional<std::string> superseded_by_id;
    std::optional<std::string> source_relation_label;
};
LUMETH_RECORD(RemovedRelation, relation_id, entity_id_from, relation_type, entity_id_to, status, confidence, vault_id,
              created_at, revision, asserted_at, superseded_at, superseded_by_id, source_relation_label)

struct RemovedEvidence {
    std::string relation_evidence_id;
    std::string relation_id;
    std::string anchor_id;
};
LUMETH_RECORD(RemovedEvidence, relation_evidence_id, relation_id, anchor_id)

// Every row the merge deleted: the source itself, the source's aliases and mentions that
// repeated the target's, the claim links that repeated one of the target's in the same
// role, the relations that collapsed into a survivor or became self-loops, and the
// evidence deleted with them (evidence that moved to a survivor keeps its row).
struct MergeOutcome {
    RemovedEntity source;
    std::vector<RemovedAlias> aliases;
    std::vector<RemovedMention> mentions;
    std::vector<claims::StoredEntityLink> claim_links;
    std::vector<RemovedRelation> relations;
    std::vector<RemovedEvidence> evidence;
};
LUMETH_RECORD(MergeOutcome, source, aliases, mentions, claim_links, relations, evidence)

// Merges `source_id` into `target_id`, both entities of `vault_id`; `caller` is recorded
// on the tombstone. Where the source repeats the target the target's row stays: an alias
// with the same text (ASCII letter case ignored) is dropped, the kept one becoming
// verified when the dropped one was; a mention of the same document is dropped after
// filling the kept one's missing version or anchor from it; a claim link of the same claim
// and role is dropped. Duplicate relations (same ends and type, compared exactly) keep the
// best status (edited, accepted, inferred, rejected, any other), then the highest
// confidence (none last), then the smallest id; a relation that named a collapsed one as
// its successor names the survivor instead, one that named a self-loop names none.
// BadRequest "Cannot merge entity with itself" (before anything else); NotFound "Target
// entity not found: {id}" / "Source entity not found: {id}" for an entity that is not in
// the vault; Internal "Database error: {}" or the failed step's message. The target's
// name, type, revision and flags stay.
Result<MergeOutcome, AppError> merge_entities(db::Pool& pool, const VaultId& vault_id,
                                              const std::optional<UserId>& caller, const EntityId& target_id,
                                              const EntityId& source_id);

}  // namespace lumeth::entities
