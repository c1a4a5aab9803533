// Chunked LLM extraction: one document's extraction text in, one merged list of entity
// candidates, relation candidates and warnings out. The text is cut into chunks and every
// chunk asked once (3 calls in flight by default); chunks whose answer cannot be used, or
// whose prompt was too long for the model, get another try and are then cut finer (at most
// 2 calls in flight on those passes). The usable answers are merged: names cleaned and
// de-duplicated, a relation kept only when its evidence quote stands verbatim in the text
// the model was shown and both ends resolve onto a known name. Writes nothing. The
// provider is shared; everything else belongs to the call. Thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/kg/answer.h"
#include "lumeth/backend/kg/settings.h"
#include "lumeth/providers/lib/provider.h"

namespace lumeth::kg {

inline constexpr std::size_t kMaxKnownEntitiesInPrompt = 200;
inline constexpr std::size_t kMaxKgNameChars = 120;
inline constexpr std::size_t kMaxCandidateAliases = 12;
inline constexpr std::size_t kMaxWarningsPerAnswer = 20;
inline constexpr std::size_t kMaxWarnings = 50;

// The system prompt of every chunk call, with the 40 labels after the priority ones filled in.
const std::string& kg_extraction_system_prompt();

// The result: the merged candidates and "{provider name}:structured".
struct KgExtraction {
    KgExtractOutput output;
    std::string model_label;
};

// Trimmed; straight quotes (" and ') removed at both ends; trimmed again; the first 120
// characters.
std::string clean_kg_name(std::string_view name);

// A relation label in snake case: split at every character that is not an ASCII letter or
// digit, empty pieces dropped, each piece ASCII-lowered, joined with "_" ("Leads To" and
// "Leads-To" give "leads_to"; a label without ASCII letters or digits gives "").
std::string snake_case_label(std::string_view label);

// Whether a stored entity name may stand in the prompt's list of known names: names with
// line breaks, control characters or the prompt's own markers are left out (names are
// matched back byte for byte, so the others are listed unchanged).
bool known_name_fits_prompt(std::string_view name);

// The context block: the guidance (trimmed, then a blank line) and the known entities
// (the first 200 that fit the prompt, one "- " line each).
std::string extraction_context_block(const std::optional<std::string>& guidance,
                                     const std::vector<std::string>& known_entities);

// Cuts `text` with `max_chars` and runs the passes. Fails with the first LlmError other
// than an unusable answer (a time-out of one call counts as one) or an over-long prompt,
// with AllChunksStructuredOutputFailure when nothing could be used, and with
// TimeLimitElapsed when the budget ran out while calls were waiting.
Bounded<Result<KgExtraction, llm::LlmError>> extract_kg_chunked(const llm::ProviderHandle& provider,
                                                                std::string_view text, std::size_t max_chars,
                                                                const std::optional<std::string>& language_hint,
                                                                const std::optional<std::string>& guidance,
                                                                const std::vector<std::string>& known_entities,
                                                                const CallBudget& budget);

}  // namespace lumeth::kg
