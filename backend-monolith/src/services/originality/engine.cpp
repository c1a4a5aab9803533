/*
 * Turns a stored session into either a short list of candidate theses or a structured draft of one
 * thesis, by asking a language model for JSON and normalising the answer. originality_engine loads
 * the session material into a Context, then follows one of two paths: draft when the request
 * carries a thesis to draft, candidates otherwise. Both paths build a prompt from that Context
 * plus a numbered evidence block, parse the reply into private Llm records, and return the same
 * OriginalityResult. The candidates path merges snapshot evidence with full-text search hits,
 * while the draft path uses only the snippets sent in the request. Values outside the known
 * vocabularies fall back to defaults instead of failing the call.
 */
#include "lumeth/backend/services/originality/engine.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "lumeth/backend/services/provider_errors.h"
#include "lumeth/backend/services/retrieval/chunk_search.h"
#include "lumeth/backend/services/sessions/excerpt.h"
#include "lumeth/backend/services/thinking_text.h"
#include "lumeth/backend/services/thought_expansion/expansion.h"
#include "lumeth/backend/services/trust/opinion_digest.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"
#include "lumeth/providers/lib/prompt_guard.h"

namespace lumeth::originality {
namespace {

// Equal to kMaxTheses, so a caller asking for the maximum can get it when none of the first six
// theses is blank. Raising kMaxTheses alone would have no effect, because entries past this count
// are never read.
constexpr std::size_t kLookedAtTheses = 6;
constexpr std::uint64_t kDefaultTheses = 4;
constexpr std::uint64_t kMaxTheses = 6;
// Applies to each snapshot section separately, so the three sections together give at most 15
// entries plus their headings.
constexpr std::size_t kSnapshotLines = 5;
constexpr std::size_t kGuardedLineChars = 400;

// Lower-case spellings used in results. Model output is lowered and trimmed before it is compared
// with these, but request input has to match exactly.
constexpr std::array<std::string_view, 4> kSourceTypes = {"tension_resolution", "cross_domain_analogy",
                                                          "principle_driven", "pattern_synthesis"};

// The JSON keys shown here must stay in step with the fields of LlmThesis and LlmTheses, which
// decode the reply. The indices it asks for are the zero-based numbers printed by
// render_evidence_block in Candidate form.
constexpr const char* kCandidateSystem =
    "You are an originality engine for knowledge synthesis. Given the user's session context,\n"
    "evidence from their knowledge base, and their principles/beliefs, generate 2-4 candidate\n"
    "theses that demonstrate original thinking.\n"
    "\n"
    "Each thesis should come from one of these sources:\n"
    "1. TENSION_RESOLUTION: Resolve a contradiction between existing ideas\n"
    "2. CROSS_DOMAIN_ANALOGY: Transfer a pattern from one domain to another\n"
    "3. PRINCIPLE_DRIVEN: Derive a novel conclusion from the user's stated principles\n"
    "4. PATTERN_SYNTHESIS: Combine multiple separate observations into a unified framework\n"
    "\n"
    "For each thesis:\n"
    "- State it clearly and concisely\n"
    "- Identify which evidence supports it\n"
    "- Rate confidence: high (strong evidence), medium (partial evidence), low (speculative)\n"
    "\n"
    "Return JSON: {\n"
    "  \"theses\": [\n"
    "    {\n"
    "      \"thesis\": \"...\",\n"
    "      \"source_type\": \"tension_resolution|cross_domain_analogy|principle_driven|pattern_synthesis\",\n"
    "      \"supporting_evidence_indices\": [0, 2, 5],\n"
    "      \"confidence\": \"high|medium|low\"\n"
    "    }\n"
    "  ]\n"
    "}";

// The model's raw answer, not yet checked: source_type and confidence may hold any text and an
// index may point past the evidence. candidate_from_llm_thesis turns it into a CandidateThesis
// with those points settled.
struct LlmThesis {
    std::string thesis;
    std::string source_type;
    // Optional, so a thesis that names no evidence still decodes and simply ends up with an empty
    // evidence list.
    std::optional<std::vector<std::uint64_t>> supporting_evidence_indices;
    std::string confidence;
};
LUMETH_RECORD(LlmThesis, thesis, source_type, supporting_evidence_indices, confidence)
struct LlmTheses {
    std::vector<LlmThesis> theses;
};
LUMETH_RECORD(LlmTheses, theses)
struct LlmDraftSection {
    std::string content;
    // Free text from the model; draft maps anything it doesn't recognise to "synthesis".
    std::string grounding;
};
LUMETH_RECORD(LlmDraftSection, content, grounding)
struct LlmDraft {
    std::string title;
    std::vector<LlmDraftSection> sections;
    std::optional<std::vector<std::string>> principles_applied;
};
LUMETH_RECORD(LlmDraft, title, sections, principles_applied)

std::string draft_system(const std::string& principles) {
    // The principles text goes into the system prompt as it stands, so the caller must already
    // have cleaned each line and supplied a placeholder when there are none. The JSON keys below
    // must match LlmDraft and LlmDraftSection.
    return "You are a knowledge writer. Given a thesis and supporting evidence, write a structured\n"
           "draft that maintains originality while grounding claims in evidence.\n"
           "\n"
           "Rules:\n"
           "1. Every factual claim must reference specific evidence (use [Evidence N] markers)\n"
           "2. Interpretations and implications must be labeled as \"synthesis\"\n"
           "3. New hypotheses must be labeled as \"hypothesis\"\n"
           "4. Recommendations should connect to the user's stated principles\n"
           "5. Never claim certainty beyond what evidence supports\n"
           "\n"
           "The user's active principles that should influence framing:\n" +
           principles +
           "\n"
           "\n"
           "Return JSON: {\n"
           "  \"title\": \"...\",\n"
           "  \"sections\": [\n"
           "    {\"content\": \"...\", \"grounding\": \"cited_fact|synthesis|hypothesis|recommendation\"}\n"
           "  ],\n"
           "  \"principles_applied\": [\"principle statement 1\", ...]\n"
           "}";
}

// The triplet as indented JSON, keys in ascending order, its text kept from imitating the
// prompt's own markers and role labels.
std::string triplet_text(const std::optional<Json>& triplet) {
    // The round trip through text is what sorts the keys, since nlohmann::json keeps objects in an
    // ordered map. A missing triplet becomes an empty object and prints as {}.
    const nlohmann::json sorted = nlohmann::json::parse(dump_json(triplet ? *triplet : Json::object()));
    // The replace handler substitutes invalid UTF-8 bytes; the default handler would throw from
    // dump.
    const std::string text = sorted.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    return llm::sanitize_role_labels(llm::sanitize_prompt_markers(text));
}

// Gives "(none)" both when there is no snapshot and when all three lists are empty, so the prompt
// section is never left bare.
std::string snapshot_text(const std::optional<session_snapshot::ReasoningSnapshot>& snapshot) {
    if (!snapshot) return "(none)";
    std::vector<std::string> lines;
    auto section = [&](const char* heading, const std::vector<std::string>& entries) {
        // Returning before the heading is added keeps empty sections out of the prompt and lets
        // the lines.empty() check below detect a snapshot with nothing to show.
        if (entries.empty()) return;
        lines.emplace_back(heading);
        for (std::size_t i = 0; i < entries.size() && i < kSnapshotLines; ++i)
            lines.push_back("- " + llm::sanitize_prompt_line(entries[i], kGuardedLineChars));
    };
    section("Snapshot tensions:", snapshot->tensions);
    section("Open assumptions:", snapshot->open_assumptions);
    section("Candidate thesis hints:", snapshot->candidate_thesis_hints);
    if (lines.empty()) return "(none)";
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

std::string lowered_trim(std::string_view text) { return ascii_lower(trim_white_space(text)); }

// Doesn't check for blank text, so candidates filters blank theses before calling it. The evidence
// passed in must be the same list, in the same order, that was rendered into the prompt, or the
// model's indices would pick the wrong items.
CandidateThesis candidate_from_llm_thesis(const LlmThesis& thesis, const std::vector<ExpansionEvidence>& evidence) {
    CandidateThesis candidate;
    candidate.id = new_uuid_v4();
    candidate.thesis = std::string(trim_white_space(thesis.thesis));
    const std::string kind = lowered_trim(thesis.source_type);
    // " TENSION_RESOLUTION " is lowered and trimmed to a known type and kept, while "analogy"
    // matches nothing and becomes "pattern_synthesis".
    candidate.source_type = std::find(kSourceTypes.begin(), kSourceTypes.end(), kind) != kSourceTypes.end()
                                ? kind
                                : std::string("pattern_synthesis");
    // Out-of-range indices are dropped silently: with 3 evidence items, [0, 2, 5] yields items 0
    // and 2. A repeated index adds its item again.
    for (const auto index : thesis.supporting_evidence_indices.value_or(std::vector<std::uint64_t>{}))
        if (index < evidence.size()) candidate.supporting_evidence.push_back(evidence[index]);
    const std::string confidence = lowered_trim(thesis.confidence);
    candidate.confidence = confidence == "high" || confidence == "low" ? confidence : "medium";
    return candidate;
}

// Filled once by originality_engine and then only read by candidates and draft. The excerpt keeps
// the raw topic, which suits the search query; prompts must use the cleaned topic and purpose
// fields instead.
struct Context {
    sessions::SessionExcerpt excerpt;
    trust::OpinionDigest digest;
    std::optional<session_snapshot::ReasoningSnapshot> snapshot;
    std::optional<Json> triplet;
    std::string topic;       // cleaned for the prompt
    std::string purpose;     // cleaned for the prompt
    std::string transcript;
};

// Searches for evidence, asks the model for theses, and keeps the first usable ones in the model's
// own order. A search, model or parse failure ends the call, as does an answer with no usable
// thesis.
Result<OriginalityResult, AppError> candidates(const SynthesizeInput& input, db::Pool& pool, const VaultId& vault_id,
                                               const UserId& user_id, const SessionId& session_id, const Context& ctx,
                                               const llm::LlmRouter& router, std::stop_token stop) {
    // A topic in the request only steers the evidence search; the prompt's topic line still shows
    // the session's own topic. The session topic is also the search text when trim_optional yields
    // no value.
    const auto topic = trim_optional(input.topic);
    const std::string search_topic = topic ? *topic : ctx.excerpt.topic;
    const auto hits = TRY(search_originality_evidence(pool, vault_id, search_topic));
    const auto evidence = candidate_evidence(ctx.snapshot, hits);
    const std::string user_text = "Session topic: " + ctx.topic + "\nSession purpose: " + ctx.purpose +
                                  "\n\nConversation (recent):\n" + ctx.transcript + "\n\nOpinion profile:\n" +
                                  trust::format_opinion_digest(ctx.digest) + "\n\nEvidence:\n" +
                                  render_evidence_block(evidence, EvidenceLineForm::Candidate) +
                                  "\n\nExisting insight triplet (if any):\n" + triplet_text(ctx.triplet) +
                                  "\n\nSession reasoning snapshot context (if any):\n" + snapshot_text(ctx.snapshot) +
                                  "\n\nGenerate candidate theses as JSON only.";
    auto answer = thinking::structured_call(router, user_id, kCandidateSystem, user_text, 1800, 0.4f, std::move(stop));
    if (!answer) return std::unexpected(services::app_error_from_llm(answer.error()));
    auto theses = thinking::read_model_answer<LlmTheses>(*answer);
    if (!theses)
        return std::unexpected(AppError::internal("Failed to parse candidate theses from model response: " +
                                                  theses.error()));
    OriginalityResult result;
    result.session_id = session_id.str();
    // The limit counts positions in the answer, not accepted theses, so blank entries use up
    // places: if two of the first six are blank, at most four candidates come out even when a
    // seventh exists.
    for (std::size_t i = 0; i < theses->theses.size() && i < kLookedAtTheses; ++i) {
        if (is_blank(theses->theses[i].thesis)) continue;
        result.candidate_theses.push_back(candidate_from_llm_thesis(theses->theses[i], evidence));
    }
    if (result.candidate_theses.empty())
        return std::unexpected(AppError::internal("Model returned no candidate theses"));
    // An absent value gives 4, 0 is raised to 1 and 10 is lowered to 6. The result is an upper
    // bound, since the model may have offered fewer.
    const std::size_t keep = std::clamp<std::uint64_t>(input.max_theses.value_or(kDefaultTheses), 1, kMaxTheses);
    if (result.candidate_theses.size() > keep) result.candidate_theses.resize(keep);
    result.generated_at = now_rfc3339();
    return result;
}

// Writes up a thesis the caller already chose. The result holds that thesis as its single
// candidate next to the draft, so both paths return the same shape.
Result<OriginalityResult, AppError> draft(const DraftThesisInput& input, const UserId& user_id,
                                          const SessionId& session_id, const Context& ctx,
                                          const llm::LlmRouter& router, std::stop_token stop) {
    // Both input checks run before any model call. The limit counts characters, and the message
    // below spells out its number, so the text has to change together with kMaxThesisChars.
    if (is_blank(input.thesis)) return std::unexpected(AppError::bad_request("draft_thesis.thesis cannot be empty"));
    if (char_count(input.thesis) > kMaxThesisChars)
        return std::unexpected(AppError::bad_request("draft_thesis.thesis too long (max 5000 chars)"));
    CandidateThesis candidate;
    candidate.id = new_uuid_v4();
    // The result carries the thesis exactly as sent; only the copy placed in the prompt is
    // sanitized.
    candidate.thesis = input.thesis;
    // A missing or unknown type doesn't reject the request, it becomes "pattern_synthesis".
    candidate.source_type = parse_thesis_source_type(input.source_type).value_or("pattern_synthesis");
    candidate.supporting_evidence =
        user_evidence_items(input.supporting_evidence_snippets.value_or(std::vector<std::string>{}));
    candidate.confidence = "medium";

    // Builds one bullet per principle with no trailing newline: two principles A and B give "- A",
    // a line break, then "- B".
    std::string principles;
    for (std::size_t i = 0; i < ctx.digest.principles.size(); ++i)
        principles += (i ? "\n- " : "- ") + llm::sanitize_prompt_line(ctx.digest.principles[i], kGuardedLineChars);
    if (principles.empty()) principles = "- (none)";
    const std::string user_text = "Session topic: " + ctx.topic + "\nSession purpose: " + ctx.purpose +
                                  "\n\nThesis:\n" + llm::sanitize_prompt_line(candidate.thesis, 1000) +
                                  "\n\nRecent conversation:\n" + ctx.transcript + "\n\nEvidence:\n" +
                                  render_evidence_block(candidate.supporting_evidence, EvidenceLineForm::Draft) +
                                  "\n\nReturn JSON only.";
    auto answer =
        thinking::structured_call(router, user_id, draft_system(principles), user_text, 2200, 0.35f, std::move(stop));
    if (!answer) return std::unexpected(services::app_error_from_llm(answer.error()));
    auto drafted = thinking::read_model_answer<LlmDraft>(*answer);
    if (!drafted)
        return std::unexpected(AppError::internal("Failed to parse synthesis draft from model response: " +
                                                  drafted.error()));
    ThesisDraft out;
    out.title = drafted->title;
    out.principles_applied = drafted->principles_applied.value_or(std::vector<std::string>{});
    for (const auto& section : drafted->sections) {
        // Blank sections are skipped, so a draft may end up with no sections and still be returned
        // as a success.
        if (is_blank(section.content)) continue;
        const std::string grounding = lowered_trim(section.grounding);
        // "synthesis" isn't listed because the fallback below already produces it, both for that
        // exact word and for an unknown label.
        const bool known = grounding == "cited_fact" || grounding == "hypothesis" || grounding == "recommendation";
        out.sections.push_back(DraftSection{section.content, known ? grounding : std::string("synthesis")});
    }
    OriginalityResult result;
    result.session_id = session_id.str();
    result.candidate_theses.push_back(std::move(candidate));
    result.draft = std::move(out);
    result.generated_at = now_rfc3339();
    return result;
}

}  // namespace

// Compares without trimming or changing case, so "Tension_Resolution" gives nullopt. Absent and
// unknown values look the same to the caller.
std::optional<std::string> parse_thesis_source_type(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    if (std::find(kSourceTypes.begin(), kSourceTypes.end(), *text) == kSourceTypes.end()) return std::nullopt;
    return *text;
}

// Builds a full-text query from the topic and returns at most kMaxEvidenceItems chunk excerpts.
// Connection and query failures both come back as internal errors with the same prefix.
Result<std::vector<ExpansionEvidence>, AppError> search_originality_evidence(db::Pool& pool, const VaultId& vault_id,
                                                                            std::string_view topic) {
    const std::string match = thought_expansion::fts_or_query(topic);
    std::vector<ExpansionEvidence> items;
    // A topic that yields no search terms means no evidence rather than an error, and no
    // connection is taken from the pool.
    if (match.empty()) return items;
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(AppError::internal("FTS retrieval error: " + conn.error().message));
    auto rows = retrieval::chunk_excerpts(**conn, vault_id, match, kMaxEvidenceItems);
    if (!rows) return std::unexpected(AppError::internal("FTS retrieval error: " + rows.error().message));
    for (auto& row : *rows)
        items.push_back(ExpansionEvidence{std::move(row.doc_id), std::move(row.doc_type), std::move(row.title),
                                          std::move(row.snippet), std::move(row.chunk_id)});
    return items;
}

// Wraps caller snippets as evidence with no document behind them: the doc id is empty and the
// chunk id is absent, which the renderer prints as "none". Titles count from 1, so two snippets
// become "Evidence 1" and "Evidence 2". The number of snippets isn't capped here.
std::vector<ExpansionEvidence> user_evidence_items(const std::vector<std::string>& snippets) {
    std::vector<ExpansionEvidence> items;
    for (std::size_t i = 0; i < snippets.size(); ++i)
        items.push_back(ExpansionEvidence{"", "user_provided", "Evidence " + std::to_string(i + 1), snippets[i], {}});
    return items;
}

// Snapshot evidence goes first, so when the total passes the cap it is search hits at the end that
// are cut first. Duplicates between the two sources are kept.
std::vector<ExpansionEvidence> candidate_evidence(const std::optional<session_snapshot::ReasoningSnapshot>& snapshot,
                                                  const std::vector<ExpansionEvidence>& hits) {
    std::vector<ExpansionEvidence> items;
    if (snapshot) items = snapshot->top_evidence;
    items.insert(items.end(), hits.begin(), hits.end());
    if (items.size() > kMaxEvidenceItems) items.resize(kMaxEvidenceItems);
    return items;
}

// Writes one line per item, numbered from 0: "[0]" in Candidate form, "(Evidence 0)" otherwise. In
// the candidates path the number is the item's position in the vector, which
// candidate_from_llm_thesis uses to look it up again. An empty list gives an empty string.
std::string render_evidence_block(const std::vector<ExpansionEvidence>& items, EvidenceLineForm form) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        if (i) out += "\n";
        out += form == EvidenceLineForm::Candidate ? "[" + std::to_string(i) + "]"
                                                   : "(Evidence " + std::to_string(i) + ")";
        // Titles, ids and snippets come from stored or caller-supplied text, so each goes through
        // a prompt helper before it joins the line's own brackets and labels.
        out += " (" + llm::sanitize_prompt_line(item.doc_type, 32) + ") " + llm::sanitize_prompt_line(item.title, 160) +
               " (doc_id: " + llm::sanitize_prompt_attribute(item.doc_id, 64) +
               ", chunk_id: " + (item.chunk_id ? llm::sanitize_prompt_attribute(*item.chunk_id, 64) : "none") +
               "): " + llm::break_delimiter_runs(item.snippet, 400);
    }
    return out;
}

// The entry point. When draft_thesis is set, the request's topic and max_theses are not used.
Result<OriginalityResult, AppError> originality_engine(const SynthesizeInput& input, const db::PoolHandle& pool,
                                                       const VaultId& vault_id, const UserId& user_id,
                                                       const SessionId& session_id, const llm::LlmRouter& router,
                                                       std::stop_token stop) {
    Context ctx;
    // Of the session loads here, only this one takes the vault id; the snapshot and triplet loads
    // below take the session id alone. Keep it ahead of them and let its error end the call.
    ctx.excerpt = TRY(sessions::load_session_excerpt(*pool, vault_id, session_id));
    ctx.digest = TRY(trust::load_opinion_digest(*pool, vault_id, user_id));
    // The snapshot is optional context: if loading it fails, the error is dropped and the prompt
    // shows "(none)".
    if (auto snapshot = session_snapshot::load_reasoning_snapshot(*pool, session_id)) ctx.snapshot = std::move(*snapshot);
    auto triplet = sessions::load_session_triplet(*pool, session_id);
    if (triplet) {
        // The two kinds of failure are told apart by the start of the message text, so rewording
        // that message in the loader would turn an unreadable triplet into a failed request.
        ctx.triplet = std::move(*triplet);
    } else if (triplet.error().message().rfind("Failed to parse insight triplet JSON", 0) != 0) {
        // An unreadable stored triplet counts as none; a failed read does not.
        return std::unexpected(std::move(triplet).error());
    }
    ctx.topic = llm::sanitize_prompt_line(ctx.excerpt.topic, 240);
    ctx.purpose = llm::sanitize_prompt_line(ctx.excerpt.purpose, 64);
    ctx.transcript = sessions::format_session_transcript(ctx.excerpt.messages);
    if (input.draft_thesis) return draft(*input.draft_thesis, user_id, session_id, ctx, router, std::move(stop));
    return candidates(input, *pool, vault_id, user_id, session_id, ctx, router, std::move(stop));
}

// Writes the fields by hand, except that the evidence list and the draft go through shared
// encoders.
Json originality_response_json(const OriginalityResult& result) {
    Json j = Json::object();
    j["session_id"] = result.session_id;
    Json theses = Json::array();
    for (const auto& c : result.candidate_theses) {
        Json t = Json::object();
        t["id"] = c.id;
        t["thesis"] = c.thesis;
        t["source_type"] = c.source_type;
        session_snapshot::write_evidence_list_field(t, "supporting_evidence", c.supporting_evidence);
        t["confidence"] = c.confidence;
        theses.push_back(std::move(t));
    }
    j["candidate_theses"] = std::move(theses);
    // The key is present on both paths, with null when only candidates were generated, so clients
    // can test the value rather than the key.
    j["draft"] = result.draft ? encode_json(*result.draft) : Json(nullptr);
    j["generated_at"] = result.generated_at;
    return j;
}

}  // namespace lumeth::originality
