// A larger page cache for one connection while a scoped object lives.
#pragma once

#include <cstdint>
#include <optional>

#include "lumeth/base/sqlite.h"

namespace lumeth::db {

// While one lives, its connection keeps up to `kib` KiB of database pages in its cache
// (PRAGMA cache_size) instead of SQLite's 2 MB, then goes back to the size it had (which
// frees the pages beyond it). For a transaction that changes or reads more pages than 2 MB
// hold: past that, SQLite writes changed pages to the log before the commit, and again when
// the transaction changes them once more, and drops pages it reads again (sqlite-vec walks
// a 6 MB blob page by page on every insert). Make it before the transaction it serves, so
// that it ends after it, on the thread that uses the connection.
class LargerPageCache {
public:
    LargerPageCache(Connection& conn, std::int64_t kib);
    ~LargerPageCache();
    LargerPageCache(const LargerPageCache&) = delete;
    LargerPageCache& operator=(const LargerPageCache&) = delete;

private:
    Connection& conn_;
    std::optional<std::int64_t> previous_;  // as PRAGMA cache_size gave it
};

}  // namespace lumeth::db
