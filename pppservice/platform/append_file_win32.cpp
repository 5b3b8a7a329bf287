/*
 * Keeps one Windows file handle as an integer, with -1, the value of INVALID_HANDLE_VALUE, meaning
 * closed. Open moves to the end of the file once, and each write then carries on from where the
 * last one stopped. That is enough because the share mode keeps others from opening the file for
 * writing.
 */
#include <windows.h>

#include "pppservice/platform/append_file.h"
#include "server/platform/fs_path.h"
#include "server/platform/service_host.h"

namespace quellmark::platform {

namespace {
HANDLE AsHandle(std::intptr_t Value) {
  return reinterpret_cast<HANDLE>(Value);
}
}  // namespace

TAppendFile::~TAppendFile() {
  Close();
}

bool TAppendFile::Open(const std::string& Path) {
  Close();
  std::wstring name;
  try {
    name = vessor::platform::Utf8Path(Path).wstring();
  } catch (const std::exception& e) {
    Error = e.what();
    return false;
  }
  // OPEN_ALWAYS keeps the content of an existing file and creates a missing one. Readers may open
  // the log meanwhile, but it cannot be renamed or deleted until closed.
  HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    Error = vessor::platform::SystemErrorText(::GetLastError());
    return false;
  }
  Error.clear();
  LARGE_INTEGER zero{};
  ::SetFilePointerEx(h, zero, nullptr, FILE_END);
  Handle = reinterpret_cast<std::intptr_t>(h);
  return true;
}

bool TAppendFile::IsOpen() const {
  return Handle != -1;
}

bool TAppendFile::Write(const std::string& Bytes) {
  if (Handle == -1) return false;
  std::size_t done = 0;
  while (done < Bytes.size()) {
    DWORD written = 0;
    DWORD want = static_cast<DWORD>(Bytes.size() - done);
    // A call that succeeds with 0 bytes written counts as a failure, otherwise the loop would not
    // end.
    if (!::WriteFile(AsHandle(Handle), Bytes.data() + done, want, &written, nullptr) ||
        written == 0)
      return false;
    done += written;
  }
  return true;
}

std::int64_t TAppendFile::Size() const {
  LARGE_INTEGER size{};
  if (Handle == -1 || !::GetFileSizeEx(AsHandle(Handle), &size)) return -1;
  return size.QuadPart;
}

void TAppendFile::Close() {
  if (Handle != -1) ::CloseHandle(AsHandle(Handle));
  Handle = -1;
}

}  // namespace quellmark::platform
