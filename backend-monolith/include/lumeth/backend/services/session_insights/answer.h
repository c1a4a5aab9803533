// The shape of the model's answer when it is asked for a session's insight triplet: the
// JSON Schema placed in the prompt, the records the answer is read into, and the steps
// that turn it into stored items (kind tagging, the evidence kind vocabulary, the overall
// evidence grade). Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumeth/backend/services/session_insights/triplet.h"
#include "lumeth/base/json.h"

namespace lumeth::session_insights {

// The answer schema, built anew at each call. A sorted-member JSON value, so that its
// pretty text lists the members of every object in ascending byte order.
nlohmann::json insight_triplet_schema();
// Its text as the prompt carries it: two-space indentation.
std::string insight_triplet_schema_text();

struct LlmSessionTripletItem {
    std::string id;
    std::string text;
    std::string confidence;
    std::vector<EvidenceRef> evidence_links;
};
LUMETH_RECORD(LlmSessionTripletItem, id, text, confidence, evidence_links)

struct LlmOriginRef {
    std::string type;
    std::string id;
};
LUMETH_RECORD(LlmOriginRef, type, id)

struct LlmPainSignal {
    std::string id;
    std::string text;
    LlmOriginRef origin_ref;
    Defaulted<std::vector<EvidenceRef>> evidence_refs;
};
LUMETH_RECORD(LlmPainSignal, id, text, origin_ref, evidence_refs)

struct LlmPrincipleCandidate {
    std::string text;
    Defaulted<std::vector<std::string>> when_applies;
    Defaulted<std::vector<EvidenceRef>> evidence_refs;
    std::optional<std::string> status;
};
LUMETH_RECORD(LlmPrincipleCandidate, text, when_applies, evidence_refs, status)

struct LlmTripletResponse {
    std::vector<LlmSessionTripletItem> assumptions;
    std::vector<LlmSessionTripletItem> tensions;
    std::vector<LlmSessionTripletItem> next_steps;
    Defaulted<std::vector<LlmPainSignal>> pain_signals;
    std::optional<LlmPrincipleCandidate> principle_candidate;
};
LUMETH_RECORD(LlmTripletResponse, assumptions, tensions, next_steps, pain_signals, principle_candidate)

// Reads one answer (already freed of code fences): exactly one JSON value, object or
// positional array; unknown members skipped, repeated members refused.
Result<LlmTripletResponse, std::string> parse_triplet_response(std::string_view text);

// The answer's items as stored items of `kind`, in order, nothing dropped or made up.
std::vector<SessionTripletItem> tag_triplet_items(std::vector<LlmSessionTripletItem> items, std::string_view kind);

// The canonical evidence kind of a free-text one (trimmed, lower-cased): "note", "session",
// "decision", "source", "message", "insight", "output", or the empty text.
std::string normalize_evidence_source_type(std::string_view source_type);

// The triplet's evidence strength ("high", "medium", "low") and its localised notes, from
// the three item lists.
std::pair<std::string, std::vector<std::string>> assess_output_evidence(const SessionTriplet& triplet,
                                                                        std::string_view language_code);

}  // namespace lumeth::session_insights
