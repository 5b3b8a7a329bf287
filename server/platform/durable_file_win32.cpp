/*
 * Writes the file through one unshared handle and reports success only when the write, the flush
 * and the close have all succeeded.
 */
#include <windows.h>

#include "server/platform/durable_file.h"
#include "server/platform/fs_path.h"

namespace vessor::platform {

TDurableWriteResult WriteFileToDisk(const std::string& Path, const std::string& Data) {
  const std::wstring wide = Utf8Path(Path).wstring();
  // Share mode 0 keeps others from opening the file until the handle is closed.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return TDurableWriteResult::CannotCreate;
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < Data.size()) {
    const std::size_t left = Data.size() - done;
    // WriteFile takes a 32-bit count, so 2.5 GiB goes as 1, 1 and 0.5 GiB.
    const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(h, Data.data() + done, chunk, &written, nullptr) || written == 0) {
      ok = false;
      break;
    }
    done += written;
  }
  if (ok && !FlushFileBuffers(h)) ok = false;
  if (!CloseHandle(h)) ok = false;
  return ok ? TDurableWriteResult::Ok : TDurableWriteResult::CannotWrite;
}

void SyncFolderToDisk(const std::string&) {}

}  // namespace vessor::platform
