// LLM-made alias suggestions for one entity: one structured generation (task
// "structured", as the caller) asks for cross-lingual aliases; candidates that are too
// long or repeat the entity's name or an alias (ASCII case and white space ignored) are
// dropped; the rest are ranked by the cosine similarity of each to the entity's name,
// embedded in the vault's own vector space (as its owner, the vault's one embedder), and
// the best few answered. An embedding failure only leaves the similarities out. Nothing is
// written. Thread-safe; no lock or connection is held across a provider call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/lib/app_state.h"
#include "lumeth/backend/services/entities/records.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"

namespace lumeth::entities {

inline constexpr std::size_t kDefaultAliasSuggestions = 5;
inline constexpr std::size_t kMaxAliasSuggestions = 10;
inline constexpr std::size_t kMaxSuggestedAliasChars = 80;
inline constexpr std::size_t kPromptAliases = 12;
inline constexpr float kMinAliasSimilarity = 0.25f;

// The JSON schema the model's answer must follow.
extern const std::string_view kAliasSuggestionSchema;

struct AliasSuggestion {
    std::string alias;
    std::string language_code;
    Omittable<float> similarity;
    Omittable<std::string> rationale;
};
LUMETH_RECORD(AliasSuggestion, alias, language_code, similarity, rationale)

struct AliasSuggestions {
    std::vector<AliasSuggestion> suggestions;
};
LUMETH_RECORD(AliasSuggestions, suggestions)

// The comparison key: split at white space, ASCII letters lowered, joined with one blank.
std::string normalize_alias_key(std::string_view text);

// The user prompt of the call (nine lines); names and aliases pass the prompt-line cleaner.
std::string alias_suggestion_prompt(std::size_t requested, std::string_view canonical_name, EntityType entity_type,
                                    const std::vector<std::string>& aliases);

// The cosine of two vectors in 32-bit floats, within -1..1; none for vectors of different
// lengths, an empty one, or one whose sum of squares is at most the float epsilon.
std::optional<float> cosine_similarity(const std::vector<float>& a, const std::vector<float>& b);

struct AliasSuggestionInput {
    UserId caller;
    VaultId vault_id;
    std::string canonical_name;
    EntityType entity_type = EntityType::Other;
    std::vector<std::string> aliases;  // every alias text of the entity
    std::size_t limit = kDefaultAliasSuggestions;  // already clamped to 1..kMaxAliasSuggestions
};

// TooManyRequests "Alias suggestion provider rate limited" when the provider rate-limits;
// the fixed answer of services::app_error_from_llm for any other LLM failure; BadGateway
// "Invalid alias suggestion payload: {}" when the answer cannot be read.
Result<std::vector<AliasSuggestion>, AppError> suggest_aliases_llm(const AppState& state,
                                                                   const AliasSuggestionInput& input);

}  // namespace lumeth::entities
