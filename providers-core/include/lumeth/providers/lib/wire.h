// What the provider clients share: reading an answer body strictly into a record,
// turning transport failures and error answers (by status table) into LlmError, the JSON
// form of a conversation, the chat-completions body and answer, the prompt road of
// structured output (its request, its exchange, the parsing of its answer), and the
// reading of an embeddings answer. Plain records and functions without state of their
// own; thread-safe (complete_by_prompt as far as the provider it is given).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lumeth/base/http_client.h"
#include "lumeth/base/json.h"
#include "lumeth/base/result.h"
#include "lumeth/providers/lib/llm_types.h"
#include "lumeth/providers/lib/provider.h"

namespace lumeth::llm {

inline constexpr std::string_view kJsonSystemText = "You are a helpful assistant that responds only with valid JSON.";
inline constexpr std::string_view kNoChoicesText = "No choices in response";

// One JSON value (white space around it allowed) decoded as T; the reader's text on failure.
template <typename T>
Result<T, std::string> read_record(std::string_view body) {
    auto doc = parse_json_document(body);
    if (!doc) return std::unexpected(std::move(doc).error());
    return decode_json<T>(*doc);
}

inline LlmError network_error(const net::http::Error& error) { return LlmError::network(error.message); }

// An error answer, {"error": Detail}. The services differ in what the detail holds and the
// clients in which of its members they check (a checked member of the wrong type makes
// the answer unreadable), so each client names its own Detail.
template <typename Detail>
struct ErrorAnswer {
    Detail error;
};
template <typename Detail>
auto lumeth_record_fields(const ErrorAnswer<Detail>*) {
    return std::make_tuple(JsonField<Detail ErrorAnswer<Detail>::*>{"error", &ErrorAnswer<Detail>::error});
}
template <typename Detail>
const char* lumeth_record_name(const ErrorAnswer<Detail>*) {
    return "ErrorAnswer";
}

// The detail of an error answer; absent when the body does not read as ErrorAnswer<Detail>.
template <typename Detail>
std::optional<Detail> read_error_detail(std::string_view body) {
    auto answer = read_record<ErrorAnswer<Detail>>(body);
    if (!answer) return std::nullopt;
    return std::move(answer->error);
}

// The ProviderError of an error answer that does not read: "HTTP {status}: upstream
// returned non-JSON error".
LlmError non_json_error(long status);

// One row of a status table: the statuses `from` to `to` give an error of `kind` whose text
// is `text` with {message} (the service's message) and {base_url} (the client's) filled in.
struct StatusRule {
    long from = 0;
    long to = 0;
    LlmError::Kind kind = LlmError::Kind::ProviderError;
    std::string_view text = "{message}";
};

// The error of a non-200 answer by the first row holding its status; ProviderError with
// the message when none does. RateLimited carries no text.
LlmError error_by_status(std::span<const StatusRule> table, long status, std::string_view message,
                         std::string_view base_url = {});

// The status table of the OpenAI dialect: 400 InvalidRequest, 401 AuthError, 404
// ModelUnavailable, 429 RateLimited (without the text), 503 and 529 ServiceOverloaded.
inline constexpr StatusRule kOpenAiStatusRules[] = {
    {400, 400, LlmError::Kind::InvalidRequest},    {401, 401, LlmError::Kind::AuthError},
    {404, 404, LlmError::Kind::ModelUnavailable},  {429, 429, LlmError::Kind::RateLimited},
    {503, 503, LlmError::Kind::ServiceOverloaded}, {529, 529, LlmError::Kind::ServiceOverloaded},
};

// The error of a non-200 answer by kOpenAiStatusRules, with the service's `message`.
LlmError error_for_status(long status, std::string message);

// [{"role":..,"content":..}, ...]
Json wire_messages(const std::vector<ChatMessage>& messages);

// Whether a chat-completions body follows the OpenAI model families (the OpenAI API and
// servers that copy it) or sends every member as the request sets it (the local servers,
// the hosted service).
enum class ModelFamilies : std::uint8_t { Ignored, Followed };

bool is_gpt5_family(std::string_view model);
bool is_o_series(std::string_view model);
bool has_native_json_schema(std::string_view model);

// The chat-completions body: model, the conversation, then max_tokens, temperature and
// stop when the request sets them, "stream" when `stream` is given, and reasoning_effort.
// Following the families, gpt-5 models get max_completion_tokens and reasoning_effort,
// o-series models no temperature; otherwise reasoning_effort is never sent.
Json chat_completions_body(std::string_view model, const LlmRequest& request, std::optional<bool> stream = std::nullopt,
                           ModelFamilies families = ModelFamilies::Ignored);

// The request of the prompt road: the instruction joins the prompt (or the conversation),
// and a system instruction asking for JSON is added when the caller gave none.
LlmRequest structured_prompt_request(const LlmRequest& request, const std::string& instruction);

// The JSON cut out of an answer text, parsed; StructuredOutputError with the reader's text.
Result<Json, LlmError> parse_structured_answer(std::string_view content);

// The instruction of the prompt road in the OpenAI dialect: "You must respond with valid
// JSON that matches this schema:\n" and the schema text.
std::string schema_instruction(std::string_view schema);
// The prompt road of structured output: `provider` completes the request with `instruction`
// joined (structured_prompt_request), and the JSON of its answer is parsed.
Result<Json, LlmError> complete_by_prompt(LlmProvider& provider, const LlmRequest& request,
                                          const std::string& instruction, std::stop_token stop);

// The token counts of a chat-completions answer.
struct ChatUsage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;
};
LUMETH_RECORD(ChatUsage, prompt_tokens, completion_tokens, total_tokens)

// A chat-completions answer as the local servers and the hosted service send it: the
// message holds only its content, and usage may be absent. (The OpenAI row of the wire
// client reads a form of its own, with the `refusal` member and a required usage.)
struct ChatCompletionMessage {
    std::optional<std::string> content;
};
LUMETH_RECORD(ChatCompletionMessage, content)

struct ChatCompletionChoice {
    ChatCompletionMessage message;
    std::optional<std::string> finish_reason;
};
LUMETH_RECORD(ChatCompletionChoice, message, finish_reason)

struct ChatCompletion {
    std::vector<ChatCompletionChoice> choices;
    std::string model;
    std::optional<ChatUsage> usage;
};
LUMETH_RECORD(ChatCompletion, choices, model, usage)

// Reads a ChatCompletion: the first choice's content ("" when absent), its finish reason
// ("stop" when absent) and the usage (zeros when absent). ParseError when the body does
// not read or holds no choice.
Result<LlmResponse, LlmError> read_chat_completion(std::string_view body);

// An embedding entry as the services send it.
struct EmbeddingData {
    std::vector<float> embedding;
    std::optional<std::int64_t> index;
};
LUMETH_RECORD(EmbeddingData, embedding, index)

struct EmbeddingResponse {
    std::vector<EmbeddingData> data;
    std::string model;
};
LUMETH_RECORD(EmbeddingResponse, data, model)

// Reads an embeddings answer: vectors in `index` order when every entry has one. The
// number of vectors is not checked against `input_count` (a differing count comes back
// in answer order); each caller refuses a count it did not ask for, in its own words.
Result<EmbeddingResult, LlmError> read_embedding_answer(std::string_view body, std::size_t input_count,
                                                        std::size_t empty_dimensions);

// Cuts a raw upstream body for an error text: at most 500 characters, no control characters.
std::string error_excerpt(std::string_view body);

}  // namespace lumeth::llm
