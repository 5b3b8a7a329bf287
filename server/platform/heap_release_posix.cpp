#include <malloc.h>

#include "server/platform/heap_release.h"

namespace vessor::platform {

void ReleaseFreeHeapMemory() {
  ::malloc_trim(0);
}

}  // namespace vessor::platform
