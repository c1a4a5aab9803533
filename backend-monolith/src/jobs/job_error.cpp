/*
 * Turns a job's error into text fit to store and show. `display` gives the message of whichever
 * error kind the job holds, and `sanitize_error_text` copies such a text in one pass from left to
 * right, putting a marker where a credential stands. At each position it tries a bearer token,
 * then an "sk-" key, then a name=value pair, and otherwise copies one character. The length limit
 * is applied last, to the redacted text.
 */
#include "lumeth/backend/jobs/job_error.h"

#include <cctype>

#include "lumeth/base/unicode.h"

namespace lumeth::jobs {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold for non-ASCII bytes.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Lowers just the text side, so `prefix` must be given in lower case. A prefix that would run past
// the end does not match.
bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view prefix) {
    if (at + prefix.size() > text.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[at + i]) != prefix[i]) return false;
    return true;
}

// Counting '-' and '_' as word characters keeps a name such as "x-api-key" whole, and stops the
// "sk-" inside "task-12345678" from being taken for the start of a key.
bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

// Characters that may appear inside a token or key value.
bool is_token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~' || c == '+' ||
           c == '/' || c == '=' || c == '%';
}

// A parameter or field name that names a credential.
bool is_secret_name(std::string_view name) {
    std::string lowered;
    for (char c : name) lowered += lower(c);
    // Compares endings, so "api_key" and "accessToken" both match, and so does an ordinary word
    // such as "monkey".
    for (std::string_view suffix : {"key", "token", "secret", "password"})
        if (lowered.size() >= suffix.size() && lowered.compare(lowered.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    return false;
}

}  // namespace

std::string JobError::display() const {
    struct Visitor {
        std::string operator()(const std::string& m) const { return m; }
        std::string operator()(const AppError& e) const { return e.display(); }
        std::string operator()(const llm::LlmError& e) const { return e.display(); }
    };
    return std::visit(Visitor{}, value_);
}

std::string sanitize_error_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // A credential prefix counts only at the start of a word, judged by the character before
        // it in the input.
        const bool word_start = i == 0 || !is_word(text[i - 1]);
        // "Bearer <token>" in any letter case.
        if (word_start && starts_with_nocase(text, i, "bearer")) {
            std::size_t j = i + 6;
            std::size_t spaces = 0;
            while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j, ++spaces;
            std::size_t end = j;
            while (end < text.size() && is_token_char(text[end])) ++end;
            // Needs a space or tab and at least 8 token characters, so that prose survives: in
            // "bearer of news" the run after the space is "of", 2 characters long, and the text is
            // copied as it is.
            if (spaces > 0 && end - j >= 8) {
                out.append(text.substr(i, j - i));
                out += kRedacted;
                i = end;
                continue;
            }
        }
        // "sk-..." style keys.
        if (word_start && starts_with_nocase(text, i, "sk-")) {
            std::size_t end = i + 3;
            while (end < text.size() && is_token_char(text[end]) && text[end] != '/' && text[end] != '=') ++end;
            if (end - i - 3 >= 8) {
                out += kRedacted;
                i = end;
                continue;
            }
        }
        // name=value where the name ends in key, token, secret or password.
        if (text[i] == '=' && i > 0) {
            // The name is read back from the output, where it has just been copied, up to the
            // first character that is not a word character. For "?api_key=abc&x=1" it is
            // "api_key", and the result is "?api_key=[redacted]&x=1".
            std::size_t name_start = out.size();
            while (name_start > 0 && is_word(out[name_start - 1])) --name_start;
            const std::string_view name(out.data() + name_start, out.size() - name_start);
            if (!name.empty() && is_secret_name(name)) {
                std::size_t end = i + 1;
                while (end < text.size() && text[end] != '&' && text[end] != '#' && text[end] != '"' &&
                       text[end] != '\'' && !std::isspace(static_cast<unsigned char>(text[end])))
                    ++end;
                // An empty value has nothing to hide, so the '=' is then copied like any other
                // character.
                if (end > i + 1) {
                    out += '=';
                    out += kRedacted;
                    i = end;
                    continue;
                }
            }
        }
        out += text[i];
        ++i;
    }
    // Cutting after the redaction matters: a cut made first could leave a key too short for the
    // 8-character test, and its beginning would stay in the text.
    if (char_count(out) > kMaxStoredErrorChars) return std::string(take_chars(out, kMaxStoredErrorChars));
    return out;
}

}  // namespace lumeth::jobs
