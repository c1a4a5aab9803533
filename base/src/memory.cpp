#include "lumeth/base/memory.h"

#include <malloc.h>

namespace lumeth {

void configure_allocator() {
    // Setting the threshold also stops glibc from adjusting it (and the trim threshold) on
    // its own.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes));
    mallopt(M_ARENA_MAX, kMaxArenas);
}

void release_free_memory() { malloc_trim(0); }

}  // namespace lumeth
