#include "backend-monolith/src/services/retrieval/cards.h"

#include <cmath>

#include "lumeth/base/ids.h"

namespace lumeth::retrieval {
namespace {

Json float_json(float value) { return std::isfinite(value) ? json_float32(value) : Json(nullptr); }

template <typename T>
Json optional_json(const std::optional<T>& value) {
    if (!value) return Json(nullptr);
    if constexpr (std::is_same_v<T, float>)
        return float_json(*value);
    else
        return Json(*value);
}

template <typename T>
void put(Json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = optional_json(value);
}

Json strings_json(const std::vector<std::string>& items) {
    Json arr = Json::array();
    for (const auto& item : items) arr.push_back(item);
    return arr;
}

Json why_json(const CardWhy& why) {
    Json out = Json::object();
    if (why.fts) {
        Json fts = Json::object();
        if (why.fts->matched_terms) fts["matched_terms"] = strings_json(*why.fts->matched_terms);
        put(fts, "phrase_match", why.fts->phrase_match);
        put(fts, "snippet", why.fts->snippet);
        put(fts, "highlighted_snippet", why.fts->highlighted_snippet);
        out["fts"] = std::move(fts);
    }
    if (why.vector) {
        Json vector = Json::object();
        put(vector, "similarity_score", why.vector->similarity_score);
        out["vector"] = std::move(vector);
    }
    if (why.boosts) {
        Json boosts = Json::object();
        put(boosts, "verified_level", why.boosts->verified_level);
        put(boosts, "recency_factor", why.boosts->recency_factor);
        put(boosts, "type_factor", why.boosts->type_factor);
        out["boosts"] = std::move(boosts);
    }
    put(out, "graph_boost_entity", why.graph_boost_entity);
    if (why.graph) {
        Json graph = Json::object();
        put(graph, "entity_id", why.graph->entity_id);
        if (why.graph->relation_path) graph["relation_path"] = strings_json(*why.graph->relation_path);
        put(graph, "hop_distance", why.graph->hop_distance);
        put(graph, "verified_status", why.graph->verified_status);
        out["graph"] = std::move(graph);
    }
    return out;
}

Json conflict_json(const CardConflictPayload& conflict) {
    Json out = Json::object();
    out["conflict_type"] = conflict.conflict_type;
    out["evidence_a"] = evidence_ref_json(conflict.evidence_a);
    out["evidence_b"] = evidence_ref_json(conflict.evidence_b);
    out["status"] = conflict.status;
    if (conflict.coaching) {
        Json coaching = Json::object();
        coaching["intent"] = conflict.coaching->intent;
        coaching["question"] = conflict.coaching->question;
        coaching["expected_outcome"] = conflict.coaching->expected_outcome;
        out["coaching"] = std::move(coaching);
    } else {
        out["coaching"] = nullptr;
    }
    return out;
}

Json relationship_json(const CardRelationship& relationship) {
    Json out = Json::object();
    out["shared_entities"] = strings_json(relationship.shared_entities);
    Json relations = Json::array();
    for (const auto& r : relationship.direct_relations) {
        Json item = Json::object();
        item["from"] = r.from;
        item["relation_type"] = r.relation_type;
        item["to"] = r.to;
        item["status"] = r.status;
        put(item, "confidence", r.confidence);
        relations.push_back(std::move(item));
    }
    out["direct_relations"] = std::move(relations);
    return out;
}

}  // namespace

EvidenceTier classify_evidence_tier(std::string_view doc_type, const std::optional<std::string>& note_type,
                                    const std::optional<std::string>& source_type) {
    auto tier = [](const char* level, const char* reason) {
        return EvidenceTier{level, reason, std::string(kEvidenceTierVersion)};
    };
    if (doc_type == "think_session") return tier("low", "Session text only");
    if (doc_type == "source") {
        if (source_type == "web") return tier("medium", "Web excerpt");
        if (source_type == "file") return tier("medium", "Document excerpt");
        if (source_type == "audio" || source_type == "video") return tier("medium", "Audio/video transcript");
        return tier("low", "Unknown source type");
    }
    if (doc_type == "output") return tier("low", "Generated output");
    if (doc_type == "note") {
        if (note_type == "insight") return tier("high", "Insight note");
        if (note_type == "standard" || note_type == "inbox") return tier("high", "User note");
        return tier("low", "Uncategorized note");
    }
    return tier("low", "Hypothesis / Uncited");
}

Json evidence_ref_json(const EvidenceRef& ref) {
    Json out = Json::object();
    out["source_type"] = ref.source_type;
    out["source_id"] = ref.source_id;
    out["chunk_id"] = optional_json(ref.chunk_id);
    out["doc_version_id"] = optional_json(ref.doc_version_id);
    out["snippet_text"] = ref.snippet_text;
    return out;
}

Json card_json(const ContextCard& card) {
    Json out = Json::object();
    out["card_id"] = card.card_id;
    out["result_type"] = card.result_type;
    out["doc_id"] = card.doc_id;
    out["doc_type"] = card.doc_type;
    put(out, "decision_id", card.decision_id);
    out["title"] = card.title;
    out["snippet"] = card.snippet;
    out["score"] = float_json(card.score);
    out["source"] = card.source;
    out["is_pinned"] = card.is_pinned;
    put(out, "doc_version_id", card.doc_version_id);
    put(out, "chunk_id", card.chunk_id);
    put(out, "note_type", card.note_type);
    put(out, "evidence_tier", card.evidence_tier);
    put(out, "evidence_tier_reason", card.evidence_tier_reason);
    put(out, "evidence_tier_version", card.evidence_tier_version);
    if (card.anchors) {
        Json anchors = Json::array();
        for (const auto& a : *card.anchors) {
            Json anchor = Json::object();
            anchor["chunk_id"] = optional_json(a.chunk_id);
            anchor["start_offset"] = optional_json(a.start_offset);
            anchor["end_offset"] = optional_json(a.end_offset);
            anchors.push_back(std::move(anchor));
        }
        out["anchors"] = std::move(anchors);
    }
    if (card.why) out["why"] = why_json(*card.why);
    put(out, "created_at", card.created_at);
    if (card.conflict_payload) out["conflict_payload"] = conflict_json(*card.conflict_payload);
    if (card.relationship) out["relationship"] = relationship_json(*card.relationship);
    return out;
}

Json cards_json(const CardsResponse& response) {
    Json out = Json::object();
    Json cards = Json::array();
    for (const auto& card : response.cards) cards.push_back(card_json(card));
    out["cards"] = std::move(cards);
    out["query_id"] = response.query_id;
    return out;
}

http::Response cards_response(const Result<CardsResponse, http::AppError>& outcome) {
    if (!outcome) return outcome.error().into_response();
    return http::Response::json(cards_json(*outcome));
}

ContextCard card_from_result(const RetrievalResult& r) {
    ContextCard card;
    card.card_id = new_uuid_v4();
    card.result_type = r.chunk_id ? "chunk" : "document";
    card.doc_id = r.doc_id;
    card.doc_type = r.doc_type;
    card.decision_id = r.decision_id;
    card.title = r.title;
    card.snippet = r.snippet;
    card.score = r.score;
    card.source = r.source;
    card.is_pinned = r.is_pinned;
    card.doc_version_id = r.doc_version_id;
    card.chunk_id = r.chunk_id;
    card.note_type = r.note_type;
    card.created_at = r.created_at;
    const EvidenceTier tier = classify_evidence_tier(r.doc_type, r.note_type, r.source_type_inner);
    card.evidence_tier = tier.tier;
    card.evidence_tier_reason = tier.reason;
    card.evidence_tier_version = tier.version;
    if (r.chunk_id) card.anchors = std::vector<CardAnchor>{CardAnchor{r.chunk_id, std::nullopt, std::nullopt}};

    CardWhy why;
    if (r.source == "hybrid" || r.source == "keyword")
        why.fts = CardFtsMatch{r.matched_terms, r.phrase_match, r.keyword_snippet, r.highlighted_snippet};
    if (r.source == "hybrid" || r.source == "semantic") why.vector = CardVectorMatch{r.semantic_score};
    why.boosts = CardBoosts{};
    why.graph_boost_entity = r.top_entity_name;
    if (r.top_entity_id || r.relation_path || r.hop_distance)
        why.graph = CardGraphPath{r.top_entity_id, r.relation_path, r.hop_distance, std::nullopt};
    card.why = std::move(why);
    return card;
}

}  // namespace lumeth::retrieval
