// A fresh folder under the system temporary folder for one test, removed with
// everything in it when the test ends. Test code only.
#pragma once

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "server/platform/fs_path.h"

namespace vessor {

class TTestTempDir {
 public:
  explicit TTestTempDir(const std::string& Prefix = "vessor-test") {
    static std::atomic<int> counter{0};
    Path =
        std::filesystem::temp_directory_path() /
        (Prefix + "-" + std::to_string(std::random_device{}()) + "-" + std::to_string(++counter));
    std::filesystem::remove_all(Path);
    std::filesystem::create_directories(Path);
  }
  ~TTestTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
  TTestTempDir(const TTestTempDir&) = delete;
  TTestTempDir& operator=(const TTestTempDir&) = delete;

  std::string Utf8() const { return platform::PathToUtf8(Path); }
  // The UTF-8 path of Name (UTF-8) inside the folder.
  std::string File(const std::string& Name) const {
    return platform::PathToUtf8(Path / platform::Utf8Path(Name));
  }

  std::filesystem::path Path;
};

}  // namespace vessor
