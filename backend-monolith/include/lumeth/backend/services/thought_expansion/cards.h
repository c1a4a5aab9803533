// Perspective cards: what the user reads of a thought expansion. The evidence found per
// perspective, the relations of the expansion's graph walk and, when it was used, the
// user's opinion profile become at most seven labelled cards (supporting and contradictory
// evidence, a causal chain, adjacent analogies, up to two unresolved assumptions and a
// next experiment). Plain records and pure functions; thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/session_snapshot/snapshot.h"
#include "lumeth/backend/services/trust/opinion_profile.h"
#include "lumeth/base/json.h"

namespace lumeth::thought_expansion {

enum class PerspectiveCardType {
    SupportingEvidence,
    ContradictoryEvidence,
    CausalChain,
    AdjacentAnalogy,
    UnresolvedAssumption,
    NextExperiment,
};
// "supporting_evidence", "contradictory_evidence", ...
std::string_view card_type_name(PerspectiveCardType type);

struct PerspectiveCard {
    PerspectiveCardType card_type = PerspectiveCardType::SupportingEvidence;
    std::string title;
    std::string description;
    std::vector<session_snapshot::ExpansionEvidence> evidence;  // at most 4
    std::string confidence;                                     // "high", "medium" or "low"
    std::optional<std::vector<std::string>> related_entities;
    std::optional<std::vector<std::string>> relation_chain;
};

// One relation found by the expansion's walk.
struct ExpansionRelation {
    std::string from_name;
    std::string relation_type;
    std::string to_name;
    std::string relation_id;
    std::optional<std::string> evidence_quote;
};

using EvidenceByPerspective = std::map<std::string, std::vector<session_snapshot::ExpansionEvidence>>;

// A card of the first 4 items, its confidence from the length of the whole list; none for
// an empty list.
std::optional<PerspectiveCard> build_perspective_card(PerspectiveCardType type, std::string title,
                                                      std::string description,
                                                      const std::vector<session_snapshot::ExpansionEvidence>& evidence);

// The cards, in their fixed order.
std::vector<PerspectiveCard> perspective_cards(const EvidenceByPerspective& evidence,
                                               const std::vector<ExpansionRelation>& relations,
                                               const std::optional<trust::OpinionProfile>& profile);

// The card's JSON object (related_entities and relation_chain left out when absent).
Json perspective_card_json(const PerspectiveCard& card);

}  // namespace lumeth::thought_expansion
