// Error texts of the indexing storage routines (internal to lumeth_indexing).
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "lumeth/base/result.h"
#include "lumeth/base/sqlite.h"

namespace lumeth::indexing::detail {

// The display text of an internal failure as the job rows show it:
// "Internal server error: <what>: <database error>".
inline Error internal(std::string_view what, const db::DbError& cause) {
    return Error(fmt::format("Internal server error: {}: {}", what, cause.message), cause.to_error());
}

// A failure described by a context message with the database error as its cause.
inline Error with_context(std::string_view context, const db::DbError& cause) {
    return Error(std::string(context), cause.to_error());
}

}  // namespace lumeth::indexing::detail
