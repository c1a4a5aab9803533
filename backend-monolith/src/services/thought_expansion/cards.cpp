/*
 * Turns search hits, filed by perspective label, and relations from the entity graph into an
 * ordered list of cards, and renders a card as JSON. perspective_cards sets the order: supporting,
 * contradictory, causal, analogy, assumptions, next experiment. The hit-based cards go through
 * build_perspective_card, which gives nothing for an empty list, so a perspective without material
 * leaves no card behind. Assumption and experiment cards are assembled directly, with a fixed
 * confidence instead of one counted from their evidence.
 */
#include "lumeth/backend/services/thought_expansion/cards.h"

#include <algorithm>
#include <array>

#include "lumeth/base/unicode.h"

namespace lumeth::thought_expansion {
namespace {

using session_snapshot::ExpansionEvidence;

constexpr std::size_t kCardEvidence = 4;
constexpr std::size_t kCausalItems = 3;
constexpr std::size_t kChainEntries = 5;
constexpr std::size_t kAssumptionCards = 2;
constexpr std::size_t kExperimentContradictions = 2;

// Relation types that feed the causal chain card. The match is exact, so a relation spelled in
// another case is passed over, and "assumes" is absent because it leads to the assumption cards
// instead.
constexpr std::array<std::string_view, 5> kCausalTypes = {"causes", "enables", "prevents", "leads_to", "depends_on"};

const std::vector<ExpansionEvidence>& list_of(const EvidenceByPerspective& evidence, const std::string& label) {
    // The function returns a reference, so the list for a missing label has to outlive the call. A
    // static empty vector does that, where a local one would dangle.
    static const std::vector<ExpansionEvidence> none;
    auto it = evidence.find(label);
    return it == evidence.end() ? none : it->second;
}

// Dresses a graph relation up as an evidence item so that it can sit beside document hits. The
// relation id serves as the document id, and the default snippet stands in when the relation
// carries no quote.
ExpansionEvidence relation_item(const ExpansionRelation& r, std::string_view default_snippet, bool with_chunk_id) {
    ExpansionEvidence item;
    item.doc_id = r.relation_id;
    item.doc_type = "relation";
    item.title = r.from_name + " " + r.relation_type + " " + r.to_name;
    item.snippet = r.evidence_quote ? *r.evidence_quote : std::string(default_snippet);
    if (with_chunk_id) item.chunk_id = r.relation_id;
    return item;
}

std::string arrow(const ExpansionRelation& r) { return r.from_name + " --" + r.relation_type + "--> " + r.to_name; }

}  // namespace

std::string_view card_type_name(PerspectiveCardType type) {
    switch (type) {
        case PerspectiveCardType::SupportingEvidence: return "supporting_evidence";
        case PerspectiveCardType::ContradictoryEvidence: return "contradictory_evidence";
        case PerspectiveCardType::CausalChain: return "causal_chain";
        case PerspectiveCardType::AdjacentAnalogy: return "adjacent_analogy";
        case PerspectiveCardType::UnresolvedAssumption: return "unresolved_assumption";
        case PerspectiveCardType::NextExperiment: return "next_experiment";
    }
    // Reached for a value outside the enumerators, as a cast could produce.
    return "supporting_evidence";
}

std::optional<PerspectiveCard> build_perspective_card(PerspectiveCardType type, std::string title,
                                                      std::string description,
                                                      const std::vector<ExpansionEvidence>& evidence) {
    if (evidence.empty()) return std::nullopt;
    PerspectiveCard card;
    card.card_type = type;
    card.title = std::move(title);
    card.description = std::move(description);
    // The card keeps the first four items, so the order of the caller's list decides what is
    // shown.
    card.evidence.assign(evidence.begin(), evidence.begin() + std::min(evidence.size(), kCardEvidence));
    const std::size_t n = evidence.size();
    // Confidence counts the full list, not the items kept: one item is low, two or three are
    // medium, four or more are high.
    card.confidence = n >= 4 ? "high" : (n == 1 ? "low" : "medium");
    return card;
}

std::vector<PerspectiveCard> perspective_cards(const EvidenceByPerspective& evidence,
                                               const std::vector<ExpansionRelation>& relations,
                                               const std::optional<trust::OpinionProfile>& profile) {
    std::vector<PerspectiveCard> cards;
    auto add = [&](std::optional<PerspectiveCard> card) {
        if (card) cards.push_back(std::move(*card));
    };

    // This is a copy because the compare hits are appended to it and the evidence map is const.
    // Clarify hits come first, so with five of them and three compare hits the card shows four
    // clarify hits and has high confidence.
    std::vector<ExpansionEvidence> supporting = list_of(evidence, "clarify");
    const auto& compare = list_of(evidence, "compare");
    supporting.insert(supporting.end(), compare.begin(), compare.end());
    add(build_perspective_card(PerspectiveCardType::SupportingEvidence, "Supporting evidence",
                               "Evidence that helps sharpen and support the core framing.", supporting));

    const auto& contradict = list_of(evidence, "contradict");
    add(build_perspective_card(PerspectiveCardType::ContradictoryEvidence, "Contradictory evidence",
                               "Signals that challenge assumptions or expose blind spots.", contradict));

    // Pointers into the caller's relations, which stay valid because that vector is not changed
    // during the call.
    std::vector<const ExpansionRelation*> causal;
    for (const auto& r : relations)
        if (std::find(kCausalTypes.begin(), kCausalTypes.end(), r.relation_type) != kCausalTypes.end())
            causal.push_back(&r);
    std::vector<ExpansionEvidence> causes = list_of(evidence, "cause");
    // Relations go after the cause hits. With two hits and five causal relations the list holds 2
    // + 3 = 5 items and the card shows both hits and two relations; with four or more hits the
    // relations appear in relation_chain alone.
    for (std::size_t i = 0; i < causal.size() && i < kCausalItems; ++i)
        causes.push_back(relation_item(*causal[i], "Graph relation found via bounded walk.", true));
    if (auto card = build_perspective_card(PerspectiveCardType::CausalChain, "Causal chain",
                                           "Potential mechanisms, enablers, and blockers linked to the query.",
                                           causes)) {
        // Without a causal relation the chain stays unset, not empty, and the JSON then has no
        // relation_chain field. The chain takes up to five relations, more than the three offered
        // as evidence.
        if (!causal.empty()) {
            std::vector<std::string> chain;
            for (std::size_t i = 0; i < causal.size() && i < kChainEntries; ++i) chain.push_back(arrow(*causal[i]));
            card->relation_chain = std::move(chain);
        }
        cards.push_back(std::move(*card));
    }

    add(build_perspective_card(PerspectiveCardType::AdjacentAnalogy, "Adjacent analogies",
                               "Cross-domain references that may transfer into this problem.",
                               list_of(evidence, "adjacent")));

    std::vector<const ExpansionRelation*> assumptions;
    // The cap keeps the first two "assumes" relations in the order given. The next experiment card
    // reuses this same list, so both show the same assumptions.
    for (const auto& r : relations)
        if (r.relation_type == "assumes" && assumptions.size() < kAssumptionCards) assumptions.push_back(&r);
    for (const auto* r : assumptions) {
        PerspectiveCard card;
        card.card_type = PerspectiveCardType::UnresolvedAssumption;
        card.title = "Unresolved assumption";
        card.description = "Assumption path detected: " + arrow(*r);
        card.evidence.push_back(relation_item(*r, "No direct quote attached", false));
        card.confidence = "low";
        card.related_entities = std::vector<std::string>{r->from_name, r->to_name};
        cards.push_back(std::move(card));
    }

    // An experiment needs something to test, so this card appears when there is a contradicting
    // hit or an assumption.
    if (!contradict.empty() || !assumptions.empty()) {
        std::string hint;
        if (profile && !profile->principles.empty())
            hint = "Keep principle in mind: " + profile->principles.front().statement + ".";
        PerspectiveCard card;
        card.card_type = PerspectiveCardType::NextExperiment;
        card.title = "Next experiment";
        // Without a principle the hint is empty and the fixed sentence would end in a space, which
        // the trim removes.
        card.description = std::string(trim_white_space(
            "Design a small falsifiable test that probes the strongest contradiction and one unresolved assumption. " +
            hint));
        for (std::size_t i = 0; i < contradict.size() && i < kExperimentContradictions; ++i)
            card.evidence.push_back(contradict[i]);
        // Contradictions were added first and take at most two places, so two assumptions still
        // fit: 2 + 2 = 4, which is kCardEvidence. The size check matters once one of those caps is
        // raised.
        for (const auto* r : assumptions)
            if (card.evidence.size() < kCardEvidence)
                card.evidence.push_back(relation_item(*r, "No direct quote attached", false));
        card.confidence = "medium";
        cards.push_back(std::move(card));
    }
    return cards;
}

Json perspective_card_json(const PerspectiveCard& card) {
    Json j = Json::object();
    j["card_type"] = card_type_name(card.card_type);
    j["title"] = card.title;
    j["description"] = card.description;
    session_snapshot::write_evidence_list_field(j, "evidence", card.evidence);
    j["confidence"] = card.confidence;
    // The two optional fields are left out of the object when unset, so readers must not expect
    // them on each card.
    if (card.related_entities) j["related_entities"] = *card.related_entities;
    if (card.relation_chain) j["relation_chain"] = *card.relation_chain;
    return j;
}

}  // namespace lumeth::thought_expansion
