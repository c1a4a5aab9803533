// Evidence tiers and context cards. classify_evidence_tier judges how far an item can be
// trusted as evidence from its document type, note type and source type (one fixed rule
// table, version "v1"). A ContextCard is one retrieved item as every cards route answers
// it (the routes write it with cards_response). Card assembly from retrieval results is
// here too. Plain records and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/backend/services/retrieval/records.h"
#include "lumeth/base/json.h"
#include "lumeth/base/result.h"

namespace lumeth::retrieval {

inline constexpr std::string_view kEvidenceTierVersion = "v1";

struct EvidenceTier {
    std::string tier;  // "high", "medium" or "low"
    std::string reason;
    std::string version;
};

EvidenceTier classify_evidence_tier(std::string_view doc_type, const std::optional<std::string>& note_type,
                                    const std::optional<std::string>& source_type);

// The JSON form of each record is its LUMETH_RECORD: Omittable members are left out when
// empty, std::optional ones written as null.

// The evidence reference of a conflict card.
struct EvidenceRef {
    std::string source_type;
    std::string source_id;
    std::optional<std::string> chunk_id;
    std::optional<std::string> doc_version_id;
    std::string snippet_text;
};
LUMETH_RECORD(EvidenceRef, source_type, source_id, chunk_id, doc_version_id, snippet_text)

struct CoachingQuestion {
    std::string intent;
    std::string question;
    std::string expected_outcome;
};
LUMETH_RECORD(CoachingQuestion, intent, question, expected_outcome)

struct CardAnchor {
    std::optional<std::string> chunk_id;
    std::optional<std::int64_t> start_offset;
    std::optional<std::int64_t> end_offset;
};
LUMETH_RECORD(CardAnchor, chunk_id, start_offset, end_offset)

struct CardFtsMatch {
    Omittable<std::vector<std::string>> matched_terms;
    Omittable<bool> phrase_match;
    Omittable<std::string> snippet;
    Omittable<std::string> highlighted_snippet;
};
LUMETH_RECORD(CardFtsMatch, matched_terms, phrase_match, snippet, highlighted_snippet)

struct CardVectorMatch {
    Omittable<float> similarity_score;
};
LUMETH_RECORD(CardVectorMatch, similarity_score)

struct CardBoosts {
    Omittable<float> verified_level;
    Omittable<float> recency_factor;
    Omittable<float> type_factor;
};
LUMETH_RECORD(CardBoosts, verified_level, recency_factor, type_factor)

struct CardGraphPath {
    Omittable<std::string> entity_id;
    Omittable<std::vector<std::string>> relation_path;
    Omittable<std::uint32_t> hop_distance;
    Omittable<std::string> verified_status;
};
LUMETH_RECORD(CardGraphPath, entity_id, relation_path, hop_distance, verified_status)

struct CardWhy {
    Omittable<CardFtsMatch> fts;
    Omittable<CardVectorMatch> vector;
    Omittable<CardBoosts> boosts;
    Omittable<std::string> graph_boost_entity;
    Omittable<CardGraphPath> graph;
};
LUMETH_RECORD(CardWhy, fts, vector, boosts, graph_boost_entity, graph)

struct CardConflictPayload {
    std::string conflict_type;
    EvidenceRef evidence_a;
    EvidenceRef evidence_b;
    std::string status;
    std::optional<CoachingQuestion> coaching;
};
LUMETH_RECORD(CardConflictPayload, conflict_type, evidence_a, evidence_b, status, coaching)

struct CardDirectRelation {
    std::string from;
    std::string relation_type;
    std::string to;
    std::string status;
    Omittable<float> confidence;
};
LUMETH_RECORD(CardDirectRelation, from, relation_type, to, status, confidence)

struct CardRelationship {
    std::vector<std::string> shared_entities;
    std::vector<CardDirectRelation> direct_relations;
};
LUMETH_RECORD(CardRelationship, shared_entities, direct_relations)

struct ContextCard {
    std::string card_id;
    std::string result_type;  // "chunk" or "document" (conflict cards carry their own)
    std::string doc_id;
    std::string doc_type;
    Omittable<std::string> decision_id;
    std::string title;
    std::string snippet;
    float score = 0;  // a score that is not finite is written as null
    std::string source;
    bool is_pinned = false;
    Omittable<std::string> doc_version_id;
    Omittable<std::string> chunk_id;
    Omittable<std::string> note_type;
    Omittable<std::string> evidence_tier;
    Omittable<std::string> evidence_tier_reason;
    Omittable<std::string> evidence_tier_version;
    Omittable<std::vector<CardAnchor>> anchors;
    Omittable<CardWhy> why;
    Omittable<std::int64_t> created_at;
    Omittable<CardConflictPayload> conflict_payload;
    Omittable<CardRelationship> relationship;
};
LUMETH_RECORD(ContextCard, card_id, result_type, doc_id, doc_type, decision_id, title, snippet, score, source,
              is_pinned, doc_version_id, chunk_id, note_type, evidence_tier, evidence_tier_reason,
              evidence_tier_version, anchors, why, created_at, conflict_payload, relationship)

struct CardsResponse {
    std::vector<ContextCard> cards;
    std::string query_id;
};
LUMETH_RECORD(CardsResponse, cards, query_id)

Json card_json(const ContextCard& card);

// The card of one retrieval result (fresh card id, evidence tier, anchors and why).
ContextCard card_from_result(const RetrievalResult& result);

}  // namespace lumeth::retrieval
