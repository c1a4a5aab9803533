// The graph writes of one extraction run of a document: the clean-up of the document's
// previous run, the vault's stored names that the run may reuse, and
// entity resolution with its writes: each extracted entity matched to a stored entity of
// the vault by name, then by verified alias, then by any alias, or created; aliases and
// one mention per entity and document added; then the extracted relations' endpoints
// resolved to entity ids. The writes run on the caller's connection, inside its IMMEDIATE
// transaction and under the vault's graph lock (lock_vault_graph), which the caller holds
// until it commits, so two concurrent runs cannot create one new name twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumeth/backend/services/relations/extraction.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"

namespace lumeth::entities {

// At most this many aliases of a candidate are used anywhere.
inline constexpr std::size_t kMaxExtractedAliases = 12;

// One extracted entity as the run writes it. `entity_type` is the type chosen for a new
// entity (a matched one keeps its own); `language` the alias language.
struct ExtractedEntity {
    std::string canonical_name;  // as the extraction gave it
    std::string entity_type;
    std::string language;
    std::vector<std::string> aliases;
};

struct ExtractedRelation {
    std::string from;
    std::string relation_type;
    std::string to;
    std::string evidence_quote;
    std::optional<double> confidence;
};

// An entity of the run: its id and the candidate's canonical name (also for a matched one).
struct ResolvedEntity {
    std::string entity_id;
    std::string canonical_name;
};

struct ResolvedGraph {
    std::vector<ResolvedEntity> entities;  // candidate order; ambiguous candidates left out
    std::vector<relations::ResolvedRelation> relations;
};

// What a run writes into: the vault, the document and its newest version.
using relations::ExtractionTarget;
using relations::GraphWriteError;

// The previous run's traces of the document: the inferred
// relations whose only evidence came from the document's extraction anchors, that
// evidence, the document's `kg_anchor` rows, and its extraction anchors that no
// annotation, no evidence and no mention uses any more. Relations the user or the
// verification moved out of "inferred" keep their evidence and its anchors.
// Each statement starts from the document's `kg_anchor` rows, so its cost follows the
// document's own rows, not the vault's relations or their evidence from other documents.
db::DbResult<void> clear_previous_extraction(db::Connection& conn, const VaultId& vault_id, const std::string& doc_id);
// The statements of the clean-up (for a test of their query plans), the last with two ids.
std::vector<std::string> previous_extraction_statements();

// Canonical names of the vault of at least 3 characters, at most `limit` rows, in the
// database's order.
db::DbResult<std::vector<std::string>> stored_entity_names(db::Pool& pool, const VaultId& vault_id, std::int64_t limit);

// Resolves and writes the entities (in order), then resolves the relations' endpoints
// (trimmed, lower-cased) through the names of this run and of `known_entities`. A name
// shared by two entities is ambiguous: a candidate that matches only ambiguously is
// skipped, a relation naming an ambiguous name is dropped, as is one whose ends are one
// entity. Failures of the lookups, the entity insert with its first alias and the mention
// insert end the run; failures of further alias inserts are ignored.
Result<ResolvedGraph, GraphWriteError> write_extracted_entities(db::Connection& conn, const ExtractionTarget& target,
                                                                const std::vector<std::string>& known_entities,
                                                                const std::vector<ExtractedEntity>& entities,
                                                                const std::vector<ExtractedRelation>& relations);

}  // namespace lumeth::entities
