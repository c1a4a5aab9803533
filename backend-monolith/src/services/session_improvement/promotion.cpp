/*
 * Turns the outcome of a session's improvement run into stored insights, automatically for
 * principle candidates and on request for a single result. create_improvement_bundle runs the
 * pipeline and, when the user's preference is on, passes the bundle's candidates on to be filed as
 * draft insights. Each draft carries a tag holding a signature of its session and text, and that
 * signature is what stops a repeated run from filing the same principle again.
 * latest_improvement_bundle reads a stored bundle back, while file_back_improvement_result checks
 * a caller's request step by step before it creates one insight.
 */
#include "lumeth/backend/services/session_improvement/promotion.h"

#include <algorithm>

#include "lumeth/backend/services/derived_artifacts.h"
#include "lumeth/backend/services/insights/overview.h"
#include "lumeth/backend/services/insights/store.h"
#include "lumeth/backend/services/preferences.h"
#include "lumeth/backend/services/session_improvement/pipeline.h"
#include "lumeth/backend/services/sessions/detail.h"
#include "lumeth/backend/services/trust/suppression.h"
#include "lumeth/backend/services/vault_access.h"
#include "lumeth/base/crypto.h"
#include "lumeth/base/unicode.h"

namespace lumeth::session_improvement {
namespace {

constexpr std::size_t kTitleChars = 120;

// Checks and creates one candidate's insight in one IMMEDIATE transaction; false when
// promotion must stop (a failing read), true otherwise.
bool promote_one(db::Pool& pool, const VaultId& vault_id, const SessionId& session_id,
                 const session_insights::PrincipleCandidate& candidate) {
    const std::string text(trim_white_space(candidate.text));
    // A candidate without text or evidence is skipped, not treated as a failure: true lets the
    // loop go on to the next one.
    if (text.empty() || candidate.evidence_refs.empty()) return true;
    const std::string signature = principle_signature(session_id, text);
    auto conn = pool.acquire();
    if (!conn) return false;
    // The write transaction opens before the two checks below. With a later start, two runs over
    // the same session could both find the tag missing and both insert the insight.
    auto tx = (*conn)->begin_immediate();
    if (!tx) return false;
    auto suppressed = trust::is_suppressed(tx->conn(), vault_id, kAutoPrincipleRule, signature);
    if (!suppressed) return false;
    if (*suppressed) return true;
    // The stored tag serves as the duplicate key, so this string must be built exactly as
    // principle_insight_input builds it.
    auto tagged = insights::insight_with_tag_exists(tx->conn(), vault_id, std::string(kSignatureTagPrefix) + signature);
    if (!tagged) return false;
    if (*tagged) return true;
    // An insert or commit that fails costs just this candidate, since true is returned either way.
    // The reads above return false instead, which ends the whole promotion.
    auto created = insights::create_insight(*tx, vault_id, principle_insight_input(session_id, candidate, signature));
    if (created) (void)tx->commit();
    return true;
}

}  // namespace

// Expects text the caller has already trimmed. Case is folded, so "Test First" and "test first" in
// one session share a signature, while the same text in another session gets a different one
// because the session id is hashed too. Changing the recipe would stop new signatures from
// matching tags and suppressions already stored.
std::string principle_signature(const SessionId& session_id, std::string_view trimmed_text) {
    return sha256_hex(session_id.str() + "::" + to_lower_root(trimmed_text));
}

// Builds the insight without touching the database. The candidate arrives untrimmed, so its text
// is trimmed here just as promote_one trims it before hashing.
insights::CreateInsightInput principle_insight_input(const SessionId& session_id,
                                                     const session_insights::PrincipleCandidate& candidate,
                                                     const std::string& signature) {
    const std::string text(trim_white_space(candidate.text));
    std::string body = text + "\n\n";
    if (!candidate.when_applies.empty()) {
        body += "## When it applies\n";
        for (const auto& entry : candidate.when_applies) body += "- " + entry + "\n";
        body += "\n";
    }
    // A view into text, so text has to outlive it. For "Ship small\r\nIt helps" the cut at the
    // newline leaves "Ship small\r", and the next step drops the carriage return.
    std::string_view first_line = text;
    if (auto end = first_line.find('\n'); end != std::string_view::npos) first_line = first_line.substr(0, end);
    if (!first_line.empty() && first_line.back() == '\r') first_line.remove_suffix(1);

    insights::CreateInsightInput input;
    // Shortening the title loses nothing, because the body starts with the full text.
    input.title = std::string(take_chars(first_line, kTitleChars));
    // Removes the newlines left at the end, both after the list and when there is no list at all.
    input.body = std::string(trim_white_space(body));
    input.tags = std::vector<std::string>{"principle-candidate", "session-auto",
                                          std::string(kSignatureTagPrefix) + signature};
    input.origin = "session";
    input.status = insights::InsightStatus::Draft;
    input.source_session_ids = std::vector<std::string>{session_id.str()};
    input.source_doc_ids = std::vector<std::string>{session_id.str()};
    std::vector<std::string> snippets;
    // Only source ids are kept as snippets. If all of them are blank, evidence_snippets stays
    // unset instead of holding an empty list.
    for (const auto& ref : candidate.evidence_refs)
        if (!is_blank(ref.source_id)) snippets.push_back(ref.source_id);
    if (!snippets.empty()) input.evidence_snippets = std::move(snippets);
    return input;
}

// Each candidate has its own transaction, so those committed before a failing read stay filed when
// the loop stops.
void promote_principle_candidates(db::Pool& pool, const VaultId& vault_id, const UserId&,
                                  const SessionId& session_id,
                                  const std::vector<session_insights::PrincipleCandidate>& candidates) {
    for (const auto& candidate : candidates)
        if (!promote_one(pool, vault_id, session_id, candidate)) return;
}

Result<ImprovementBundle, AppError> create_improvement_bundle(const db::PoolHandle& pool, const VaultId& vault_id,
                                                              const UserId& user_id, const SessionId& session_id,
                                                              const retrieval::RetrievalService& retrieval,
                                                              const llm::LlmRouter& router, std::stop_token stop) {
    // Comes first so that no pipeline work is spent on a session that fails this check.
    TRY(sessions::require_live_session(*pool, vault_id, session_id));
    auto bundle = TRY(run_improvement_pipeline(pool, vault_id, user_id, session_id, retrieval, router, true, stop));
    auto promote = preferences::switch_on(*pool, user_id, preferences::Switch::AutoPromoteSessionArtifacts);
    if (!promote) return std::unexpected(AppError::internal("Failed to load preferences: " + promote.error().message));
    // Promotion reports nothing back, so the caller gets the bundle whether or not any candidate
    // was filed.
    if (*promote) promote_principle_candidates(*pool, vault_id, user_id, session_id, bundle.principle_note_candidates);
    return bundle;
}

Result<ImprovementBundle, AppError> latest_improvement_bundle(db::Pool& pool, const VaultId& vault_id,
                                                              const SessionId& session_id) {
    TRY(sessions::require_live_session(pool, vault_id, session_id));
    auto payload =
        derived_artifacts::newest_payload(pool, session_id.str(), vault_id.str(), kBundleArtifactType);
    if (!payload)
        return std::unexpected(
            AppError::internal("Failed to fetch latest improvement bundle: " + payload.error().message));
    // The outer result says whether the read worked, the inner optional whether a bundle exists.
    // Only the missing bundle becomes not_found; a failed read or parse is internal.
    if (!*payload) return std::unexpected(AppError::not_found("Improvement bundle not found"));
    auto bundle = parse_improvement_bundle(**payload);
    if (!bundle)
        return std::unexpected(AppError::internal("Failed to parse latest improvement bundle: " + bundle.error()));
    return std::move(*bundle);
}

// A failure carries either a refusal text or an AppError, never both. Checks on the request alone
// run first, so a bad request is turned down before the database is used.
Result<insights::Insight, FileBackFailure> file_back_improvement_result(db::Pool& pool, const std::string& user_id,
                                                                       const SessionId& session_id,
                                                                       const FileBackRequest& request) {
    auto refuse = [](std::string text) { return std::unexpected(FileBackFailure{std::move(text), std::nullopt}); };
    auto fail = [](AppError error) { return std::unexpected(FileBackFailure{std::nullopt, std::move(error)}); };
    if (char_count(request.title) > 500)
        return fail(AppError::bad_request("title exceeds maximum length of 500 characters"));
    if (char_count(request.body) > 500000)
        return fail(AppError::bad_request("body exceeds maximum length of 500000 characters"));
    if (request.kind != "session_synthesis")
        return refuse("Invalid kind. Only 'session_synthesis' is supported for session file-back");
    if (request.suggestion_type && (*request.suggestion_type == "graph_node" || *request.suggestion_type == "graph_edge"))
        return refuse(
            "Graph node and edge candidates are already saved to the knowledge graph automatically. Use the graph "
            "view to edit or remove them.");
    if (request.target_insight_id)
        return refuse("Updating an existing insight via session file-back is not supported yet");

    // The vault comes from the user, not from the request, and the session must then be live in
    // that same vault.
    auto vault_id = resolve_writable_vault(pool, user_id);
    if (!vault_id) return fail(std::move(vault_id).error());
    const VaultId vault(*vault_id);
    if (auto live = sessions::require_live_session(pool, vault, session_id); !live) return fail(live.error());

    // Stays unset when the request has no status or a blank one. " Draft " is trimmed and lowered
    // to "draft" before parsing, and an unknown word is an error, not a silent default.
    std::optional<insights::InsightStatus> status;
    if (request.status) {
        const std::string wanted = ascii_lower(trim_white_space(*request.status));
        if (!wanted.empty()) {
            status = insights::parse_insight_status(wanted);
            if (!status) return fail(AppError::bad_request("Invalid insight status: " + wanted));
        }
    }
    std::vector<std::string> tags = request.tags.value_or(std::vector<std::string>{});
    // Added only when absent, so a caller who already sent the tag does not get it twice.
    if (std::find(tags.begin(), tags.end(), kSessionSynthesisTag) == tags.end())
        tags.emplace_back(kSessionSynthesisTag);

    insights::CreateInsightInput input;
    input.title = request.title;
    input.body = request.body;
    input.tags = std::move(tags);
    input.origin = "session";
    input.source_session_ids = std::vector<std::string>{session_id.str()};
    input.source_doc_ids = std::vector<std::string>{session_id.str()};
    input.project_id = request.project_id;
    input.status = status;
    auto created = insights::create_insight(pool, vault, input);
    if (!created) {
        // Input that create_insight rejects is reported as a refusal text, like the checks above;
        // other kinds keep their AppError.
        if (created.error().kind() == AppError::Kind::BadRequest) return refuse(created.error().message());
        return fail(std::move(created).error());
    }
    return std::move(*created);
}

}  // namespace lumeth::session_improvement
