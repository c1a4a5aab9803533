// The strict JSON reader (RFC 8259) under every parse of the program: it walks the text
// once, in the order a streaming reader would, so the first problem met is the one
// reported, with the place in the text where reading stopped ("expected `,` or `}` at
// line 1 column 10"). parse_json_document builds documents with it; decoders that must
// report where a value went wrong (the job payloads) read token by token with it.
// Arrays and objects nest at most kMaxJsonDepth deep; invalid UTF-8 is refused. Time and
// memory grow with the length of the text alone. One reader belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumeth/base/json.h"
#include "lumeth/base/result.h"

namespace lumeth {

class JsonReader {
public:
    // Why reading stopped, and how many bytes had been read then.
    struct Fail {
        std::string message;
        std::size_t consumed;
    };
    template <typename T>
    using Read = Result<T, Fail>;

    explicit JsonReader(std::string_view text) : s_(text) {}

    std::size_t pos() const { return pos_; }
    void seek(std::size_t pos) { pos_ = pos; }
    bool eof() const { return pos_ >= s_.size(); }
    char peek() const { return s_[pos_]; }
    void skip_ws();

    // A failure at the current place (everything before it read), or at the character just
    // looked at (counted as read).
    std::unexpected<Fail> err(std::string message) const { return std::unexpected(Fail{std::move(message), pos_}); }
    std::unexpected<Fail> peek_err(std::string message) const {
        return std::unexpected(Fail{std::move(message), pos_ < s_.size() ? pos_ + 1 : pos_});
    }

    // A string whose opening quote is the next character.
    Read<std::string> string();
    // Any value (white space before it skipped). With `duplicates`, the pointers of object
    // members given twice are collected there; a repeated member keeps its first place and
    // its last value.
    Read<Json> value(JsonPointerSet* duplicates = nullptr);
    // The next member name of an object whose '{' has been read, with its ':' read too;
    // none at the closing '}'. `first` is true before the first member.
    Read<std::optional<std::string>> next_key(bool& first);

    // "<message> at line L column C" for a failure of reading `text`.
    static std::string located(const Fail& fail, std::string_view text);
    // The failure for text that is not UTF-8 ("invalid unicode code point"); none when it is.
    static std::optional<Fail> invalid_utf8(std::string_view text);

private:
    struct Path;
    Read<Json> value_at(std::size_t depth, const Path* path, JsonPointerSet* duplicates);
    Read<Json> object_at(std::size_t depth, const Path* path, JsonPointerSet* duplicates);
    Read<std::uint32_t> hex4();
    Read<void> ident(std::string_view word);
    bool digit() const { return !eof() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
    Read<Json> number();

    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace lumeth
