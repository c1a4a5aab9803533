// The prompt blocks of a coaching turn that put the user's own material in front of the
// model as quoted data: the Reference Coaching Agenda (the turn's context cards), the
// Carryover from Past Sessions (memories of earlier sessions) and the Recent User
// Statements; and the question lines of a text. Document texts go through the prompt
// guard, attribute values are reduced to safe characters, and each block tells the model to
// read quoted content as data only. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/session_turn/memory.h"
#include "lumeth/backend/services/sessions/detail.h"

namespace lumeth::session_turn {

// One context card as the prompt sees it.
struct ReferenceDocument {
    std::string doc_id;
    std::string doc_type;
    std::string title;
    std::string content;  // the card's snippet
};

// None for no documents.
std::optional<std::string> format_reference_agenda(const std::vector<ReferenceDocument>& documents);
// None for no memories.
std::optional<std::string> format_past_session_carryover(const std::vector<SessionMemory>& memories);

// The contents of the user messages among the last six messages (oldest-first input),
// newest first, each cut to 200 characters.
std::vector<std::string> recent_user_statements(const std::vector<sessions::SessionMessage>& messages);
// The statements oldest first, each cut to 120 characters on one line; none for none.
std::optional<std::string> format_recent_user_statements(const std::vector<std::string>& statements);

// The lines of `text` (split at "\n", a "\r" before it dropped) that end with "?" after
// trimming, trimmed, in order.
std::vector<std::string> question_lines(std::string_view text);

// "{}" in `pattern` replaced by the values in order (the prompt texts are kept as templates).
std::string fill_template(std::string_view pattern, const std::vector<std::string>& values);

}  // namespace lumeth::session_turn
