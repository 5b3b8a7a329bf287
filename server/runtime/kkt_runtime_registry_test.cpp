#include "server/runtime/kkt_runtime_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "server/foundation/logger.h"
#include "server/platform/fs_path.h"

namespace vessor {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWaitLimit = 10s;

class TTempDir {
 public:
  TTempDir() {
    static std::atomic<int> counter{0};
    Path = fs::temp_directory_path() /
           ("vessor-registry-test-" + std::to_string(std::random_device{}()) + "-" +
            std::to_string(++counter));
    fs::remove_all(Path);
    fs::create_directories(Path);
  }
  ~TTempDir() {
    std::error_code ec;
    fs::remove_all(Path, ec);
  }
  std::string Utf8() const { return platform::PathToUtf8(Path); }
  fs::path Path;
};

TConnectionParams Params(const std::string& json) {
  TJson obj = ParseJson(json);
  return ConnectionParamsFromJson(&obj);
}

const char* const kTcp = R"({"connection_type":"tcp","ip_address":"192.168.1.5","tcp_port":7778})";

// Console output of the server log (verbose when asked) while Body runs.
template <typename TBody>
std::string CaptureLog(bool Verbose, TBody&& Body) {
  InitLogger("", true, Verbose, 0, 0);
  ::testing::internal::CaptureStdout();
  try {
    Body();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    FinalizeLogger();
    throw;
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  FinalizeLogger();
  return out;
}

// ---- Lock -------------------------------------------------------------------------------

TEST(RegistryReadWriteLock, ReadersShareWritersExclude) {
  TRegistryReadWriteLock lock;
  std::optional<TRegistryReadGuard> first(std::in_place, lock);
  // A second reader is granted while the first still reads.
  auto reader = std::async(std::launch::async, [&] { TRegistryReadGuard second(lock); });
  ASSERT_EQ(reader.wait_for(kWaitLimit), std::future_status::ready);

  std::atomic<bool> written{false};
  auto writer = std::async(std::launch::async, [&] {
    TRegistryWriteGuard w(lock);
    written = true;
  });
  EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(written);
  first.reset();
  ASSERT_EQ(writer.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_TRUE(written);
}

TEST(RegistryReadWriteLock, LongWaitsAreReportedAsPerfEvents) {
  TRegistryReadWriteLock lock;
  const std::string out = CaptureLog(true, [&] {
    // Uncontended: no event.
    { TRegistryWriteGuard w(lock); }
    { TRegistryReadGuard r(lock); }
    for (bool write : {false, true}) {
      std::promise<void> locked;
      std::promise<void> waiting;
      auto holder = std::async(std::launch::async, [&] {
        TRegistryWriteGuard w(lock);
        locked.set_value();
        waiting.get_future().wait();
        std::this_thread::sleep_for(300ms);
      });
      ASSERT_EQ(locked.get_future().wait_for(kWaitLimit), std::future_status::ready);
      waiting.set_value();
      if (write) {
        TRegistryWriteGuard w(lock);
      } else {
        TRegistryReadGuard r(lock);
      }
      ASSERT_EQ(holder.wait_for(kWaitLimit), std::future_status::ready);
    }
  });
  EXPECT_NE(out.find("perf.registry.read_lock.wait"), std::string::npos) << out;
  EXPECT_NE(out.find("perf.registry.write_lock.wait"), std::string::npos) << out;
  EXPECT_NE(out.find("wait_ms="), std::string::npos) << out;
  // One event for each contended wait, none for the free ones.
  std::size_t events = 0;
  for (std::size_t at = out.find("_lock.wait"); at != std::string::npos;
       at = out.find("_lock.wait", at + 1))
    ++events;
  EXPECT_EQ(events, 2u) << out;
}

// ---- Ids, names, purposes ---------------------------------------------------------------

TEST(KktRuntimeRegistryRules, NewIdsAreLowerCaseGuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string id = NewKktId();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t p = 0; p < id.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23)
        EXPECT_EQ(id[p], '-') << id;
      else
        EXPECT_TRUE((id[p] >= '0' && id[p] <= '9') || (id[p] >= 'a' && id[p] <= 'f')) << id;
    }
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(KktRuntimeRegistryRules, BlankNamesGetTheDefaultName) {
  const std::string id = "0123abcd-4567-89ef-0123-456789abcdef";
  struct TCase {
    std::string Name;
    std::string Id;
    std::string Want;
  } cases[] = {
      {"", id, "ККТ 0123abcd"},
      {"   ", id, "ККТ 0123abcd"},
      {" \t ", id, "ККТ 0123abcd"},
      {" Касса 1 ", id, " Касса 1 "},  // kept with its blanks
      {"x", id, "x"},
      {"", "short", "ККТ short"},
      // Characters, not bytes: a stored id of Cyrillic letters is not cut mid-letter.
      {"", "ЖЖЖЖЖЖЖЖЖЖ", "ККТ ЖЖЖЖЖЖЖЖ"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResolveRegistrationName(c.Name, c.Id), c.Want) << "[" << c.Name << "]";
}

TEST(KktRuntimeRegistryRules, BlankPurposeBecomesRuntimeUse) {
  EXPECT_EQ(NormalizeUsePurpose(""), "runtime_use");
  EXPECT_EQ(NormalizeUsePurpose("  "), "runtime_use");
  EXPECT_EQ(NormalizeUsePurpose(" getStatus "), "getStatus");
}

// ---- Uniqueness ---------------------------------------------------------------------------

TEST(KktRuntimeRegistryRules, SameTargetIsAlreadyRegistered) {
  struct TCase {
    const char* Registered;
    const char* Candidate;
    bool Conflict;
    const char* Key;  // of the candidate, in the -32040 data
  } cases[] = {
      {kTcp, kTcp, true, "tcp|pelliton=0|ip=192.168.1.5|port=7778"},
      {kTcp,
       R"({"connection_type":"tcp","ip_address":" 192.168.1.5 ","tcp_port":7778,"connection_timeout_ms":500})",
       true, "tcp|pelliton=0|ip=192.168.1.5|port=7778"},
      {kTcp, R"({"connection_type":"tcp","ip_address":"192.168.1.5","tcp_port":7779})", false, ""},
      {R"({"connection_type":"com_port","com_port":"COM3"})",
       R"({"connection_type":"serial","com_port":"com3 "})", true, "com|pelliton=0|port=COM3"},
      {R"({"connection_type":"com_port","com_port":"COM3"})",
       R"({"connection_type":"com_port","com_port":"COM4"})", false, ""},
      // Same address, different transport: two devices.
      {kTcp, R"({"connection_type":"ssl","ip_address":"192.168.1.5","tcp_port":7778})", false, ""},
  };
  for (const auto& c : cases) {
    TKktRegistryDevice first{"id-1", "Касса", Params(c.Registered)};
    TKktRegistryDevice other{"id-0", "Другая",
                             Params(R"({"connection_type":"com","com_port":"COM9"})")};
    const TKktRegistryDeviceList table{&other, &first};
    const TConnectionParams candidate = Params(c.Candidate);
    EXPECT_EQ(FindConflictingDevice(table, candidate, "") != nullptr, c.Conflict) << c.Candidate;
    if (!c.Conflict) {
      EXPECT_NO_THROW(EnsureUniqueConnection(table, candidate, ""));
      continue;
    }
    try {
      EnsureUniqueConnection(table, candidate, "");
      ADD_FAILURE() << "no -32040 for " << c.Candidate;
    } catch (const EVessorException& e) {
      EXPECT_EQ(e.Code, -32040);
      EXPECT_STREQ(e.what(), "KKT with same connection parameters is already registered");
      ASSERT_TRUE(e.Data.has_value());
      EXPECT_EQ(
          *e.Data,
          ParseJson(
              std::string(R"({"existing_id":"id-1","existing_name":"Касса","connection_key":")") +
              c.Key + "\"}"));
    }
    // An update of the device itself passes; another device with these parameters does not.
    EXPECT_NO_THROW(EnsureUniqueConnection(table, candidate, "id-1"));
    EXPECT_THROW(EnsureUniqueConnection(table, candidate, "id-0"), EVessorException);
  }
}

TEST(KktRuntimeRegistryRules, TheFirstDeviceMetWins) {
  TKktRegistryDevice a{"a", "A", Params(kTcp)};
  TKktRegistryDevice b{"b", "B", Params(kTcp)};
  const TKktRegistryDeviceList table{&b, &a};
  EXPECT_EQ(FindConflictingDevice(table, Params(kTcp), ""), &b);
  EXPECT_EQ(FindConflictingDevice(table, Params(kTcp), "b"), &a);
  EXPECT_EQ(FindConflictingDevice(table, Params(kTcp), "B"), &b);  // ids compare exactly
  EXPECT_EQ(FindConflictingDevice({}, Params(kTcp), ""), nullptr);
}

// ---- Stored records at start-up -----------------------------------------------------------

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(KktRuntimeRegistryRules, BadStoredRecordsAreSkippedAndKept) {
  TTempDir dir;
  TRegistryStorage storage(dir.Utf8());
  TKKTRegister reg;
  reg.Name = "Первая";
  reg.ConnectionParams = Params(kTcp);
  storage.SaveRecord("dev-a", reg, true);
  reg.Name = "Вторая";
  reg.ConnectionParams =
      Params(R"({"connection_type":"tcp","ip_address":"192.168.1.5 ","tcp_port":7778})");
  storage.SaveRecord("dev-b", reg, false);
  reg.Name = "Третья";
  reg.ConnectionParams = Params(R"({"connection_type":"com","com_port":"COM3"})");
  storage.SaveRecord("dev-c", reg, false);
  // The same id as dev-c under another file name.
  fs::copy_file(dir.Path / "registry" / "KKT" / "dev-c.json",
                dir.Path / "registry" / "KKT" / "dev-c-copy.json");
  WriteText(dir.Path / "registry" / "KKT" / "broken.json", R"({"id":"broken","register":{)");
  WriteText(
      dir.Path / "registry" / "KKT" / "badparams.json",
      R"({"version":1,"id":"bad","register":{"name":"n","connection_params":{"connection_type":"tcp"}}})");
  const std::set<std::string> files{"dev-a.json",      "dev-b.json",  "dev-c.json",
                                    "dev-c-copy.json", "broken.json", "badparams.json"};

  for (int start = 0; start < 2; ++start) {  // a second start skips the same records again
    std::vector<TStoredKktRecord> loaded;
    TStoredKktRecordList records;
    const std::string out = CaptureLog(false, [&] {
      storage.LoadAll(&records);
      std::vector<TKktRegistryDevice> devices;
      devices.reserve(records.size());
      for (const auto& r : records) {
        TKktRegistryDeviceList table;
        for (const auto& d : devices) table.push_back(&d);
        TStoredKktRecord prepared;
        if (!PreparePersistedRecord(r, table, prepared)) continue;
        devices.push_back(
            {prepared.Id, prepared.Register.Name, prepared.Register.ConnectionParams});
        loaded.push_back(prepared);
      }
    });
    // The storage drops the unreadable files; the registry one of each pair.
    ASSERT_EQ(records.size(), 4u) << out;
    ASSERT_EQ(loaded.size(), 2u) << out;
    std::string firstTcp, firstCom;
    for (const auto& r : records) {
      if (r.Id == "dev-a" || r.Id == "dev-b") {
        if (firstTcp.empty()) firstTcp = r.Id;
      } else if (firstCom.empty()) {
        firstCom = r.Id;
      }
    }
    std::set<std::string> ids;
    for (const auto& r : loaded) ids.insert(r.Id);
    EXPECT_EQ(ids, (std::set<std::string>{firstTcp, "dev-c"}));
    for (const auto& r : loaded) {
      if (r.Id == "dev-a") {
        EXPECT_TRUE(r.Managed);
      }
      if (r.Id == "dev-b") {
        EXPECT_FALSE(r.Managed);
      }
    }
    const std::string skipped = firstTcp == "dev-a" ? "dev-b" : "dev-a";
    const std::string skippedName = skipped == "dev-a" ? "Первая" : "Вторая";
    const std::string keptName = skipped == "dev-a" ? "Вторая" : "Первая";
    EXPECT_NE(out.find("Duplicate KKT connection in persisted registry. Skipped id=" + skipped +
                       ", name=" + skippedName + ", existing_id=" + firstTcp + ", existing_name=" +
                       keptName + ", connection_key=tcp|pelliton=0|ip=192.168.1.5|port=7778"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Duplicate KKT id in persisted registry: dev-c"), std::string::npos) << out;
    EXPECT_NE(out.find("badparams.json"), std::string::npos) << out;
    EXPECT_NE(out.find("broken.json"), std::string::npos) << out;

    std::set<std::string> onDisk;
    for (const auto& e : fs::directory_iterator(dir.Path / "registry" / "KKT"))
      onDisk.insert(e.path().filename().string());
    EXPECT_EQ(onDisk, files);
  }
}

TEST(KktRuntimeRegistryRules, StoredParametersAreValidatedBeforeLoading) {
  TStoredKktRecord record;
  record.Id = "x";
  record.Register.Name = "n";
  record.Register.ConnectionParams.ConnectionType = " COM ";
  record.Register.ConnectionParams.ComPort.SetValue("com5");
  TStoredKktRecord prepared;
  ASSERT_TRUE(PreparePersistedRecord(record, {}, prepared));
  EXPECT_EQ(prepared.Register.ConnectionParams.ConnectionType, "com_port");
  EXPECT_EQ(ConnectionParamsToConnectionKey(prepared.Register.ConnectionParams),
            "com|pelliton=0|port=COM5");

  record.Register.ConnectionParams.ConnectionType = "pigeon";
  const std::string out =
      CaptureLog(false, [&] { EXPECT_FALSE(PreparePersistedRecord(record, {}, prepared)); });
  EXPECT_NE(
      out.find("Invalid KKT registration in persisted registry. Skipped id=x, name=n, error="),
      std::string::npos)
      << out;
}

// ---- Acquisition by id or parameters ------------------------------------------------------

TEST(KktRuntimeRegistryRules, AcquireRoutePrecedence) {
  const auto id = [](const char* v) { return TOptional<std::string>::Some(v); };
  const auto noId = TOptional<std::string>::None();
  const auto params = TOptional<TConnectionParams>::Some(Params(kTcp));
  const auto noParams = TOptional<TConnectionParams>::None();
  struct TCase {
    TOptional<std::string> Id;
    TOptional<TConnectionParams> Params;
    const char* Want;
  } cases[] = {
      {id("unknown-id"), params, "id"},  // a present id wins over present parameters
      {id("abc"), noParams, "id"},
      {id("   "), params, "params"},  // a blank id falls through to the parameters
      {id(""), params, "params"},
      {noId, params, "params"},
      {id("  "), noParams, "-32602"},
      {noId, noParams, "-32602"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = ChooseKktAcquireRoute(c.Id, c.Params) == EKktAcquireRoute::ById ? "id" : "params";
    } catch (const EVessorException& e) {
      got = std::to_string(e.Code);
      EXPECT_STREQ(e.what(), "Either kkt_id or connection_params must be specified");
      EXPECT_FALSE(e.Data.has_value());
    }
    EXPECT_EQ(got, c.Want) << "[" << c.Id.Value << "] " << c.Params.HasValue;
  }
}

TEST(KktRuntimeRegistryRules, NotFoundRefusals) {
  const EVessorException byId = KktNotFoundByIdError("no-such");
  EXPECT_EQ(byId.Code, -32010);
  EXPECT_STREQ(byId.what(), "KKT not found: no-such");
  ASSERT_TRUE(byId.Data.has_value());
  EXPECT_EQ(*byId.Data, ParseJson(R"({"reason":"id","kkt_id":"no-such"})"));

  const EVessorException byParams =
      KktNotFoundByConnectionError(ConnectionParamsToConnectionKey(Params(kTcp)));
  EXPECT_EQ(byParams.Code, -32010);
  EXPECT_STREQ(byParams.what(), "KKT not found by connection parameters");
  ASSERT_TRUE(byParams.Data.has_value());
  EXPECT_EQ(
      *byParams.Data,
      ParseJson(
          R"({"reason":"connection_params","connection_key":"tcp|pelliton=0|ip=192.168.1.5|port=7778"})"));
}

}  // namespace
}  // namespace vessor
