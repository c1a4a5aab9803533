// Cutting the JSON out of a model's answer: a fenced block (```json first, then any ```
// fence) wins; without a fence the span of the outermost brackets is taken. The result is
// a view into the input; nothing is parsed or validated here. Pure; thread-safe.
#pragma once

#include <string_view>

namespace lumeth::llm {

// How the span is chosen when the answer has no fence.
enum class UnfencedRule {
    // An array that opens before any object is taken whole; otherwise the span from the
    // first "{" to the last "}", then from the first "[" to the last "]".
    ClientAnswer,
    // Whichever of "[" and "{" opens first decides; the other kind is not tried.
    FirstOpening,
};

std::string_view cut_json_text(std::string_view answer, UnfencedRule rule);

// What every client's structured call parses.
inline std::string_view extract_json_text(std::string_view answer) {
    return cut_json_text(answer, UnfencedRule::ClientAnswer);
}

}  // namespace lumeth::llm
