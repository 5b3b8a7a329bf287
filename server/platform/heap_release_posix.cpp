/*
 * Tunes glibc's malloc and, on request, returns free heap pages to the system.
 */
#include <malloc.h>

#include "server/platform/heap_release.h"

namespace vessor::platform {

void PrepareHeapForBursts() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMappedBlockBytes));
}

void ReleaseFreeHeapMemory() {
  ::malloc_trim(0);
}

}  // namespace vessor::platform
