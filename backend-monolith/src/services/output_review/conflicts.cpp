/*
 * Finds contradictions between the latest version of an output and the vault's memories and open
 * decisions, and stores those that hold up. detect_output_conflicts drives the run: one model call
 * turns the draft into claims, the database supplies candidates, and a further model call judges
 * each claim and candidate pair it reaches. A verdict then has to pass the confidence, evidence
 * and tier checks before its signature is looked up, which keeps a known finding from being stored
 * again for the same output. Caps on candidates, judged pairs and created conflicts bound the cost
 * of a run.
 */
#include "lumeth/backend/services/output_review/conflicts.h"

#include <algorithm>
#include <chrono>

#include "lumeth/backend/services/insights/overview.h"
#include "lumeth/backend/services/llm_json.h"
#include "lumeth/backend/services/outputs.h"
#include "lumeth/backend/services/provider_errors.h"
#include "lumeth/base/crypto.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"
#include "lumeth/providers/lib/prompt_guard.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth::output_review {
namespace {

// Claims come only from this much of the body: of a 9000-character draft, the last 1000 characters
// are not sent.
constexpr std::size_t kDraftChars = 8000;
constexpr std::size_t kSnippetChars = 1000;
constexpr std::size_t kSourceTypeChars = 32;
constexpr std::size_t kSourceIdChars = 64;
constexpr std::uint32_t kClaimsMaxTokens = 1500;
constexpr float kClaimsTemperature = 0.2f;

// A piece of stored knowledge to hold against the draft. The first two fields are copied to the
// stored conflict, while evidence is what the model is shown. Note that source_kind is not
// evidence.source_type: a memory has the kind "memory" but the source type "insight".
struct ConflictCandidate {
    std::string source_kind;
    std::string conflict_type;
    EvidenceRef evidence;
};

// Serves only as text in the prompt. The reader is more lenient than this schema, since
// draft_claim_from_json accepts an element without span_quote.
Json claims_schema() {
    Json properties = Json::object();
    properties["text"] = Json{{"type", "string"}};
    properties["span_quote"] = Json{{"type", "string"}};
    Json item = Json::object();
    item["type"] = "object";
    item["required"] = Json::array({"text", "span_quote"});
    item["properties"] = std::move(properties);
    Json root = Json::object();
    root["type"] = "array";
    root["items"] = std::move(item);
    return root;
}

// Bytes of the UTF-8 sequence that `lead` opens (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
    // The leading bits give the length: 0xC3 >> 5 is 0x6, so two bytes; 0xE2 >> 4 is 0xE, so
    // three; 0xF0 >> 3 is 0x1E, so four.
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 1;
}

// The words of `text` (split at Unicode white space) joined by single blanks, lower-cased.
std::string normalised_words(std::string_view text) {
    std::string joined;
    bool gap = false;
    for (std::size_t i = 0; i < text.size();) {
        // The length is clipped to what is left, so a sequence cut off at the end of the text does
        // not push the index past it.
        const std::size_t length = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
        const std::string_view character = text.substr(i, length);
        if (is_blank(character)) {
            // A blank is only remembered here and written before the next word. Leading and
            // trailing blanks thus leave no trace, and a run of them gives one: "  The  Plan "
            // becomes "the plan".
            gap = !joined.empty();
        } else {
            if (gap) joined += ' ';
            gap = false;
            joined += character;
        }
        i += length;
    }
    return std::string(trim_white_space(to_lower_root(joined)));
}

Result<std::vector<ConflictCandidate>, AppError> load_candidates(db::Pool& pool, const VaultId& vault_id) {
    // The connection is local to this function, so it is given up before the slow judging calls
    // start.
    auto conn = pool.acquire();
    if (!conn) return database_error(conn.error());
    auto memories = insights::active_memory_insights(**conn, vault_id, kMemoryCandidates);
    if (!memories) return database_error(memories.error());
    auto decisions = insights::open_decision_insights(**conn, vault_id, kDecisionCandidates);
    if (!decisions) return database_error(decisions.error());
    std::vector<ConflictCandidate> out;
    // Memories go in before decisions, and pairs are judged in this order, so memories are first
    // to use the budget of judged pairs.
    for (auto& memory : *memories)
        out.push_back({"memory", "output_vs_memory",
                       EvidenceRef{"insight", memory.doc_id, std::nullopt, std::nullopt,
                                   memory.body ? *memory.body : memory.title}});
    for (auto& decision : *decisions)
        out.push_back({"decision", "output_vs_decision",
                       EvidenceRef{"decision", decision.doc_id, std::nullopt, std::nullopt, decision.title}});
    return out;
}

}  // namespace

// Only the text is essential: a non-object or a missing, non-string or blank text gives no claim.
// Without a string span_quote the text itself stands in for the quote.
std::optional<DraftClaim> draft_claim_from_json(const Json& element) {
    if (!element.is_object()) return std::nullopt;
    auto text = element.find("text");
    if (text == element.end() || !text->is_string()) return std::nullopt;
    std::string trimmed(trim_white_space(text->get_ref<const std::string&>()));
    if (trimmed.empty()) return std::nullopt;
    auto quote = element.find("span_quote");
    std::string span = quote != element.end() && quote->is_string()
                           ? std::string(trim_white_space(quote->get_ref<const std::string&>()))
                           : trimmed;
    // span holds its own copy by now, so moving trimmed away does not disturb it.
    return DraftClaim{std::move(trimmed), std::move(span)};
}

// An answer that is not a JSON array counts as no claims, which ends the run quietly. An
// unreadable verdict, by contrast, is reported as an error.
std::vector<DraftClaim> read_draft_claims(std::string_view answer) {
    auto parsed = parse_json(services::strip_json_fences(answer));
    if (!parsed || !parsed->is_array()) return {};
    std::vector<DraftClaim> out;
    // The cap counts elements read, not claims kept, so a malformed element uses up a place.
    const std::size_t read = std::min(parsed->size(), kMaxDraftClaims);
    for (std::size_t i = 0; i < read; ++i)
        if (auto claim = draft_claim_from_json((*parsed)[i])) out.push_back(std::move(*claim));
    return out;
}

// Identifies a finding so that a later run can recognise it. The parts are joined with colons and
// an absent part stays empty: without a version id the hashed text looks like
// "output_vs_memory::<draft hash>:a1:b2". Changing the format means that signatures already stored
// no longer match.
std::string output_conflict_signature(std::string_view conflict_type, const EvidenceRef& a, const EvidenceRef& b) {
    std::string first(trim_white_space(to_lower_root(a.source_id)));
    std::string second(trim_white_space(to_lower_root(b.source_id)));
    // The model may name the two sources in either order. Sorting the ids makes "B2" with "a1" and
    // "a1" with "B2" both end in "a1:b2".
    if (second < first) std::swap(first, second);
    const std::optional<std::string>& version = a.doc_version_id ? a.doc_version_id : b.doc_version_id;
    const std::string version_part = version ? to_lower_root(trim_white_space(*version)) : std::string();
    std::string draft_part;
    const EvidenceRef* draft = a.source_type == "output" ? &a : b.source_type == "output" ? &b : nullptr;
    // The draft's snippet is hashed after normalising, so a change of case or spacing alone does
    // not make a new finding, while other wording does.
    if (draft) draft_part = sha256_hex(normalised_words(draft->snippet_text));
    return sha256_hex(std::string(conflict_type) + ":" + version_part + ":" + draft_part + ":" + first + ":" + second);
}

// Outputs and decisions are admitted by name, so their result does not depend on the tier the
// classifier gives them.
bool passes_tier_test(const EvidenceRef& side) {
    return evidence_ref_tier(side.source_type) != "low" || side.source_type == "output" ||
           side.source_type == "decision";
}

// An empty list is a normal result: it covers the hourly limit, a blank body, no claims, no
// candidates and no accepted verdict. An error replaces the list, so conflicts inserted earlier in
// the same run are then not returned.
Result<std::vector<output_conflicts::OutputConflict>, AppError> detect_output_conflicts(
    db::Pool& pool, const llm::LlmRouter& router, const VaultId& vault_id, const UserId& user_id,
    const DocId& output_id) {
    std::vector<output_conflicts::OutputConflict> created;
    const auto output = TRY(outputs::load_vault_output(pool, vault_id, output_id));

    // A sliding hour that ends now, not a clock hour. This check and the body check come before
    // the first model call, so a run that stops here costs no generation.
    const std::string cutoff = format_rfc3339(std::chrono::system_clock::now() - std::chrono::hours(1));
    if (output_conflicts::count_created_since(pool, output_id, cutoff).value_or(0) > kMaxConflictsPerHour)
        return created;
    if (!output.latest_version) return std::unexpected(AppError::bad_request("Output has no version"));
    const auto& version = *output.latest_version;
    if (!version.body || is_blank(*version.body)) return created;

    // The draft's factual claims.
    const std::string draft =
        llm::sanitize_prompt_line(std::string(take_chars(*version.body, kDraftChars)), kDraftChars);
    llm::LlmRequest claims_request;
    claims_request.messages = std::vector<llm::ChatMessage>{
        {"Extract factual claims from this draft. For each claim include the verbatim span_quote from the text. "
         "Return JSON array.",
         llm::ChatRole::System},
        {join_lines({"## Draft Body", draft, "", "## Response Schema", "```json", render_schema(claims_schema()), "```",
                     "", "Extract factual claims. Return JSON array."}),
         llm::ChatRole::User},
    };
    claims_request.max_tokens = kClaimsMaxTokens;
    claims_request.temperature = kClaimsTemperature;
    auto claims_answer = router.route_generation(user_id, llm::TaskType::Structured, std::move(claims_request));
    if (!claims_answer) return std::unexpected(services::app_error_from_llm(claims_answer.error()));
    const std::vector<DraftClaim> claims = read_draft_claims(claims_answer->content);
    if (claims.empty()) return created;

    const std::vector<ConflictCandidate> candidates = TRY(load_candidates(pool, vault_id));
    if (candidates.empty()) return created;
    // Rendered once, because the same text goes into the prompt of each pair.
    const std::string schema_text = render_schema(conflict_judgement_schema());

    std::size_t judged = 0;
    for (const auto& claim : claims) {
        for (const auto& candidate : candidates) {
            // The budget counts pairs sent to the model, whatever the verdict. Claims form the
            // outer loop: with 10 candidates, pairs 1 to 10 all belong to the first claim.
            if (judged == kMaxJudgedPairs) return created;
            ++judged;
            const std::string prompt = join_lines({
                "Policy: " + std::string(kConflictPolicyName),
                "",
                "Draft claim (output): " + llm::sanitize_prompt_line(claim.span_quote, kSnippetChars),
                "",
                "KB evidence (" + llm::sanitize_prompt_line(candidate.evidence.source_type, kSourceTypeChars) + ": " +
                    llm::sanitize_prompt_line(candidate.evidence.source_id, kSourceIdChars) +
                    "): " + llm::sanitize_prompt_line(candidate.evidence.snippet_text, kSnippetChars),
                "",
                "## Response Schema",
                "```json",
                schema_text,
                "```",
                "",
                "Return JSON only.",
            });
            auto answer = judge_conflict(router, user_id, prompt);
            if (!answer) return std::unexpected(services::app_error_from_llm(answer.error()));
            auto verdict = parse_conflict_response(services::strip_json_fences(*answer));
            // A verdict that cannot be read ends the run instead of skipping the pair. The message
            // carries only the start of the answer, which keeps it short.
            if (!verdict)
                return std::unexpected(AppError::internal("Failed to parse conflict response: " + verdict.error() +
                                                          ". Prefix: " + answer_prefix(*answer)));
            if (!accept_conflict_verdict(*verdict)) continue;
            // The tiers are taken from the source types the model wrote in its verdict, not from
            // the candidate that was sent.
            if (!passes_tier_test(verdict->evidence_a) || !passes_tier_test(verdict->evidence_b)) continue;
            auto coaching = validate_coaching_question(verdict->coaching_question);
            // A missing or unusable question does not cost the conflict: it is replaced by one
            // built from side a, so coaching has a value from here on.
            if (!coaching) coaching = fallback_coaching_question(verdict->evidence_a.snippet_text);
            output_conflicts::NewConflict conflict;
            conflict.signature =
                output_conflict_signature(candidate.conflict_type, verdict->evidence_a, verdict->evidence_b);
            // Must come before the insert, and covers repeats within this run too, as when two
            // claims lead to the same pair of sources and the same draft snippet.
            if (TRY(output_conflicts::signature_exists(pool, output_id, conflict.signature))) continue;
            conflict.output_id = output_id.str();
            conflict.output_version_id = version.version_id;
            // Type and kind come from the candidate, while the summary and both evidence sides are
            // the model's own.
            conflict.conflict_type = candidate.conflict_type;
            conflict.source_kind = candidate.source_kind;
            conflict.summary = std::string(trim_white_space(verdict->summary));
            conflict.evidence_a = verdict->evidence_a;
            conflict.evidence_b = verdict->evidence_b;
            conflict.coaching = std::move(*coaching);
            auto stored = TRY(output_conflicts::insert_conflict(pool, conflict));
            // The insert can succeed without returning a row; such a conflict is not counted as
            // created.
            if (!stored) continue;
            created.push_back(std::move(*stored));
            if (created.size() == kMaxConflictsPerRun) return created;
        }
    }
    return created;
}

}  // namespace lumeth::output_review
