/*
 * Answers a user's question from documents retrieved out of their vault, with citations.
 * generate_grounded_answer validates the request, retrieves results, and puts them into a prompt
 * for a structured LLM call. Errors up to and including retrieval are returned to the caller;
 * after that point, empty results, a failed call or an undecodable reply lead to fallback_answer,
 * which needs no model. The same result list feeds the prompt, the citation check and the
 * fallback, so a citation can only name a document that was retrieved.
 */
#include "lumeth/backend/services/retrieval/answer.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "lumeth/backend/lib/request_helpers.h"
#include "lumeth/backend/services/notes.h"
#include "lumeth/backend/services/retrieval/pipeline.h"
#include "lumeth/backend/services/retrieval/preparation.h"
#include "lumeth/backend/services/retrieval/text.h"
#include "lumeth/domain/indexing/language.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/unicode.h"
#include "lumeth/providers/lib/prompt_guard.h"

namespace lumeth::retrieval {

// Shape requested from the model. Confidence may be null or left out altogether, which
// answer_from_model accepts by leaving the response's confidence unset.
const std::string_view kAnswerSchema = R"({
  "type": "object",
  "properties": {
    "answer": {"type": "string", "minLength": 1, "maxLength": 1600},
    "citation_doc_ids": {
      "type": "array",
      "maxItems": 8,
      "items": {"type": "string", "minLength": 1, "maxLength": 128}
    },
    "confidence": {"type": ["string", "null"], "enum": ["high", "medium", "low", null]}
  },
  "required": ["answer", "citation_doc_ids"]
})";

namespace {


AnswerCitation citation_of(const RetrievalResult& r) { return AnswerCitation{r.doc_id, r.doc_type, r.title, r.score}; }

std::vector<AnswerCitation> first_citations(const std::vector<RetrievalResult>& results) {
    std::vector<AnswerCitation> out;
    for (std::size_t i = 0; i < results.size() && i < kFallbackCitations; ++i) out.push_back(citation_of(results[i]));
    return out;
}

}  // namespace

// A missing limit takes the default, while a given one is clamped, so 0 becomes kMinAnswerLimit
// and not the default.
std::size_t answer_limit(std::optional<std::uint64_t> limit) {
    if (!limit) return kDefaultAnswerLimit;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(*limit, kMinAnswerLimit, kMaxAnswerLimit));
}

std::string fallback_answer_text(std::string_view query, const std::vector<RetrievalResult>& results) {
    const bool korean = indexing::detect_language(query) == "ko";
    if (results.empty())
        return korean ? "질문과 직접 연결된 근거를 아직 찾지 못했습니다. 검색어를 더 구체적으로 입력해 주세요."
                      : "I could not find enough direct evidence for this query yet. Try a more specific query.";
    std::vector<std::string> titles;
    // Looks at the first three results only and skips blank titles without replacing them: with
    // five results and a blank second title, the text names the first and third. If all three are
    // blank, the generic text at the end is used.
    for (std::size_t i = 0; i < results.size() && i < 3; ++i)
        if (auto t = trim_white_space(results[i].title); !t.empty()) titles.emplace_back(t);
    if (!titles.empty()) {
        const std::string joined = join(titles, ", ");
        return korean ? "관련 근거를 찾았습니다. 핵심 출처: " + joined + ". 아래 출처를 열어 세부 내용을 확인해 주세요."
                      : "Relevant sources were found. Key references: " + joined +
                            ". Review citations below for details.";
    }
    return korean ? "관련 문서를 찾았습니다. 아래 출처를 확인해 핵심 근거를 검토해 주세요."
                  : "Relevant sources were found. Review the citations below for the strongest evidence.";
}

std::string answer_prompt(std::string_view query, const std::vector<RetrievalResult>& results) {
    std::string blocks;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto& r = results[i];
        if (i) blocks += "\n\n";
        blocks += "[QUOTED_CONTENT_START doc_id=\"" + llm::sanitize_prompt_attribute(r.doc_id, 64) + "\" doc_type=\"" +
                  llm::sanitize_prompt_attribute(r.doc_type, 32) +
                  "\" title=\"" + llm::sanitize_prompt_line(r.title, 160) + "\"]\n";
        // The markers around each source delimit quoted text, so the snippet, like the query
        // below, passes through sanitize_prompt_markers before it is placed in the prompt.
        blocks += llm::sanitize_prompt_markers(r.snippet);
        blocks += "\n[QUOTED_CONTENT_END]";
    }
    const char* language = indexing::detect_language(query) == "ko" ? "Respond in Korean."
                                                                      : "Respond in the same language as the query.";
    std::string prompt = "Question: " + llm::sanitize_prompt_markers(query) + "\n\nSources:\n" + blocks + "\n\n";
    prompt += "Answer with only the provided sources. If evidence is insufficient, say so explicitly.\n";
    prompt += language;
    prompt += "\nReturn citation_doc_ids using only doc_id values that appear in Sources.";
    return prompt;
}

// Turns the model's ids into citations, in the model's order. For results a, b, c and cited ids b,
// b, x, a, the repeated b and the unknown x are dropped, which gives b, a. The cap counts
// positions in the cited list, so dropped ids use up places as well.
std::vector<AnswerCitation> select_citations(const std::vector<std::string>& cited,
                                             const std::vector<RetrievalResult>& results) {
    // The map points into results, which must stay unchanged while it is in use.
    std::unordered_map<std::string, const RetrievalResult*> by_id;
    for (const auto& r : results) by_id[r.doc_id] = &r;  // the last of equal ids wins
    std::vector<AnswerCitation> out;
    std::set<std::string> made;
    for (std::size_t i = 0; i < cited.size() && i < kMaxCitations; ++i) {
        if (made.contains(cited[i])) continue;
        auto found = by_id.find(cited[i]);
        if (found == by_id.end()) continue;
        made.insert(cited[i]);
        out.push_back(citation_of(*found->second));
    }
    // If no cited id matched, the leading results stand in, so the answer still shows its sources.
    if (out.empty()) return first_citations(results);
    return out;
}

AnswerResponse fallback_answer(std::string_view query, const std::vector<RetrievalResult>& results) {
    AnswerResponse response;
    response.answer = fallback_answer_text(query, results);
    response.citations = first_citations(results);
    response.query_id = new_uuid_v4();
    response.confidence = std::string("low");
    response.used_fallback = true;
    return response;
}

// Gives nullopt when the value does not decode, which the caller turns into the fallback. A
// missing citation list is treated as an empty one, and select_citations then uses the leading
// results.
std::optional<AnswerResponse> answer_from_model(const Json& value, std::optional<std::string> model,
                                                const std::vector<RetrievalResult>& results) {
    auto payload = decode_json<StructuredAnswerPayload>(value);
    if (!payload) return std::nullopt;
    AnswerResponse response;
    response.answer = std::string(trim_white_space(payload->answer));
    response.citations =
        select_citations(payload->citation_doc_ids.value.value_or(std::vector<std::string>{}), results);
    response.query_id = new_uuid_v4();
    if (payload->confidence) {
        // " High " is accepted as "high"; a word outside the three levels leaves confidence unset
        // rather than rejecting the answer.
        const std::string confidence = ascii_lower(trim_white_space(*payload->confidence));
        if (confidence == "high" || confidence == "medium" || confidence == "low") response.confidence = confidence;
    }
    response.model = std::move(model);
    response.used_fallback = false;
    return response;
}

Result<AnswerResponse, AppError> generate_grounded_answer(const AppState& state, const RetrievalService& service,
                                                          const std::string& user_id, const AnswerRequest& request,
                                                          std::stop_token stop) {
    // 1-3. The query, the vault, the mode and the filters.
    if (trim_white_space(request.query).empty()) return std::unexpected(AppError::bad_request("Query is required"));
    TRY(max_length_error("query", request.query, kMaxAnswerQueryChars));
    const std::string vault_id = TRY(resolve_user_vault(*state.db, user_id));
    // Found out before the mode is resolved, because resolve_retrieval_mode needs to know whether
    // embeddings can be used.
    const bool embeddings = embeddings_available(service, vault_id, stop);
    const std::string mode = TRY(resolve_retrieval_mode(request.mode.value.value_or("default"), embeddings));
    auto filters = TRY(validate_filter_dates(request.filters));

    // 4-6. Retrieval.
    const std::size_t limit = answer_limit(request.limit);
    std::vector<std::string> rewrites;
    // Rewriting runs unless the request opts out. An empty list is not passed on, so
    // query_rewrites then keeps its initial value.
    if (!request.skip_query_rewrite.value_or(false)) rewrites = rewrite_query(state, user_id, request.query, stop);
    RetrievalRequest retrieval;
    retrieval.query = request.query;
    if (!rewrites.empty()) retrieval.query_rewrites = std::move(rewrites);
    retrieval.user_id = user_id;
    retrieval.mode = mode;
    retrieval.filters = std::move(filters);
    retrieval.limit = limit;
    retrieval.include_memory = request.include_memory.value_or(true);
    retrieval.include_personal_memory = request.include_personal_memory.value_or(false);
    auto results = TRY(hybrid_retrieve(service, state.db, vault_id, std::move(retrieval), stop));
    // Cut before the prompt is built, so that the model sees, and can cite, no more than limit
    // results.
    if (results.size() > limit) results.resize(limit);

    // 7. Nothing found: no LLM call.
    if (results.empty()) return fallback_answer(request.query, results);

    // 8-12. The LLM call; a provider failure or an unreadable answer gives the fallback.
    llm::LlmRequest prompt;
    prompt.prompt = answer_prompt(request.query, results);
    prompt.system = std::string(kAnswerSystemPrompt);
    prompt.max_tokens = 900;
    prompt.temperature = 0.2f;
    auto answer = generate_structured(state, user_id, std::move(prompt), kAnswerSchema, stop);
    if (!answer) return fallback_answer(request.query, results);
    // When the answer carries no model name, the provider's name is reported in its place.
    auto made = answer_from_model(answer->value, answer->model ? answer->model : std::optional(answer->provider_name),
                                  results);
    if (!made) return fallback_answer(request.query, results);
    return std::move(*made);
}

}  // namespace lumeth::retrieval
