/*
 * Runs the storage code against real files, with a temporary folder for each test that needs one.
 * A crash is played by throwing from the BeforeRename hook, which stops a write after the
 * temporary file is complete and before the target changes. Folder contents are compared as whole
 * sets of names, so a stray or missing file fails a test. Damaged input is planted with
 * WriteBytes, which goes around the writer under test, and many expected error texts are compared
 * word for word.
 */
#include "server/foundation/storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>

#include "server/foundation/logger.h"
#include "server/platform/environment.h"
#include "server/platform/fs_path.h"
#include "server/platform/paths.h"
#include "server/testing/env_override.h"
#include "server/testing/temp_dir.h"

namespace vessor {
namespace {
namespace fs = std::filesystem;

// Puts the bytes down unchanged, where WriteFileAtomic would repair them first. The stream is a
// temporary object, so it is flushed and closed by the end of the statement and the next read sees
// everything.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(platform::Utf8Path(path), std::ios::binary | std::ios::trunc) << bytes;
}

// Lists folders as well as files, by bare name and without descending. A set makes the comparison
// independent of the order in which the directory is read.
std::set<std::string> StorageFileNames(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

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
    // An empty Want marks an id that must be refused. ADD_FAILURE records a wrongly accepted id
    // and lets the remaining cases run, where FAIL would leave the test.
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
    // A null pointer means the variable is unset for that case.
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
    TEnvOverride env;
    // Both variables are set or removed in every case. Otherwise a PROGRAMDATA of the host machine
    // would decide the case that expects the executable's folder.
    const auto setOrUnset = [&env](const std::string& Name, const std::string* Value) {
      if (Value)
        env.Set(Name, *Value);
      else
        env.Unset(Name);
    };
    setOrUnset("VESSOR_DATA_DIR", c.DataDir);
    setOrUnset("PROGRAMDATA", c.ProgramData);
    EXPECT_EQ(GetDataDir(), c.Want);
  }
}

TEST(StorageFiles, AtomicWriteReplacesAndLeavesNoTemp) {
  TTestTempDir dir;
  const std::string path = dir.File("a.json");
  WriteFileAtomic(path, "{\"v\":1}");
  EXPECT_EQ(ReadFileText(path), "{\"v\":1}");
  WriteFileAtomic(path, "{\"v\":\"\\u0416\xC0\"}");  // repaired on the way
  EXPECT_EQ(ReadFileText(path), "{\"v\":\"\xD0\x96\xD0\x90\"}");
  EXPECT_EQ(StorageFileNames(dir.Path), std::set<std::string>{"a.json"});
}

TEST(StorageFiles, CrashBeforeRenameKeepsTheOldFile) {
  TTestTempDir dir;
  const std::string path = dir.File("r.json");
  WriteFileAtomic(path, "{\"old\":true}");
  // Not derived from std::exception, so a handler for ordinary storage errors cannot take it for
  // one.
  struct TCrash {};
  try {
    WriteFileAtomic(path, "{\"new\":true}", [] { throw TCrash{}; });
    FAIL() << "the crash stand-in did not fire";
  } catch (const TCrash&) {
  }
  // The old file is whole; the new text waits in a temp file of its own name.
  EXPECT_EQ(ReadFileText(path), "{\"old\":true}");
  auto names = StorageFileNames(dir.Path);
  // The target and one temporary file. Once "r.json" is erased from the set, the only name left is
  // the temporary one, whose random part the test cannot know in advance.
  ASSERT_EQ(names.size(), 2u);
  names.erase("r.json");
  const std::string temp = *names.begin();
  // Searching backwards from position 0 can only match at the start, so this is a prefix check.
  EXPECT_EQ(temp.rfind("r.json.", 0), 0u) << temp;
  EXPECT_EQ(temp.substr(temp.size() - 4), ".tmp");

  // Two writers never share a temp name: the next save does not touch the left-over.
  WriteFileAtomic(path, "{\"new\":true}");
  EXPECT_EQ(ReadFileText(path), "{\"new\":true}");
  // A later save leaves the old temporary file alone; clearing such files is the work of LoadAll.
  EXPECT_TRUE(fs::exists(dir.Path / temp));
}

TEST(StorageFiles, FailedRenameRemovesTempAndRaises) {
  TTestTempDir dir;
  // A folder where the file should be: the rename cannot replace it.
  fs::create_directories(dir.Path / "d.json" / "inner");
  try {
    WriteFileAtomic(dir.File("d.json"), "{}");
    FAIL() << "rename over a folder succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Can not rename temp file to: " + dir.File("d.json"));
  }
  // Only the folder is left, which shows that the temporary file was removed before the error was
  // raised.
  EXPECT_EQ(StorageFileNames(dir.Path), std::set<std::string>{"d.json"});
}

TEST(StorageFiles, ReadFileText) {
  TTestTempDir dir;
  // Only a complete mark at the very start is dropped: the same three bytes at the end stay, and
  // so do the first two on their own.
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

TKKTRegister SampleRegister(const std::string& name) {
  TKKTRegister r;
  r.Name = name;
  // The parameters are built by the same JSON reader that a loaded record goes through, so the
  // register can be compared with one read back from disk.
  TJson params =
      ParseJson(R"({"connection_type":"tcp","ip_address":"127.0.0.1","tcp_port":17003})");
  r.ConnectionParams = ConnectionParamsFromJson(&params);
  r.LogParams.LogEnabled = true;
  return r;
}

// Writes the JSON by hand so that a test can choose what follows the register object. The tail
// must be empty or start with a comma, and the id is pasted in without escaping. An empty tail
// gives a file with no managed flag.
std::string RegistrationText(const std::string& id, const std::string& tail) {
  return R"({"version":1,"id":")" + id +
         R"(","register":{"name":"n","connection_params":{"connection_type":"tcp","ip_address":"127.0.0.1","tcp_port":17003}})" +
         tail + "}";
}

TEST(RegistryStorage, RoundTripAndReplace) {
  TTestTempDir dir;
  TRegistryStorage storage(platform::PathToUtf8(dir.Path));
  EXPECT_EQ(storage.GetFolder(), platform::PathToUtf8(dir.Path / "registry" / "KKT"));
  EXPECT_TRUE(fs::is_directory(dir.Path / "registry" / "KKT"));
  const std::string id = "ККТ-1";
  // The name ends in a byte that is not valid UTF-8, and the save still has to go through.
  storage.SaveRecord(id, SampleRegister("Касса \xC0"), false);
  storage.SaveRecord(id, SampleRegister("Касса 2"), true);  // replaces the first
  // The three Cyrillic letters of the id take two bytes each, hence six underscores before "-1".
  // One name in the folder also shows that the second save replaced the first.
  EXPECT_EQ(StorageFileNames(dir.Path / "registry" / "KKT"), std::set<std::string>{"______-1.json"});

  std::string text;
  ASSERT_TRUE(storage.ReadRecordText(id, text));
  TJson root = ParseJson(text);
  std::vector<std::string> keys;
  // Collected in file order and compared as a vector, so a change in the order of the keys fails
  // here.
  for (auto it = root.begin(); it != root.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "id", "register", "managed_status"}));
  EXPECT_EQ(root["version"], 1);
  EXPECT_EQ(root["managed_status"], ParseJson(R"({"managed":true})"));
  EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF");

  TStoredKktRecordList list;
  storage.LoadAll(&list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Id, id);
  EXPECT_TRUE(list[0].Managed);
  EXPECT_EQ(list[0].Register, SampleRegister("Касса 2"));

  storage.DeleteRecord(id);
  storage.DeleteRecord(id);  // a missing file is no error
  EXPECT_FALSE(storage.ReadRecordText(id, text));
  // The failed read has to clear the text left over from the successful one above.
  EXPECT_TRUE(text.empty());
  // The empty id is refused when the file name is made, so no file is written.
  EXPECT_THROW(storage.SaveRecord("", SampleRegister("x"), true), std::runtime_error);
  EXPECT_THROW(storage.LoadAll(nullptr), std::runtime_error);
}

TEST(RegistryStorage, ManagedFlagLayouts) {
  TTestTempDir dir;
  TRegistryStorage storage(platform::PathToUtf8(dir.Path));
  // The two layouts treat odd values differently. Inside the object, a null or missing flag gives
  // false; at the top level, the text "no" gives true. A null managed_status is not an object, so
  // the older flag decides.
  struct Case {
    std::string Tail;
    bool Want;
  } cases[] = {
      {R"(,"managed_status":{})", false},
      {R"(,"managed_status":{"managed":null})", false},
      {R"(,"managed_status":{"managed":true})", true},
      {R"(,"managed_status":{"managed":false},"managed":true)", false},
      {"", true},
      {R"(,"managed":false)", false},
      {R"(,"managed":"no")", true},
      {R"(,"managed_status":null,"managed":false)", false},
  };
  for (const auto& c : cases) {
    const std::string path = storage.GetFilePath("k");
    WriteBytes(path, RegistrationText("k", c.Tail));
    TStoredKktRecord record;
    ASSERT_TRUE(storage.ParseRecord(path, record)) << c.Tail;
    EXPECT_EQ(record.Managed, c.Want) << c.Tail;
    EXPECT_EQ(record.Id, "k");
  }
}

TEST(RegistryStorage, LoadAllSkipsBadFilesAndTemps) {
  TTestTempDir dir;
  TRegistryStorage storage(platform::PathToUtf8(dir.Path));
  storage.SaveRecord("good-1", SampleRegister("one"), true);
  storage.SaveRecord("good-2", SampleRegister("two"), false);
  const std::string folder = storage.GetFolder();
  // Error is the start of the reason expected in the log. Where it is empty, only the line naming
  // the file is checked, because the wording comes from the JSON or register readers and not from
  // the storage.
  struct Bad {
    std::string Name, Text, Error;
  } bad[] = {
      {"num.json", R"({"id":5,"register":{}})", "id is required"},
      {"arr.json", "[1]", "Root JSON object expected"},
      {"noreg.json", R"({"id":"x"})", "register object is required"},
      {"empty.json", "", ""},
      {"badparams.json", R"({"id":"y","register":{"name":"n"}})", ""},
  };
  for (const auto& b : bad) WriteBytes(JoinStoragePath(folder, b.Name), b.Text);
  // Neither a temp file nor a folder is a registration.
  WriteBytes(JoinStoragePath(folder, "good-3.json.0123-1.tmp"), RegistrationText("tmp", ""));
  fs::create_directories(platform::Utf8Path(JoinStoragePath(folder, "dir.json")));
  // This one must load: the extension is matched without regard to case and the byte-order mark is
  // dropped before parsing.
  WriteBytes(JoinStoragePath(folder, "bom.JSON"), "\xEF\xBB\xBF" + RegistrationText("bom", ""));

  InitLogger("", true, false, 0, 0);  // console: the errors are captured below
  ::testing::internal::CaptureStdout();
  TStoredKktRecordList list;
  storage.LoadAll(&list);
  std::string out = ::testing::internal::GetCapturedStdout();

  // Ids go into a set because the order of the loaded records follows the directory listing, which
  // is not specified.
  std::set<std::string> ids;
  for (const auto& r : list) ids.insert(r.Id);
  EXPECT_EQ(ids, (std::set<std::string>{"good-1", "good-2", "bom"}));
  for (const auto& b : bad) {
    EXPECT_NE(out.find("Can not load KKT registry file \"" + JoinStoragePath(folder, b.Name) +
                       "\": " + b.Error),
              std::string::npos)
        << b.Name << "\n"
        << out;
  }
  // The planted ".tmp" file must not even be tried: an attempt would log an error with its quoted
  // path.
  EXPECT_EQ(out.find(".tmp\""), std::string::npos);
}

TEST(RegistryStorage, CrashBeforeRenameStillLoadsTheOldRecord) {
  TTestTempDir dir;
  TRegistryStorage storage(platform::PathToUtf8(dir.Path));
  storage.SaveRecord("k", SampleRegister("old"), true);
  struct TCrash {};
  // Calls WriteFileAtomic directly with the storage's own path, because SaveRecord offers no hook
  // for stopping halfway.
  EXPECT_THROW(
      WriteFileAtomic(storage.GetFilePath("k"), RegistrationText("k", ""), [] { throw TCrash{}; }),
      TCrash);
  TStoredKktRecordList list;
  storage.LoadAll(&list);
  // One record, so the complete text waiting in the temporary file was not loaded as a second
  // registration.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Register.Name, "old");
}

// Temp files that a writer left when it died are removed at load, in both folders;
// files of other naming stay.
TEST(RegistryStorage, LoadAllRemovesOwnLeftoverTempFiles) {
  TTestTempDir dir;
  const std::string base = platform::PathToUtf8(dir.Path);
  TRegistryStorage storage(base);
  TMetricsStorage metrics(base);
  storage.SaveRecord("k", SampleRegister("old"), true);
  struct TCrash {};
  EXPECT_THROW(
      WriteFileAtomic(storage.GetFilePath("k"), RegistrationText("k", ""), [] { throw TCrash{}; }),
      TCrash);
  // No metrics were saved before, so this leaves a temporary file with no target beside it.
  EXPECT_THROW(WriteFileAtomic(metrics.GetFilePath("k"), "{}", [] { throw TCrash{}; }), TCrash);
  // Each name misses the pattern in a different way: too few hex digits, no dash at all,
  // upper-case hex digits, and a stem that does not end in ".json". In the first, the dash is at
  // 16, one short of the 17 needed.
  const std::vector<std::string> foreign = {"good-3.json.0123-1.tmp", "notes.tmp",
                                            "x.json.0123456789ABCDEF-1.tmp",
                                            "x.txt.0123456789abcdef-1.tmp"};
  for (const auto& name : foreign) WriteBytes(JoinStoragePath(storage.GetFolder(), name), "x");
  // The 2 stands for "k.json" and the temporary file of the interrupted write.
  ASSERT_EQ(StorageFileNames(platform::Utf8Path(storage.GetFolder())).size(), 2 + foreign.size());
  ASSERT_EQ(StorageFileNames(platform::Utf8Path(metrics.GetFolder())).size(), 1u);

  TStoredKktRecordList list;
  // Called on the registry storage alone, yet the metrics folder is expected to be empty
  // afterwards.
  storage.LoadAll(&list);
  ASSERT_EQ(list.size(), 1u);
  std::set<std::string> expected(foreign.begin(), foreign.end());
  expected.insert("k.json");
  EXPECT_EQ(StorageFileNames(platform::Utf8Path(storage.GetFolder())), expected);
  EXPECT_TRUE(StorageFileNames(platform::Utf8Path(metrics.GetFolder())).empty());
}

TEST(MetricsStorage, RoundTripAndContentRules) {
  TTestTempDir dir;
  TMetricsStorage storage(platform::PathToUtf8(dir.Path));
  EXPECT_EQ(storage.GetFolder(), platform::PathToUtf8(dir.Path / "metrics" / "KKT"));

  TStoredKktMetrics stored;
  // Filled with junk to show that a load that finds no file still overwrites what the caller
  // passed in.
  stored.KktId = "junk";
  EXPECT_FALSE(storage.LoadMetrics("a.b", stored));
  EXPECT_EQ(stored.KktId, "a.b");

  TKKTMetrics m;
  InitKKTMetrics(m);
  m.KktSerialNumber = "0012345678";
  m.Mode = 4;
  m.BatteryVoltage = 12.5;
  m.LastCommandTime = EncodeDateTime(2026, 8, 14, 6, 13, 12, 45);
  const TDateTime savedAt = EncodeDateTime(2026, 8, 14, 6, 13, 13, 7);
  storage.SaveMetrics("a.b", m, savedAt);
  ASSERT_TRUE(storage.LoadMetrics("a_b", stored));  // the same file
  // The load asked for "a_b" but reports the id written in the file, which is the one the metrics
  // were saved under.
  EXPECT_EQ(stored.KktId, "a.b");
  // The time went through text with milliseconds, so it is compared at that precision and not for
  // exact equality.
  EXPECT_EQ(MillisecondsBetween(stored.SavedAt, savedAt), 0);
  EXPECT_EQ(KKTMetricsToJson(stored.Metrics), KKTMetricsToJson(m));
  std::string text;
  ASSERT_TRUE(storage.ReadMetricsText("a.b", text));
  EXPECT_EQ(
      text.rfind(R"({"version":1,"kkt_id":"a.b","saved_at":"2026-08-14T06:13:13.007","metrics":{)",
                 0),
      0u)
      << text;
  EXPECT_EQ(StorageFileNames(dir.Path / "metrics" / "KKT"), std::set<std::string>{"a_b.json"});

  const std::string path = storage.GetFilePath("x");
  // Loads and HasText are separate because ReadMetricsText does not parse: "[]" is text that can
  // be returned but not loaded. A blank file exists, so LoadMetrics raises for it, where a missing
  // file would give false.
  struct Case {
    std::string Bytes;
    bool Loads;
    bool HasText;
    std::string Error;
  } cases[] = {
      {"\xEF\xBB\xBF"
       R"({"metrics":{"mode":2}})",
       true, true, ""},
      {"", false, false, ""},
      {"  \r\n", false, false, ""},
      {"[]", false, true, "Root JSON object expected"},
      {R"({"kkt_id":"x"})", false, true, "metrics object is required"},
      {R"({"metrics":null})", false, true, "metrics object is required"},
  };
  for (const auto& c : cases) {
    WriteBytes(path, c.Bytes);
    EXPECT_EQ(storage.ReadMetricsText("x", text), c.HasText) << c.Bytes;
    if (c.Loads) {
      ASSERT_TRUE(storage.LoadMetrics("x", stored));
      // This file has neither an id nor a time, so the id that was asked for and time 0 take their
      // place.
      EXPECT_EQ(stored.KktId, "x");
      EXPECT_EQ(stored.SavedAt, 0);
      EXPECT_EQ(stored.Metrics.Mode, 2);
    } else {
      try {
        storage.LoadMetrics("x", stored);
        ADD_FAILURE() << "loaded " << c.Bytes;
      } catch (const std::exception& e) {
        // For empty and blank files any standard exception will do, since the wording is not the
        // storage's own.
        if (!c.Error.empty()) {
          EXPECT_EQ(std::string(e.what()), c.Error);
        }
      }
    }
  }
  storage.DeleteMetrics("x");
  EXPECT_FALSE(storage.ReadMetricsText("x", text));
}

TEST(MetricsStorage, EmptyBaseMeansDataDir) {
  TTestTempDir dir;
  TEnvOverride env;
  // The folder does not exist yet, so the checks at the end show that the constructors create the
  // whole chain. The variable must be set before the storages are built, because they read it once
  // in the constructor and keep the result.
  const std::string base = platform::PathToUtf8(dir.Path / "data");
  env.Set("VESSOR_DATA_DIR", base);
  TMetricsStorage metrics("");
  TRegistryStorage registry("");
  EXPECT_EQ(metrics.GetBaseDir(), base);
  EXPECT_EQ(registry.GetBaseDir(), base);
  EXPECT_TRUE(fs::is_directory(dir.Path / "data" / "metrics" / "KKT"));
  EXPECT_TRUE(fs::is_directory(dir.Path / "data" / "registry" / "KKT"));
}

}  // namespace
}  // namespace vessor
