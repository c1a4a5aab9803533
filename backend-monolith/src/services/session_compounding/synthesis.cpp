/*
 * Files the outcome of a session analysis as one draft insight. A gate decides whether the bundle
 * is good enough, helpers render its summary and triplet as markdown and its evidence as JSON, and
 * the last step writes the insight in a transaction unless the session already has one. The gate
 * is not called by the filing function, so a caller has to apply it first.
 */
#include "lumeth/backend/services/session_compounding/synthesis.h"

#include <unordered_set>

#include "lumeth/backend/services/insights/overview.h"
#include "lumeth/backend/services/insights/store.h"
#include "lumeth/backend/services/session_improvement/promotion.h"
#include "lumeth/base/unicode.h"

namespace lumeth::session_compounding {
namespace {

// A partial stage counts as success; a stage that has no status entry counts as failed.
bool stage_succeeded(const session_improvement::ImprovementBundle& bundle, std::string_view stage) {
    for (const auto& s : bundle.stage_status)
        if (s.stage == stage && (s.status == "ok" || s.status == "partial")) return true;
    return false;
}

}  // namespace

// All four conditions must hold: both stages succeeded, the summary is not blank, and the number
// of conflicts stays strictly below kMaxConflicts.
bool synthesis_note_allowed(const session_improvement::ImprovementBundle& bundle) {
    return stage_succeeded(bundle, "S2_REASONING_SYNTHESIS") && stage_succeeded(bundle, "S3_INSIGHT_TRIPLET") &&
           !is_blank(bundle.synthesis_result.summary) && bundle.conflict_findings.size() < kMaxConflicts;
}

// Writes nothing for an empty list, so no title is left without bullets. The closing blank line
// separates this section from the next one.
void append_markdown_section(std::string& out, std::string_view title,
                             const std::vector<session_insights::SessionTripletItem>& items) {
    if (items.empty()) return;
    out += "## ";
    out += title;
    out += "\n\n";
    for (const auto& item : items) {
        out += "- ";
        out += trim_white_space(item.text);
        out += "\n";
    }
    out += "\n";
}

std::string build_synthesis_markdown(const session_improvement::ImprovementBundle& bundle) {
    std::string out = "## Synthesis Summary\n\n";
    out += trim_white_space(bundle.synthesis_result.summary);
    out += "\n\n";
    append_markdown_section(out, "Assumptions", bundle.insight_triplet.assumptions);
    append_markdown_section(out, "Tensions", bundle.insight_triplet.tensions);
    append_markdown_section(out, "Next Steps", bundle.insight_triplet.next_steps);
    // Each section ends in a blank line, so the last one leaves trailing newlines that are trimmed
    // here.
    return std::string(trim_white_space(out));
}

// Missing chunk and version ids are written as null instead of being left out, so each item has
// the same six keys. An empty list gives an empty JSON array.
std::string evidence_refs_to_json(const std::vector<retrieval::EvidenceRef>& refs) {
    Json out = Json::array();
    for (const auto& r : refs) {
        // Members written in ascending key order.
        Json item = Json::object();
        item["chunk_id"] = r.chunk_id ? Json(*r.chunk_id) : Json(nullptr);
        item["doc_version_id"] = r.doc_version_id ? Json(*r.doc_version_id) : Json(nullptr);
        item["role"] = "evidence";
        item["snippet_text"] = r.snippet_text;
        item["source_id"] = r.source_id;
        item["source_type"] = r.source_type;
        out.push_back(std::move(item));
    }
    return dump_json(sorted_members(out));
}

// Keeps the order of first appearance: sources b, a, b give b, a. Blank ids are skipped.
std::vector<std::string> distinct_evidence_source_ids(const std::vector<retrieval::EvidenceRef>& refs) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& r : refs) {
        if (is_blank(r.source_id)) continue;
        if (seen.insert(r.source_id).second) out.push_back(r.source_id);
    }
    return out;
}

// Returns true when a new insight was written and false when the session already had one, so
// calling it again for the same session is not an error. Database failures come back as errors.
Result<bool, AppError> file_session_synthesis(db::Pool& pool, const VaultId& vault_id, const SessionId& session_id,
                                              const std::string& topic,
                                              const session_improvement::ImprovementBundle& bundle) {
    insights::CreateInsightInput input;
    input.title = topic;
    input.body = build_synthesis_markdown(bundle);
    input.tags = std::vector<std::string>{std::string(session_improvement::kSessionSynthesisTag)};
    input.origin = "system";
    input.status = insights::InsightStatus::Draft;
    input.source_session_ids = std::vector<std::string>{session_id.str()};
    input.source_doc_ids = distinct_evidence_source_ids(bundle.evidence_references);
    // The whole evidence list is stored as a single snippet holding a JSON array, not as one
    // snippet per reference.
    input.evidence_snippets = std::vector<std::string>{evidence_refs_to_json(bundle.evidence_references)};

    auto conn = pool.acquire();
    if (!conn) return std::unexpected(AppError::database(conn.error().message));
    // Opened before the existence check so that check and insert share one transaction; otherwise
    // another call for the same session could insert between the two and leave duplicates.
    auto tx = (*conn)->begin_immediate();
    if (!tx) return std::unexpected(AppError::database(tx.error().message));
    auto exists = insights::session_has_session_insight(**conn, vault_id, session_id);
    if (!exists) return std::unexpected(AppError::database(exists.error().message));
    // Nothing has been written at this point, so the transaction is left without a commit.
    if (*exists) return false;
    TRY(insights::create_insight(*tx, vault_id, input));
    if (auto done = tx->commit(); !done) return std::unexpected(AppError::database(done.error().message));
    return true;
}

}  // namespace lumeth::session_compounding
