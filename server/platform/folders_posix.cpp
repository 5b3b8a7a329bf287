/*
 * Judges success by whether a folder is there at the end, not by the creation call's result.
 */
#include <filesystem>
#include <system_error>

#include "server/platform/folders.h"
#include "server/platform/fs_path.h"

namespace vessor::platform {

std::string CreateFolders(const std::string& Path) {
  namespace fs = std::filesystem;
  const fs::path dir = Utf8Path(Path);
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return std::string();
  fs::create_directories(dir, ec);
  // A separate code, so this check cannot overwrite the creation error reported below.
  std::error_code isDirError;
  if (fs::is_directory(dir, isDirError)) return std::string();
  if (ec) return ec.message();
  return std::make_error_code(std::errc::not_a_directory).message();
}

}  // namespace vessor::platform
