/*
 * Finds contradictions between what was said in a session and either past insights or other
 * statements of the same session. detect_session_conflicts drives the run: it loads messages, has
 * the model extract claims, loads past insights as evidence, then has the model judge pair after
 * pair and stores those that hold through session_conflicts. Model answers are parsed and filtered
 * before they're used. Limits on recent conflicts, judgements and new conflicts bound the cost of
 * a run.
 */
#include "lumeth/backend/services/session_improvement/conflict_detection.h"

#include <chrono>

#include "lumeth/backend/services/insights/overview.h"
#include "lumeth/backend/services/llm_json.h"
#include "lumeth/backend/services/provider_errors.h"
#include "lumeth/backend/services/sessions/detail.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"
#include "lumeth/providers/lib/prompt_guard.h"

namespace lumeth::session_improvement {
namespace {

using output_review::LlmConflictResponse;
using retrieval::CoachingQuestion;
using retrieval::EvidenceRef;
using session_conflicts::SessionConflict;

// Two limits act on the transcript: a message is cut to 2000 characters, and whole lines are added
// while the total stays within 30000 bytes. Text outside ASCII takes more bytes per character and
// reaches the second limit sooner.
constexpr std::size_t kTranscriptMessageChars = 2000;
constexpr std::size_t kTranscriptBytes = 30000;
constexpr std::size_t kAnswerPrefixBytes = 500;
constexpr std::size_t kPromptTextChars = 1000;
constexpr std::size_t kSnippetMaxChars = 500;
constexpr std::uint32_t kClaimsMaxTokens = 1500;
constexpr std::uint32_t kJudgementMaxTokens = 1200;
constexpr float kTemperature = 0.2f;

constexpr std::string_view kFence = "```";

std::string answer_prefix(std::string_view answer) {
    return std::string(truncate_utf8_bytes(answer, kAnswerPrefixBytes));
}

// The schema of the extraction answer, members of every object in byte order.
Json claims_schema() {
    // Members are added in the order they're meant to be printed, so a new one belongs at its
    // place in byte order.
    Json string_type = Json{{"type", "string"}};
    Json properties = Json::object();
    properties["claim_id"] = string_type;
    properties["confidence"] = Json{{"enum", Json::array({"low", "medium", "high"})}, {"type", "string"}};
    properties["message_id"] = string_type;
    properties["text"] = string_type;
    Json items = Json::object();
    items["properties"] = properties;
    items["required"] = Json::array({"claim_id", "text", "message_id", "confidence"});
    items["type"] = "object";
    Json schema = Json::object();
    schema["items"] = items;
    schema["type"] = "array";
    return schema;
}

llm::LlmRequest two_message_request(std::string system, std::string user, std::uint32_t max_tokens) {
    llm::LlmRequest request;
    request.messages = std::vector<llm::ChatMessage>{{std::move(system), llm::ChatRole::System},
                                                     {std::move(user), llm::ChatRole::User}};
    request.max_tokens = max_tokens;
    request.temperature = kTemperature;
    return request;
}

// A stored reference is at most kSnippetMaxChars characters of the text, trimmed.
EvidenceRef reference(std::string source_type, std::string source_id, std::string_view text) {
    EvidenceRef ref;
    ref.source_type = std::move(source_type);
    ref.source_id = std::move(source_id);
    // Trimming comes before the cut, so leading blanks don't use up the 500 characters.
    ref.snippet_text = std::string(take_chars(trim_white_space(text), kSnippetMaxChars));
    return ref;
}

}  // namespace

std::string claim_extraction_prompt(const std::vector<ClaimSourceMessage>& messages) {
    std::string transcript;
    for (const auto& message : messages) {
        const std::string line = "[" + message.role + ":" + message.message_id + "]: " +
                                 llm::sanitize_role_labels(take_chars(message.content, kTranscriptMessageChars)) +
                                 "\n\n";
        // Stops at the first line that doesn't fit, so the transcript is an unbroken run from the
        // start of the list, and later messages are left out even if they're short. With lines of
        // 2047 bytes, 14 make 28658 and a 15th would reach 30705, so 14 are kept.
        if (transcript.size() + line.size() > kTranscriptBytes) break;
        transcript += line;
    }
    return "## Conversation\n" + transcript + "\n\n## Response Schema\n" + std::string(kFence) + "json\n" +
           output_review::render_schema(claims_schema()) + "\n" + std::string(kFence) +
           "\n\nReturn JSON array of claims.";
}

// The claim and the evidence are outside text, so their ids, type and wording pass through the
// prompt guard with a size limit on the way into the prompt.
std::string conflict_judgement_prompt(const LlmClaim& claim, const ConflictEvidence& candidate) {
    return "Policy: " + std::string(output_review::kConflictPolicyName) + "\n\nClaim (message_id: " +
           llm::sanitize_prompt_attribute(claim.message_id, 64) +
           "): " + llm::sanitize_prompt_line(claim.text, kPromptTextChars) + "\n\nEvidence (" +
           llm::sanitize_prompt_attribute(candidate.evidence.source_type, 32) + ": " +
           llm::sanitize_prompt_attribute(candidate.evidence.source_id, 64) +
           "): " + llm::sanitize_prompt_line(candidate.text, kPromptTextChars) + "\n\n## Response Schema\n" +
           std::string(kFence) + "json\n" + output_review::render_schema(output_review::conflict_judgement_schema()) +
           "\n" + std::string(kFence) + "\n\nReturn JSON only.";
}

// Accepts a bare array of claims or an object with the array under claims. A list that doesn't
// decode fails the whole answer, while a decoded claim with a blank text or an unknown confidence
// is just dropped.
Result<std::vector<LlmClaim>, std::string> read_claims_answer(std::string_view text) {
    auto doc = parse_json_document(text);
    if (!doc) return std::unexpected(std::move(doc).error());
    std::vector<LlmClaim> read;
    if (doc->value.is_array()) {
        auto claims = decode_json<std::vector<LlmClaim>>(*doc);
        if (!claims) return std::unexpected("data did not match any variant of untagged enum LlmClaimsPayload");
        read = std::move(*claims);
    } else {
        // find is called on objects alone; for other values member is end, and the next test turns
        // them away. That test also refuses an answer in which claims appears twice.
        auto member = doc->value.is_object() ? doc->value.find("claims") : doc->value.end();
        if (!doc->value.is_object() || member == doc->value.end() || doc->duplicates.count("/claims"))
            return std::unexpected("data did not match any variant of untagged enum LlmClaimsPayload");
        auto claims = JsonCodec<std::vector<LlmClaim>>::decode(*member, DecodeContext{&doc->duplicates, "/claims"});
        if (!claims) return std::unexpected("data did not match any variant of untagged enum LlmClaimsPayload");
        read = std::move(*claims);
    }
    std::vector<LlmClaim> kept;
    for (auto& claim : read) {
        // The limit counts kept claims, so dropped ones don't use up a place.
        if (kept.size() == kMaxSessionClaims) break;
        if (is_blank(claim.text)) continue;
        if (claim.confidence != "low" && claim.confidence != "medium" && claim.confidence != "high") continue;
        kept.push_back(std::move(claim));
    }
    return kept;
}

// A failed request is mapped to an application error by app_error_from_llm. An answer that can't
// be read becomes an internal error that quotes up to 500 bytes of the raw answer, taken before
// the fences are stripped.
Result<std::vector<LlmClaim>, AppError> extract_session_claims(const llm::LlmRouter& router, const UserId& user_id,
                                                               const std::vector<ClaimSourceMessage>& messages) {
    auto answer = router.route_generation(
        user_id, llm::TaskType::Structured,
        two_message_request("Extract factual claims from this conversation. Return JSON array.",
                            claim_extraction_prompt(messages), kClaimsMaxTokens));
    if (!answer) return std::unexpected(services::app_error_from_llm(answer.error()));
    auto claims = read_claims_answer(services::strip_json_fences(answer->content));
    if (!claims)
        return std::unexpected(AppError::internal("Failed to parse LLM claim response: " + claims.error() +
                                                  ". Response prefix: " + answer_prefix(answer->content)));
    return std::move(*claims);
}

// Takes the same path as the claims: ask, strip the fences, parse. The verdict is returned
// unfiltered, and detect_session_conflicts decides whether it counts.
Result<LlmConflictResponse, AppError> judge_conflict_pair(const llm::LlmRouter& router, const UserId& user_id,
                                                          const LlmClaim& claim, const ConflictEvidence& candidate) {
    auto answer = output_review::judge_conflict(router, user_id, conflict_judgement_prompt(claim, candidate));
    if (!answer) return std::unexpected(services::app_error_from_llm(answer.error()));
    auto verdict = output_review::parse_conflict_response(services::strip_json_fences(*answer));
    if (!verdict)
        return std::unexpected(AppError::internal("Failed to parse LLM conflict response: " + verdict.error() +
                                                  ". Response prefix: " + answer_prefix(*answer)));
    return std::move(*verdict);
}

Result<std::vector<ConflictEvidence>, AppError> load_past_insights(db::Pool& pool, const VaultId& vault_id,
                                                                   bool key_decisions_only) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(AppError::database(conn.error().message));
    auto rows = insights::active_insights_for_comparison(**conn, vault_id, key_decisions_only);
    if (!rows) return std::unexpected(AppError::database(rows.error().message));
    std::vector<ConflictEvidence> candidates;
    candidates.reserve(rows->size());
    for (const auto& row : *rows) {
        ConflictEvidence candidate;
        // An insight without a body is compared by its title. A body that's present but empty is
        // still used. The reference gets a shortened snippet, while candidate.text keeps the full
        // text for the prompt, which applies its own limit.
        const std::string& text = row.body ? *row.body : row.title;
        candidate.evidence = reference("insight", row.doc_id, text);
        candidate.text = text;
        candidates.push_back(std::move(candidate));
    }
    return candidates;
}

// Returns the conflicts this run stored, so an empty list can mean that nothing was found, that
// the recent limit was reached or that a stop came early. A full review lifts the key-decision
// restriction on past insights and also compares the claims with one another. An error from one
// pair ends the run, and the conflicts stored before it aren't returned.
Result<std::vector<SessionConflict>, AppError> detect_session_conflicts(db::Pool& pool, const llm::LlmRouter& router,
                                                                        const VaultId& vault_id,
                                                                        const UserId& user_id,
                                                                        const SessionId& session_id, bool full_review,
                                                                        std::stop_token stop) {
    std::vector<SessionConflict> created;
    // The window is the last hour. The check comes before the messages are loaded and the model is
    // asked, so a session at the limit costs one count query.
    const std::string cutoff = format_rfc3339(std::chrono::system_clock::now() - std::chrono::hours(1));
    if (TRY(session_conflicts::count_conflicts_created_since(pool, session_id, cutoff)) >= kRecentConflictLimit)
        return created;

    auto page = TRY(sessions::list_session_messages(pool, vault_id, session_id, kDetectionMessages, 0));
    if (page.messages.empty()) return created;
    std::vector<ClaimSourceMessage> messages;
    messages.reserve(page.messages.size());
    for (auto& message : page.messages)
        messages.push_back({std::move(message.message_id), std::move(message.role), std::move(message.content)});

    const std::vector<LlmClaim> claims = TRY(extract_session_claims(router, user_id, messages));
    if (claims.empty()) return created;
    const std::vector<ConflictEvidence> past = TRY(load_past_insights(pool, vault_id, !full_review));
    // Without past insights there's nothing to compare, unless the claims are also compared with
    // each other.
    if (past.empty() && !full_review) return created;

    std::size_t judged = 0;
    // Judges one pair and stores it when the verdict holds; true once the run must end.
    auto judge = [&](const LlmClaim& claim, const ConflictEvidence& candidate,
                     std::string_view conflict_type) -> Result<bool, AppError> {
        // Both comparison passes share judged, so pairs with past insights use up the budget
        // first. The count goes up before the model is asked, so a pair without a contradiction
        // costs as much as one that holds. A stop request ends the run between pairs and isn't an
        // error.
        if (judged == kMaxJudgements || stop.stop_requested()) return true;
        ++judged;
        const LlmConflictResponse verdict = TRY(judge_conflict_pair(router, user_id, claim, candidate));
        // A contradiction with low or medium confidence is treated like none.
        if (!verdict.contradiction || verdict.confidence != "high" || is_blank(verdict.summary)) return false;
        // The two sides are the pair that was asked about, never what the model says they were.
        const EvidenceRef side_a = reference("message", claim.message_id, claim.text);
        const EvidenceRef& side_b = candidate.evidence;
        if (!output_review::is_valid_evidence_ref(side_a) || !output_review::is_valid_evidence_ref(side_b))
            return false;
        auto coaching = output_review::validate_coaching_question(verdict.coaching_question);
        // If the model's question doesn't pass validation, one is built from the claim's snippet,
        // so a conflict stored here has a question either way.
        if (!coaching) coaching = output_review::fallback_coaching_question(side_a.snippet_text);
        // The key is made from source ids, not from the wording. Two claims from message m1 that
        // both contradict insight d7 get the same signature, and the second is skipped after its
        // judgement.
        const std::string signature =
            session_conflicts::conflict_signature(conflict_type, side_a.source_id, side_b.source_id);
        if (TRY(session_conflicts::conflict_signature_exists(pool, session_id, signature))) return false;
        SessionConflict conflict;
        conflict.id = new_uuid_v4();
        conflict.conflict_type = std::string(conflict_type);
        conflict.summary = std::string(trim_white_space(verdict.summary));
        conflict.evidence_a = side_a;
        conflict.evidence_b = side_b;
        conflict.coaching = std::move(*coaching);
        conflict.status = "pending";
        conflict.created_at = now_rfc3339();
        conflict.updated_at = conflict.created_at;
        // Another run can store the same pair after the check above; the insert then returns false
        // and the conflict isn't listed as created here.
        if (!TRY(session_conflicts::insert_session_conflict(pool, session_id, conflict, signature))) return false;
        created.push_back(std::move(conflict));
        return created.size() == kMaxConflictsPerRun;
    };

    for (const auto& claim : claims)
        for (const auto& candidate : past)
            if (TRY(judge(claim, candidate, "session_vs_past"))) return created;

    if (!full_review) return created;
    for (std::size_t i = 0; i < claims.size(); ++i) {
        // Starting j after i gives each pair once and leaves out a claim against itself: three
        // claims give (0,1), (0,2) and (1,2).
        for (std::size_t j = i + 1; j < claims.size(); ++j) {
            ConflictEvidence other;
            other.evidence = reference("message", claims[j].message_id, claims[j].text);
            other.text = claims[j].text;
            if (TRY(judge(claims[i], other, "within_session"))) return created;
        }
    }
    return created;
}

}  // namespace lumeth::session_improvement
