// What the thinking tools share: the one shape of their model calls (a structured-task
// generation of two messages, system then user), the strict reading of a model's JSON
// answer into a record, and the Unicode word tests their text builders use (Alphabetic,
// Numeric and White_Space by ICU). Pure helpers besides the call; thread-safe.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/result.h"
#include "lumeth/providers/lib/llm_types.h"

namespace lumeth::llm {
class LlmRouter;
}

namespace lumeth::thinking {

// One structured-task generation: an empty prompt, the messages [system, user], no stop
// list and no model; gives the answer's text only.
Result<std::string, llm::LlmError> structured_call(const llm::LlmRouter& router, const UserId& user,
                                                   std::string system_text, std::string user_text,
                                                   std::uint32_t max_tokens, float temperature,
                                                   std::stop_token stop = {});

// The answer's JSON (cut out with strip_json_fences) read strictly as a T: one value with
// nothing but white space after it, a member given twice refused, unknown members ignored.
template <typename T>
Result<T, std::string> read_model_answer(std::string_view answer);

bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
bool is_white_space(char32_t c);
// The code points of UTF-8 text (an invalid byte reads as U+FFFD).
std::u32string code_points(std::string_view text);
std::string to_utf8(std::u32string_view text);
// The pieces between runs of White_Space characters (no empty pieces).
std::vector<std::string> split_white_space(std::string_view text);

}  // namespace lumeth::thinking

// ---------------------------------------------------------------------------------------
#include "lumeth/backend/services/llm_json.h"

namespace lumeth::thinking {

template <typename T>
Result<T, std::string> read_model_answer(std::string_view answer) {
    auto doc = parse_json_document(services::strip_json_fences(answer));
    if (!doc) return std::unexpected(std::move(doc).error());
    return decode_json<T>(*doc);
}

}  // namespace lumeth::thinking
