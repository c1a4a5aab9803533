// The start-up error page: a self-contained HTML document (no script, no outside resource)
// with a title, a heading and a message around the error's own text, in the user's
// preferred language when it is one of seven, handed to the window as a data URL; and the
// native splash's label in the same languages. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace lumeth::desktop {

struct ErrorPageTexts {
    std::string_view code;  // "en", "ko", ...
    std::string_view title;
    std::string_view heading;
    std::string_view first_sentence;
    std::string_view last_sentence;
    std::string_view splash;  // the label that covers the main window while it starts
};

// The row for a preferred-language tag ("ko-KR", "pt_BR", "zh-Hant-TW", "" ...): its
// primary subtag, lower-cased, chooses ko, ja, zh, es, fr or pt; anything else English.
const ErrorPageTexts& error_page_texts(std::string_view language);

// Replaces & < > " ' by their entities (ampersands first).
std::string escape_page_text(std::string_view text);

// The document for `error_message` (the error's own message, without its causes).
std::string startup_error_page(std::string_view language, std::string_view error_message);
// "data:text/html;base64," + the page's UTF-8 bytes in standard Base64.
std::string startup_error_data_url(std::string_view language, std::string_view error_message);

// The first entry of the user's preferred languages: LANGUAGE (its first item), else
// LC_ALL, LC_MESSAGES, LANG, as the C library's message catalogues read them; empty when
// none is set.
std::string preferred_language_from_environment();

}  // namespace lumeth::desktop
