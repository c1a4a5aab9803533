/*
 * Guards saves against overwriting changes made elsewhere by comparing the caller's base, the
 * state it started from, with what is stored now. A base can be a set of field values or a version
 * number, and an absent base skips the check. Every mismatch produces the same conflict error,
 * which can be recognized later.
 */
#include "lumeth/backend/services/save_base.h"

#include <algorithm>

namespace lumeth::save_base {

AppError changed_elsewhere() { return AppError::conflict(std::string(kChangedElsewhere)); }

// The kind alone is not enough, since other conflicts may share it, so the message must match too.
bool is_changed_elsewhere(const AppError& error) {
    return error.kind() == AppError::Kind::Conflict && error.message() == kChangedElsewhere;
}

Result<void, AppError> check_field_names(const std::optional<FieldBase>& base,
                                         std::span<const std::string_view> writable) {
    if (!base) return {};
    for (auto it = base->members.begin(); it != base->members.end(); ++it)
        if (std::find(writable.begin(), writable.end(), it.key()) == writable.end())
            return std::unexpected(AppError::bad_request("Unknown base field: " + it.key()));
    return {};
}

Result<void, AppError> check_fields(const std::optional<FieldBase>& base, const Json& stored) {
    if (!base) return {};
    for (auto it = base->members.begin(); it != base->members.end(); ++it) {
        const auto found = stored.find(it.key());
        // A field missing from the stored object compares as null, so a base of null matches both
        // an absent and a null field.
        const Json& value = found == stored.end() ? Json(nullptr) : *found;
        // Members are sorted on both sides so that a different key order does not count as a
        // change.
        if (sorted_members(it.value()) != sorted_members(value)) return std::unexpected(changed_elsewhere());
    }
    return {};
}

Result<void, AppError> check_version(const std::optional<std::int32_t>& base, std::int64_t latest) {
    if (base && *base != latest) return std::unexpected(changed_elsewhere());
    return {};
}

}  // namespace lumeth::save_base

namespace lumeth {

Result<save_base::FieldBase, std::string> JsonCodec<save_base::FieldBase>::decode(const Json& j,
                                                                                 const DecodeContext&) {
    if (!j.is_object()) return std::unexpected(json_detail::invalid_type(j, "a map"));
    return save_base::FieldBase{j};
}

}  // namespace lumeth
