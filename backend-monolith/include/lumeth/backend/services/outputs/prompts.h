// The prompts of outline generation, draft generation and polishing, with their fixed
// texts. Untrusted text is guarded before it goes in: evidence passes as quoted blocks
// whose attributes are cleaned and whose content cannot close the block, the draft to
// polish likewise, and the output's own title and goal are reduced to one clean line.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/outputs/evidence.h"
#include "lumeth/backend/services/outputs/records.h"
#include "lumeth/providers/lib/llm_types.h"

namespace lumeth::outputs {

inline constexpr std::size_t kEvidenceTitleChars = 160;
inline constexpr std::size_t kEvidenceTypeChars = 32;
inline constexpr std::size_t kEvidenceDocIdChars = 64;
inline constexpr std::string_view kDefaultPolishInstruction =
    "Prioritize natural phrasing, clarity, and removing AI-like filler.";

// "short-form piece (1–3 paragraphs, direct and focused)" and its two siblings.
std::string_view output_type_label(OutputType type);

// The output's title and goal as prompts show them: one line each, cut to the lengths the
// routes accept, without line ends, quotes or square brackets.
std::string prompt_title(const OutputWithLatestVersion& output);
std::string prompt_goal(const OutputWithLatestVersion& output);

// --- outline ------------------------------------------------------------------------------

struct OutlinePrompt {
    std::string instruction;
    std::optional<std::string> evidence;  // absent without evidence
};
OutlinePrompt build_outline_prompt(const OutputWithLatestVersion& output, const std::vector<EvidenceItem>& evidence);
// The system instruction, the evidence message when there is one, and the closing request.
std::vector<llm::ChatMessage> outline_messages(const OutlinePrompt& prompt);

// --- draft --------------------------------------------------------------------------------

// A session's share of a draft prompt.
struct DraftSessionContext {
    std::string topic;
    std::string purpose;
    std::string transcript;
    std::string principles;
    std::optional<std::string> tension_lines;
    std::optional<std::string> insight_lines;
};

// "- {title} (Level {level})" or "- {title} (Level {level}): {description}", one per line.
std::string draft_outline_text(const std::vector<OutlineItem>& outline);
// The context block followed by two line ends, or the empty text without a context.
std::string draft_context_text(const std::optional<DraftSessionContext>& context);
std::string draft_system_text(const OutputWithLatestVersion& output, const std::optional<DraftSessionContext>& context,
                              const std::vector<OutlineItem>& outline);
// "## Evidence (reference material only)" and one quoted block per item; absent without
// evidence.
std::optional<std::string> draft_evidence_message(const std::vector<EvidenceItem>& evidence);
std::vector<llm::ChatMessage> draft_messages(const OutputWithLatestVersion& output,
                                             const std::optional<DraftSessionContext>& context,
                                             const std::vector<OutlineItem>& outline,
                                             const std::vector<EvidenceItem>& evidence);

// The lines a reasoning snapshot gives: "- Tension: ", "- Open assumption: " and "- Thesis
// hint: " for the first 4, 4 and 3 entries, one per line (empty when the lists are).
std::optional<std::string> snapshot_tension_lines(const std::vector<std::string>& tensions,
                                                  const std::vector<std::string>& open_assumptions,
                                                  const std::vector<std::string>& thesis_hints);
// The lines a stored insight triplet gives: "- Assumption: ", "- Tension: " and "- Next
// step: " for the text of each of the first 3, 3 and 2 elements of those arrays (an element
// without a text is skipped, not replaced); absent when none results.
std::optional<std::string> triplet_insight_lines(const Json& triplet);

// --- polish -------------------------------------------------------------------------------

// The system message (with the instruction, or the default one when it is blank) and the
// user message holding the draft as a quoted block.
std::vector<llm::ChatMessage> build_polish_messages(const OutputWithLatestVersion& output, std::string_view draft,
                                                    std::string_view instruction);

}  // namespace lumeth::outputs
