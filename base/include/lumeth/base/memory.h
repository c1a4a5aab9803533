// The process's allocator settings for a long-running server: blocks of a MiB or more get
// mappings of their own that go back to the system when freed (glibc would otherwise raise
// that threshold after the first large free and keep such blocks), and the number of
// malloc arenas is bounded. configure_allocator runs once at start-up, before other
// threads exist; release_free_memory may be called from any thread.
#pragma once

#include <cstddef>

namespace lumeth {

inline constexpr std::size_t kOwnMappingBytes = 1 << 20;
inline constexpr int kMaxArenas = 4;

void configure_allocator();

// Hands the free memory of every arena back to the system (malloc_trim).
void release_free_memory();

}  // namespace lumeth
