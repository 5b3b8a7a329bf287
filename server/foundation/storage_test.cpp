#include "server/foundation/storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>

#include "server/platform/environment.h"
#include "server/platform/fs_path.h"
#include "server/platform/paths.h"

namespace vessor {
namespace {
namespace fs = std::filesystem;

class TTempDir {
 public:
  TTempDir() {
    static std::atomic<int> counter{0};
    Path = fs::temp_directory_path() /
           ("vessor-storage-test-" + std::to_string(std::random_device{}()) + "-" +
            std::to_string(++counter));
    fs::remove_all(Path);
    fs::create_directories(Path);
  }
  ~TTempDir() {
    std::error_code ec;
    fs::remove_all(Path, ec);
  }
  std::string File(const std::string& name) const { return platform::PathToUtf8(Path / name); }
  fs::path Path;
};

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(platform::Utf8Path(path), std::ios::binary | std::ios::trunc) << bytes;
}

std::set<std::string> FileNames(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Sets or clears environment variables for one test and restores them after.
class TEnvGuard {
 public:
  void Set(const std::string& name, const std::string* value) {
    Saved.push_back({name, platform::GetEnv(name)});
    if (value)
      platform::SetEnv(name, *value);
    else
      platform::UnsetEnv(name);
  }
  ~TEnvGuard() {
    for (auto it = Saved.rbegin(); it != Saved.rend(); ++it) {
      if (it->second.empty())
        platform::UnsetEnv(it->first);
      else
        platform::SetEnv(it->first, it->second);
    }
  }
  std::vector<std::pair<std::string, std::string>> Saved;
};

TEST(StorageFiles, KktIdToFileName) {
  struct Case {
    std::string Id;
    std::string Want;  // empty: refused with Error
    std::string Error;
  } cases[] = {
      {"a.b", "a_b.json", ""},
      {"a_b", "a_b.json", ""},
      {"Az09-_", "Az09-_.json", ""},
      {" x ", "_x_.json", ""},      // not trimmed
      {"\xD0\x96", "__.json", ""},  // two bytes, two underscores
      {"../evil", "___evil.json", ""},
      {std::string(128, 'k'), std::string(128, 'k') + ".json", ""},
      {std::string(129, 'k'), "", "KKT id is too long. Max length is 128 characters"},
      {"", "", "KKT id is empty"},
  };
  for (const auto& c : cases) {
    if (c.Want.empty()) {
      try {
        KktIdToStorageFileName(c.Id);
        ADD_FAILURE() << "accepted " << c.Id;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.Error);
      }
    } else {
      EXPECT_EQ(KktIdToStorageFileName(c.Id), c.Want);
    }
  }
}

TEST(StorageFiles, DataDirFromEnvironment) {
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  const std::string dataDir = "/srv/vessor-data";
  const std::string programData = "/opt/pd";
  const std::string relative = "rel/dir";
  struct Case {
    const std::string* DataDir;
    const std::string* ProgramData;
    std::string Want;
  } cases[] = {
      {&dataDir, &programData, platform::PathToUtf8(fs::absolute(dataDir).lexically_normal())},
      {&relative, nullptr,
       platform::PathToUtf8((fs::current_path() / "rel" / "dir").lexically_normal())},
      {nullptr, &programData, programData + sep + "Tandrel" + sep + "vessor64"},
      {nullptr, nullptr, platform::ExecutableDir() + sep + "Tandrel" + sep + "vessor64"},
  };
  for (const auto& c : cases) {
    TEnvGuard env;
    env.Set("VESSOR_DATA_DIR", c.DataDir);
    env.Set("PROGRAMDATA", c.ProgramData);
    EXPECT_EQ(GetDataDir(), c.Want);
  }
}

TEST(StorageFiles, AtomicWriteReplacesAndLeavesNoTemp) {
  TTempDir dir;
  const std::string path = dir.File("a.json");
  WriteFileAtomic(path, "{\"v\":1}");
  EXPECT_EQ(ReadFileText(path), "{\"v\":1}");
  WriteFileAtomic(path, "{\"v\":\"\\u0416\xC0\"}");  // repaired on the way
  EXPECT_EQ(ReadFileText(path), "{\"v\":\"\xD0\x96\xD0\x90\"}");
  EXPECT_EQ(FileNames(dir.Path), std::set<std::string>{"a.json"});
}

TEST(StorageFiles, CrashBeforeRenameKeepsTheOldFile) {
  TTempDir dir;
  const std::string path = dir.File("r.json");
  WriteFileAtomic(path, "{\"old\":true}");
  struct TCrash {};
  try {
    WriteFileAtomic(path, "{\"new\":true}", [] { throw TCrash{}; });
    FAIL() << "the crash stand-in did not fire";
  } catch (const TCrash&) {
  }
  // The old file is whole; the new text waits in a temp file of its own name.
  EXPECT_EQ(ReadFileText(path), "{\"old\":true}");
  auto names = FileNames(dir.Path);
  ASSERT_EQ(names.size(), 2u);
  names.erase("r.json");
  const std::string temp = *names.begin();
  EXPECT_EQ(temp.rfind("r.json.", 0), 0u) << temp;
  EXPECT_EQ(temp.substr(temp.size() - 4), ".tmp");

  // Two writers never share a temp name: the next save does not touch the left-over.
  WriteFileAtomic(path, "{\"new\":true}");
  EXPECT_EQ(ReadFileText(path), "{\"new\":true}");
  EXPECT_TRUE(fs::exists(dir.Path / temp));
}

TEST(StorageFiles, FailedRenameRemovesTempAndRaises) {
  TTempDir dir;
  // A folder where the file should be: the rename cannot replace it.
  fs::create_directories(dir.Path / "d.json" / "inner");
  try {
    WriteFileAtomic(dir.File("d.json"), "{}");
    FAIL() << "rename over a folder succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Can not rename temp file to: " + dir.File("d.json"));
  }
  EXPECT_EQ(FileNames(dir.Path), std::set<std::string>{"d.json"});
}

TEST(StorageFiles, ReadFileText) {
  TTempDir dir;
  struct Case {
    std::string Bytes, Want;
  } cases[] = {
      {"", ""},
      {"\xEF\xBB\xBF", ""},
      {"\xEF\xBB\xBF{\"a\":1}", "{\"a\":1}"},
      {"{\"a\":1}\xEF\xBB\xBF", "{\"a\":1}\xEF\xBB\xBF"},
      {"\xEF\xBB", "\xEF\xBB"},
  };
  for (const auto& c : cases) {
    WriteBytes(dir.File("f.json"), c.Bytes);
    EXPECT_EQ(ReadFileText(dir.File("f.json")), c.Want);
  }
  EXPECT_THROW(ReadFileText(dir.File("missing.json")), std::runtime_error);
}

}  // namespace
}  // namespace vessor
