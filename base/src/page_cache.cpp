#include "lumeth/base/page_cache.h"

#include <string>

namespace lumeth::db {

LargerPageCache::LargerPageCache(Connection& conn, std::int64_t kib) : conn_(conn) {
    // Without the size it had, the cache is left as it is.
    auto size = conn_.query_int("PRAGMA cache_size");
    if (!size || !*size) return;
    previous_ = **size;
    (void)conn_.exec("PRAGMA cache_size = " + std::to_string(-kib));
}

LargerPageCache::~LargerPageCache() {
    if (previous_) (void)conn_.exec("PRAGMA cache_size = " + std::to_string(*previous_));
}

}  // namespace lumeth::db
