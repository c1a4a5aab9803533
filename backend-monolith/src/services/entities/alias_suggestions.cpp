/*
 * Asks a language model for other names of an entity and returns the best few. The prompt goes
 * through the router with a JSON schema, and the decoded answer is stripped of blanks, overlong
 * names and repeats. The remaining names are embedded together with the entity's own name and
 * ranked by similarity. The model is essential, so its failure is an error; the embedding is
 * optional, and without it the names come back unscored in alphabetical order.
 */
#include "lumeth/backend/services/entities/alias_suggestions.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "lumeth/backend/services/embedding.h"
#include "lumeth/backend/services/provider_errors.h"
#include "lumeth/backend/services/retrieval/text.h"
#include "lumeth/providers/lib/prompt_guard.h"
#include "lumeth/base/unicode.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth::entities {

// The limit of 12 items equals the largest number suggest_aliases_llm asks for, so the two should
// change together. Only alias is required, which is why the other two fields are optional in the
// record that reads the answer.
const std::string_view kAliasSuggestionSchema = R"({
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "suggestions": {
      "type": "array",
      "maxItems": 12,
      "items": {
        "type": "object",
        "additionalProperties": false,
        "properties": {
          "alias": { "type": "string" },
          "language_code": { "type": "string" },
          "rationale": { "type": "string" }
        },
        "required": ["alias"]
      }
    }
  },
  "required": ["suggestions"]
})";

namespace {

constexpr std::string_view kSystemPrompt =
    "You suggest cross-lingual entity aliases. Avoid generic phrases and duplicates.";
constexpr std::uint32_t kMaxTokens = 420;
constexpr float kTemperature = 0.2f;

// The model's answer as it must read.
struct AliasSuggestionStructuredItem {
    std::string alias;
    // When absent, suggest_aliases_llm uses "en".
    std::optional<std::string> language_code;
    std::optional<std::string> rationale;
};
LUMETH_RECORD(AliasSuggestionStructuredItem, alias, language_code, rationale)

struct AliasSuggestionStructuredResponse {
    std::vector<AliasSuggestionStructuredItem> suggestions;
};
LUMETH_RECORD(AliasSuggestionStructuredResponse, suggestions)

std::size_t clamp_count(std::size_t value, std::size_t low, std::size_t high) { return std::clamp(value, low, high); }

// A key that orders 32-bit floats by their total order (negative NaN first, positive last).
std::int32_t total_order_key(float value) {
    // Float bits read as an integer already sort correctly for positive values but backwards for
    // negative ones. The shift makes a mask of 0x7FFFFFFF for negatives and 0 for the rest, so the
    // XOR reverses negatives and keeps their sign. -1.0 (0xBF800000) becomes 0xC07FFFFF and -0.5
    // (0xBF000000) becomes 0xC0FFFFFF, which is larger, as it should be.
    const auto bits = std::bit_cast<std::int32_t>(value);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// The similarity of each candidate to the name, embedded in the vault's vector space; all
// absent when the vault has no owner or embedder, or the embedding fails.
void fill_similarities(const AppState& state, const AliasSuggestionInput& input, std::vector<AliasSuggestion>& found) {
    // The vault's owner is used here and not input.caller, who pays for the text generation in
    // suggest_aliases_llm.
    auto owner = vault_embedding_owner(*state.db, input.vault_id.str());
    if (!owner || !*owner) return;
    llm::LlmRouter router(state.providers, state.db, state.jwt_secret);
    router.local_providers_enabled = state.local_providers_enabled;
    // The name goes first, so its vector is at index 0 and that of candidate i is at i + 1.
    std::vector<std::string> texts{input.canonical_name};
    for (const auto& suggestion : found) texts.push_back(suggestion.alias);
    // Taken now because texts is moved into the request below.
    const std::size_t needed = texts.size();
    auto embedded = router.route_embedding(**owner, llm::EmbeddingRequest{std::move(texts), std::nullopt});
    // An answer with too few vectors is dropped whole, so the candidates are not scored in part
    // and the index i + 1 stays in range.
    if (!embedded || embedded->vectors.size() < needed) return;
    const auto& name = embedded->vectors.front();
    for (std::size_t i = 0; i < found.size(); ++i)
        if (auto similarity = cosine_similarity(name, embedded->vectors[i + 1])) found[i].similarity = *similarity;
}

}  // namespace

// The key for comparing aliases: "New  York" and "new york" share one. Only ASCII letters are
// lowered, so names that differ in the case of an accented letter stay different.
std::string normalize_alias_key(std::string_view text) {
    auto pieces = retrieval::split_white_space(text);
    for (auto& piece : pieces) piece = ascii_lower(piece);
    return retrieval::join(pieces);
}

std::string alias_suggestion_prompt(std::size_t requested, std::string_view canonical_name, EntityType entity_type,
                                    const std::vector<std::string>& aliases) {
    std::string existing;
    for (std::size_t i = 0; i < aliases.size() && i < kPromptAliases; ++i) {
        if (i > 0) existing += ", ";
        // Names are cleaned and shortened to a single prompt line, which keeps stored text from
        // adding lines of its own to the instructions.
        existing += llm::sanitize_prompt_line(aliases[i], kMaxEntityNameChars);
    }
    if (existing.empty()) existing = "(none)";
    return fmt::format(
        "Generate up to {} multilingual alias suggestions for this entity.\n"
        "Entity: {}\n"
        "Entity type: {}\n"
        "Existing aliases (do not repeat): {}\n"
        "Requirements:\n"
        "- Include realistic transliterations and language variants when relevant.\n"
        "- Keep aliases short and specific (max 80 chars).\n"
        "- Return only aliases that a user can verify and accept.\n"
        "- Output strict JSON matching schema.",
        requested, llm::sanitize_prompt_line(canonical_name, kMaxEntityNameChars), entity_type_word(entity_type),
        existing);
}

// Divides the dot product by both lengths: (3, 4) and (4, 3) give 24 / (5 * 5) = 0.96. Vectors
// that are empty, of different size or almost zero have no usable direction and give no value.
std::optional<float> cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size() || a.empty()) return std::nullopt;
    float dot = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    constexpr float kEpsilon = std::numeric_limits<float>::epsilon();
    // aa and bb are squared lengths; the test keeps the division below from running on zero.
    if (aa <= kEpsilon || bb <= kEpsilon) return std::nullopt;
    const float similarity = dot / (std::sqrt(aa) * std::sqrt(bb));
    // Rounding can push the quotient just past 1 or -1. A NaN passes through this clamp unchanged
    // and is dealt with by suggest_aliases_llm.
    return std::min(std::max(similarity, -1.0f), 1.0f);
}

Result<std::vector<AliasSuggestion>, AppError> suggest_aliases_llm(const AppState& state,
                                                                   const AliasSuggestionInput& input) {
    const std::size_t limit = input.limit;
    // Asks for twice the limit because the filters below remove some: a limit of 1 asks for 4, 5
    // asks for 10, and 6 or more for 12.
    const std::size_t requested = clamp_count(limit * 2, 4, 12);
    llm::LlmRequest request;
    request.prompt = alias_suggestion_prompt(requested, input.canonical_name, input.entity_type, input.aliases);
    request.system = std::string(kSystemPrompt);
    request.max_tokens = kMaxTokens;
    request.temperature = kTemperature;

    llm::LlmRouter router(state.providers, state.db, state.jwt_secret);
    router.local_providers_enabled = state.local_providers_enabled;
    auto answer = router.route_structured_generation(input.caller, llm::TaskType::Structured, std::move(request),
                                                     kAliasSuggestionSchema);
    if (!answer) {
        // The rate limit is singled out so that the caller gets a "too many requests" answer with
        // its own message.
        if (answer.error().kind() == llm::LlmError::Kind::RateLimited)
            return std::unexpected(AppError::too_many_requests("Alias suggestion provider rate limited"));
        return std::unexpected(services::app_error_from_llm(answer.error()));
    }
    auto read = decode_json<AliasSuggestionStructuredResponse>(answer->first);
    if (!read) return std::unexpected(AppError::bad_gateway("Invalid alias suggestion payload: " + read.error()));

    // Holds the keys of names already taken: the existing aliases, the entity's own name and, as
    // the loop runs, the accepted suggestions.
    std::set<std::string> known;
    for (const auto& alias : input.aliases)
        if (auto key = normalize_alias_key(alias); !key.empty()) known.insert(std::move(key));
    const std::string name_key = normalize_alias_key(input.canonical_name);
    known.insert(name_key);

    // Bounds the work whatever the model returns. With a limit of 5, at most 15 items are looked
    // at and 10 accepted; the spare ones make up for those the similarity test removes later.
    const std::size_t looked_at = clamp_count(limit * 3, 6, 18);
    const std::size_t accept_at_most = limit * 2;
    std::vector<AliasSuggestion> found;
    for (std::size_t i = 0; i < read->suggestions.size() && i < looked_at && found.size() < accept_at_most; ++i) {
        const auto& item = read->suggestions[i];
        const std::string alias(trim_white_space(item.alias));
        // The length is counted in characters and not bytes, so names in non-Latin scripts are not
        // cut off earlier.
        if (alias.empty() || char_count(alias) > kMaxSuggestedAliasChars) continue;
        std::string key = normalize_alias_key(alias);
        if (key.empty() || key == name_key || known.contains(key)) continue;
        known.insert(std::move(key));
        AliasSuggestion suggestion;
        suggestion.alias = alias;
        suggestion.language_code = ascii_lower(trim_white_space(item.language_code.value_or("en")));
        if (item.rationale) suggestion.rationale = std::string(trim_white_space(*item.rationale));
        found.push_back(std::move(suggestion));
    }
    // Saves the embedding request when nothing is left to score.
    if (found.empty()) return found;

    fill_similarities(state, input, found);
    // Highest similarity first, then by alias. An absent score counts as -1 and so sorts behind
    // better ones. Comparing integer keys gives a consistent order even with NaN, which plain
    // float comparison would not, and the sort needs that.
    std::stable_sort(found.begin(), found.end(), [](const AliasSuggestion& a, const AliasSuggestion& b) {
        const std::int32_t ka = total_order_key(a.similarity.value_or(-1.0f));
        const std::int32_t kb = total_order_key(b.similarity.value_or(-1.0f));
        if (ka != kb) return ka > kb;
        return a.alias < b.alias;
    });
    // Written as a negated >= so that NaN is removed along with low scores. Names without a score
    // are kept, so a failed embedding does not empty the list.
    std::erase_if(found, [](const AliasSuggestion& s) { return s.similarity && !(*s.similarity >= kMinAliasSimilarity); });
    // Cutting comes last, so that names removed for a low score do not take up places.
    if (found.size() > limit) found.resize(limit);
    return found;
}

}  // namespace lumeth::entities
