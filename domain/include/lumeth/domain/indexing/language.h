// Language detection: one of seven language codes ("en", "ko", "ja", "zh", "fr", "es",
// "pt") for any text. Script counts settle Korean, Japanese and Chinese; CLD2 judges longer
// texts; an accent score separates Spanish, Portuguese and French when CLD2 is unsure.
// Pure function of its argument, no allocation for the result; callable from any thread.
// remembered_language gives the same answers, keeping the latest ones (a bounded memory
// behind a mutex) so that a text read several times is judged once.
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

// detect_language's answer, remembered for the next kRememberedLanguages texts judged: a
// text that examines the same bytes as one judged lately is answered without detecting
// again. A note's text is read when the note is written, when it is indexed and when its
// graph is extracted, which adds a full stop after the title: those readings examine the
// same bytes but for that stop, and they share one answer. A full stop directly before the
// first line feed changes no answer when the text is examined whole and the stop does not
// bring it to kDetectorMinChars characters (it is no letter, scores no accent, and the
// statistical detector reads letters only), so it is left out of what is remembered then.
// Thread-safe.
inline constexpr std::size_t kRememberedLanguages = 16'384;
std::string_view remembered_language(std::string_view text);

// The statistical detector's verdict on a text: a language code of ours (any language it
// knows that is not one of the six others maps to "en") with its confidence in [0, 1], or
// nothing. Exposed for tests.
struct DetectorAnswer {
    std::string_view code;
    double confidence = 0;
};
bool ask_detector(std::string_view text, DetectorAnswer& answer);

}  // namespace lumeth::indexing
