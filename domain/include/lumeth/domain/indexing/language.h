// Language detection: one of seven language codes ("en", "ko", "ja", "zh", "fr", "es",
// "pt") for any text. Script counts settle Korean, Japanese and Chinese; CLD2 judges longer
// texts; an accent score separates Spanish, Portuguese and French when CLD2 is unsure.
// Pure function of its argument, no allocation for the result; callable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace lumeth::indexing {

// Every code detect_language can give; "en" is the fallback.
inline constexpr std::array<std::string_view, 7> kLanguageCodes = {"en", "ko", "ja", "zh", "fr", "es", "pt"};
inline constexpr std::string_view kDefaultLanguage = "en";

// Bytes of the input that are examined (cut back to a character boundary).
inline constexpr std::size_t kLanguageSampleBytes = 10'000;
// Fewest characters for which the statistical detector is asked.
inline constexpr std::size_t kDetectorMinChars = 20;
// The detector's confidence must exceed this for its answer to count.
inline constexpr double kDetectorMinConfidence = 0.9;

// The language code of `text` (a borrowed constant of two lower-case letters). Never fails.
std::string_view detect_language(std::string_view text);

// The statistical detector's verdict on a text: a language code of ours (any language it
// knows that is not one of the six others maps to "en") with its confidence in [0, 1], or
// nothing. Exposed for tests.
struct DetectorAnswer {
    std::string_view code;
    double confidence = 0;
};
bool ask_detector(std::string_view text, DetectorAnswer& answer);

}  // namespace lumeth::indexing
