#include "lumeth/domain/jobs/payload.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "lumeth/base/unicode.h"

namespace lumeth::jobs {
namespace {

template <std::size_t... I>
std::array<std::string_view, kJobTypeCount> names_of(std::index_sequence<I...>) {
    return {std::string_view(record_name<std::variant_alternative_t<I, JobType>>())...};
}

// ---------------------------------------------------------------------------------------
// Reading. A small strict JSON reader that walks the text once, in the order a streaming
// reader would, so the first problem met is the one reported, with its place in the text.

struct Fail {
    std::string message;
    std::size_t consumed;  // bytes read when reading stopped
};

template <typename T>
using Read = Result<T, Fail>;

constexpr std::size_t kMaxDepth = 128;

enum class TopKey { Tag, Data, End };

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    std::size_t pos() const { return pos_; }
    void seek(std::size_t pos) { pos_ = pos; }
    bool eof() const { return pos_ >= s_.size(); }
    char peek() const { return s_[pos_]; }

    void skip_ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }

    // An error at the current place (everything before it read).
    std::unexpected<Fail> err(std::string message) const { return std::unexpected(Fail{std::move(message), pos_}); }
    // An error at the character just looked at (counted as read).
    std::unexpected<Fail> peek_err(std::string message) const {
        return std::unexpected(Fail{std::move(message), pos_ < s_.size() ? pos_ + 1 : pos_});
    }

    Read<std::string> string() {
        ++pos_;  // the opening quote
        std::string out;
        while (true) {
            if (eof()) return err("EOF while parsing a string");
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

    // Any value, kept as a JSON value (its kind names the value in type errors).
    Read<Json> value(std::size_t depth = 0) {
        skip_ws();
        if (eof()) return err("EOF while parsing a value");
        const char c = peek();
        switch (c) {
            case 'n':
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
                if (depth >= kMaxDepth) return peek_err("recursion limit exceeded");
                ++pos_;
                Json out = Json::array();
                skip_ws();
                if (eof()) return err("EOF while parsing a list");
                if (peek() == ']') {
                    ++pos_;
                    return out;
                }
                while (true) {
                    out.push_back(TRY(value(depth + 1)));
                    skip_ws();
                    if (eof()) return err("EOF while parsing a list");
                    if (peek() == ']') {
                        ++pos_;
                        return out;
                    }
                    if (peek() != ',') return peek_err("expected `,` or `]`");
                    ++pos_;
                    skip_ws();
                    if (!eof() && peek() == ']') return peek_err("trailing comma");
                }
            }
            case '{': {
                if (depth >= kMaxDepth) return peek_err("recursion limit exceeded");
                ++pos_;
                Json out = Json::object();
                bool first = true;
                while (true) {
                    auto key = TRY(next_key(first));
                    if (!key) return out;
                    out[*key] = TRY(value(depth + 1));
                }
            }
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return number();
                return peek_err("expected value");
        }
    }

    // The next member name of an object whose '{' has been read, with its ':' read too;
    // none at the closing '}'.
    Read<std::optional<std::string>> next_key(bool& first) {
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

private:
    Read<std::uint32_t> hex4() {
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

    static void append_utf8(std::string& out, std::uint32_t code) {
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

    Read<void> ident(std::string_view word) {
        for (char w : word) {
            if (eof()) return err("EOF while parsing a value");
            if (s_[pos_] != w) return peek_err("expected ident");
            ++pos_;
        }
        return {};
    }

    bool digit() const { return !eof() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

    Read<Json> number() {
        const std::size_t start = pos_;
        bool integer = true;
        if (peek() == '-') ++pos_;
        if (eof()) return err("EOF while parsing a value");
        if (peek() == '0') {
            ++pos_;
            if (digit()) return peek_err("invalid number");
        } else if (digit()) {
            while (digit()) ++pos_;
        } else {
            return peek_err("invalid number");
        }
        if (!eof() && peek() == '.') {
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
        if (ec == std::errc::result_out_of_range) return err("number out of range");
        if (ec != std::errc()) return err("invalid number");
        return Json(d);
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

std::string located(const Fail& fail, std::string_view text) {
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

std::string unknown_variant(std::string_view tag) {
    std::string expected = "one of ";
    bool first = true;
    for (auto name : job_type_names()) {
        if (!first) expected += ", ";
        first = false;
        expected += '`';
        expected += name;
        expected += '`';
    }
    return fmt::format("unknown variant `{}`, expected {}", tag, expected);
}

Read<std::size_t> variant_index(const Reader& r, std::string_view tag) {
    const auto& names = job_type_names();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == tag) return i;
    return r.err(unknown_variant(tag));
}

// Reads the `data` object of variant `V` at the reader's place.
template <typename V>
Read<V> read_fields(Reader& r) {
    r.skip_ws();
    if (r.eof()) return r.err("EOF while parsing a value");
    const std::string expected = fmt::format("struct variant JobType::{}", record_name<V>());
    if (r.peek() != '{') {
        auto v = TRY(r.value());
        return r.err(json_detail::invalid_type(v, expected));
    }
    r.seek(r.pos() + 1);
    V out{};
    const auto fields = record_fields<V>();
    constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(fields)>>;
    std::array<bool, count> seen{};
    bool first = true;
    while (true) {
        auto key = TRY(r.next_key(first));
        if (!key) break;
        std::optional<Fail> failure;
        bool matched = false;
        std::size_t index = 0;
        std::apply(
            [&](const auto&... field) {
                (([&] {
                     const std::size_t i = index++;
                     if (matched || failure || *key != field.name) return;
                     matched = true;
                     if (seen[i]) {
                         failure = Fail{fmt::format("duplicate field `{}`", field.name), r.pos()};
                         return;
                     }
                     seen[i] = true;
                     using FieldType = std::decay_t<decltype(out.*(field.member))>;
                     r.skip_ws();
                     if (!r.eof() && r.peek() == '"') {
                         auto text = r.string();
                         if (!text) {
                             failure = std::move(text).error();
                             return;
                         }
                         out.*(field.member) = std::move(*text);
                         return;
                     }
                     auto v = r.value();
                     if (!v) {
                         failure = std::move(v).error();
                         return;
                     }
                     if constexpr (std::is_same_v<FieldType, std::optional<std::string>>) {
                         if (v->is_null()) return;
                     }
                     failure = Fail{json_detail::invalid_type(*v, "a string"), r.pos()};
                 }()),
                 ...);
            },
            fields);
        if (failure) return std::unexpected(std::move(*failure));
        if (!matched) (void)TRY(r.value());  // not a field of this variant: skipped
    }
    std::optional<Fail> missing;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... field) {
            (([&] {
                 const std::size_t i = index++;
                 using FieldType = std::decay_t<decltype(out.*(field.member))>;
                 if constexpr (!std::is_same_v<FieldType, std::optional<std::string>>) {
                     if (!missing && !seen[i]) missing = Fail{fmt::format("missing field `{}`", field.name), r.pos()};
                 }
             }()),
             ...);
        },
        fields);
    if (missing) return std::unexpected(std::move(*missing));
    return out;
}

template <std::size_t... I>
Read<JobType> read_data_of(std::size_t variant, Reader& r, std::index_sequence<I...>) {
    using Fn = Read<JobType> (*)(Reader&);
    static constexpr Fn table[] = {+[](Reader& rd) -> Read<JobType> {
        using V = std::variant_alternative_t<I, JobType>;
        auto v = TRY(read_fields<V>(rd));
        return JobType(std::in_place_index<I>, std::move(v));
    }...};
    return table[variant](r);
}

Read<JobType> read_data(std::size_t variant, Reader& r) {
    return read_data_of(variant, r, std::make_index_sequence<kJobTypeCount>{});
}

// The tag inside an object: a variant name as a string, or {"<name>": null}.
Read<std::size_t> read_tag(Reader& r) {
    r.skip_ws();
    if (r.eof()) return r.err("EOF while parsing a value");
    if (r.peek() == '"') {
        auto tag = TRY(r.string());
        return variant_index(r, tag);
    }
    if (r.peek() != '{') return r.peek_err("expected value");
    r.seek(r.pos() + 1);
    r.skip_ws();
    if (r.eof()) return r.err("EOF while parsing an object");
    if (r.peek() != '"') return r.peek_err("key must be a string");
    auto name = TRY(r.string());
    auto index = TRY(variant_index(r, name));
    r.skip_ws();
    if (r.eof()) return r.err("EOF while parsing an object");
    if (r.peek() != ':') return r.peek_err("expected `:`");
    r.seek(r.pos() + 1);
    auto unit = TRY(r.value());
    if (!unit.is_null()) return r.err(json_detail::invalid_type(unit, "unit variant"));
    r.skip_ws();
    if (r.eof()) return r.err("EOF while parsing an object");
    if (r.peek() != '}') return r.peek_err("expected `}`");
    r.seek(r.pos() + 1);
    return index;
}

// The next member of the outer object that matters: `type`, `data` or the end. Other
// members are read and skipped.
Read<TopKey> next_top_key(Reader& r, bool& first) {
    while (true) {
        auto key = TRY(r.next_key(first));
        if (!key) return TopKey::End;
        if (*key == "type") return TopKey::Tag;
        if (*key == "data") return TopKey::Data;
        (void)TRY(r.value());
    }
}

Read<JobType> read_object(Reader& r) {
    r.seek(r.pos() + 1);  // '{'
    bool first = true;
    auto key = TRY(next_top_key(r, first));
    if (key == TopKey::End) return r.err("missing field `type`");
    std::optional<JobType> result;
    if (key == TopKey::Tag) {
        const auto variant = TRY(read_tag(r));
        key = TRY(next_top_key(r, first));
        if (key == TopKey::Tag) return r.err("duplicate field `type`");
        if (key == TopKey::End) return r.err("missing field `data`");
        result = TRY(read_data(variant, r));
    } else {
        // `data` first: remember where its value lies and read it once the tag is known.
        r.skip_ws();
        const std::size_t data_at = r.pos();
        (void)TRY(r.value());
        key = TRY(next_top_key(r, first));
        if (key == TopKey::Data) return r.err("duplicate field `data`");
        if (key == TopKey::End) return r.err("missing field `type`");
        const auto variant = TRY(read_tag(r));
        const std::size_t resume = r.pos();
        r.seek(data_at);
        result = TRY(read_data(variant, r));
        r.seek(resume);
    }
    key = TRY(next_top_key(r, first));
    if (key == TopKey::Tag) return r.err("duplicate field `type`");
    if (key == TopKey::Data) return r.err("duplicate field `data`");
    return std::move(*result);
}

constexpr std::string_view kEnumExpected = "adjacently tagged enum JobType";

Read<JobType> read_array(Reader& r) {
    r.seek(r.pos() + 1);  // '['
    r.skip_ws();
    if (r.eof()) return r.err("EOF while parsing a list");
    if (r.peek() == ']') {
        r.seek(r.pos() + 1);
        return r.err(fmt::format("invalid length 0, expected {}", kEnumExpected));
    }
    std::size_t variant = 0;
    if (r.peek() == '"') {
        auto tag = TRY(r.string());
        variant = TRY(variant_index(r, tag));
    } else {
        auto v = TRY(r.value());
        return r.err(json_detail::invalid_type(v, "variant identifier"));
    }
    r.skip_ws();
    if (r.eof()) return r.err("EOF while parsing a list");
    if (r.peek() == ']') {
        r.seek(r.pos() + 1);
        return r.err(fmt::format("invalid length 1, expected {}", kEnumExpected));
    }
    if (r.peek() != ',') return r.peek_err("expected `,` or `]`");
    r.seek(r.pos() + 1);
    r.skip_ws();
    if (!r.eof() && r.peek() == ']') return r.peek_err("trailing comma");
    auto result = TRY(read_data(variant, r));
    r.skip_ws();
    if (r.eof()) return r.err("EOF while parsing a list");
    if (r.peek() == ']') {
        r.seek(r.pos() + 1);
        return result;
    }
    if (r.peek() != ',') return r.peek_err("expected `,` or `]`");
    r.seek(r.pos() + 1);
    r.skip_ws();
    if (!r.eof() && r.peek() == ']') return r.peek_err("trailing comma");
    return r.err("trailing characters");
}

Read<JobType> read_payload(Reader& r) {
    r.skip_ws();
    if (r.eof()) return r.err("EOF while parsing a value");
    std::optional<JobType> result;
    if (r.peek() == '{') {
        result = TRY(read_object(r));
    } else if (r.peek() == '[') {
        result = TRY(read_array(r));
    } else {
        auto v = TRY(r.value());
        return r.err(json_detail::invalid_type(v, kEnumExpected));
    }
    r.skip_ws();
    if (!r.eof()) return r.peek_err("trailing characters");
    return std::move(*result);
}

// The offset of the first byte that does not belong to a well-formed UTF-8 sequence.
std::size_t first_invalid_byte(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > text.size() || !is_valid_utf8(text.substr(i, len))) return i;
        i += len;
    }
    return text.size();
}

}  // namespace

const std::array<std::string_view, kJobTypeCount>& job_type_names() {
    static const auto names = names_of(std::make_index_sequence<kJobTypeCount>{});
    return names;
}

std::string_view type_name(const JobType& job) { return job_type_names()[job.index()]; }

Json to_json(const JobType& job) {
    Json out = Json::object();
    out["type"] = std::string(type_name(job));
    out["data"] = std::visit([](const auto& value) { return encode_json(value); }, job);
    return out;
}

// The compact dump keeps the member order and escapes only what JSON requires.
std::string serialize(const JobType& job) { return dump_json(to_json(job)); }

Result<JobType, std::string> parse_job_payload(std::string_view text) {
    if (!is_valid_utf8(text)) return std::unexpected(located(Fail{"invalid unicode code point", first_invalid_byte(text) + 1}, text));
    Reader reader(text);
    auto job = read_payload(reader);
    if (!job) return std::unexpected(located(job.error(), text));
    return std::move(*job);
}

}  // namespace lumeth::jobs
