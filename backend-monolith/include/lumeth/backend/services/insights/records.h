// The records of insights as every reader and writer sees them: the status, the insight
// with its JSON form (the answer of the insight routes), the inputs of creation, update and
// listing, the decision records, and the small pure rules they share (origin, language,
// the JSON text of a list of strings). Pure values and functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/save_base.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/json.h"
#include "lumeth/base/result.h"

namespace lumeth::insights {

// Where an insight stands: "draft", "active" or "archived".
enum class InsightStatus : std::uint8_t { Draft, Active, Archived };

std::string_view insight_status_text(InsightStatus status);
// The exact lower-case word, nothing else.
std::optional<InsightStatus> parse_insight_status(std::string_view text);

inline constexpr std::size_t kMaxTitleChars = 500;
inline constexpr std::size_t kMaxBodyChars = 500'000;

}  // namespace lumeth::insights

namespace lumeth {

// A status travels as its word; any other text (another letter case included) is refused.
template <>
struct JsonCodec<insights::InsightStatus> {
    static Result<insights::InsightStatus, std::string> decode(const Json& j, const DecodeContext&);
    static Json encode(insights::InsightStatus v) { return std::string(insights::insight_status_text(v)); }
};

}  // namespace lumeth

namespace lumeth::insights {

// One insight as stored: title and tags from its note row, the rest from its insight row.
struct Insight {
    std::string doc_id;
    std::string title;
    std::optional<std::string> body;  // null when absent
    std::vector<std::string> tags;
    std::string status;
    std::optional<std::string> origin;  // null when absent
    std::vector<std::string> source_session_ids;
    std::vector<std::string> source_doc_ids;
    std::vector<std::string> evidence_snippets;
    std::string created_at;
    std::string updated_at;
};
LUMETH_RECORD(Insight, doc_id, title, body, tags, status, origin, source_session_ids, source_doc_ids,
              evidence_snippets, created_at, updated_at)

// A new insight; also the body of POST /api/v1/insights. Absent lists are empty, an absent
// status is active, an absent or blank origin is "manual".
struct CreateInsightInput {
    std::string title;  // stored as given
    std::optional<std::string> body;
    std::optional<std::vector<std::string>> tags;
    std::optional<InsightStatus> status;
    std::optional<std::string> origin;
    std::optional<std::vector<std::string>> source_session_ids;
    std::optional<std::vector<std::string>> source_doc_ids;
    std::optional<std::vector<std::string>> evidence_snippets;
    std::optional<std::string> project_id;
};
LUMETH_RECORD(CreateInsightInput, title, body, tags, status, origin, source_session_ids, source_doc_ids,
              evidence_snippets, project_id)

// The changes of an update; also the body of PATCH /api/v1/insights/:id. An absent member
// keeps the stored value. Origin, evidence and project are fixed at creation. `base`: the
// stored values the changes were built on, each under the name of its member.
struct UpdateInsightInput {
    std::optional<std::string> title;
    std::optional<std::string> body;
    std::optional<std::vector<std::string>> tags;
    std::optional<InsightStatus> status;
    std::optional<std::vector<std::string>> source_session_ids;
    std::optional<std::vector<std::string>> source_doc_ids;
    std::optional<save_base::FieldBase> base;
};
LUMETH_RECORD(UpdateInsightInput, title, body, tags, status, source_session_ids, source_doc_ids, base)

// The filters of GET /api/v1/insights as sent; list_insights normalises and checks them.
struct ListInsightsQuery {
    std::optional<std::string> status;
    std::optional<std::string> origin;
    std::optional<std::string> search;
    std::optional<std::string> project_id;
    std::optional<std::int32_t> limit;
    std::optional<std::int32_t> offset;
};
LUMETH_RECORD(ListInsightsQuery, status, origin, search, project_id, limit, offset)

// One page of insights and the number of all that match.
struct InsightPage {
    std::vector<Insight> insights;
    std::int64_t total = 0;
};
LUMETH_RECORD(InsightPage, insights, total)

// A decision reached in a think session, stored as a draft insight tagged "decision".
struct CreateDecisionInput {
    std::string decision_statement;  // trimmed, the title; must not be blank
    std::optional<std::string> background;
    std::optional<std::string> goal;
    std::optional<std::vector<std::string>> options;
    std::optional<std::vector<std::string>> assumptions;
    std::optional<std::vector<std::string>> risks;
    std::optional<std::vector<std::string>> next_actions;
    std::optional<std::string> review_date;  // free text
    std::optional<std::string> session_id;
    std::optional<std::string> project_id;
};

// What create_decision_insight wrote: the texts as received (the statement trimmed), absent
// lists as empty ones.
struct DecisionInsight {
    std::string decision_id;  // the insight's doc id
    std::string doc_id;
    std::string vault_id;
    std::string decision_statement;
    std::optional<std::string> background;
    std::optional<std::string> goal;
    std::vector<std::string> options;
    std::vector<std::string> assumptions;
    std::vector<std::string> risks;
    std::vector<std::string> next_actions;
    std::optional<std::string> review_date;
    std::string created_at;
};
LUMETH_RECORD(DecisionInsight, decision_id, doc_id, vault_id, decision_statement, background, goal, options,
              assumptions, risks, next_actions, review_date, created_at)

// --- shared rules ------------------------------------------------------------------------

// trim_optional, then ASCII lower case; none stays none.
std::optional<std::string> lowercase_trimmed_optional(const std::optional<std::string>& text);
// BadRequest "Invalid origin '{origin}'. Must be one of: manual, session, system" unless the
// text is exactly one of the three.
Result<void, AppError> validate_insight_origin(std::string_view origin);
// The language code of an insight: of the title and the body (joined by a line break) when
// the body is not blank, of the title alone otherwise; "en" when that text is blank.
std::string insight_language(std::string_view title, const std::optional<std::string>& body);
// The compact JSON array of the texts ("[]" when empty). The writer replaces invalid UTF-8,
// so it cannot fail.
std::string serialize_string_list(const std::vector<std::string>& items);
// A stored list: a JSON array of strings. Internal "Failed to parse {label} JSON: {error}"
// for anything else.
Result<std::vector<std::string>, AppError> parse_string_list(std::string_view text, std::string_view label);

}  // namespace lumeth::insights
