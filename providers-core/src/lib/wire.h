// Pieces the provider clients share: reading an answer body strictly into a record,
// turning transport failures into LlmError, the JSON form of a conversation, the request
// of the prompt road of structured output, the parsing of a structured answer, and the
// checks of an embeddings answer. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/json.h"
#include "lumeth/base/result.h"
#include "providers-core/src/lib/http_client.h"
#include "providers-core/src/lib/llm_types.h"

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

inline LlmError network_error(const http::Error& error) { return LlmError::network(error.message); }

// [{"role":..,"content":..}, ...]
Json wire_messages(const std::vector<ChatMessage>& messages);

// The request of the prompt road: the instruction joins the prompt (or the conversation),
// and a system instruction asking for JSON is added when the caller gave none.
LlmRequest structured_prompt_request(const LlmRequest& request, const std::string& instruction);

// The JSON cut out of an answer text, parsed; StructuredOutputError with the reader's text.
Result<Json, LlmError> parse_structured_answer(std::string_view content);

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

// Reads an embeddings answer: vectors in `index` order when every entry has one, and
// exactly one vector per input text.
Result<EmbeddingResult, LlmError> read_embedding_answer(std::string_view body, std::size_t input_count,
                                                        std::size_t empty_dimensions);

// Cuts a raw upstream body for an error text: at most 500 characters, no control characters.
std::string error_excerpt(std::string_view body);

}  // namespace lumeth::llm
