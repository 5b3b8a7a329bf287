#include <malloc.h>
#include <windows.h>

#include "server/platform/heap_release.h"

namespace vessor::platform {

void PrepareHeapForBursts() {
  // The heap maps large blocks on its own and frees them at once.
}

void ReleaseFreeHeapMemory() {
  // The C runtime's heap first: what it frees goes back to the process heap.
  ::_heapmin();
  ::HeapCompact(::GetProcessHeap(), 0);
}

}  // namespace vessor::platform
