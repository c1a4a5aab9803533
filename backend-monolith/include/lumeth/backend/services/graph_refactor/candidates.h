// The cleanup analysis of a vault's knowledge graph: possibly duplicate entity pairs (by
// name key and by cross-language co-mention), weak inferred relations, orphan entities,
// duplicate relation groups, competing relation types and two totals; the snapshot hash
// that fingerprints one analysis; and the membership checks every refactoring stage uses.
// Every list has a defined order with id tie-breaks, so two analyses of an unchanged graph
// hash alike. Reads only (a read model over the graph tables, like retrieval's); each query
// runs by itself on a pooled connection. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::graph_refactor {

inline constexpr std::size_t kMaxMergeCandidates = 50;
inline constexpr std::size_t kMaxWeakRelations = 80;
inline constexpr std::size_t kMaxOrphans = 60;
inline constexpr std::size_t kMaxTypeConflicts = 20;
inline constexpr std::size_t kMaxCoMentionPairs = 30;
inline constexpr std::size_t kMaxEntitiesPerKey = 10;

struct MergeCandidate {
    std::string a_id;
    std::string a_name;
    std::string a_type;
    std::vector<std::string> a_aliases;
    std::string b_id;
    std::string b_name;
    std::string b_type;
    std::vector<std::string> b_aliases;
    std::vector<std::string> shared_aliases;  // shared name keys, or {"cross-language"}
    std::int64_t a_mentions = 0;
    std::int64_t a_relations = 0;
    std::int64_t b_mentions = 0;
    std::int64_t b_relations = 0;
};

struct WeakRelation {
    std::string relation_id;
    std::string from_name;
    std::string to_name;
    std::string relation_type;
    std::optional<float> confidence;
    std::int64_t evidence_count = 0;
};

struct OrphanEntity {
    std::string entity_id;
    std::string canonical_name;
    std::string entity_type;
    std::int64_t mention_count = 0;
    std::int64_t alias_count = 0;
};

struct DuplicateRelationGroup {
    std::string keep_relation_id;
    std::vector<std::string> remove_relation_ids;
    std::string from_name;
    std::string to_name;
    std::string relation_type;
};

struct RelationTypeConflict {
    std::string type_a;
    std::string type_b;
    std::int64_t count = 0;
    std::string example_from;
    std::string example_to;
};

struct RefactorCandidates {
    std::vector<MergeCandidate> merge_candidates;
    std::vector<WeakRelation> weak_relations;
    std::vector<OrphanEntity> orphan_entities;
    std::vector<DuplicateRelationGroup> duplicate_relations;
    std::vector<RelationTypeConflict> relation_type_conflicts;
    std::int64_t total_entities = 0;
    std::int64_t total_relations = 0;

    // All five lists empty.
    bool empty() const;
    // merge candidates + weak relations + orphans + duplicate groups (conflicts do not count).
    std::int64_t cleanup_total() const;
};

// The key of a name: trimmed, transliterated to ASCII, split at white space, lower-cased,
// joined with one blank ("  Müller  GmbH " gives "muller gmbh").
std::string normalize_entity_name(std::string_view name);

// Up to 50 pairs of visible entities of one type: those sharing a name key (2 to 10 entities
// a key; keys under 2 bytes ignored), then co-mentioned pairs whose dominant alias languages
// differ; ordered by shared keys, then mentions, descending (stable). Internal
// "collect_merge_candidates entities: {}" / "collect_merge_candidates aliases: {}"; a failed
// co-mention query contributes nothing.
Result<std::vector<MergeCandidate>, AppError> find_duplicate_entities(db::Pool& pool, const std::string& vault_id);

// The whole vault's analysis; Internal with the failed step's message
// ("collect_weak_relations: {}", "collect_orphan_entities: {}", ...).
Result<RefactorCandidates, AppError> analyze_refactor_candidates(db::Pool& pool, const std::string& vault_id);

// SHA-256 over the ids the analysis would act on (merge pairs, weak relations, orphans,
// kept relations of duplicate groups), in list order, no separators; 64 lower-case hex digits.
std::string graph_snapshot_hash(const RefactorCandidates& candidates);

// An entity row with that id in the vault (hidden counts). Internal "entity_in_vault: {}".
Result<bool, AppError> entity_in_vault(db::Pool& pool, const std::string& vault_id, const std::string& entity_id);
// A current (not superseded) relation of the vault, any status. Internal "relation_in_vault: {}".
Result<bool, AppError> relation_in_vault(db::Pool& pool, const std::string& vault_id, const std::string& relation_id);

// True when `other` is a current relation of the vault with the same ends and type as the
// current relation `keep` (one duplicate group). Internal "relation_in_vault: {}".
Result<bool, AppError> same_relation_group(db::Pool& pool, const std::string& vault_id, const std::string& keep_id,
                                           const std::string& other_id);

}  // namespace lumeth::graph_refactor
