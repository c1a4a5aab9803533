/*
 * Turns a database error into an Error whose cause repeats the "(code: N) message" part alone; the
 * pool's own timeout and closed errors keep their plain message and get no cause.
 */
#include "lumeth/backend/db/db_error.h"

#include "lumeth/base/pool.h"

namespace lumeth::db {

Error database_error(const DbError& error) {
    if (error.message == kPoolTimedOut || error.message == kPoolClosed) return Error(error.message);
    std::string sqlite_text = "(code: " + std::to_string(error.extended_code) + ") " + error.message;
    std::string text = "error returned from database: " + sqlite_text;
    return Error(std::move(text), Error(std::move(sqlite_text)));
}

}  // namespace lumeth::db
