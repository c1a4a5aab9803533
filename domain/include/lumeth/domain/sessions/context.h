// The two JSON records a think session keeps in its own row: the structured summary
// (`summary_json`) and the session's mode with where the session came from
// (`context_json`), with their tolerant readers and their writers; and the body of the
// pain-signal edit. A bad stored record never fails a reader's caller: the summary reader
// reports the problem, the context reader falls back to its defaults.
// Plain values and pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/json.h"
#include "lumeth/base/result.h"

namespace lumeth::sessions {

// The structured summary of a session. Stored as an object with all six members (each an
// array of strings); also read from an array of the six lists in this order.
struct SessionSummary {
    std::vector<std::string> key_points;
    std::vector<std::string> decisions;
    std::vector<std::string> assumptions;
    std::vector<std::string> open_questions;
    std::vector<std::string> next_actions;
    std::vector<std::string> references;
};
LUMETH_RECORD(SessionSummary, key_points, decisions, assumptions, open_questions, next_actions, references)

// Reads a stored summary: one object (all six members required, unknown members skipped, a
// member given twice refused) or an array of exactly six lists, white space around it and
// nothing else. The error names the first problem ("missing field `references`").
Result<SessionSummary, std::string> parse_session_summary(std::string_view text);
// The summary as the session view shows it: the six members in alphabetical order.
Json session_summary_object(const SessionSummary& summary);

// "coaching" (the default) or "organize".
inline constexpr std::string_view kCoachingMode = "coaching";
inline constexpr std::string_view kOrganizeMode = "organize";

// Where a session came from. Written with origin_type first, then origin_id, title and seed
// only when present, then context_doc_ids always.
struct SessionOriginContext {
    std::string origin_type;
    std::optional<std::string> origin_id;
    std::optional<std::string> title;
    std::optional<std::string> seed;
    std::vector<std::string> context_doc_ids;
};

// The session mode and origin read back from `context_json`.
struct SessionContext {
    std::string session_mode{kCoachingMode};
    std::optional<SessionOriginContext> origin;
};

// Reads `context_json` (none: the column is NULL). Never fails: NULL, text that is not one
// record, a mode other than "coaching" or "organize" (or their one-member object form)
// and any other problem give coaching without an origin. The record is an object
// ({"session_mode", "origin"}, both optional) or a two-element array of the same.
SessionContext parse_session_context(const std::optional<std::string>& context_json);

// The `context_json` text: {"session_mode": ...} followed by "origin" when there is one.
// The mode is "organize" when `session_mode` trimmed and ASCII-lower-cased is "organize",
// "coaching" for everything else.
std::string serialize_session_context(std::string_view session_mode, const std::optional<SessionOriginContext>& origin);

// The body of the pain-signal edit of a session's insights.
struct UpdatePainSignalRequest {
    std::string text;
};
LUMETH_RECORD(UpdatePainSignalRequest, text)

}  // namespace lumeth::sessions

namespace lumeth {

// The origin reader: an object (origin_type required; origin_id, title and seed absent or
// null; context_doc_ids absent or an array of strings, never null) or an array of four or
// five values in member order (the fifth may be left off).
template <>
struct JsonCodec<sessions::SessionOriginContext> {
    static Result<sessions::SessionOriginContext, std::string> decode(const Json& j, const DecodeContext& ctx);
    static Json encode(const sessions::SessionOriginContext& origin);
};

}  // namespace lumeth
