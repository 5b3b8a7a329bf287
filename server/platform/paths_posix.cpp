/*
 * Reads the executable's path from the /proc/self/exe link and derives the folder from it; when
 * the link cannot be read, both texts are empty.
 */
#include <filesystem>
#include <system_error>

#include "server/platform/fs_path.h"
#include "server/platform/paths.h"

namespace vessor::platform {

std::string ExecutablePath() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::string();
  return PathToUtf8(p);
}

std::string ExecutableDir() {
  std::string path = ExecutablePath();
  if (path.empty()) return path;
  return PathToUtf8(Utf8Path(path).parent_path());
}

}  // namespace vessor::platform
