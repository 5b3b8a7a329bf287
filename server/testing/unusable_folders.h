// Folder paths that no program can make a folder of, whoever runs it (CI runs as
// root, whom permissions do not stop): a file in the folder's place, a folder
// under a file, a name longer than any file system takes; on Windows also the
// characters it refuses in a name and a drive letter that does not exist.
// Test code only.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/platform/fs_path.h"
#include "server/platform/service_host.h"

namespace vessor {

struct TUnusableFolder {
  std::string Why;
  std::string Path;  // UTF-8
};

// Makes what the cases need inside Root (an existing folder).
inline std::vector<TUnusableFolder> UnusableFolders(const std::filesystem::path& Root) {
  const std::filesystem::path file = Root / "a-file";
  std::ofstream(file) << "not a folder";
  const std::string sep(1, static_cast<char>(std::filesystem::path::preferred_separator));
  std::vector<TUnusableFolder> cases = {
      {"a file in its place", platform::PathToUtf8(file)},
      {"a folder under a file", platform::PathToUtf8(file) + sep + "Данные"},
      {"a name too long", platform::PathToUtf8(Root) + sep + std::string(300, 'd')},
  };
  if (!platform::IsServiceManagerStandIn()) {
    cases.push_back(
        {"characters Windows refuses", platform::PathToUtf8(Root) + sep + "Да|нн<ы>е?*"});
    cases.push_back({"a drive that does not exist", "Q:\\Нет\\Данные"});
  }
  return cases;
}

}  // namespace vessor
