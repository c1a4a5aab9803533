/*
 * Asks a language model where a draft contradicts the principles and beliefs recorded for the
 * user, and turns the answer into findings. The path runs from a shortened opinion digest, through
 * a prompt that holds the draft and a response schema, to a parser that accepts several shapes and
 * a clean-up of each finding. The digest's hash travels with the findings, so get_voice_review can
 * tell whether cached ones still match the current principles. When they do, the model is not
 * asked; otherwise the rate limit is checked, the review runs and its result is stored before it
 * is returned.
 */
#include "lumeth/backend/services/output_review/voice.h"

#include "lumeth/backend/services/llm_json.h"
#include "lumeth/backend/services/output_review/evidence.h"
#include "lumeth/backend/services/outputs.h"
#include "lumeth/backend/services/provider_errors.h"
#include "lumeth/base/crypto.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"
#include "lumeth/providers/lib/prompt_guard.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth::output_review {

// parse_voice_payload checks findings in array form against the number of fields here, so adding a
// field means changing the 4 there as well.
LUMETH_RECORD(LlmVoiceFinding, severity, finding, draft_span_quote, conflicting_principle_label)

namespace {

// The object form of an answer, {"findings": [...]}, accepted beside the bare array that the
// prompt asks for.
struct VoiceEnvelope {
    std::vector<LlmVoiceFinding> findings;
};
LUMETH_RECORD(VoiceEnvelope, findings)

constexpr std::size_t kDigestPrinciples = 10;
// The digest caps shape the hash as well as the prompt: changing one can change the digest text,
// and cached reviews made from the old text are then recomputed.
constexpr std::size_t kDigestBeliefs = 10;
constexpr std::size_t kDigestPreferences = 5;
constexpr std::uint32_t kVoiceMaxTokens = 1500;
constexpr float kVoiceTemperature = 0.2f;

// A list shorter than n is copied whole: 3 items with n = 10 give 3, and an empty list stays
// empty.
std::vector<std::string> first(const std::vector<std::string>& items, std::size_t n) {
    return {items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(n, items.size()))};
}

// The limit named in the text is the constant that also cuts off the answer in
// review_output_voice, so the request and its enforcement change together.
std::string voice_system_prompt() {
    return join_lines({
        "You compare a written draft against the author's known principles and beliefs to find voice inconsistencies.",
        "",
        "STRICT RULES:",
        "- Only surface findings where the draft's stance clearly conflicts with a specific principle or belief",
        "- Each finding must include a verbatim draft_span_quote from the draft",
        "- If you can identify which specific principle/belief is conflicted, set conflicting_principle_label to that "
        "label",
        "- severity \"warning\" = clear conflict; severity \"info\" = mild drift worth noting",
        "- Return 0-" + std::to_string(kMaxVoiceFindings) + " findings. If no inconsistencies exist, return []",
        "- Do NOT fabricate conflicts. Conservative is better.",
        "",
        "Return valid JSON array matching the schema.",
    });
}

}  // namespace

// Tries the bare array first, then the object with findings. A decode that fails falls through to
// the one error at the end, which the caller puts into its own message.
Result<std::vector<LlmVoiceFinding>, std::string> parse_voice_payload(std::string_view text) {
    auto doc = parse_json_document(text);
    if (!doc) return std::unexpected(std::move(doc).error());
    // A finding in array form has all four values (the label as a value or null).
    const auto full_arrays = [](const Json& list) {
        // Findings given as objects pass and are left to the decoder. A positional finding such as
        // ["info", "f", "q"] has 3 values and rejects the whole list; ["info", "f", "q", null] has
        // 4 and goes on to decoding.
        for (const auto& element : list)
            if (element.is_array() && element.size() != 4) return false;
        return true;
    };
    if (doc->value.is_array() && full_arrays(doc->value))
        if (auto list = decode_json<std::vector<LlmVoiceFinding>>(*doc)) return list;
    if (doc->value.is_object()) {
        auto findings = doc->value.find("findings");
        // A missing findings key, or one that is no array, is not judged here: the decoding of
        // VoiceEnvelope decides. The length check needs an array to walk.
        if (findings == doc->value.end() || !findings->is_array() || full_arrays(*findings))
            if (auto envelope = decode_json<VoiceEnvelope>(*doc)) return std::move(envelope->findings);
    }
    return std::unexpected(std::string("data did not match any variant of untagged enum LlmVoicePayload"));
}

Json voice_answer_schema() {
    Json severity = Json::object();
    severity["type"] = "string";
    severity["enum"] = Json::array({"info", "warning"});
    Json label = Json::object();
    label["type"] = Json::array({"string", "null"});
    Json properties = Json::object();
    properties["severity"] = std::move(severity);
    properties["finding"] = string_schema(300);
    properties["draft_span_quote"] = string_schema(400);
    properties["conflicting_principle_label"] = std::move(label);
    Json finding = Json::object();
    finding["type"] = "object";
    // The label is not required and may be null: review_output_voice keeps a finding without one
    // and marks it general_signal_only.
    finding["required"] = Json::array({"severity", "finding", "draft_span_quote"});
    finding["properties"] = std::move(properties);
    Json root = Json::object();
    root["type"] = "array";
    root["items"] = std::move(finding);
    return root;
}

Result<VoiceDigest, AppError> load_voice_digest(db::Pool& pool, const VaultId& vault_id, const UserId& user_id) {
    const auto full = TRY(trust::load_opinion_digest(pool, vault_id, user_id));
    VoiceDigest out;
    out.digest.principles = first(full.principles, kDigestPrinciples);
    out.digest.beliefs = first(full.beliefs, kDigestBeliefs);
    out.digest.preferences = first(full.preferences, kDigestPreferences);
    // Text and hash come from the shortened lists, so the hash covers exactly the digest text the
    // model is shown. Out of 12 principles, a change to the 11th touches neither, and cached
    // findings stay usable.
    out.text = trust::format_opinion_digest(out.digest);
    out.hash = sha256_hex(out.text);
    return out;
}

Result<VoiceReview, AppError> review_output_voice(db::Pool& pool, const llm::LlmRouter& router,
                                                  const VaultId& vault_id, const UserId& user_id,
                                                  const DocId& output_id) {
    const auto output = TRY(outputs::load_vault_output(pool, vault_id, output_id));
    // Called for its error alone; the hash is not needed here.
    TRY(require_review_version(compute_review_input_hash(output)));
    const std::string body = TRY(require_output_body(output));
    const VoiceDigest digest = TRY(load_voice_digest(pool, vault_id, user_id));
    // Without principles and beliefs there is nothing to compare the draft with, so the model is
    // not asked; preferences alone do not change that. The hash is returned all the same, so the
    // empty result can be cached and dropped once the digest changes.
    if (digest.digest.principles.empty() && digest.digest.beliefs.empty()) return VoiceReview{{}, digest.hash};

    // The draft is stored text that lands between the prompt's own headings, so it goes through
    // the prompt guard after being cut to size.
    const std::string draft = llm::sanitize_prompt_line(truncate_review_body(body), kReviewBodyChars);
    const std::string user_prompt =
        join_lines({"## Author's Principles and Beliefs", digest.text, "", "## Draft Body", draft, "",
                    "## Response Schema", "```json", render_schema(voice_answer_schema()), "```", "",
                    "Return JSON array only."});
    llm::LlmRequest request;
    request.messages = std::vector<llm::ChatMessage>{{voice_system_prompt(), llm::ChatRole::System},
                                                     {user_prompt, llm::ChatRole::User}};
    request.max_tokens = kVoiceMaxTokens;
    request.temperature = kVoiceTemperature;
    auto answer = router.route_generation(user_id, llm::TaskType::Structured, std::move(request));
    if (!answer) return std::unexpected(services::app_error_from_llm(answer.error()));

    // A model may wrap its JSON in code fences, which the parser would not read as JSON.
    auto parsed = parse_voice_payload(services::strip_json_fences(answer->content));
    if (!parsed)
        return std::unexpected(AppError::internal("Failed to parse voice findings: " + parsed.error() +
                                                  ". Prefix: " + answer_prefix(answer->content)));
    VoiceReview review{{}, digest.hash};
    // The cap counts entries read, not entries kept: if one of them has a blank finding or quote,
    // the result is one shorter and no later entry moves up.
    const std::size_t read = std::min(parsed->size(), kMaxVoiceFindings);
    for (std::size_t i = 0; i < read; ++i) {
        const auto& model = (*parsed)[i];
        std::string finding(trim_white_space(model.finding));
        std::string quote(trim_white_space(model.draft_span_quote));
        if (finding.empty() || quote.empty()) continue;
        VoiceFinding out;
        out.finding_id = new_uuid_v4();
        // Whatever does not compare equal to "warning" becomes "info", so an unexpected severity
        // from the model does not cost the finding.
        out.severity = to_lower_root(model.severity) == "warning" ? "warning" : "info";
        out.finding = std::move(finding);
        out.draft_span_quote = std::move(quote);
        out.conflicting_principle_label = model.conflicting_principle_label;
        out.general_signal_only = !model.conflicting_principle_label.has_value();
        review.findings.push_back(std::move(out));
    }
    return review;
}

Result<VoiceReviewAnswer, AppError> get_voice_review(db::Pool& pool, const llm::LlmRouter& router,
                                                     const VaultId& vault_id, const UserId& user_id,
                                                     const DocId& output_id) {
    const auto output = TRY(outputs::load_vault_output(pool, vault_id, output_id));
    const std::string hash = TRY(require_review_version(compute_review_input_hash(output)));
    const std::string& version_id = output.latest_version->version_id;
    const auto state = TRY(load_review_state(pool, output_id));
    // A list that is present but empty counts as a hit too, so a draft without findings need not
    // go to the model again. The digest is loaded inside this branch because it matters only when
    // there is a cache to compare.
    if (state && state->review_input_hash == hash && state->review_voice_cache) {
        // A cache computed from other principles than the current ones is recomputed.
        const VoiceDigest digest = TRY(load_voice_digest(pool, vault_id, user_id));
        if (state->voice_principles_hash == digest.hash) return VoiceReviewAnswer{*state->review_voice_cache, hash};
    }

    TRY(check_review_rate_limit(pool, version_id, hash, user_id, kRunVoiceGet, kGetWindowSeconds));
    auto review = TRY(review_output_voice(pool, router, vault_id, user_id, output_id));
    ReviewCacheUpdate update;
    update.review_input_hash = hash;
    update.triggered_at = now_rfc3339();
    // Copied rather than moved, since the findings are returned below. Claims stay unset because
    // this run produced none.
    update.voice = review.findings;
    update.voice_principles_hash = review.principles_hash;
    // Unlike in trigger_output_review, a failed store ends the call with an error and the findings
    // are not returned.
    TRY(store_review_cache(pool, version_id, update));
    return VoiceReviewAnswer{std::move(review.findings), hash};
}

}  // namespace lumeth::output_review
