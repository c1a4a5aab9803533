// The stored state a save builds on. A page that edits an item names, with each save, the
// state its words were built on: the version number it last knew stored (a note's, an
// output's versions), or for each field it writes that field's value as the item's answer
// showed it (`FieldBase`). The service compares that base with what is stored inside the
// transaction of its write and refuses a save built on an older state with one Conflict
// (changed_elsewhere), so that nothing of it is stored; a save that names no base is taken
// as it comes. The HTTP layer answers that refusal with the item as stored now.
// Pure values and functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/base/json.h"
#include "lumeth/base/result.h"

namespace lumeth::save_base {

// For each field a save writes, its value as the page last knew it stored, in the form
// the item's answer shows it. Always a JSON object.
struct FieldBase {
    Json members = Json::object();
};

// The text of the refusal: Conflict "Changed elsewhere since it was read".
inline constexpr std::string_view kChangedElsewhere = "Changed elsewhere since it was read";
AppError changed_elsewhere();
// True only for that refusal (other Conflicts, such as a clash on a version number, are not).
bool is_changed_elsewhere(const AppError& error);

// BadRequest "Unknown base field: {name}" for the first member of `base` that is not one of
// `writable` (the fields the save can write). No base passes.
Result<void, AppError> check_field_names(const std::optional<FieldBase>& base,
                                         std::span<const std::string_view> writable);

// The same, the writable fields being the members of the request record `Request` but its
// `base` member itself.
template <typename Request>
Result<void, AppError> check_field_names(const Request& request) {
    std::vector<std::string_view> writable;
    std::apply([&](const auto&... field) { (writable.emplace_back(field.name), ...); }, record_fields<Request>());
    std::erase(writable, std::string_view("base"));
    return check_field_names(request.base, writable);
}

// changed_elsewhere() unless every member of `base` equals the member of the same name of
// `stored` (the item as its answer shows it; a member it lacks counts as null; objects
// compare without regard to the order of their members). No base passes.
Result<void, AppError> check_fields(const std::optional<FieldBase>& base, const Json& stored);

// changed_elsewhere() when a base is given and is not `latest`, the number of the item's
// latest version (0 while it has none). No base passes.
Result<void, AppError> check_version(const std::optional<std::int32_t>& base, std::int64_t latest);

}  // namespace lumeth::save_base

namespace lumeth {

// A base travels as a JSON object; null is no base, anything else is refused as mistyped.
template <>
struct JsonCodec<save_base::FieldBase> {
    static Result<save_base::FieldBase, std::string> decode(const Json& j, const DecodeContext&);
    static Json encode(const save_base::FieldBase& v) { return v.members; }
};

}  // namespace lumeth
