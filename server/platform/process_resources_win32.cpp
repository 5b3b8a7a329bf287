/*
 * Asks Windows for the process's own handle and thread counts; both counters give -1 when the
 * system call fails.
 */
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>

#include "server/platform/process_resources.h"

namespace vessor::platform {

std::uint64_t RaiseOpenFileLimit() {
  return 0;  // handles have no per-process soft limit here
}

std::int64_t CountOpenDescriptors() {
  DWORD count = 0;
  if (!::GetProcessHandleCount(::GetCurrentProcess(), &count)) return -1;
  return static_cast<std::int64_t>(count);
}

std::int64_t CountThreads() {
  // The snapshot covers the threads of the whole system whatever process id is passed, hence the
  // owner check in the loop.
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = ::GetCurrentProcessId();
  std::int64_t count = 0;
  THREADENTRY32 entry{};
  // Thread32First fails unless dwSize is set.
  entry.dwSize = sizeof(entry);
  for (BOOL ok = ::Thread32First(snapshot, &entry); ok; ok = ::Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == self) ++count;
  ::CloseHandle(snapshot);
  return count;
}

}  // namespace vessor::platform
