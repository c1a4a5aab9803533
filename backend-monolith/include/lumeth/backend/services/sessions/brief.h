// The session brief: the themes a session's reference material offers, the tensions
// between them, and how far the conversation has explored each, kept as JSON in the
// `brief_json` column of `think_session`. The brief job writes the first one; every planned
// turn reads it, records the user's reply to the previous proposal, and saves it back
// after the answer. Also the two prompt blocks that show its state (the content map and the
// focus of an unplanned turn). Records and text functions are pure; the load and the save
// take the shared pool. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"

namespace lumeth::sessions {

// How far a theme has been explored; it only moves forward.
enum class ThemeStatus : std::uint8_t { Unexplored, Touched, Deepened };
std::string_view theme_status_name(ThemeStatus status);  // "unexplored", "touched", "deepened"

struct BriefTheme {
    std::string id;
    std::string label;
    std::string summary;
    std::vector<std::string> probe_angles;    // in order of preference
    std::vector<std::string> source_doc_ids;  // documents that contain the theme
    std::vector<std::string> key_quotes;      // absent: empty
    ThemeStatus status = ThemeStatus::Unexplored;
    std::uint32_t dwell_count = 0;         // recorded turns that targeted it
    std::vector<std::string> used_angles;  // angles already put to the user
};

struct CrossTension {
    std::string theme_a_id;
    std::string theme_b_id;
    std::string description;
    bool addressed = false;  // only moves from false to true
};

struct SessionBrief {
    std::vector<BriefTheme> themes;
    std::vector<CrossTension> cross_tensions;  // absent: empty
    std::uint32_t total_turns = 0;
    std::optional<std::string> last_turn_theme_id;  // the active theme
    std::uint32_t consecutive_same_theme = 0;
    std::vector<std::string> source_doc_ids;
    std::string generated_at;
    std::optional<std::string> pending_theme_id;  // target of the last recorded turn
    std::optional<std::string> pending_angle;     // its angle, waiting for the reply
};

// Compact JSON with every member of the brief, of each theme and of each tension, in
// declaration order (absent texts as null).
Json session_brief_json(const SessionBrief& brief);
std::string serialize_session_brief(const SessionBrief& brief);

// Reads a stored brief: unknown members are ignored; a missing required member (the
// brief's themes, source_doc_ids and generated_at; a theme's id, label, summary,
// probe_angles and source_doc_ids; a tension's ids and description), a member given twice,
// a wrong type or a status other than the three names fails with the reader's text. The
// other members default to empty, 0, false, "unexplored" or none.
Result<SessionBrief, std::string> parse_session_brief(std::string_view text);

// The brief of a live session of the vault: none without a row or with a NULL column;
// "DB error loading brief: {}" or "Failed to parse stored brief: {}" otherwise.
Result<std::optional<SessionBrief>, std::string> load_session_brief(db::Pool& pool, const SessionId& session_id,
                                                                    const VaultId& vault_id);

// Writes the whole brief and the time of the save for the session when it is a live
// session of the vault; no match is no error. Internal "DB error saving brief: {}".
Result<void, AppError> save_session_brief(db::Pool& pool, const SessionId& session_id, const VaultId& vault_id,
                                          const SessionBrief& brief);

// Records the user's reply to the previous turn's proposal: a non-empty message takes the
// pending theme (and then its angle) out of the brief; the first theme with that id moves
// from unexplored to touched, or from touched to deepened when the message has at least
// 100 characters; the taken angle joins the theme's used angles unless it is there.
void apply_user_reply(SessionBrief& brief, std::string_view message);

// "## Content Map\nTheme exploration status:\n" and one line "{marker} {label}\n" per theme
// (○ unexplored, ◐ touched, ● deepened; the label cleaned to 160 characters).
std::string format_content_map(const std::vector<BriefTheme>& themes);

// The content map, the focus theme (the first touched theme, else the first unexplored)
// with its summary and first probe angle, the first unaddressed tension, and the closing
// instruction (synthesis once every theme is deepened).
std::string format_brief_focus(const SessionBrief& brief);

}  // namespace lumeth::sessions
