// Hands the heap's free memory back to the system, so that a burst of large
// requests does not stay resident after they are answered.
//
// PrepareHeapForBursts: once, at the program's start, before its threads.
// On Linux it fixes glibc's mapping threshold, so that every block of
// kHeapMappedBlockBytes or more (request bodies, replies as they grow) is
// mapped on its own and goes back to the system when freed; left alone, glibc
// raises the threshold to the largest block freed so far (up to 32 MiB), and
// such blocks then stay in the arenas. On Windows the heap maps blocks that
// large on its own already: nothing to do.
//
// ReleaseFreeHeapMemory: any thread; takes the allocator's locks for a while
// (milliseconds for a heap of hundreds of MB), so it is called after a large
// request or a burst, never on every one. On Linux glibc's malloc_trim (every
// arena, and the free pages inside them); on Windows the C runtime's heap and
// the process heap give back what they can decommit.
//
// Neither raises; the allocator keeps working whatever they do.
#pragma once

#include <cstddef>

namespace vessor::platform {

inline constexpr std::size_t kHeapMappedBlockBytes = 256u << 10;

void PrepareHeapForBursts();
void ReleaseFreeHeapMemory();

}  // namespace vessor::platform
