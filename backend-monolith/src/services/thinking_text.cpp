/*
 * Sends prompts to a language model and handles Unicode text through ICU. structured_call wraps a
 * system and a user text into one routed request, while the other functions classify, decode and
 * encode code points. split_white_space combines them: it decodes the text, cuts it at white space
 * and encodes the pieces again. No state is kept between calls.
 */
#include "lumeth/backend/services/thinking_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "lumeth/providers/routing/router.h"

namespace lumeth::thinking {

Result<std::string, llm::LlmError> structured_call(const llm::LlmRouter& router, const UserId& user,
                                                   std::string system_text, std::string user_text,
                                                   std::uint32_t max_tokens, float temperature, std::stop_token stop) {
    llm::LlmRequest request;
    request.messages = std::vector<llm::ChatMessage>{{std::move(system_text), llm::ChatRole::System},
                                                     {std::move(user_text), llm::ChatRole::User}};
    request.max_tokens = max_tokens;
    request.temperature = temperature;
    // The reply's content is returned as plain text, so checking its structure is left to the
    // caller; a routing error is passed on unchanged.
    auto answer = router.route_generation(user, llm::TaskType::Structured, std::move(request), std::move(stop));
    if (!answer) return std::unexpected(std::move(answer).error());
    return std::move(answer->content);
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

// Covers more than decimal digits: "5", "½" and the Roman numeral "Ⅷ" all count. "Ⅷ" is also
// alphabetic, so the two tests can both be true.
bool is_numeric(char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::u32string code_points(std::string_view text) {
    std::u32string out;
    // A code point takes at least one byte, so the byte count is an upper bound.
    out.reserve(text.size());
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    while (i < length) {
        UChar32 c = 0;
        // Advances i past the bytes it used and makes c negative on malformed input. "é", two
        // bytes, moves i by 2 and adds one element.
        U8_NEXT(bytes, i, length, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        std::uint8_t buffer[4];
        std::int32_t n = 0;
        UBool error = false;
        U8_APPEND(buffer, n, 4, static_cast<UChar32>(c), error);
        // Surrogates and values above U+10FFFF have no UTF-8 form and are dropped.
        if (!error) out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    }
    return out;
}

std::vector<std::string> split_white_space(std::string_view text) {
    std::vector<std::string> pieces;
    std::u32string current;
    for (char32_t c : code_points(text)) {
        if (is_white_space(c)) {
            // Runs of white space add no empty pieces: " a  b " gives "a" and "b".
            if (!current.empty()) pieces.push_back(to_utf8(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // The last piece has no white space after it to trigger the push in the loop.
    if (!current.empty()) pieces.push_back(to_utf8(current));
    return pieces;
}

}  // namespace lumeth::thinking
