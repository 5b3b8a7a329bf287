// Hands the heap's free memory back to the system, so that a burst of large
// requests does not stay resident after they are answered.
//
// Any thread; takes the allocator's locks for a while (milliseconds for a
// heap of hundreds of MB), so it is called after a large request, never on
// every one. Never raises; the allocator keeps working whatever it returns.
// On Linux glibc's malloc_trim (every arena, and the free pages inside them);
// on Windows the C runtime's heap and the process heap give back what they
// can decommit.
#pragma once

namespace vessor::platform {

void ReleaseFreeHeapMemory();

}  // namespace vessor::platform
