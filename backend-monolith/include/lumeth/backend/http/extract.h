// Input extraction for handlers: JSON bodies into records and query strings into records,
// with the plain-text rejections of the HTTP layer (415 without the JSON content type,
// 400 for invalid JSON or a bad query string, 422 for JSON of the wrong shape).
// Stateless; thread-safe.
#pragma once

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumeth/backend/http/error_response.h"
#include "lumeth/backend/http/message.h"
#include "lumeth/base/json.h"

namespace lumeth::http {

// True for "application/json" and "application/<x>+json", parameters allowed.
bool is_json_content_type(std::string_view value);

// The request body as JSON (content type checked, syntax checked), duplicates recorded.
Result<ParsedJson, Rejection> json_document(const Request& request);

// Works in two stages: a rejection from json_document passes on with its own status, and only a
// document that parsed but does not fit T becomes a 422 here.
template <typename T>
Result<T, Rejection> json_body(const Request& request) {
    auto doc = json_document(request);
    if (!doc) return std::unexpected(std::move(doc).error());
    auto value = decode_json<T>(*doc);
    if (!value)
        return std::unexpected(
            Rejection{422, "Failed to deserialize the JSON body into the target type: " + value.error()});
    return std::move(*value);
}

// json_body for a record with a list member that may be absent but not null: a JSON null
// there is refused like a value of the wrong type.
template <typename T>
Result<T, Rejection> json_body_without_null_list(const Request& request, const char* list_member) {
    auto doc = json_document(request);
    if (!doc) return std::unexpected(std::move(doc).error());
    // A body that is not an object has no members to look up, so it goes straight to decode_json,
    // which judges its shape.
    if (doc->value.is_object()) {
        auto it = doc->value.find(list_member);
        // Only a member that is present and null is refused here. With list_member "tags",
        // {"tags":null} ends in the 422, while {} goes on to decode_json.
        if (it != doc->value.end() && it->is_null())
            return std::unexpected(Rejection{422, std::string("Failed to deserialize the JSON body into the target "
                                                              "type: ") +
                                                      list_member + ": invalid type: null, expected a sequence"});
    }
    auto value = decode_json<T>(*doc);
    if (!value)
        return std::unexpected(
            Rejection{422, "Failed to deserialize the JSON body into the target type: " + value.error()});
    return std::move(*value);
}

// Decoded key/value pairs of a query string ('+' is a blank); fails on invalid UTF-8.
Result<std::vector<std::pair<std::string, std::string>>, std::string> parse_query_pairs(std::string_view query);

// ---------------------------------------------------------------------------------------
// Query records: the fields of a LUMETH_RECORD read from query parameters.

template <typename T, typename = void>
struct QueryCodec;

namespace query_detail {
// Builds the error text for a failed integer from the parse error code and the text as received,
// including any leading plus sign.
std::string int_error(std::errc ec, std::string_view text);
}

// Takes the text as it is, so an empty parameter is a valid empty string and not a missing one.
template <>
struct QueryCodec<std::string> {
    static Result<std::string, std::string> decode(std::string_view text) { return std::string(text); }
};

// bool counts as an integral type in C++, so it is excluded here and left to its own codec, which
// reads words instead of digits.
template <typename T>
struct QueryCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static Result<T, std::string> decode(std::string_view text) {
        T value{};
        std::string_view digits = text;
        // std::from_chars does not accept a leading plus sign, so one is dropped first: "+5" gives
        // 5. In a query string it has to be sent as %2B, since a bare plus is decoded to a blank.
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The whole text must be used up. For "12x" from_chars succeeds with 12 but stops at the
        // x, so the missing error code is replaced by invalid_argument; a number too large for T
        // keeps its own out-of-range code.
        if (ec != std::errc() || ptr != digits.data() + digits.size() || text.empty())
            return std::unexpected(query_detail::int_error(ec == std::errc() ? std::errc::invalid_argument : ec, text));
        return value;
    }
};

// The match is exact and case-sensitive: "True", "1" and an empty value are all refused.
template <>
struct QueryCodec<bool> {
    static Result<bool, std::string> decode(std::string_view text) {
        if (text == "true") return true;
        if (text == "false") return false;
        return std::unexpected(std::string("provided string was not `true` or `false`"));
    }
};

// As with integers, trailing characters are an error, but no plus sign is stripped: "1.5" is read,
// "1.5x" and "+1.5" are refused.
template <>
struct QueryCodec<double> {
    static Result<double, std::string> decode(std::string_view text) {
        double value = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || ptr != text.data() + text.size() || text.empty())
            return std::unexpected(std::string("invalid float literal"));
        return value;
    }
};

// Parses as double and then narrows, so it accepts the same spellings and gives the same error
// texts as the double codec.
template <>
struct QueryCodec<float> {
    static Result<float, std::string> decode(std::string_view text) {
        auto d = QueryCodec<double>::decode(text);
        if (!d) return std::unexpected(d.error());
        return static_cast<float>(*d);
    }
};

// Runs only for a parameter that is present; absence is settled in decode_query_record. An
// optional integer sent with an empty value is therefore an error, not an empty optional.
template <typename T>
struct QueryCodec<std::optional<T>> {
    static Result<std::optional<T>, std::string> decode(std::string_view text) {
        auto v = QueryCodec<T>::decode(text);
        if (!v) return std::unexpected(v.error());
        return std::optional<T>(std::move(*v));
    }
};

// Looks up each field of T among the pairs, in the order record_fields lists them, and reports the
// first failure. Parameters that match no field are ignored.
template <typename T>
Result<T, std::string> decode_query_record(const std::vector<std::pair<std::string, std::string>>& pairs) {
    T out{};
    std::string error;
    std::apply(
        [&](const auto&... field) {
            (([&] {
                 // A return here leaves only the lambda of one field, and the fold still calls
                 // those of the later fields. This check makes them do nothing, so the first error
                 // survives. An empty string means no error, so a codec must fail with a non-empty
                 // text.
                 if (!error.empty()) return;
                 using FieldType = std::decay_t<decltype(out.*(field.member))>;
                 const std::string* found = nullptr;
                 // The scan goes on after a match in order to notice repeats: limit=1&limit=2
                 // fails with "duplicate field `limit`" instead of picking one of the values.
                 for (const auto& [k, v] : pairs) {
                     if (k != field.name) continue;
                     if (found) {
                         error = std::string("duplicate field `") + field.name + "`";
                         return;
                     }
                     found = &v;
                 }
                 if (!found) {
                     // An absent optional field keeps the value it got from T{}. Any other field
                     // is required, even if T gives it a default initialiser.
                     if constexpr (!json_detail::is_optional_v<FieldType>)
                         error = std::string("missing field `") + field.name + "`";
                     return;
                 }
                 auto v = QueryCodec<FieldType>::decode(*found);
                 if (!v) {
                     error = std::move(v).error();
                     return;
                 }
                 out.*(field.member) = std::move(*v);
             }()),
             ...);
        },
        record_fields<T>());
    if (!error.empty()) return std::unexpected(error);
    return out;
}

// Both a malformed query string and a value that does not fit its field end in 400, unlike JSON
// bodies, where a wrong shape gives 422.
template <typename T>
Result<T, Rejection> query_params(const Request& request) {
    auto pairs = parse_query_pairs(request.query);
    if (!pairs) return std::unexpected(Rejection{400, "Failed to deserialize query string: " + pairs.error()});
    auto value = decode_query_record<T>(*pairs);
    if (!value) return std::unexpected(Rejection{400, "Failed to deserialize query string: " + value.error()});
    return std::move(*value);
}

// Adapts `fn(Request&) -> Result<Response, AppError>` (or HandlerResult) to a Handler.
template <typename Fn>
auto handler(Fn fn) {
    // The closure owns fn and is not mutable, so fn must be callable as const. Wrapping the error
    // in Failure gives adapted functions one common result type.
    return [fn = std::move(fn)](Request& request) -> Result<Response, Failure> {
        auto result = fn(request);
        if (!result) return std::unexpected(Failure(std::move(result).error()));
        return std::move(*result);
    };
}

}  // namespace lumeth::http
