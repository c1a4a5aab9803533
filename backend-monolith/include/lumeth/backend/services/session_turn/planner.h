// The turn planner: from the session brief and the user's message it decides what the next
// question does (deepen the active theme, pivot to another, surface a tension between
// themes, or synthesize once every theme is deepened), picks the target theme and angle,
// gathers up to three lines of grounding evidence and writes the [TURN DIRECTIVE] block of
// the prompt; after the answer, record_turn_in_brief carries the plan into the brief.
// Pure computation on values in memory, without failure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumeth/backend/services/session_turn/prompt_blocks.h"
#include "lumeth/backend/services/sessions/brief.h"

namespace lumeth::session_turn {

enum class TurnDecision : std::uint8_t { Deepen, Pivot, SurfaceTension, Synthesize };

struct ThemeAlternative {
    std::string label;
    std::string summary;
};

struct TurnPlan {
    TurnDecision decision = TurnDecision::Deepen;
    std::string rationale;
    std::optional<std::string> target_theme_id;
    std::optional<std::string> target_label;  // present exactly when the target is
    std::optional<std::string> angle;
    std::optional<std::string> tension;  // SurfaceTension: the tension to surface
    std::vector<ThemeAlternative> alternatives;  // at most 3 other open themes
    // Copied from the target theme at planning time (empty without a target).
    std::vector<std::string> key_quotes;
    std::vector<std::string> source_doc_ids;
    std::vector<std::string> used_angles;
    std::uint32_t dwell_count = 0;
};

// How substantive the message looks (0 to 5): a question mark, a digit, its length (80 and
// 200 characters), three or more sentence marks.
unsigned message_signal(std::string_view message);
// How strongly the brief asks for diversity (0 to 5).
unsigned diversity_pressure(const sessions::SessionBrief& brief);

// The plan of a turn whose brief has at least one theme and has just been updated with the
// same message by sessions::apply_user_reply.
TurnPlan plan_turn(const sessions::SessionBrief& brief, std::string_view message);

// The first unexplored theme other than `exclude`, else the first touched one other than
// `exclude` that still has an unused probe angle; none otherwise.
const sessions::BriefTheme* find_pivot_theme(const std::vector<sessions::BriefTheme>& themes,
                                             const std::optional<std::string>& exclude);

// Up to three lines: the target's first key quotes (quoted), then excerpts of the turn's
// reference documents that the target theme names, in prompt order; none without any.
std::optional<std::string> build_grounding_evidence(const TurnPlan& plan,
                                                    const std::vector<ReferenceDocument>& documents);

// The [TURN DIRECTIVE] block for the plan and its evidence.
std::string format_turn_directive(const TurnPlan& plan, const std::optional<std::string>& evidence);

// Records a finished turn in the brief: the turn count, the active theme and its run, the
// target's dwell count and the pending theme and angle (Deepen and Pivot with a target);
// otherwise the run and the pending values are cleared, and a SurfaceTension turn marks
// the first unaddressed tension addressed.
void record_turn_in_brief(sessions::SessionBrief& brief, const TurnPlan& plan);

}  // namespace lumeth::session_turn
