// windows.h must come before the other system headers.
#include <windows.h>

#include <filesystem>
#include <system_error>

#include "server/platform/folders.h"
#include "server/platform/fs_path.h"
#include "server/platform/service_host.h"

namespace vessor::platform {

namespace {

bool IsFolder(const std::filesystem::path& Path) {
  const DWORD attributes = ::GetFileAttributesW(Path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

// Folder by folder with the system's own call, so that a refusal comes with the
// system's own words (the standard library's mapping to errno names a missing
// drive "File name too long").
std::string CreateFolders(const std::string& Path) {
  std::filesystem::path dir;
  try {
    dir = Utf8Path(Path);
  } catch (const std::exception& e) {
    return e.what();
  }
  if (IsFolder(dir)) return std::string();
  std::filesystem::path partial;
  for (const std::filesystem::path& part : dir.make_preferred()) {
    partial /= part;
    // The drive ("C:") and the root ("\") are no folder to create.
    if (!part.has_filename() || partial == partial.root_path() || partial == partial.root_name())
      continue;
    if (IsFolder(partial)) continue;
    if (!::CreateDirectoryW(partial.c_str(), nullptr)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_ALREADY_EXISTS && IsFolder(partial)) continue;
      return SystemErrorText(error);
    }
  }
  if (IsFolder(dir)) return std::string();
  return SystemErrorText(ERROR_DIRECTORY);
}

}  // namespace vessor::platform
