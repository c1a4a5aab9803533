// The records every relation read answers in: a relation with both ends summarised, its
// evidence count and its newest evidence samples; and the reader of a relation row's
// confidence as a 32-bit float (0.85 stays 0.85 in answers). Pure values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/backend/services/entities/records.h"
#include "lumeth/base/json.h"
#include "lumeth/base/sqlite.h"

namespace lumeth::relations {

using entities::EntityType;
using entities::RelationStatus;

// One end of a relation.
struct EntitySummary {
    std::string entity_id;
    std::string canonical_name;
    EntityType entity_type = EntityType::Other;
};
LUMETH_RECORD(EntitySummary, entity_id, canonical_name, entity_type)

// The summary of an end whose entity row is missing.
EntitySummary unknown_entity_summary(const std::string& entity_id);

// One evidence anchor of a relation.
struct RelationEvidenceSample {
    std::string relation_evidence_id;
    std::string anchor_id;
    std::string doc_id;
    std::string doc_type;
    std::optional<std::string> doc_title;
    std::optional<std::string> quote;  // the anchor's quote through clean_quote_snippet
};
LUMETH_RECORD(RelationEvidenceSample, relation_evidence_id, anchor_id, doc_id, doc_type, doc_title, quote)

struct RelationListItem {
    std::string relation_id;
    EntitySummary from_entity;
    std::string relation_type;
    EntitySummary to_entity;
    RelationStatus status = RelationStatus::Inferred;
    std::optional<float> confidence;
    std::int32_t evidence_count = 0;
    std::vector<RelationEvidenceSample> evidence_samples;  // newest first
    std::string created_at;                                // as stored
};
LUMETH_RECORD(RelationListItem, relation_id, from_entity, relation_type, to_entity, status, confidence, evidence_count,
              evidence_samples, created_at)

// The column named "confidence" of the statement's current row: NULL is absent, a number
// is read in double precision and narrowed to single precision. Absent too when the
// statement has no such column.
std::optional<float> get_confidence_column(const db::Stmt& row);

}  // namespace lumeth::relations
