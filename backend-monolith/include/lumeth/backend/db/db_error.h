// How a failed database call reads in error texts: "error returned from database: (code:
// N) message", where N is SQLite's extended result code, with SQLite's own "(code: N)
// message" as the cause; the pool's own failures (time-out, closed pool) read as their
// bare text. Pure functions; thread-safe.
#pragma once

#include <string>

#include "lumeth/base/result.h"
#include "lumeth/base/sqlite.h"

namespace lumeth::db {

Error database_error(const DbError& error);
// The display text of database_error.
inline std::string database_error_text(const DbError& error) { return database_error(error).message(); }

}  // namespace lumeth::db
