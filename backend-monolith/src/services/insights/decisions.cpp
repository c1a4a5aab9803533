#include "lumeth/backend/services/insights/rows.h"
#include "lumeth/backend/services/insights/store.h"
#include "lumeth/backend/services/notes.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::insights {
namespace {

// "## {heading}", a blank line, the content, a blank line.
std::string section(std::string_view heading, std::string_view content) {
    std::string out = "## ";
    out += heading;
    out += "\n\n";
    out += content;
    out += "\n\n";
    return out;
}

void append_text_section(std::string& body, std::string_view heading, const std::optional<std::string>& text) {
    if (!text || is_blank(*text)) return;
    body += section(heading, trim_white_space(*text));
}

void append_list_section(std::string& body, std::string_view heading,
                         const std::optional<std::vector<std::string>>& items) {
    if (!items || items->empty()) return;
    body += render_list_section(heading, *items);
}

}  // namespace

std::string render_list_section(std::string_view heading, const std::vector<std::string>& items) {
    std::string lines;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) lines += '\n';
        lines += "- ";
        lines += trim_white_space(items[i]);
    }
    return section(heading, lines);
}

std::vector<std::string> optional_to_list(const std::optional<std::string>& text) {
    if (!text) return {};
    return {*text};
}

Result<DecisionInsight, AppError> create_decision_insight(db::Pool& pool, const VaultId& vault_id,
                                                          const CreateDecisionInput& input) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to begin transaction: ", conn.error());
    auto tx = (*conn)->begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    // The project comes first: a refused project is reported whatever the statement.
    const auto project_id = TRY(notes::validate_project_assignment(**conn, vault_id, input.project_id));

    const std::string title(trim_white_space(input.decision_statement));
    if (title.empty()) return std::unexpected(AppError::bad_request("Decision title cannot be empty"));

    std::string text;
    append_text_section(text, "Background", input.background);
    append_text_section(text, "Goal", input.goal);
    append_list_section(text, "Options", input.options);
    append_list_section(text, "Assumptions", input.assumptions);
    append_list_section(text, "Risks", input.risks);
    append_list_section(text, "Next Actions", input.next_actions);
    append_text_section(text, "Review Date", input.review_date);
    const std::string_view trimmed = trim_white_space(text);
    const std::optional<std::string> body =
        trimmed.empty() ? std::nullopt : std::optional<std::string>(std::string(trimmed));

    NewInsightRows rows;
    rows.doc_id = new_uuid_v4();
    rows.version_id = new_uuid_v4();
    rows.project_id = project_id;
    rows.title = title;
    rows.body = body;
    rows.tags_json = serialize_string_list({"decision"});
    rows.status = "draft";
    rows.origin = "manual";
    rows.source_session_ids_json = serialize_string_list(optional_to_list(input.session_id));
    rows.source_doc_ids_json = "[]";
    rows.evidence_snippets_json = "[]";
    rows.source_type = "manual";
    rows.language_code = insight_language(title, body);
    rows.now = now_rfc3339();
    // Unlike other drafts, a decision is indexed and its entities extracted at once.
    TRY(write_new_insight(*tx, vault_id, rows,
                          {"Failed to create decision document: ", "Failed to create decision document version: ",
                           "Failed to create decision note: ", "Failed to create decision insight: "},
                          InsightJobs::Queue));
    if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to commit transaction: ", r.error());

    DecisionInsight decision;
    decision.decision_id = rows.doc_id;
    decision.doc_id = rows.doc_id;
    decision.vault_id = vault_id.str();
    decision.decision_statement = title;
    decision.background = input.background;
    decision.goal = input.goal;
    decision.options = input.options.value_or(std::vector<std::string>{});
    decision.assumptions = input.assumptions.value_or(std::vector<std::string>{});
    decision.risks = input.risks.value_or(std::vector<std::string>{});
    decision.next_actions = input.next_actions.value_or(std::vector<std::string>{});
    decision.review_date = input.review_date;
    decision.created_at = rows.now;
    return decision;
}

}  // namespace lumeth::insights
