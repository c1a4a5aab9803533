/*
 * Asks a language model for claims the author makes in their own voice, then lets a user dismiss
 * or confirm them. A review is served from the cache while the hash of its input still matches;
 * otherwise the rate limit is checked, the model is called, and the filtered result is stored. A
 * signature made from the output id and the statement ties a claim to its cache entry, its
 * suppression rule and the tag on its insight. Confirming needs a review cached for the current
 * output, since the insight is built from that cached candidate.
 */
#include "lumeth/backend/services/output_review/claims.h"

#include <cctype>

#include "lumeth/backend/services/insights/overview.h"
#include "lumeth/backend/services/insights/store.h"
#include "lumeth/backend/services/llm_json.h"
#include "lumeth/backend/services/output_review/evidence.h"
#include "lumeth/backend/services/outputs.h"
#include "lumeth/backend/services/provider_errors.h"
#include "lumeth/backend/services/trust/suppression.h"
#include "lumeth/base/crypto.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"
#include "lumeth/providers/lib/prompt_guard.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth {
// The model's candidate reads like a record; the citation numbers are checked apart (null refused).
namespace output_review {
// The citation numbers have to stay the fifth member, because null_citation_numbers looks for them
// at index 4 when a candidate is written as an array.
LUMETH_RECORD(LlmClaimCandidate, kind, statement, draft_span_quote, author_ownership_rationale,
              evidence_citation_numbers)
namespace {
// The second reply shape that parse_claims_payload accepts: an object with the list under
// "candidates" instead of a bare array.
struct ClaimsEnvelope {
    std::vector<LlmClaimCandidate> candidates;
};
LUMETH_RECORD(ClaimsEnvelope, candidates)
}  // namespace
}  // namespace output_review

namespace output_review {
namespace {

constexpr std::size_t kTitleChars = 200;
constexpr std::uint32_t kClaimMaxTokens = 2000;
// A low temperature keeps the extraction close to the draft and less varied between runs.
constexpr float kClaimTemperature = 0.2f;
constexpr std::size_t kInsightTitleChars = 120;

// A null "evidence_citation_numbers" is refused (absent means none).
bool null_citation_numbers(const Json& candidate) {
    if (candidate.is_object()) {
        auto it = candidate.find("evidence_citation_numbers");
        return it != candidate.end() && it->is_null();
    }
    // A candidate may also come as a plain array of values. With four elements the citation
    // numbers are absent, which is allowed, so only a null in a fifth place is refused.
    return candidate.is_array() && candidate.size() == 5 && candidate[4].is_null();
}

Result<std::vector<LlmClaimCandidate>, std::string> read_candidate_list(const ParsedJson& doc) {
    if (!doc.value.is_array()) return std::unexpected(std::string("not an array"));
    // This check works on the raw JSON, since the decoded field is an optional, in which a null
    // could no longer be told from an absent member. One null refuses the whole list.
    for (const auto& element : doc.value)
        if (null_citation_numbers(element))
            return std::unexpected(std::string("invalid type: null, expected a sequence"));
    return decode_json<std::vector<LlmClaimCandidate>>(doc);
}

// Several rules here are repeated elsewhere and should change together: the three kinds and the
// 300 characters appear in claim_answer_schema, and review_output_claims filters on the same
// kinds. The candidate limit is taken from the constant that also caps how many are read.
std::string system_prompt() {
    return join_lines({
        "You extract atomic claims that represent the AUTHOR'S OWN principles, beliefs, or preferences from their "
        "written output.",
        "",
        "STRICT RULES:",
        "- Only extract claims the author is asserting in their own voice (first-person stance, not paraphrasing "
        "sources)",
        "- Each claim must be grounded in a verbatim quote from the draft (draft_span_quote)",
        "- Provide author_ownership_rationale explaining why this is the author's own stance, not a cited source",
        "- kind must be exactly one of: principle, belief, preference",
        "- statement must be a single atomic sentence (max 300 chars)",
        "- Return 0-" + std::to_string(kMaxClaimCandidates) +
            " candidates. If no clear author-owned claims exist, return an empty array []",
        "- Do NOT extract: summaries of cited sources, hedged speculation, rhetorical questions, generic advice",
        "",
        "Return valid JSON array matching the schema.",
    });
}

// Checks for the form of a SHA-256 digest in hex: 32 bytes written as 64 digits, in either letter
// case.
bool is_hex64(std::string_view text) {
    if (text.size() != 64) return false;
    // The unsigned type matters, because passing a negative char to isxdigit is undefined
    // behaviour.
    for (unsigned char c : text)
        if (!std::isxdigit(c)) return false;
    return true;
}

// Uses the same rule type that dismiss_claim writes, so a dismissal is found here by its
// signature.
Result<bool, AppError> suppressed(db::Pool& pool, const VaultId& vault_id, std::string_view signature) {
    return trust::is_suppressed(pool, vault_id, kClaimRuleType, signature);
}

}  // namespace

// Tries the bare array first and the envelope second. Code fences have to be removed beforehand,
// as the text is parsed as JSON directly.
Result<std::vector<LlmClaimCandidate>, std::string> parse_claims_payload(std::string_view text) {
    auto doc = parse_json_document(text);
    if (!doc) return std::unexpected(std::move(doc).error());
    // When this attempt fails its own error is dropped, and if the envelope does not fit either,
    // the general message at the end is returned.
    if (auto list = read_candidate_list(*doc)) return list;
    if (doc->value.is_object()) {
        auto candidates = doc->value.find("candidates");
        bool null_numbers = false;
        // The envelope is decoded without read_candidate_list, so the refusal of null citation
        // numbers is repeated here for its elements.
        if (candidates != doc->value.end() && candidates->is_array())
            for (const auto& element : *candidates) null_numbers = null_numbers || null_citation_numbers(element);
        if (!null_numbers)
            if (auto envelope = decode_json<ClaimsEnvelope>(*doc)) return std::move(envelope->candidates);
    }
    return std::unexpected(std::string("data did not match any variant of untagged enum LlmClaimsPayload"));
}

// Lower case and trimming make small differences vanish: for output d1, " I Prefer Tests " hashes
// the text "d1::i prefer tests". Changes in wording, punctuation or inner spacing give another
// signature, and so does the same statement in another output.
std::string claim_signature(std::string_view output_id, std::string_view statement) {
    return sha256_hex(std::string(output_id) + "::" + std::string(trim_white_space(to_lower_root(statement))));
}

// The schema is rendered into the prompt as text. The reply itself is checked by
// parse_claims_payload and by the loop in review_output_claims.
Json claim_answer_schema() {
    Json kind = Json::object();
    kind["type"] = "string";
    kind["enum"] = Json::array({"principle", "belief", "preference"});
    Json numbers = Json::object();
    numbers["type"] = "array";
    numbers["items"] = Json{{"type", "integer"}};
    Json properties = Json::object();
    properties["kind"] = std::move(kind);
    properties["statement"] = string_schema(300);
    properties["draft_span_quote"] = string_schema(400);
    properties["author_ownership_rationale"] = string_schema(200);
    properties["evidence_citation_numbers"] = std::move(numbers);
    Json candidate = Json::object();
    candidate["type"] = "object";
    // The citation numbers are left out of the required members, matching the parser, which takes
    // an absent list as none.
    candidate["required"] = Json::array({"kind", "statement", "draft_span_quote", "author_ownership_rationale"});
    candidate["properties"] = std::move(properties);
    Json root = Json::object();
    root["type"] = "array";
    root["items"] = std::move(candidate);
    return root;
}

// Makes one model call and neither caches nor checks the rate limit; get_claim_review does both
// around it. Candidates that were dismissed earlier are returned with a flag, not removed.
Result<std::vector<OutputClaimCandidate>, AppError> review_output_claims(db::Pool& pool, const llm::LlmRouter& router,
                                                                         const VaultId& vault_id,
                                                                         const UserId& user_id,
                                                                         const DocId& output_id) {
    const auto output = TRY(outputs::load_vault_output(pool, vault_id, output_id));
    // The hash itself is not needed here. The call is made for its error, which stops the review
    // before the model is used.
    TRY(require_review_version(compute_review_input_hash(output)));
    const std::string body = TRY(require_output_body(output));
    // Draft and title are user text, so both go through sanitize_prompt_line before they are
    // joined with the prompt's own headings.
    const std::string draft = llm::sanitize_prompt_line(truncate_review_body(body), kReviewBodyChars);
    const std::string title = llm::sanitize_prompt_line(output.title, kTitleChars);
    const std::string user_prompt = join_lines({"## Output Title", title, "", "## Draft Body", draft, "",
                                                "## Response Schema", "```json", render_schema(claim_answer_schema()),
                                                "```", "", "Return JSON array only."});
    llm::LlmRequest request;
    request.messages =
        std::vector<llm::ChatMessage>{{system_prompt(), llm::ChatRole::System}, {user_prompt, llm::ChatRole::User}};
    request.max_tokens = kClaimMaxTokens;
    request.temperature = kClaimTemperature;
    auto answer = router.route_generation(user_id, llm::TaskType::Structured, std::move(request));
    if (!answer) return std::unexpected(services::app_error_from_llm(answer.error()));

    // Models often wrap JSON in a Markdown fence, which would make the parse fail.
    auto parsed = parse_claims_payload(services::strip_json_fences(answer->content));
    if (!parsed)
        return std::unexpected(AppError::internal("Failed to parse claim candidates: " + parsed.error() +
                                                  ". Prefix: " + answer_prefix(answer->content)));
    std::vector<OutputClaimCandidate> out;
    // The cap counts candidates as received. Those skipped below are not replaced by later ones,
    // so fewer may be returned than the limit allows.
    const std::size_t read = std::min(parsed->size(), kMaxClaimCandidates);
    for (std::size_t i = 0; i < read; ++i) {
        const auto& model = (*parsed)[i];
        // "Belief" is accepted and stored as "belief". An unknown kind skips that candidate
        // without failing the review.
        const std::string kind = to_lower_root(model.kind);
        if (kind != "principle" && kind != "belief" && kind != "preference") continue;
        std::string statement(trim_white_space(model.statement));
        std::string quote(trim_white_space(model.draft_span_quote));
        std::string rationale(trim_white_space(model.author_ownership_rationale));
        // All three texts are needed, since confirm_claim builds the insight body from them.
        // Values of white space alone are empty after trimming and count as missing.
        if (statement.empty() || quote.empty() || rationale.empty()) continue;
        OutputClaimCandidate candidate;
        candidate.candidate_id = new_uuid_v4();
        candidate.kind = kind;
        // The untrimmed statement can be used because claim_signature trims its input. The result
        // equals the one confirm_claim later computes from the trimmed statement stored in the
        // cache.
        candidate.signature = claim_signature(output_id.str(), model.statement);
        candidate.statement = std::move(statement);
        candidate.draft_span_quote = std::move(quote);
        candidate.author_ownership_rationale = std::move(rationale);
        candidate.evidence_citation_numbers = model.evidence_citation_numbers.value_or(std::vector<std::int32_t>{});
        // A failed lookup leaves the flag false instead of failing the review.
        // filter_claim_candidates repeats the lookup and does return the error.
        candidate.already_suppressed = suppressed(pool, vault_id, candidate.signature).value_or(false);
        out.push_back(std::move(candidate));
    }
    return out;
}

// A confirmed claim is recognized by a tag made of kClaimTagPrefix and the signature, which
// confirm_claim puts on the insight.
Result<bool, AppError> claim_insight_exists(db::Pool& pool, const VaultId& vault_id, std::string_view signature) {
    auto conn = pool.acquire();
    if (!conn) return database_error(conn.error());
    auto found = insights::insight_with_tag_exists(**conn, vault_id, std::string(kClaimTagPrefix) + std::string(signature));
    if (!found) return database_error(found.error());
    return *found;
}

// Drops claims already dismissed or confirmed and keeps the others in order. It looks both up
// afresh instead of using already_suppressed, which may be out of date in a cached list. One
// failed lookup fails the whole call.
Result<std::vector<OutputClaimCandidate>, AppError> filter_claim_candidates(db::Pool& pool, const VaultId& vault_id,
                                                                            std::vector<OutputClaimCandidate> candidates) {
    std::vector<OutputClaimCandidate> open;
    for (auto& candidate : candidates) {
        if (TRY(suppressed(pool, vault_id, candidate.signature))) continue;
        if (TRY(claim_insight_exists(pool, vault_id, candidate.signature))) continue;
        open.push_back(std::move(candidate));
    }
    return open;
}

Result<ClaimReview, AppError> get_claim_review(db::Pool& pool, const llm::LlmRouter& router, const VaultId& vault_id,
                                               const UserId& user_id, const DocId& output_id) {
    const auto output = TRY(outputs::load_vault_output(pool, vault_id, output_id));
    const std::string hash = TRY(require_review_version(compute_review_input_hash(output)));
    // This dereference depends on require_review_version having returned an error for an output
    // without a latest version.
    const std::string& version_id = output.latest_version->version_id;
    const auto state = TRY(load_review_state(pool, output_id));
    // A cached empty list is also a hit, so an output without claims does not call the model
    // again. The list is filtered again because claims may have been dismissed or confirmed since
    // it was stored.
    if (state && state->review_input_hash == hash && state->review_claims_cache)
        return ClaimReview{TRY(filter_claim_candidates(pool, vault_id, *state->review_claims_cache)), hash};

    // Placed after the cache lookup, so cached answers skip this check, and before the model call,
    // so a refused request costs no generation.
    TRY(check_review_rate_limit(pool, version_id, hash, user_id, kRunClaimsGet, kGetWindowSeconds));
    auto candidates = TRY(review_output_claims(pool, router, vault_id, user_id, output_id));
    auto open = TRY(filter_claim_candidates(pool, vault_id, std::move(candidates)));
    ReviewCacheUpdate update;
    update.review_input_hash = hash;
    update.triggered_at = now_rfc3339();
    // This is a copy, since the list is moved into the returned review after the cache has been
    // stored.
    update.claims = open;
    TRY(store_review_cache(pool, version_id, update));
    return ClaimReview{std::move(open), hash};
}

// Records a suppression rule and leaves the review cache as it is. The claim disappears from the
// next get_claim_review because the cached list is filtered on every read.
Result<void, AppError> dismiss_claim(db::Pool& pool, const VaultId& vault_id, const UserId& user_id,
                                     const DocId& output_id, const std::string& signature) {
    TRY(outputs::load_vault_output(pool, vault_id, output_id));
    if (!is_hex64(signature)) return std::unexpected(AppError::bad_request("Invalid claim signature"));
    TRY(trust::create_vault_scoped_rule(pool, vault_id, user_id, kClaimRuleType, signature, std::nullopt,
                                        std::string("user dismissed output review claim")));
    return {};
}

// Checks the version, the signature and the cache before opening a transaction, so most refusals
// need no write lock. The request serves to pick a cached candidate, and the insight is then built
// from that cached copy.
Result<ConfirmedClaim, AppError> confirm_claim(db::Pool& pool, const VaultId& vault_id, const DocId& output_id,
                                               const ConfirmClaimRequest& request) {
    const auto output = TRY(outputs::load_vault_output(pool, vault_id, output_id));
    const std::string latest_version = output.latest_version ? output.latest_version->version_id : std::string();
    if (request.expected_version_id != latest_version)
        return std::unexpected(
            AppError::bad_request("Output version changed since review was run. Please re-run review."));
    // Recomputing the signature ties it to the statement sent: edited wording with the old
    // signature is refused, while a change in letter case or outer white space passes.
    const std::string signature = claim_signature(output_id.str(), request.candidate.statement);
    if (signature != request.candidate.signature)
        return std::unexpected(AppError::bad_request("Claim signature does not match candidate statement"));
    const std::string hash = TRY(require_review_version(compute_review_input_hash(output)));
    const auto state = TRY(load_review_state(pool, output_id));
    if (!state) return std::unexpected(AppError::bad_request("Review candidates are not cached for this output version"));
    if (state->review_input_hash != hash)
        return std::unexpected(
            AppError::bad_request("Review cache is stale for this output version. Please re-run review."));
    if (!state->review_claims_cache)
        return std::unexpected(AppError::bad_request("Review claim candidates are not cached"));
    const OutputClaimCandidate* cached = nullptr;
    for (const auto& candidate : *state->review_claims_cache) {
        // The signature is also recomputed from the cached statement, so an entry whose text and
        // signature disagree is passed over.
        if (candidate.signature == signature && claim_signature(output_id.str(), candidate.statement) == signature) {
            cached = &candidate;
            break;
        }
    }
    if (!cached) return std::unexpected(AppError::bad_request("Claim candidate is not part of the current review cache"));

    insights::CreateInsightInput input;
    // A statement of 150 characters gives a title of its first 120, while the body keeps it whole.
    input.title = std::string(take_chars(cached->statement, kInsightTitleChars));
    input.body = cached->statement + "\n\n**Source quote:** " + cached->draft_span_quote +
                 "\n\n**Why author-owned:** " + cached->author_ownership_rationale;
    // The last tag is what insight_with_tag_exists searches for. Without it the claim would be
    // offered again and could be confirmed twice.
    input.tags = std::vector<std::string>{"principle-candidate", "output-review-auto", "candidate-kind:" + cached->kind,
                                          std::string(kClaimTagPrefix) + signature};
    input.status = insights::InsightStatus::Draft;
    input.origin = "system";
    input.source_doc_ids = std::vector<std::string>{output_id.str()};
    if (!cached->draft_span_quote.empty())
        input.evidence_snippets = std::vector<std::string>{cached->draft_span_quote};

    // The dismissal and confirmation checks and the insight are one write: of two confirmations
    // of one candidate only the first passes.
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to begin transaction: ", conn.error());
    // An immediate transaction takes the write lock at its start, before the checks read anything,
    // so a second confirmation cannot pass them while this one is under way.
    auto tx = (*conn)->begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    // The checks use the transaction's own connection. The helpers suppressed and
    // claim_insight_exists are given the pool, and the latter acquires a separate connection
    // outside this transaction.
    if (TRY(trust::is_suppressed(tx->conn(), vault_id, kClaimRuleType, signature)))
        return std::unexpected(AppError::bad_request("This claim has already been dismissed."));
    auto confirmed = insights::insight_with_tag_exists(tx->conn(), vault_id, std::string(kClaimTagPrefix) + signature);
    if (!confirmed) return database_error(confirmed.error());
    if (*confirmed) return std::unexpected(AppError::bad_request("This claim has already been confirmed."));
    auto insight = TRY(insights::create_insight(*tx, vault_id, input));
    // The confirmed claim is returned only after the commit succeeds, so a caller is not given the
    // id of an insight that was not stored.
    if (auto committed = tx->commit(); !committed)
        return lumeth::internal_error("Failed to commit transaction: ", committed.error());
    return ConfirmedClaim{insight.doc_id, insight.title};
}

}  // namespace output_review
}  // namespace lumeth
