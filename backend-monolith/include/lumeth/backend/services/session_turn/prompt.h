// The conversation a coaching turn sends to the model: the system text (the coach's role,
// the techniques that suit the session's purpose, the mode, the reply language, the
// session's facts and a guard against repeated questions), the client's bootstrap hint,
// the stored history, and the turn's other blocks in their fixed order. Texts come out
// exactly as the coach's templates give them. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/sessions/detail.h"
#include "lumeth/providers/lib/llm_types.h"

namespace lumeth::session_turn {

inline constexpr std::size_t kBootstrapChars = 4096;
inline constexpr std::size_t kGuardQuestions = 7;
inline constexpr std::size_t kGuardQuestionChars = 100;

struct CoachingTechnique {
    std::string_view name;
    std::string_view description;
    std::vector<std::string_view> example_questions;
};
// The five techniques, in their fixed order.
const std::vector<CoachingTechnique>& coaching_techniques();

struct PurposeProfile {
    std::string_view session_context;
    std::vector<std::size_t> techniques;  // indexes into coaching_techniques()
};
// The profile of the purpose, lower-cased (full Unicode, not trimmed) and matched exactly;
// anything else takes the general profile.
const PurposeProfile& purpose_profile(std::string_view purpose);

// Trimmed, ASCII letters lowered, cut before the first "-" or "_": " ZH_hant " gives "zh".
std::string normalize_language_code(std::string_view code);
// The instruction for a normalised code; the default one for any other.
std::string_view reply_language_instruction(std::string_view normalized_code);
// The organize-mode guidance for "organize" exactly, else the coaching guidance.
std::string_view mode_guidance(std::string_view session_mode);

// Empty for no questions; else the count, the last seven (each cut to 100 characters,
// oldest first), the instruction, and a framework-switch line from five questions on.
std::string build_repetition_guard(const std::vector<std::string>& questions);

// The system text of the turn. The questions of the guard are the question lines of the
// assistant messages among `messages` (the session's loaded messages), in order.
std::string build_turn_system_prompt(std::string_view purpose, std::string_view session_mode,
                                     std::string_view language_code, std::string_view topic,
                                     const std::vector<sessions::SessionMessage>& messages);

// The bootstrap block around the client's seed (trimmed, cut to 4096 characters, its
// markers neutralised).
std::string build_bootstrap_hint(std::string_view seed);

// The stored history as chat messages (contents unchanged; a message of any role other than
// system, user or assistant is left out).
std::vector<llm::ChatMessage> history_chat_messages(const std::vector<sessions::SessionMessage>& history);

}  // namespace lumeth::session_turn
