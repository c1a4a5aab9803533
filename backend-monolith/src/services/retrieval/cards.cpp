/*
 * Converts retrieval results into context cards that carry the content, a rating of the evidence
 * and the reasons for the match. card_from_result copies the result's fields, rates it through
 * classify_evidence_tier, and fills the why section according to which search produced it.
 * card_json then encodes a finished card.
 */
#include "lumeth/backend/services/retrieval/cards.h"

#include "lumeth/base/ids.h"

namespace lumeth::retrieval {

// The document type decides first, then the subtype: a "source" of type "web" is medium, a "note"
// of type "insight" is high. A missing subtype equals none of the words and ends in that type's
// low tier.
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

Json card_json(const ContextCard& card) { return encode_json(card); }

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
    // Only a chunk result has a place to anchor to; document results leave anchors unset.
    if (r.chunk_id) card.anchors = std::vector<CardAnchor>{CardAnchor{r.chunk_id, std::nullopt, std::nullopt}};

    CardWhy why;
    // A "hybrid" result gets both the keyword and the vector details, the other two sources only
    // their own.
    if (r.source == "hybrid" || r.source == "keyword")
        why.fts = CardFtsMatch{r.matched_terms, r.phrase_match, r.keyword_snippet, r.highlighted_snippet};
    if (r.source == "hybrid" || r.source == "semantic") why.vector = CardVectorMatch{r.semantic_score};
    why.boosts = CardBoosts{};
    why.graph_boost_entity = r.top_entity_name;
    // One graph field is enough to add the path, and those not known stay empty in it.
    if (r.top_entity_id || r.relation_path || r.hop_distance)
        why.graph = CardGraphPath{r.top_entity_id, r.relation_path, r.hop_distance, std::nullopt};
    card.why = std::move(why);
    return card;
}

}  // namespace lumeth::retrieval
