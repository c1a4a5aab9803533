// Small helpers every handler shares: trimming optional text fields, checking a text's
// length in characters, and reading comma-separated query values. Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/http/error_response.h"
#include "lumeth/base/unicode.h"

namespace lumeth {

using lumeth::trim_optional;  // absent, empty and blank give absent; otherwise trimmed (Unicode White_Space)

// BadRequest "{field} exceeds maximum length of {max} characters" when `value` has more
// than `max` characters (Unicode scalar values).
Result<void, AppError> max_length_error(std::string_view field, std::string_view value, std::size_t max);

// Splits at commas, trims each piece, drops empty pieces; absent stays absent.
std::optional<std::vector<std::string>> split_comma_list(const std::optional<std::string>& value);

}  // namespace lumeth
