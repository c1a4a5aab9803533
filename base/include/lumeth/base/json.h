// JSON as used across the program: ordered objects (member order is part of every
// answer), a strict reader that notices duplicate members, a writer that never throws
// (invalid UTF-8 is replaced), and the record codec that maps plain structs to and from
// JSON objects (see LUMETH_RECORD). Everything here is stateless and thread-safe.
#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumeth/base/result.h"

namespace lumeth {

using Json = nlohmann::ordered_json;

// Arrays and objects nest at most this deep in a document the reader accepts.
inline constexpr std::size_t kMaxJsonDepth = 128;

// JSON pointers (RFC 6901, "/a/0/b") of object members. Kept as a tree of path segments, so
// that members under one long path share it: the set never outgrows the document it was
// read from.
class JsonPointerSet {
public:
    using Node = std::size_t;  // a path inside the tree; kRoot is the document itself
    static constexpr Node kRoot = 0;

    bool contains(std::string_view pointer) const;
    std::size_t count(std::string_view pointer) const { return contains(pointer) ? 1 : 0; }
    std::size_t size() const { return members_; }
    bool empty() const { return members_ == 0; }
    // Every pointer of the set as text, in order.
    std::set<std::string> pointers() const;

    // The path `parent` followed by `segment` (unescaped), added when new.
    Node child(Node parent, std::string_view segment);
    // Adds the member `name` of the object at `parent`.
    void insert(Node parent, std::string_view name);

private:
    struct Entry {
        std::map<std::string, Node, std::less<>> children;
        bool member = false;
    };
    std::vector<Entry> nodes_{Entry{}};
    std::size_t members_ = 0;
};

// A parsed document and the JSON pointers of the object members that appeared more than
// once (the last occurrence is the one kept in `value`, at the place of the first).
struct ParsedJson {
    Json value;
    JsonPointerSet duplicates;
};

// Parses `text` as one JSON value with the strict reader of json_reader.h (RFC 8259;
// invalid UTF-8 refused; arrays and objects nested deeper than kMaxJsonDepth refused). The
// error text is the reader's message with its place ("expected `,` or `}` at line 1
// column 7"). Time and memory grow with the length of the text alone.
Result<ParsedJson, std::string> parse_json_document(std::string_view text);
// Same, for callers that do not care about duplicate members.
Result<Json, std::string> parse_json(std::string_view text);

// Compact JSON text; invalid UTF-8 inside strings is replaced by U+FFFD. Never throws.
std::string dump_json(const Json& value);

// A copy whose objects list their members in ascending byte order of their names, at every
// depth (the canonical form of JSON we store or send with sorted members).
Json sorted_members(const Json& value);

// A JSON number holding the shortest decimal form of a 32-bit float (0.7f gives 0.7).
Json json_float32(float value);

// Short description of a value's kind for error messages ("integer `5`", "a string", ...).
std::string describe_json_value(const Json& value);

// The value types a handler of Json::sax_parse receives; a handler derives from this to
// name them in its member functions.
struct JsonSaxTypes {
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;
};

// ---------------------------------------------------------------------------------------
// Record codec. A record is a struct whose JSON form is an object with one member per
// field, in declaration order:
//
//     struct SigninRequest { std::string email; std::string password; };
//     LUMETH_RECORD(SigninRequest, email, password)
//
// Decoding refuses a missing required field, a field of the wrong type and a field given
// twice; unknown members are ignored; std::optional fields accept null or absence; a
// record may also be given as an array of its members in order.
// Encoding writes every field in order (std::optional as null when empty), except fields
// of type Omittable<T>, which are left out when empty.
// ---------------------------------------------------------------------------------------

template <typename T>
struct Omittable : std::optional<T> {
    using std::optional<T>::optional;
    Omittable() = default;
    Omittable(const std::optional<T>& v) : std::optional<T>(v) {}
    Omittable(std::optional<T>&& v) : std::optional<T>(std::move(v)) {}
    template <typename U>
        requires std::is_assignable_v<std::optional<T>&, U&&>
    Omittable& operator=(U&& v) {
        std::optional<T>::operator=(std::forward<U>(v));
        return *this;
    }
};

// LUMETH_RECORD declares, in the record's own namespace, two functions found by
// argument-dependent lookup: lumeth_record_fields(const T*) and lumeth_record_name(const T*).
template <typename T, typename = void>
struct is_json_record : std::false_type {};
template <typename T>
struct is_json_record<T, std::void_t<decltype(lumeth_record_fields(static_cast<const T*>(nullptr)))>>
    : std::true_type {};

template <typename T>
auto record_fields() {
    return lumeth_record_fields(static_cast<const T*>(nullptr));
}
template <typename T>
const char* record_name() {
    return lumeth_record_name(static_cast<const T*>(nullptr));
}

template <typename T>
struct JsonField {
    const char* name;
    T member;
};

struct DecodeContext {
    const JsonPointerSet* duplicates = nullptr;
    std::string pointer;  // JSON pointer of the value being decoded
};

template <typename T, typename = void>
struct JsonCodec;

namespace json_detail {
std::string invalid_type(const Json& value, std::string_view expected);
template <typename T>
inline constexpr bool is_optional_v = false;
template <typename T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
template <typename T>
inline constexpr bool is_optional_v<Omittable<T>> = true;
template <typename T>
inline constexpr bool is_omittable_v = false;
template <typename T>
inline constexpr bool is_omittable_v<Omittable<T>> = true;
}  // namespace json_detail

template <>
struct JsonCodec<std::string> {
    static constexpr std::string_view expected = "a string";
    static Result<std::string, std::string> decode(const Json& j, const DecodeContext&) {
        if (!j.is_string()) return std::unexpected(json_detail::invalid_type(j, expected));
        return j.get<std::string>();
    }
    static Json encode(const std::string& v) { return v; }
};

template <>
struct JsonCodec<bool> {
    static constexpr std::string_view expected = "a boolean";
    static Result<bool, std::string> decode(const Json& j, const DecodeContext&) {
        if (!j.is_boolean()) return std::unexpected(json_detail::invalid_type(j, expected));
        return j.get<bool>();
    }
    static Json encode(bool v) { return v; }
};

template <typename T>
struct JsonCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static std::string fmt_int_name() {
        return std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
    }
    static Result<T, std::string> decode(const Json& j, const DecodeContext&) {
        if (j.is_number_unsigned()) {
            auto v = j.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return std::unexpected("invalid value: integer `" + std::to_string(v) + "`, expected " +
                                       fmt_int_name());
            return static_cast<T>(v);
        }
        if (j.is_number_integer()) {
            auto v = j.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (v < 0)
                    return std::unexpected("invalid value: integer `" + std::to_string(v) + "`, expected " +
                                           fmt_int_name());
            } else {
                if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                    v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                    return std::unexpected("invalid value: integer `" + std::to_string(v) + "`, expected " +
                                           fmt_int_name());
            }
            return static_cast<T>(v);
        }
        return std::unexpected(json_detail::invalid_type(j, fmt_int_name()));
    }
    static Json encode(T v) { return v; }
};

template <>
struct JsonCodec<double> {
    static Result<double, std::string> decode(const Json& j, const DecodeContext&) {
        if (!j.is_number()) return std::unexpected(json_detail::invalid_type(j, "f64"));
        return j.get<double>();
    }
    static Json encode(double v) { return v; }
};

template <>
struct JsonCodec<float> {
    static Result<float, std::string> decode(const Json& j, const DecodeContext&) {
        if (!j.is_number()) return std::unexpected(json_detail::invalid_type(j, "f32"));
        return static_cast<float>(j.get<double>());
    }
    static Json encode(float v) { return json_float32(v); }
};

template <>
struct JsonCodec<Json> {
    static Result<Json, std::string> decode(const Json& j, const DecodeContext&) { return j; }
    static Json encode(const Json& v) { return v; }
};

template <typename T>
struct JsonCodec<std::optional<T>> {
    static Result<std::optional<T>, std::string> decode(const Json& j, const DecodeContext& ctx) {
        if (j.is_null()) return std::optional<T>{};
        auto v = JsonCodec<T>::decode(j, ctx);
        if (!v) return std::unexpected(std::move(v).error());
        return std::optional<T>(std::move(*v));
    }
    static Json encode(const std::optional<T>& v) { return v ? JsonCodec<T>::encode(*v) : Json(nullptr); }
};

template <typename T>
struct JsonCodec<Omittable<T>> {
    static Result<Omittable<T>, std::string> decode(const Json& j, const DecodeContext& ctx) {
        if (j.is_null()) return Omittable<T>{};
        auto v = JsonCodec<T>::decode(j, ctx);
        if (!v) return std::unexpected(std::move(v).error());
        return Omittable<T>(std::move(*v));
    }
    static Json encode(const Omittable<T>& v) { return v ? JsonCodec<T>::encode(*v) : Json(nullptr); }
};

template <typename T>
struct JsonCodec<std::vector<T>> {
    static Result<std::vector<T>, std::string> decode(const Json& j, const DecodeContext& ctx) {
        if (!j.is_array()) return std::unexpected(json_detail::invalid_type(j, "a sequence"));
        std::vector<T> out;
        out.reserve(j.size());
        DecodeContext inner{ctx.duplicates, {}};
        for (std::size_t i = 0; i < j.size(); ++i) {
            inner.pointer = ctx.pointer + "/" + std::to_string(i);
            auto v = JsonCodec<T>::decode(j[i], inner);
            if (!v) return std::unexpected(std::move(v).error());
            out.push_back(std::move(*v));
        }
        return out;
    }
    static Json encode(const std::vector<T>& v) {
        Json arr = Json::array();
        for (const auto& item : v) arr.push_back(JsonCodec<T>::encode(item));
        return arr;
    }
};

template <typename T>
struct JsonCodec<std::map<std::string, T>> {
    static Result<std::map<std::string, T>, std::string> decode(const Json& j, const DecodeContext& ctx) {
        if (!j.is_object()) return std::unexpected(json_detail::invalid_type(j, "a map"));
        std::map<std::string, T> out;
        DecodeContext inner{ctx.duplicates, {}};
        for (auto it = j.begin(); it != j.end(); ++it) {
            inner.pointer = ctx.pointer + "/" + it.key();
            auto v = JsonCodec<T>::decode(it.value(), inner);
            if (!v) return std::unexpected(std::move(v).error());
            out.emplace(it.key(), std::move(*v));
        }
        return out;
    }
    static Json encode(const std::map<std::string, T>& v) {
        Json obj = Json::object();
        for (const auto& [k, item] : v) obj[k] = JsonCodec<T>::encode(item);
        return obj;
    }
};

// Records.
template <typename T>
struct JsonCodec<T, std::enable_if_t<is_json_record<T>::value>> {
    static Result<T, std::string> decode(const Json& j, const DecodeContext& ctx) {
        T out{};
        std::string error;
        const auto fields = record_fields<T>();
        constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(fields)>>;
        if (j.is_array()) {
            if (j.size() > count)
                return std::unexpected("invalid length " + std::to_string(j.size()) + ", expected struct " +
                                       std::string(record_name<T>()) + " with " + std::to_string(count) +
                                       " elements");
            std::size_t index = 0;
            std::apply(
                [&](const auto&... field) {
                    (([&] {
                         if (!error.empty()) return;
                         using FieldType = std::decay_t<decltype(out.*(field.member))>;
                         if (index >= j.size()) {
                             if constexpr (json_detail::is_optional_v<FieldType>) {
                                 ++index;
                                 return;
                             }
                             error = "invalid length " + std::to_string(j.size()) + ", expected struct " +
                                     std::string(record_name<T>()) + " with " + std::to_string(count) +
                                     " elements";
                             return;
                         }
                         DecodeContext inner{ctx.duplicates, ctx.pointer + "/" + std::to_string(index)};
                         auto v = JsonCodec<FieldType>::decode(j[index], inner);
                         ++index;
                         if (!v) {
                             error = std::move(v).error();
                             return;
                         }
                         out.*(field.member) = std::move(*v);
                     }()),
                     ...);
                },
                fields);
            if (!error.empty()) return std::unexpected(error);
            return out;
        }
        if (!j.is_object())
            return std::unexpected(json_detail::invalid_type(j, "struct " + std::string(record_name<T>())));
        std::apply(
            [&](const auto&... field) {
                (([&] {
                     if (!error.empty()) return;
                     using FieldType = std::decay_t<decltype(out.*(field.member))>;
                     std::string pointer = ctx.pointer + "/" + field.name;
                     if (ctx.duplicates && ctx.duplicates->count(pointer)) {
                         error = std::string("duplicate field `") + field.name + "`";
                         return;
                     }
                     auto it = j.find(field.name);
                     if (it == j.end()) {
                         if constexpr (!json_detail::is_optional_v<FieldType>) {
                             error = std::string("missing field `") + field.name + "`";
                         }
                         return;
                     }
                     DecodeContext inner{ctx.duplicates, std::move(pointer)};
                     auto v = JsonCodec<FieldType>::decode(*it, inner);
                     if (!v) {
                         error = std::move(v).error();
                         return;
                     }
                     out.*(field.member) = std::move(*v);
                 }()),
                 ...);
            },
            fields);
        if (!error.empty()) return std::unexpected(error);
        return out;
    }
    static Json encode(const T& value) {
        Json obj = Json::object();
        std::apply(
            [&](const auto&... field) {
                (([&] {
                     using FieldType = std::decay_t<decltype(value.*(field.member))>;
                     if constexpr (json_detail::is_omittable_v<FieldType>) {
                         if (!(value.*(field.member))) return;
                     }
                     obj[field.name] = JsonCodec<FieldType>::encode(value.*(field.member));
                 }()),
                 ...);
            },
            record_fields<T>());
        return obj;
    }
};

template <typename T>
Result<T, std::string> decode_json(const Json& j) {
    return JsonCodec<T>::decode(j, DecodeContext{});
}
template <typename T>
Result<T, std::string> decode_json(const ParsedJson& doc) {
    return JsonCodec<T>::decode(doc.value, DecodeContext{&doc.duplicates, {}});
}
template <typename T>
Json encode_json(const T& value) {
    return JsonCodec<T>::encode(value);
}


}  // namespace lumeth

// ---------------------------------------------------------------------------------------
// LUMETH_RECORD(Type, field...) — declares the JSON form of a plain struct.
// ---------------------------------------------------------------------------------------
#define LUMETH_JSON_FIELD_(Type, f) ::lumeth::JsonField<decltype(&Type::f)>{#f, &Type::f}

#define LUMETH_FE_1(m, T, x) m(T, x)
#define LUMETH_FE_2(m, T, x, ...) m(T, x), LUMETH_FE_1(m, T, __VA_ARGS__)
#define LUMETH_FE_3(m, T, x, ...) m(T, x), LUMETH_FE_2(m, T, __VA_ARGS__)
#define LUMETH_FE_4(m, T, x, ...) m(T, x), LUMETH_FE_3(m, T, __VA_ARGS__)
#define LUMETH_FE_5(m, T, x, ...) m(T, x), LUMETH_FE_4(m, T, __VA_ARGS__)
#define LUMETH_FE_6(m, T, x, ...) m(T, x), LUMETH_FE_5(m, T, __VA_ARGS__)
#define LUMETH_FE_7(m, T, x, ...) m(T, x), LUMETH_FE_6(m, T, __VA_ARGS__)
#define LUMETH_FE_8(m, T, x, ...) m(T, x), LUMETH_FE_7(m, T, __VA_ARGS__)
#define LUMETH_FE_9(m, T, x, ...) m(T, x), LUMETH_FE_8(m, T, __VA_ARGS__)
#define LUMETH_FE_10(m, T, x, ...) m(T, x), LUMETH_FE_9(m, T, __VA_ARGS__)
#define LUMETH_FE_11(m, T, x, ...) m(T, x), LUMETH_FE_10(m, T, __VA_ARGS__)
#define LUMETH_FE_12(m, T, x, ...) m(T, x), LUMETH_FE_11(m, T, __VA_ARGS__)
#define LUMETH_FE_13(m, T, x, ...) m(T, x), LUMETH_FE_12(m, T, __VA_ARGS__)
#define LUMETH_FE_14(m, T, x, ...) m(T, x), LUMETH_FE_13(m, T, __VA_ARGS__)
#define LUMETH_FE_15(m, T, x, ...) m(T, x), LUMETH_FE_14(m, T, __VA_ARGS__)
#define LUMETH_FE_16(m, T, x, ...) m(T, x), LUMETH_FE_15(m, T, __VA_ARGS__)
#define LUMETH_FE_17(m, T, x, ...) m(T, x), LUMETH_FE_16(m, T, __VA_ARGS__)
#define LUMETH_FE_18(m, T, x, ...) m(T, x), LUMETH_FE_17(m, T, __VA_ARGS__)
#define LUMETH_FE_19(m, T, x, ...) m(T, x), LUMETH_FE_18(m, T, __VA_ARGS__)
#define LUMETH_FE_20(m, T, x, ...) m(T, x), LUMETH_FE_19(m, T, __VA_ARGS__)
#define LUMETH_FE_21(m, T, x, ...) m(T, x), LUMETH_FE_20(m, T, __VA_ARGS__)
#define LUMETH_FE_22(m, T, x, ...) m(T, x), LUMETH_FE_21(m, T, __VA_ARGS__)
#define LUMETH_FE_23(m, T, x, ...) m(T, x), LUMETH_FE_22(m, T, __VA_ARGS__)
#define LUMETH_FE_24(m, T, x, ...) m(T, x), LUMETH_FE_23(m, T, __VA_ARGS__)
#define LUMETH_FE_25(m, T, x, ...) m(T, x), LUMETH_FE_24(m, T, __VA_ARGS__)
#define LUMETH_FE_26(m, T, x, ...) m(T, x), LUMETH_FE_25(m, T, __VA_ARGS__)
#define LUMETH_FE_27(m, T, x, ...) m(T, x), LUMETH_FE_26(m, T, __VA_ARGS__)
#define LUMETH_FE_28(m, T, x, ...) m(T, x), LUMETH_FE_27(m, T, __VA_ARGS__)
#define LUMETH_FE_29(m, T, x, ...) m(T, x), LUMETH_FE_28(m, T, __VA_ARGS__)
#define LUMETH_FE_30(m, T, x, ...) m(T, x), LUMETH_FE_29(m, T, __VA_ARGS__)
#define LUMETH_FE_31(m, T, x, ...) m(T, x), LUMETH_FE_30(m, T, __VA_ARGS__)
#define LUMETH_FE_32(m, T, x, ...) m(T, x), LUMETH_FE_31(m, T, __VA_ARGS__)
#define LUMETH_FE_PICK_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, _20, \
                        _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, NAME, ...)                     \
    NAME
#define LUMETH_FOR_EACH_(m, T, ...)                                                                                 \
    LUMETH_FE_PICK_(__VA_ARGS__, LUMETH_FE_32, LUMETH_FE_31, LUMETH_FE_30, LUMETH_FE_29, LUMETH_FE_28, LUMETH_FE_27, \
                    LUMETH_FE_26, LUMETH_FE_25, LUMETH_FE_24, LUMETH_FE_23, LUMETH_FE_22, LUMETH_FE_21, LUMETH_FE_20, \
                    LUMETH_FE_19, LUMETH_FE_18, LUMETH_FE_17, LUMETH_FE_16, LUMETH_FE_15, LUMETH_FE_14, LUMETH_FE_13, \
                    LUMETH_FE_12, LUMETH_FE_11, LUMETH_FE_10, LUMETH_FE_9, LUMETH_FE_8, LUMETH_FE_7, LUMETH_FE_6,     \
                    LUMETH_FE_5, LUMETH_FE_4, LUMETH_FE_3, LUMETH_FE_2, LUMETH_FE_1)                                 \
    (m, T, __VA_ARGS__)

#define LUMETH_RECORD(Type, ...)                                                                   \
    [[maybe_unused]] inline auto lumeth_record_fields(const Type*) {                               \
        return std::make_tuple(LUMETH_FOR_EACH_(LUMETH_JSON_FIELD_, Type, __VA_ARGS__));           \
    }                                                                                              \
    [[maybe_unused]] inline const char* lumeth_record_name(const Type*) { return #Type; }
