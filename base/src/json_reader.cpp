/*
 * Parses JSON by recursive descent over a string view, with one shared position that moves forward
 * only. value_at reads any value and recurses for list items, while object_at alternates between
 * next_key and value_at for members. Failures travel up through TRY as a message with a count of
 * consumed bytes, which located turns into a line and column. The text has to pass invalid_utf8
 * before reading. When a duplicates set is given, stack-held Path links lead from each value back
 * to the root, so a repeated member can be recorded by its pointer.
 */
#include "lumeth/base/json_reader.h"

#include <charconv>

#include <fmt/format.h>

#include "lumeth/base/unicode.h"

namespace lumeth {
namespace {

// Splits the code point into six-bit groups behind a lead byte that tells the length. U+00E9
// becomes 0xC3 0xA9: 0xE9 >> 6 is 3, and the low six bits are 0x29. Surrogates must be combined or
// rejected by the caller, as they would be encoded here like other values.
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The document's members keep their first place: a repeated name overwrites the value in
// that place. Names are found through a sorted index rather than the object's own linear
// lookup, so a wide object costs what its text costs.
using Members = std::map<std::string, std::size_t, std::less<>>;

// Gives true when `key` was there already.
bool put_member(Json& object, Members& members, std::string key, Json value) {
    // The ordered object is a vector of pairs underneath, and the cast reaches that vector
    // directly, past the linear lookup.
    auto& slots = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
    // A new name is indexed at the slot it is about to take, so the index and the vector must be
    // filled together and only here. For {"a":1,"b":2,"a":3} the third call finds "a" at slot 0
    // and overwrites it, giving a=3, b=2.
    auto [it, fresh] = members.try_emplace(std::move(key), slots.size());
    if (!fresh) {
        slots[it->second].second = std::move(value);
        return true;
    }
    // The key was moved into the index, so the object's copy is taken from there.
    slots.emplace_back(it->first, std::move(value));
    return false;
}

}  // namespace

// Where a value sits, for the pointers of repeated members: its parent and its name or
// index there. The node in the pointer tree is made only when a repeat needs it.
struct JsonReader::Path {
    const Path* parent = nullptr;
    // Only a view: the string behind it must outlive this Path and the parse of the value below
    // it.
    std::string_view name;  // a member's name, or the index as text
    // Mutable because children reach their parents through const pointers, yet the node is cached
    // on first use.
    mutable std::optional<JsonPointerSet::Node> node;

    JsonPointerSet::Node node_in(JsonPointerSet& set) const {
        // Climbs to the root first, then makes the missing nodes on the way back down. Ancestors
        // that already have a node are reused, so later repeats in the same object do not walk the
        // path again.
        if (!node) node = parent ? set.child(parent->node_in(set), name) : JsonPointerSet::kRoot;
        return *node;
    }
};

void JsonReader::skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
}

// Expects the position to be on the opening quote and leaves it after the closing one. The result
// has its escapes decoded.
JsonReader::Read<std::string> JsonReader::string() {
    ++pos_;  // the opening quote
    std::string out;
    while (true) {
        if (eof()) return err("EOF while parsing a string");
        // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and mistaken for control
        // characters below.
        const unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"') {
            ++pos_;
            return out;
        }
        if (c < 0x20) return peek_err("control character (\\u0000-\\u001F) found while parsing a string");
        if (c != '\\') {
            out += static_cast<char>(c);
            ++pos_;
            continue;
        }
        ++pos_;
        if (eof()) return err("EOF while parsing a string");
        const char e = s_[pos_];
        switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                ++pos_;
                break;
            case 'b':
                out += '\b';
                ++pos_;
                break;
            case 'f':
                out += '\f';
                ++pos_;
                break;
            case 'n':
                out += '\n';
                ++pos_;
                break;
            case 'r':
                out += '\r';
                ++pos_;
                break;
            case 't':
                out += '\t';
                ++pos_;
                break;
            case 'u': {
                ++pos_;
                auto first = TRY(hex4());
                std::uint32_t code = first;
                if (first >= 0xD800 && first <= 0xDBFF) {
                    if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
                        // Text that ends where the second escape could still have followed is
                        // reported as cut short. Other characters in that place mean the pair is
                        // broken.
                        if (pos_ + 1 >= s_.size() && (eof() || s_[pos_] == '\\'))
                            return err("EOF while parsing a string");
                        return err("unexpected end of hex escape");
                    }
                    pos_ += 2;
                    auto second = TRY(hex4());
                    if (second < 0xDC00 || second > 0xDFFF) return err("lone leading surrogate in hex escape");
                    code = 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
                } else if (first >= 0xDC00 && first <= 0xDFFF) {
                    return err("lone leading surrogate in hex escape");
                }
                append_utf8(out, code);
                break;
            }
            default:
                return peek_err("invalid escape");
        }
    }
}

JsonReader::Read<Json> JsonReader::value(JsonPointerSet* duplicates) {
    const Path root;
    // The root has no parent and depth 0. It lives on this stack frame, which outlasts the Path
    // links that point to it.
    return value_at(0, &root, duplicates);
}

JsonReader::Read<Json> JsonReader::value_at(std::size_t depth, const Path* path, JsonPointerSet* duplicates) {
    skip_ws();
    if (eof()) return err("EOF while parsing a value");
    const char c = peek();
    switch (c) {
        case 'n':
            // ident does not look at what follows the word. In "nullx" the null is accepted, and
            // the x is then refused by whoever expects a separator or the end of the text.
            TRY(ident("null"));
            return Json(nullptr);
        case 't':
            TRY(ident("true"));
            return Json(true);
        case 'f':
            TRY(ident("false"));
            return Json(false);
        case '"':
            return Json(TRY(string()));
        case '[': {
            // depth counts the lists and objects around this value, so the limit bounds the native
            // stack. A scalar at the limit is still accepted, because it does not recurse.
            if (depth >= kMaxJsonDepth) return peek_err("recursion limit exceeded");
            ++pos_;
            Json out = Json::array();
            skip_ws();
            if (eof()) return err("EOF while parsing a list");
            if (peek() == ']') {
                ++pos_;
                return out;
            }
            while (true) {
                std::string index;
                // The size before the push is the index of the coming item. The text is built only
                // when pointers are wanted, which spares an allocation for each item otherwise.
                if (duplicates) index = std::to_string(out.size());
                const Path item{path, index, {}};
                out.push_back(TRY(value_at(depth + 1, &item, duplicates)));
                skip_ws();
                if (eof()) return err("EOF while parsing a list");
                if (peek() == ']') {
                    ++pos_;
                    return out;
                }
                if (peek() != ',') return peek_err("expected `,` or `]`");
                ++pos_;
                skip_ws();
                // Caught here because value_at would report the bracket as "expected value". If
                // the text ends after the comma, value_at reports that.
                if (!eof() && peek() == ']') return peek_err("trailing comma");
            }
        }
        case '{':
            if (depth >= kMaxJsonDepth) return peek_err("recursion limit exceeded");
            ++pos_;
            return object_at(depth, path, duplicates);
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return number();
            return peek_err("expected value");
    }
}

JsonReader::Read<Json> JsonReader::object_at(std::size_t depth, const Path* path, JsonPointerSet* duplicates) {
    Json out = Json::object();
    Members members;
    bool first = true;
    while (true) {
        auto key = TRY(next_key(first));
        // No key means the closing brace has been consumed. An empty name, as in {"":1}, is a key
        // and goes on.
        if (!key) return out;
        const Path member{path, *key, {}};
        auto value = TRY(value_at(depth + 1, &member, duplicates));
        // put_member stands first because the value has to be stored even without a duplicates
        // set. Pointers recorded inside a value stay when that value is overwritten:
        // {"a":{"b":1,"b":2},"a":3} records both /a/b and /a.
        if (put_member(out, members, *key, std::move(value)) && duplicates)
            duplicates->insert(path->node_in(*duplicates), *key);
    }
}

// Consumes everything from the end of the previous member up to and including the colon. `first`
// tells whether a comma is due; it is cleared on the first call, so the caller must keep the same
// flag for the whole object.
JsonReader::Read<std::optional<std::string>> JsonReader::next_key(bool& first) {
    skip_ws();
    if (eof()) return err("EOF while parsing an object");
    if (first) {
        first = false;
        if (peek() == '}') {
            ++pos_;
            return std::optional<std::string>{};
        }
    } else {
        if (peek() == '}') {
            ++pos_;
            return std::optional<std::string>{};
        }
        if (peek() != ',') return peek_err("expected `,` or `}`");
        ++pos_;
        skip_ws();
        if (eof()) return err("EOF while parsing an object");
        // Tested separately so that {"a":1,} is reported as a trailing comma and not as a key of
        // the wrong kind.
        if (peek() == '}') return peek_err("trailing comma");
    }
    if (peek() != '"') return peek_err("key must be a string");
    auto key = TRY(string());
    skip_ws();
    if (eof()) return err("EOF while parsing an object");
    if (peek() != ':') return peek_err("expected `:`");
    ++pos_;
    return std::optional<std::string>(std::move(key));
}

// Reads exactly four digits, each shifting the earlier ones up by four bits: "00e9" gives 0xE9.
// The position must already be past the "u".
JsonReader::Read<std::uint32_t> JsonReader::hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        if (eof()) return err("EOF while parsing a string");
        const char h = s_[pos_];
        std::uint32_t d;
        if (h >= '0' && h <= '9')
            d = static_cast<std::uint32_t>(h - '0');
        else if (h >= 'a' && h <= 'f')
            d = static_cast<std::uint32_t>(h - 'a' + 10);
        else if (h >= 'A' && h <= 'F')
            d = static_cast<std::uint32_t>(h - 'A' + 10);
        else
            return peek_err("invalid escape");
        v = v * 16 + d;
        ++pos_;
    }
    return v;
}

JsonReader::Read<void> JsonReader::ident(std::string_view word) {
    for (char w : word) {
        if (eof()) return err("EOF while parsing a value");
        if (s_[pos_] != w) return peek_err("expected ident");
        ++pos_;
    }
    return {};
}

// Walks the JSON grammar by hand before converting, because from_chars alone would accept forms
// that JSON forbids, such as leading zeros.
JsonReader::Read<Json> JsonReader::number() {
    const std::size_t start = pos_;
    bool integer = true;
    if (peek() == '-') ++pos_;
    if (eof()) return err("EOF while parsing a value");
    if (peek() == '0') {
        ++pos_;
        // A zero must stand alone before the fraction or exponent: 0 and 0.5 pass, 01 does not.
        if (digit()) return peek_err("invalid number");
    } else if (digit()) {
        while (digit()) ++pos_;
    } else {
        return peek_err("invalid number");
    }
    if (!eof() && peek() == '.') {
        // A fraction or exponent makes the number a float even when its value is whole, as in 1.0
        // or 1e2.
        integer = false;
        ++pos_;
        if (eof()) return err("EOF while parsing a value");
        if (!digit()) return peek_err("invalid number");
        while (digit()) ++pos_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
        integer = false;
        ++pos_;
        if (!eof() && (peek() == '+' || peek() == '-')) ++pos_;
        if (eof()) return err("EOF while parsing a value");
        if (!digit()) return peek_err("invalid number");
        while (digit()) ++pos_;
    }
    const std::string_view text = s_.substr(start, pos_ - start);
    if (integer) {
        // Negative integers are stored as signed and the others as unsigned, which covers -2^63 to
        // 2^64-1. Beyond that the conversion fails and the number falls through to a double, so
        // 18446744073709551616 is kept as a float.
        if (text.front() == '-') {
            std::int64_t v = 0;
            auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            if (ec == std::errc() && p == text.data() + text.size()) return Json(v);
        } else {
            std::uint64_t v = 0;
            auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            if (ec == std::errc() && p == text.data() + text.size()) return Json(v);
        }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // Reached by numbers like 1e999, which no double can hold.
    if (ec == std::errc::result_out_of_range) return err("number out of range");
    if (ec != std::errc()) return err("invalid number");
    return Json(d);
}

std::string JsonReader::located(const Fail& fail, std::string_view text) {
    const std::size_t at = std::min(fail.consumed, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format("{} at line {} column {}", fail.message, line, at - line_start);
}

std::optional<JsonReader::Fail> JsonReader::invalid_utf8(std::string_view text) {
    // Valid text is settled by one check; the walk below only serves to find the place of the
    // error.
    if (is_valid_utf8(text)) return std::nullopt;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The top bits of the lead byte give the length of the sequence. 0 marks a byte that
        // cannot start one, such as a stray continuation byte.
        const std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > text.size() || !is_valid_utf8(text.substr(i, len))) break;
        i += len;
    }
    // The count includes the offending byte, so a bad first byte is reported at column 1.
    return Fail{"invalid unicode code point", i + 1};
}

}  // namespace lumeth
