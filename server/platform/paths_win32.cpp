/*
 * Fetches the path into a growing buffer, converts it to UTF-8 and takes the folder from that.
 */
#include <windows.h>

#include <filesystem>
#include <string>

#include "server/platform/fs_path.h"
#include "server/platform/paths.h"

namespace vessor::platform {

std::string ExecutablePath() {
  // The path may be longer than MAX_PATH; grow until it fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::string();
    // A truncated path returns the full buffer size, so only a smaller n means a complete one.
    if (n < buffer.size()) {
      buffer.resize(n);
      return PathToUtf8(std::filesystem::path(buffer));
    }
    // Eight attempts go from 260 up to 33280 characters.
    buffer.resize(buffer.size() * 2);
  }
  return std::string();
}

std::string ExecutableDir() {
  std::string path = ExecutablePath();
  if (path.empty()) return path;
  return PathToUtf8(Utf8Path(path).parent_path());
}

}  // namespace vessor::platform
