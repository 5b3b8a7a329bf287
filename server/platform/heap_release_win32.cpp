#include <malloc.h>
#include <windows.h>

#include "server/platform/heap_release.h"

namespace vessor::platform {

void ReleaseFreeHeapMemory() {
  // The C runtime's heap first: what it frees goes back to the process heap.
  ::_heapmin();
  ::HeapCompact(::GetProcessHeap(), 0);
}

}  // namespace vessor::platform
