// Evidence tiers and context cards. classify_evidence_tier judges how far an item can be
// trusted as evidence from its document type, note type and source type (one fixed rule
// table, version "v1"). A ContextCard is one retrieved item as every cards route answers
// it; cards_response writes the {"cards", "query_id"} body (or the error). Card assembly
// from retrieval results is here too. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend-monolith/src/http/app_error.h"
#include "backend-monolith/src/http/message.h"
#include "backend-monolith/src/services/retrieval/records.h"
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

// The evidence reference of a conflict card.
struct EvidenceRef {
    std::string source_type;
    std::string source_id;
    std::optional<std::string> chunk_id;
    std::optional<std::string> doc_version_id;
    std::string snippet_text;
};
struct CoachingQuestion {
    std::string intent;
    std::string question;
    std::string expected_outcome;
};

struct CardAnchor {
    std::optional<std::string> chunk_id;
    std::optional<std::int64_t> start_offset;
    std::optional<std::int64_t> end_offset;
};
struct CardFtsMatch {
    std::optional<std::vector<std::string>> matched_terms;
    std::optional<bool> phrase_match;
    std::optional<std::string> snippet;
    std::optional<std::string> highlighted_snippet;
};
struct CardVectorMatch {
    std::optional<float> similarity_score;
};
struct CardBoosts {
    std::optional<float> verified_level;
    std::optional<float> recency_factor;
    std::optional<float> type_factor;
};
struct CardGraphPath {
    std::optional<std::string> entity_id;
    std::optional<std::vector<std::string>> relation_path;
    std::optional<std::uint32_t> hop_distance;
    std::optional<std::string> verified_status;
};
struct CardWhy {
    std::optional<CardFtsMatch> fts;
    std::optional<CardVectorMatch> vector;
    std::optional<CardBoosts> boosts;
    std::optional<std::string> graph_boost_entity;
    std::optional<CardGraphPath> graph;
};
struct CardConflictPayload {
    std::string conflict_type;
    EvidenceRef evidence_a;
    EvidenceRef evidence_b;
    std::string status;
    std::optional<CoachingQuestion> coaching;
};
struct CardDirectRelation {
    std::string from;
    std::string relation_type;
    std::string to;
    std::string status;
    std::optional<float> confidence;
};
struct CardRelationship {
    std::vector<std::string> shared_entities;
    std::vector<CardDirectRelation> direct_relations;
};

struct ContextCard {
    std::string card_id;
    std::string result_type;  // "chunk" or "document" (conflict cards carry their own)
    std::string doc_id;
    std::string doc_type;
    std::optional<std::string> decision_id;
    std::string title;
    std::string snippet;
    float score = 0;
    std::string source;
    bool is_pinned = false;
    std::optional<std::string> doc_version_id;
    std::optional<std::string> chunk_id;
    std::optional<std::string> note_type;
    std::optional<std::string> evidence_tier;
    std::optional<std::string> evidence_tier_reason;
    std::optional<std::string> evidence_tier_version;
    std::optional<std::vector<CardAnchor>> anchors;
    std::optional<CardWhy> why;
    std::optional<std::int64_t> created_at;
    std::optional<CardConflictPayload> conflict_payload;
    std::optional<CardRelationship> relationship;
};

struct CardsResponse {
    std::vector<ContextCard> cards;
    std::string query_id;
};

Json evidence_ref_json(const EvidenceRef& ref);
Json card_json(const ContextCard& card);
Json cards_json(const CardsResponse& response);

// 200 with the compact {"cards":[...],"query_id":"..."} body, or the error's answer.
http::Response cards_response(const Result<CardsResponse, http::AppError>& outcome);

// The card of one retrieval result (fresh card id, evidence tier, anchors and why).
ContextCard card_from_result(const RetrievalResult& result);

}  // namespace lumeth::retrieval
