/*
 * Converts jobs between the JobType variant and JSON text that pairs a type name with a data
 * object. One order ties it together: the place of an alternative in the variant is also the place
 * of its name in the name array and of its reader in the dispatch table. Reading starts at
 * parse_job_payload, which checks the encoding and then hands a single Reader cursor down through
 * the object or array form to the field reader. Each step leaves the cursor just after what it
 * consumed, and the first failure ends the whole read.
 */
#include "lumeth/domain/jobs/payload.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "lumeth/base/json_reader.h"

namespace lumeth::jobs {
namespace {

template <std::size_t... I>
std::array<std::string_view, kJobTypeCount> names_of(std::index_sequence<I...>) {
    return {std::string_view(record_name<std::variant_alternative_t<I, JobType>>())...};
}

// ---------------------------------------------------------------------------------------
// Reading, with the strict reader token by token, so the first problem met is the one
// reported, with its place in the text.

using Reader = JsonReader;
using Fail = JsonReader::Fail;
template <typename T>
using Read = JsonReader::Read<T>;

enum class TopKey { Tag, Data, End };

// With the names a and b, the tag x gives: unknown variant `x`, expected one of `a`, `b`.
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

// The comparison is exact, and the returned index is always below kJobTypeCount, which the
// unchecked table lookup in read_data_of relies on.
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
        // The wrong value is read in full before it is rejected, so a syntax error inside it is
        // reported ahead of the type mismatch, and the message can describe what was found.
        auto v = TRY(r.value());
        return r.err(json_detail::invalid_type(v, expected));
    }
    r.seek(r.pos() + 1);
    // Fields that the text leaves out keep the values set here.
    V out{};
    const auto fields = record_fields<V>();
    constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(fields)>>;
    // One flag per field, in the order of the record_fields tuple. The flags catch repeated fields
    // during the loop and missing ones after it.
    std::array<bool, count> seen{};
    bool first = true;
    while (true) {
        auto key = TRY(r.next_key(first));
        if (!key) break;
        std::optional<Fail> failure;
        bool matched = false;
        std::size_t index = 0;
        // Tries the key against each field in turn through a fold over the tuple. A return inside
        // the inner lambda ends only that field's turn, so errors leave through failure and are
        // checked after the fold.
        std::apply(
            [&](const auto&... field) {
                (([&] {
                     // Counted before any early return, so that i stays the field's tuple position
                     // even when the field is passed over.
                     const std::size_t i = index++;
                     if (matched || failure || *key != field.name) return;
                     matched = true;
                     // Checked before the value is read, so a repeated field is reported even if
                     // its second value is malformed.
                     if (seen[i]) {
                         failure = Fail{fmt::format("duplicate field `{}`", field.name), r.pos()};
                         return;
                     }
                     seen[i] = true;
                     using FieldType = std::decay_t<decltype(out.*(field.member))>;
                     r.skip_ws();
                     // Text is the only content a field accepts, so a string is moved straight
                     // into the member without building a Json value.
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
                         // An explicit null leaves an optional field as it was, yet the field
                         // counts as seen, so naming it again is still a duplicate.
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
                 // Decided per field at compile time: optional strings may be absent, any other
                 // field must have been seen. Only the first missing one, in record_fields order,
                 // is reported.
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

// Turns the run-time index into a compile-time type. The table holds one function per alternative,
// each reading the fields of its own type, and variant must come from variant_index because the
// lookup has no bounds check.
template <std::size_t... I>
Read<JobType> read_data_of(std::size_t variant, Reader& r, std::index_sequence<I...>) {
    using Fn = Read<JobType> (*)(Reader&);
    static constexpr Fn table[] = {+[](Reader& rd) -> Read<JobType> {
        using V = std::variant_alternative_t<I, JobType>;
        auto v = TRY(read_fields<V>(rd));
        // Built by position rather than by type, so index() of the result equals the table slot
        // that was used.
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
    // The name is looked up before the colon is checked, so an unknown name is reported ahead of
    // broken syntax after it.
    auto index = TRY(variant_index(r, name));
    r.skip_ws();
    if (r.eof()) return r.err("EOF while parsing an object");
    if (r.peek() != ':') return r.peek_err("expected `:`");
    r.seek(r.pos() + 1);
    auto unit = TRY(r.value());
    // Only null may follow the name; {"name": 1} is refused.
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
    // The caller passes the same first flag for the whole object. Skipped members must still be
    // valid JSON, since their values go through the reader.
    while (true) {
        auto key = TRY(r.next_key(first));
        if (!key) return TopKey::End;
        if (*key == "type") return TopKey::Tag;
        if (*key == "data") return TopKey::Data;
        (void)TRY(r.value());
    }
}

// Expects the cursor on the opening brace, which read_payload has checked. Accepts type and data
// in either order, and each exactly once.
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
        // The cursor must come back here after the second pass over data. Otherwise the next key
        // met would be the same type member again, reported as a duplicate.
        const std::size_t resume = r.pos();
        r.seek(data_at);
        result = TRY(read_data(variant, r));
        r.seek(resume);
    }
    // Runs to the closing brace past unknown members, so a second type or data is caught even
    // after a complete pair.
    key = TRY(next_top_key(r, first));
    if (key == TopKey::Tag) return r.err("duplicate field `type`");
    if (key == TopKey::Data) return r.err("duplicate field `data`");
    return std::move(*result);
}

constexpr std::string_view kEnumExpected = "adjacently tagged enum JobType";

// Reads the form ["name", {...}] with exactly two elements. Unlike in the object form, the tag
// must be a plain string here.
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
    // Caught here, since read_data would otherwise take the bracket for a value of the wrong kind.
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
    // A comma after the second element is an error either way: a closing bracket next makes it a
    // trailing comma, anything else counts as trailing characters.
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
    // The text must hold one value and nothing more than white space after it.
    if (!r.eof()) return r.peek_err("trailing characters");
    return std::move(*result);
}

}  // namespace

// Built on the first call and shared from then on, so the returned reference stays usable.
const std::array<std::string_view, kJobTypeCount>& job_type_names() {
    static const auto names = names_of(std::make_index_sequence<kJobTypeCount>{});
    return names;
}

std::string_view type_name(const JobType& job) { return job_type_names()[job.index()]; }

Json to_json(const JobType& job) {
    Json out = Json::object();
    // Writing type ahead of data lets read_object take the path that reads data only once.
    out["type"] = std::string(type_name(job));
    out["data"] = std::visit([](const auto& value) { return encode_json(value); }, job);
    return out;
}

// The compact dump keeps the member order and escapes only what JSON requires.
std::string serialize(const JobType& job) { return dump_json(to_json(job)); }

Result<JobType, std::string> parse_job_payload(std::string_view text) {
    // Runs ahead of the parser, so encoding errors win over syntax errors. Both kinds are turned
    // into text by located, which gets the full input to work out the place.
    if (auto bad = JsonReader::invalid_utf8(text)) return std::unexpected(JsonReader::located(*bad, text));
    Reader reader(text);
    auto job = read_payload(reader);
    if (!job) return std::unexpected(JsonReader::located(job.error(), text));
    return std::move(*job);
}

}  // namespace lumeth::jobs
