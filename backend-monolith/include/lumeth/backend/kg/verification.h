// The relation verification call: the prompt that puts inferred relations with one
// evidence quote each before the model (every field cut and cleaned for the prompt), the
// schema and reader of its answer (one verdict per relation: "accept", "reject" or
// "uncertain"), and the payload of the "kg_verification" artifact. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/json.h"
#include "lumeth/base/result.h"
#include "lumeth/providers/lib/llm_types.h"

namespace lumeth::kg {

inline constexpr std::string_view kKgVerifyPromptVersion = "kg-verify-llm/2026-02-10";
inline constexpr std::size_t kVerifyBatchLimit = 40;

extern const std::string_view kKgVerifySystemPrompt;
extern const std::string_view kKgVerifySchema;

struct KgVerifyCandidate {
    std::string relation_id;
    std::string relation_type;
    std::string from_name;
    std::string to_name;
    std::string quote;  // trimmed, never empty
};

struct KgVerifyItem {
    std::string relation_id;
    std::string verdict;
    double confidence = 0;
    std::string reason;
};

struct KgVerifyOutput {
    std::vector<KgVerifyItem> results;
};

// The user prompt: the prompt version and one block per candidate, joined by "\n---\n".
std::string verification_prompt(const std::vector<KgVerifyCandidate>& candidates);
llm::LlmRequest verification_request(const std::vector<KgVerifyCandidate>& candidates);

// An object with `results` (absent: empty), or an array holding the list as its only
// element; every item needs all four members.
Result<KgVerifyOutput, std::string> read_verify_output(const Json& value);

// The artifact payload, members in name order at every level, confidences as floating
// point numbers.
std::string verification_payload(std::size_t candidates_count, std::string_view model_id, std::string_view verified_at,
                                 const std::vector<KgVerifyItem>& results);

// The relation ids an artifact payload judged to stay as they are (every verdict but an
// exact "accept" or "reject"; an unreadable payload judged none). An accepted or rejected
// relation that is still inferred did not get its verdict applied, so it is asked again.
std::vector<std::string> judged_relation_ids(std::string_view payload);

}  // namespace lumeth::kg
