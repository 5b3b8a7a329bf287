#include "server/runtime/kkt_runtime_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "emulator/kktemu.h"
#include "server/foundation/logger.h"
#include "server/platform/fs_path.h"
#include "server/testing/files.h"
#include "server/testing/temp_dir.h"
#include "server/testing/wait.h"

namespace vessor {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kRegistryWaitLimit = 10s;

using TTempDir = TTestTempDir;

// Gives back the uses still held when it goes (a failed assertion returns early).
struct TUsesGivenBack {
  TKktRuntimeRegistry& Registry;
  std::vector<TKktRuntime**> Uses;
  ~TUsesGivenBack() {
    for (TKktRuntime** use : Uses) Registry.ReleaseRuntime(*use, "test");
  }
};

TConnectionParams RegistryParams(const std::string& json) {
  TJson obj = ParseJson(json);
  return ConnectionParamsFromJson(&obj);
}

const char* const kTcp = R"({"connection_type":"tcp","ip_address":"127.0.0.5","tcp_port":7778})";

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
  ASSERT_EQ(reader.wait_for(kRegistryWaitLimit), std::future_status::ready);

  std::atomic<bool> written{false};
  auto writer = std::async(std::launch::async, [&] {
    TRegistryWriteGuard w(lock);
    written = true;
  });
  EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(written);
  first.reset();
  ASSERT_EQ(writer.wait_for(kRegistryWaitLimit), std::future_status::ready);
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
      ASSERT_EQ(locked.get_future().wait_for(kRegistryWaitLimit), std::future_status::ready);
      waiting.set_value();
      if (write) {
        TRegistryWriteGuard w(lock);
      } else {
        TRegistryReadGuard r(lock);
      }
      ASSERT_EQ(holder.wait_for(kRegistryWaitLimit), std::future_status::ready);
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
      {kTcp, kTcp, true, "tcp|pelliton=0|ip=127.0.0.5|port=7778"},
      {kTcp,
       R"({"connection_type":"tcp","ip_address":" 127.0.0.5 ","tcp_port":7778,"connection_timeout_ms":500})",
       true, "tcp|pelliton=0|ip=127.0.0.5|port=7778"},
      {kTcp, R"({"connection_type":"tcp","ip_address":"127.0.0.5","tcp_port":7779})", false, ""},
      {R"({"connection_type":"com_port","com_port":"COM3"})",
       R"({"connection_type":"serial","com_port":"com3 "})", true, "com|pelliton=0|port=COM3"},
      {R"({"connection_type":"com_port","com_port":"COM3"})",
       R"({"connection_type":"com_port","com_port":"COM4"})", false, ""},
      // Same address, different transport: two devices.
      {kTcp, R"({"connection_type":"ssl","ip_address":"127.0.0.5","tcp_port":7778})", false, ""},
      // Another spelling of the address; the key names it as the client spelled it.
      {kTcp, R"({"connection_type":"tcp","ip_address":"127.5","tcp_port":7778})", true,
       "tcp|pelliton=0|ip=127.5|port=7778"},
      {R"({"connection_type":"tcp","ip_address":"127.0.0.1","tcp_port":7778})",
       R"({"connection_type":"tcp","ip_address":"LOCALHOST","tcp_port":7778})", true,
       "tcp|pelliton=0|ip=localhost|port=7778"},
      // One remote server whatever its password; the key shows none.
      {R"({"connection_type":"tcp","ip_address":"h","tcp_port":1,"use_pelliton":true,"pelliton_url":"http://u:Old@r"})",
       R"({"connection_type":"tcp","ip_address":"h","tcp_port":1,"use_pelliton":true,"pelliton_url":"http://u:NewSecret@R"})",
       true, "tcp|pelliton=1|url=http://***@r|ip=h|port=1"},
  };
  for (const auto& c : cases) {
    TKktRegistryDevice first{"id-1", "Касса", RegistryParams(c.Registered)};
    TKktRegistryDevice other{"id-0", "Другая",
                             RegistryParams(R"({"connection_type":"com","com_port":"COM9"})")};
    const TKktRegistryDeviceList table{&other, &first};
    const TConnectionParams candidate = RegistryParams(c.Candidate);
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
  TKktRegistryDevice a{"a", "A", RegistryParams(kTcp)};
  TKktRegistryDevice b{"b", "B", RegistryParams(kTcp)};
  const TKktRegistryDeviceList table{&b, &a};
  EXPECT_EQ(FindConflictingDevice(table, RegistryParams(kTcp), ""), &b);
  EXPECT_EQ(FindConflictingDevice(table, RegistryParams(kTcp), "b"), &a);
  EXPECT_EQ(FindConflictingDevice(table, RegistryParams(kTcp), "B"), &b);  // ids compare exactly
  EXPECT_EQ(FindConflictingDevice({}, RegistryParams(kTcp), ""), nullptr);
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
  reg.ConnectionParams = RegistryParams(kTcp);
  storage.SaveRecord("dev-a", reg, true);
  reg.Name = "Вторая";
  reg.ConnectionParams =
      RegistryParams(R"({"connection_type":"tcp","ip_address":"127.0.0.5 ","tcp_port":7778})");
  storage.SaveRecord("dev-b", reg, false);
  reg.Name = "Третья";
  reg.ConnectionParams = RegistryParams(R"({"connection_type":"com","com_port":"COM3"})");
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
                       keptName + ", connection_key=tcp|pelliton=0|ip=127.0.0.5|port=7778"),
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
  const auto params = TOptional<TConnectionParams>::Some(RegistryParams(kTcp));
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
      KktNotFoundByConnectionError(ConnectionParamsToConnectionKey(RegistryParams(kTcp)));
  EXPECT_EQ(byParams.Code, -32010);
  EXPECT_STREQ(byParams.what(), "KKT not found by connection parameters");
  ASSERT_TRUE(byParams.Data.has_value());
  EXPECT_EQ(
      *byParams.Data,
      ParseJson(
          R"({"reason":"connection_params","connection_key":"tcp|pelliton=0|ip=127.0.0.5|port=7778"})"));
}

// ---- The registry over real files and runtimes --------------------------------------------

class KktRuntimeRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EmulatorA.Start();
    EmulatorB.Start();
  }

  std::unique_ptr<TKktRuntimeRegistry> MakeRegistry() {
    return std::make_unique<TKktRuntimeRegistry>(TKktRuntimeRegistryOptions{.DataDir = Dir.Utf8()});
  }

  static TKKTRegister Registration(const std::string& Name, std::uint16_t Port) {
    TKKTRegister r;
    r.Name = Name;
    r.ConnectionParams = RegistryParams(R"({"connection_type":"tcp","ip_address":"127.0.0.1","tcp_port":)" +
                                std::to_string(Port) + "}");
    return r;
  }

  static std::string Key(std::uint16_t Port) {
    return "tcp|pelliton=0|ip=127.0.0.1|port=" + std::to_string(Port);
  }

  std::set<std::string> RegistryFiles() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir.Path / "registry" / "KKT"))
      names.insert(e.path().filename().string());
    return names;
  }

  std::string FileText(const std::string& Id) const {
    return ReadWholeFile(Dir.Path / "registry" / "KKT" / (Id + ".json"));
  }

  static std::map<std::string, TJson> Devices(TKktRuntimeRegistry& Registry) {
    std::map<std::string, TJson> byId;
    for (const auto& d : Registry.GetDeviceList()) byId[d["id"].get<std::string>()] = d;
    return byId;
  }

  TTempDir Dir;
  kktemu::TEmulator EmulatorA;
  kktemu::TEmulator EmulatorB;
};

TEST_F(KktRuntimeRegistryTest, RegisterNamesBlankDevicesAndRefusesTheSameTargetTwice) {
  auto registry = MakeRegistry();
  EXPECT_EQ(registry->GetOptions().DataDir, Dir.Utf8());
  EXPECT_EQ(registry->GetOptions().KktLogDir, platform::PathToUtf8(Dir.Path / "logs" / "KKT"));
  const TKKTRegisterResponse first = registry->RegisterKkt(Registration("   ", EmulatorA.Port()));
  EXPECT_EQ(first.Registration.Name, "ККТ " + first.Id.substr(0, 8));
  EXPECT_TRUE(first.Registration.ManagedStatus.Managed);
  EXPECT_EQ(RegistryFiles(), std::set<std::string>{first.Id + ".json"});

  try {
    registry->RegisterKkt(Registration("Вторая", EmulatorA.Port()));
    ADD_FAILURE() << "second registration accepted";
  } catch (const EVessorException& e) {
    EXPECT_EQ(e.Code, -32040);
    ASSERT_TRUE(e.Data.has_value());
    TJson want = TJson::object();
    want["existing_id"] = first.Id;
    want["existing_name"] = first.Registration.Name;
    want["connection_key"] = Key(EmulatorA.Port());
    EXPECT_EQ(*e.Data, want);
  }
  EXPECT_EQ(Devices(*registry).size(), 1u);
  EXPECT_EQ(RegistryFiles(), std::set<std::string>{first.Id + ".json"});

  const TKKTRegisterResponse named =
      registry->RegisterKkt(Registration(" Касса ", EmulatorB.Port()));
  EXPECT_EQ(named.Registration.Name, " Касса ");
  EXPECT_EQ(Devices(*registry).size(), 2u);
  // The records behind the list, in the same order.
  const std::vector<TKKTStatus> statuses = registry->GetDeviceStatuses();
  const TJson list = registry->GetDeviceList();
  ASSERT_EQ(statuses.size(), 2u);
  ASSERT_EQ(list.size(), 2u);
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i].Id, list[i]["id"]) << i;
    EXPECT_EQ(statuses[i].Name, list[i]["name"]) << i;
    EXPECT_EQ(ConnectionParamsToJson(statuses[i].ConnectionParams), list[i]["connection_params"]);
  }
}

TEST_F(KktRuntimeRegistryTest, UpdateToOwnParametersPassesToAnothersIsRefused) {
  auto registry = MakeRegistry();
  const std::string a = registry->RegisterKkt(Registration("A", EmulatorA.Port())).Id;
  const std::string b = registry->RegisterKkt(Registration("B", EmulatorB.Port())).Id;

  const TKKTRegisterResponse updated =
      registry->UpdateRegistration(a, Registration("A2", EmulatorA.Port()));
  EXPECT_EQ(updated.Id, a);
  EXPECT_EQ(updated.Registration.Name, "A2");
  EXPECT_EQ(Devices(*registry)[a]["name"], "A2");
  EXPECT_NE(FileText(a).find("A2"), std::string::npos);

  const std::string fileA = FileText(a), fileB = FileText(b);
  const auto before = Devices(*registry);
  try {
    registry->UpdateRegistration(a, Registration("A3", EmulatorB.Port()));
    ADD_FAILURE() << "update to another device's parameters accepted";
  } catch (const EVessorException& e) {
    EXPECT_EQ(e.Code, -32040);
    ASSERT_TRUE(e.Data.has_value());
    EXPECT_EQ((*e.Data)["existing_id"], b);
    EXPECT_EQ((*e.Data)["connection_key"], Key(EmulatorB.Port()));
  }
  EXPECT_EQ(FileText(a), fileA);
  EXPECT_EQ(FileText(b), fileB);
  const auto after = Devices(*registry);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after.at(a)["name"], "A2");
  EXPECT_EQ(after.at(a)["connection_params"], before.at(a)["connection_params"]);
  // The device still serves requests.
  TKktRuntime* runtime = nullptr;
  ASSERT_TRUE(registry->TryAcquireRuntime(a, "test", runtime));
  registry->ReleaseRuntime(runtime, "test");
  EXPECT_EQ(runtime, nullptr);

  EXPECT_THROW(registry->UpdateRegistration("no-such", Registration("x", 1)), EVessorException);
}

TEST_F(KktRuntimeRegistryTest, LoadSkipsTheSecondFileOfOneTargetAndKeepsEveryFile) {
  {
    TRegistryStorage storage(Dir.Utf8());
    storage.SaveRecord("dev-a", Registration("A", EmulatorA.Port()), true);
    storage.SaveRecord("dev-b", Registration("B", EmulatorA.Port()), false);
    storage.SaveRecord("dev-c", Registration("C", EmulatorB.Port()), false);
  }
  std::ofstream(Dir.Path / "registry" / "KKT" / "bad.json", std::ios::binary)
      << R"({"version":1,"id":"bad","register":{"name":"n","connection_params":{"connection_type":"tcp"}}})";
  const std::set<std::string> files{"dev-a.json", "dev-b.json", "dev-c.json", "bad.json"};

  for (int start = 0; start < 2; ++start) {
    // The runtimes are gone again before the captured log is closed.
    std::map<std::string, TJson> devices;
    const std::string out = CaptureLog(false, [&] {
      auto registry = MakeRegistry();
      devices = Devices(*registry);
    });
    ASSERT_EQ(devices.size(), 2u) << out;
    EXPECT_EQ(devices.count("dev-c"), 1u);
    EXPECT_NE(devices.count("dev-a") + devices.count("dev-b"), 0u);
    EXPECT_NE(out.find("Duplicate KKT connection in persisted registry. Skipped id="),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("bad.json"), std::string::npos) << out;
    EXPECT_FALSE(devices.at("dev-c")["managed_status"]["managed"].get<bool>());
    EXPECT_EQ(RegistryFiles(), files);
  }
}

// Earlier builds stored a remote URL lower-cased: such a file loads as before and
// is the same device as the URL in its own letter case, which a new file keeps.
TEST_F(KktRuntimeRegistryTest, AnEarlierLowerCasedRemoteUrlLoadsAndNewFilesKeepTheCase) {
  auto viaRemote = [&](const std::string& Url) {
    TKKTRegister r = Registration("R", EmulatorA.Port());
    r.ConnectionParams.UsePelliton = true;
    r.ConnectionParams.PellitonUrl = Url;
    return r;
  };
  const std::string given =
      "http://Till:Pw0rdZq7Secret@127.0.0.1:" + std::to_string(EmulatorA.Port());
  TRegistryStorage(Dir.Utf8()).SaveRecord("old", viaRemote(AsciiLower(given)), false);
  {
    auto registry = MakeRegistry();
    const auto devices = Devices(*registry);
    ASSERT_EQ(devices.count("old"), 1u);
    EXPECT_EQ(devices.at("old")["connection_params"]["pelliton_url"],
              "http://***@127.0.0.1:" + std::to_string(EmulatorA.Port()));
    try {
      registry->RegisterKkt(viaRemote(given));
      ADD_FAILURE() << "registered twice";
    } catch (const EVessorException& e) {
      EXPECT_EQ(e.Code, -32040);
    }
    EXPECT_NE(FileText("old").find(AsciiLower(given)), std::string::npos);
    registry->UnregisterKkt("old");
    const std::string id = registry->RegisterKkt(viaRemote(given + "/")).Id;
    EXPECT_NE(FileText(id).find(given + "\""), std::string::npos) << FileText(id);
  }
}

TEST_F(KktRuntimeRegistryTest, AcquirePrecedence) {
  auto registry = MakeRegistry();
  const TKKTRegister reg = Registration("A", EmulatorA.Port());
  const std::string a = registry->RegisterKkt(reg).Id;
  const auto params = TOptional<TConnectionParams>::Some(reg.ConnectionParams);

  TKktRuntime* byBlankId =
      registry->AcquireRuntimeByIdOrParams(TOptional<std::string>::Some("  "), params, "t");
  ASSERT_NE(byBlankId, nullptr);
  EXPECT_EQ(byBlankId->GetStatus().Id, a);
  registry->ReleaseRuntime(byBlankId, "t");

  try {
    registry->AcquireRuntimeByIdOrParams(TOptional<std::string>::Some("unknown"), params, "t");
    ADD_FAILURE() << "unknown id accepted";
  } catch (const EVessorException& e) {
    EXPECT_EQ(e.Code, -32010);
    EXPECT_STREQ(e.what(), "KKT not found: unknown");
  }
  try {
    registry->AcquireRuntimeByIdOrParams({}, {}, "t");
    ADD_FAILURE() << "neither id nor parameters accepted";
  } catch (const EVessorException& e) {
    EXPECT_EQ(e.Code, -32602);
  }
  const auto other =
      TOptional<TConnectionParams>::Some(Registration("B", EmulatorB.Port()).ConnectionParams);
  try {
    registry->AcquireRuntimeByIdOrParams({}, other, "t");
    ADD_FAILURE() << "unregistered parameters accepted";
  } catch (const EVessorException& e) {
    EXPECT_EQ(e.Code, -32010);
    EXPECT_EQ((*e.Data)["connection_key"], Key(EmulatorB.Port()));
  }
}

TEST_F(KktRuntimeRegistryTest, UnregisterWaitsForAHeldUse) {
  auto registry = MakeRegistry();
  const std::string a = registry->RegisterKkt(Registration("A", EmulatorA.Port())).Id;
  TKktRuntime* held = registry->AcquireRuntime(a, "request");
  const fs::path metrics = Dir.Path / "metrics" / "KKT" / (a + ".json");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(metrics); }, kRegistryWaitLimit));

  auto unregister = std::async(std::launch::async, [&] { return registry->UnregisterKkt(a); });
  EXPECT_EQ(unregister.wait_for(300ms), std::future_status::timeout);
  // Meanwhile the device is gone for new requests; the held one may finish.
  TKktRuntime* late = nullptr;
  EXPECT_FALSE(registry->TryAcquireRuntime(a, "late", late));
  EXPECT_NO_THROW(held->GetStatus());
  // The registration file went as the device left the table; the metrics file,
  // which the runtime writes until it stops, goes only after the stop.
  EXPECT_TRUE(RegistryFiles().empty());
  EXPECT_TRUE(fs::exists(metrics));
  registry->ReleaseRuntime(held, "request");

  ASSERT_EQ(unregister.wait_for(kRegistryWaitLimit), std::future_status::ready);
  const TKKTStatus status = unregister.get();
  EXPECT_EQ(status.Id, a);
  EXPECT_FALSE(status.Connected);
  EXPECT_EQ(status.LastResultDescription, "Unregistered");
  EXPECT_TRUE(RegistryFiles().empty());
  EXPECT_FALSE(fs::exists(metrics));
  EXPECT_THROW(registry->UnregisterKkt(a), EVessorException);
}

TEST_F(KktRuntimeRegistryTest, RestartReloadsEveryRegistrationWithItsManagedFlag) {
  std::string a, b;
  {
    auto registry = MakeRegistry();
    a = registry->RegisterKkt(Registration("A", EmulatorA.Port())).Id;
    b = registry->RegisterKkt(Registration("B", EmulatorB.Port())).Id;
    registry->SetManagedMode(TOptional<std::string>::Some(b), {}, false);
  }
  // The log is set up before the reloaded runtimes' threads can write to it.
  std::unique_ptr<TKktRuntimeRegistry> registry;
  const std::string out = CaptureLog(true, [&] {
    registry = MakeRegistry();
    const auto devices = Devices(*registry);
    EXPECT_EQ(devices.size(), 2u);
    if (devices.count(a) == 1 && devices.count(b) == 1) {
      EXPECT_TRUE(devices.at(a)["managed_status"]["managed"].get<bool>());
      EXPECT_FALSE(devices.at(b)["managed_status"]["managed"].get<bool>());
      EXPECT_EQ(devices.at(b)["name"], "B");
    }
    registry->StopAll();
    registry->StopAll();
  });
  EXPECT_NE(out.find("runtime_count=2"), std::string::npos) << out;
  EXPECT_NE(out.find("runtime_count=0"), std::string::npos) << out;
  EXPECT_TRUE(registry->GetDeviceList().empty());
}

TEST_F(KktRuntimeRegistryTest, UpdateStopsTheOldRuntimeBeforeTheNewOneTalks) {
  kktemu::TEmulator emulatorC;
  emulatorC.Start();
  auto registry = std::make_unique<TKktRuntimeRegistry>(TKktRuntimeRegistryOptions{
      .DataDir = Dir.Utf8(), .Runtime = {.ConnectionTickIntervalMs = 20}});
  const std::string a = registry->RegisterKkt(Registration("A", EmulatorA.Port())).Id;
  const auto reaches = [](kktemu::TEmulator& E) {
    const std::uint64_t before = E.OperationCount();
    for (auto end = std::chrono::steady_clock::now() + kRegistryWaitLimit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms))
      if (E.OperationCount() > before) return true;
    return false;
  };
  ASSERT_TRUE(reaches(EmulatorA));

  registry->UpdateRegistration(a, Registration("A", emulatorC.Port()));
  const std::uint64_t oldTalk = EmulatorA.OperationCount();
  ASSERT_TRUE(reaches(emulatorC));
  // Several ticks of the new runtime later, the old one has said nothing more.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(EmulatorA.OperationCount(), oldTalk);
  EXPECT_EQ(Devices(*registry).at(a)["connection_params"]["tcp_port"], emulatorC.Port());
}

TEST_F(KktRuntimeRegistryTest, UpdateKeepsTheIdInTheTableAndRequestsWaitForTheNewRuntime) {
  kktemu::TEmulator emulatorC;
  emulatorC.Start();
  auto registry = MakeRegistry();
  const TKKTRegister reg = Registration("A", EmulatorA.Port());
  const std::string a = registry->RegisterKkt(reg).Id;
  const std::string b = registry->RegisterKkt(Registration("B", EmulatorB.Port())).Id;
  TKktRuntime* held = registry->AcquireRuntime(a, "request");
  TKktRuntime* byParams = nullptr;
  std::future<TKKTRegisterResponse> update;
  std::future<std::int32_t> command;
  std::future<TKKTStatus> other;
  // Gone first on every way out, so that no future below waits forever for them.
  TUsesGivenBack giveBack{*registry, {&held, &byParams}};
  ASSERT_TRUE(WaitUntil([&] { return held->GetStatus().Connected; }, kRegistryWaitLimit));
  const std::uint64_t connections = EmulatorA.ConnectionCount();

  update = std::async(std::launch::async, [&] {
    return registry->UpdateRegistration(a, Registration("A2", EmulatorA.Port()));
  });
  // The new runtime is in the table at once, while the old one still serves its use.
  ASSERT_TRUE(WaitUntil([&] { return Devices(*registry).at(a)["name"] == "A2"; }, kRegistryWaitLimit));
  EXPECT_EQ(update.wait_for(0ms), std::future_status::timeout);

  // Requests by id and by parameters reach the new runtime: no -32010, and nothing
  // would fall through to a direct connection.
  ASSERT_TRUE(registry->TryAcquireRuntimeByConnection(reg.ConnectionParams, "params", byParams));
  EXPECT_NE(byParams, held);
  TKktRuntime* byId = nullptr;
  ASSERT_TRUE(registry->TryAcquireRuntime(a, "id", byId));
  EXPECT_EQ(byId, byParams);
  registry->ReleaseRuntime(byId, "id");
  // Its command waits for the old runtime to stop; the device sees no second connection.
  EmulatorA.AddAnswer({{0x10}, {0x10, 0x00}, 0, "OK", 0});
  command = std::async(std::launch::async, [&] {
    TBytes rx;
    return byParams->SendCommand("session", {0x10}, rx, 0);
  });
  EXPECT_EQ(command.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(EmulatorA.ConnectionCount(), connections);

  // Another device's changes do not wait for this drain.
  other = std::async(std::launch::async, [&] { return registry->UnregisterKkt(b); });
  ASSERT_EQ(other.wait_for(kRegistryWaitLimit), std::future_status::ready);
  const std::string c = registry->RegisterKkt(Registration("C", emulatorC.Port())).Id;
  EXPECT_EQ(Devices(*registry).count(c), 1u);

  registry->ReleaseRuntime(held, "request");
  ASSERT_EQ(update.wait_for(kRegistryWaitLimit), std::future_status::ready);
  EXPECT_EQ(update.get().Registration.Name, "A2");
  // The command ran on the new runtime, refused by nothing (its device result is
  // the device's business).
  ASSERT_EQ(command.wait_for(kRegistryWaitLimit), std::future_status::ready);
  EXPECT_NO_THROW(command.get());
  // One new connection: the new runtime's, after the old one had closed its own.
  ASSERT_TRUE(WaitUntil([&] { return byParams->GetStatus().Connected; }, kRegistryWaitLimit));
  EXPECT_EQ(EmulatorA.ConnectionCount(), connections + 1);
  registry->ReleaseRuntime(byParams, "params");
  EXPECT_NE(FileText(a).find("A2"), std::string::npos);
}

TEST_F(KktRuntimeRegistryTest, ADrainingDeviceKeepsItsTargetUntilItsRuntimeStopped) {
  kktemu::TEmulator emulatorC;
  emulatorC.Start();
  auto registry = MakeRegistry();
  const TKKTRegister reg = Registration("A", EmulatorA.Port());
  for (const bool unregister : {false, true}) {
    SCOPED_TRACE(unregister ? "unregister" : "update to another target");
    const std::string a = registry->RegisterKkt(reg).Id;
    TKktRuntime* held = registry->AcquireRuntime(a, "request");
    std::future<void> change;
    std::future<bool> request;
    TUsesGivenBack giveBack{*registry, {&held}};
    change = std::async(std::launch::async, [&] {
      if (unregister)
        registry->UnregisterKkt(a);
      else
        registry->UpdateRegistration(a, Registration("A", emulatorC.Port()));
    });
    ASSERT_TRUE(WaitUntil([&] { return Devices(*registry).count(a) == (unregister ? 0u : 1u); },
                          kRegistryWaitLimit));
    ASSERT_TRUE(WaitUntil(
        [&] {
          return unregister ||
                 Devices(*registry).at(a)["connection_params"]["tcp_port"] == emulatorC.Port();
        },
        kRegistryWaitLimit));
    // The old runtime still talks to this target: no one else may register it ...
    try {
      registry->RegisterKkt(Registration("Other", EmulatorA.Port()));
      ADD_FAILURE() << "target of a draining device registered";
    } catch (const EVessorException& e) {
      EXPECT_EQ(e.Code, -32040);
      EXPECT_EQ((*e.Data)["existing_id"], a);
    }
    // ... and a request by its parameters waits for the stop, then finds nothing.
    request = std::async(std::launch::async, [&] {
      TKktRuntime* found = nullptr;
      return registry->TryAcquireRuntimeByConnection(reg.ConnectionParams, "params", found);
    });
    EXPECT_EQ(request.wait_for(200ms), std::future_status::timeout);
    registry->ReleaseRuntime(held, "request");
    ASSERT_EQ(change.wait_for(kRegistryWaitLimit), std::future_status::ready);
    ASSERT_EQ(request.wait_for(kRegistryWaitLimit), std::future_status::ready);
    EXPECT_FALSE(request.get());
    if (!unregister) registry->UnregisterKkt(a);
  }
}

TEST_F(KktRuntimeRegistryTest, AFileThatCannotBeWrittenIsAnInternalErrorAndChangesNothing) {
  auto registry = MakeRegistry();
  const std::string a = registry->RegisterKkt(Registration("A", EmulatorA.Port())).Id;
  TKktRuntime* use = registry->AcquireRuntime(a, "test");
  const TKktRuntime* before = use;
  registry->ReleaseRuntime(use, "test");
  // The registration file's place is taken by a folder: no save can replace it.
  const fs::path file = Dir.Path / "registry" / "KKT" / (a + ".json");
  fs::remove(file);
  fs::create_directories(file / "in-the-way");
  try {
    registry->UpdateRegistration(a, Registration("A2", EmulatorA.Port()));
    ADD_FAILURE() << "update saved";
  } catch (const EVessorException& e) {
    EXPECT_EQ(e.Code, -32603) << e.what();
  }
  // The device goes on with its old runtime and name.
  TKktRuntime* after = registry->AcquireRuntime(a, "test");
  EXPECT_EQ(after, before);
  EXPECT_EQ(after->GetStatus().Name, "A");
  registry->ReleaseRuntime(after, "test");
}

TEST_F(KktRuntimeRegistryTest, AClientLockGoesOnWithTheRuntimeThatReplacesItsOwn) {
  auto registry = MakeRegistry();
  const std::string a = registry->RegisterKkt(Registration("A", EmulatorA.Port())).Id;
  const auto lockOf = [&] {
    TKktRuntime* r = registry->AcquireRuntime(a, "test");
    const TLockInfo info = r->GetLockStatus();
    registry->ReleaseRuntime(r, "test");
    return info;
  };
  const auto unregisterRefusal = [&](const std::string& Session) {
    try {
      registry->UnregisterKkt(a, Session);
    } catch (const EVessorException& e) {
      return e.Code;
    }
    return 0;
  };
  const auto lockB = [](TKktRuntime& Runtime) {
    Runtime.LockForClient("session-b", "127.0.0.2", "till 2", 600000, "shift");
  };

  {
    SCOPED_TRACE("the owner's own update");
    TKktRuntime* r = registry->AcquireRuntime(a, "lock");
    lockB(*r);
    registry->ReleaseRuntime(r, "lock");
    const TLockInfo before = lockOf();
    registry->UpdateRegistration(a, Registration("A2", EmulatorA.Port()), "session-b");
    const TLockInfo after = lockOf();
    EXPECT_TRUE(after.Locked);
    EXPECT_EQ(after.LockedBy, "till 2");
    EXPECT_EQ(after.ClientIp, "127.0.0.2");
    EXPECT_EQ(after.Message, "shift");
    EXPECT_EQ(after.ExpiresAt, before.ExpiresAt);
    EXPECT_GT(after.RemainingMs, 0);
    EXPECT_LE(after.RemainingMs, before.RemainingMs);
    EXPECT_EQ(unregisterRefusal("session-c"), -32020);
    r = registry->AcquireRuntime(a, "unlock");
    r->UnlockForClient("session-b");
    registry->ReleaseRuntime(r, "unlock");
  }
  {
    SCOPED_TRACE("a lock granted on the old runtime while another session's update swaps it");
    TKktRuntime* held = registry->AcquireRuntime(a, "lock");
    std::future<TKKTRegisterResponse> update;
    TUsesGivenBack giveBack{*registry, {&held}};
    update = std::async(std::launch::async, [&] {
      return registry->UpdateRegistration(a, Registration("A3", EmulatorA.Port()), "session-e");
    });
    ASSERT_TRUE(WaitUntil(
        [&] {
          TKktRuntime* now = nullptr;
          if (!registry->TryAcquireRuntime(a, "probe", now)) return false;
          const bool swapped = now != held;
          registry->ReleaseRuntime(now, "probe");
          return swapped;
        },
        kRegistryWaitLimit));
    lockB(*held);
    EXPECT_TRUE(held->GetLockStatus().Locked);
    registry->ReleaseRuntime(held, "lock");
    ASSERT_EQ(update.wait_for(kRegistryWaitLimit), std::future_status::ready);
    EXPECT_EQ(update.get().Registration.Name, "A3");
    EXPECT_TRUE(lockOf().Locked);
    EXPECT_EQ(lockOf().LockedBy, "till 2");
    EXPECT_EQ(unregisterRefusal("session-c"), -32020);
  }
  {
    SCOPED_TRACE("a lock asked for on a runtime that an unregister takes out");
    TKktRuntime* held = registry->AcquireRuntime(a, "lock");
    held->UnlockForClient("session-b");
    std::future<TKKTStatus> unregister;
    TUsesGivenBack giveBack{*registry, {&held}};
    unregister = std::async(std::launch::async, [&] { return registry->UnregisterKkt(a, "c"); });
    ASSERT_TRUE(WaitUntil([&] { return Devices(*registry).count(a) == 0; }, kRegistryWaitLimit));
    try {
      lockB(*held);
      ADD_FAILURE() << "lock granted on a device that leaves";
    } catch (const EVessorException& e) {
      EXPECT_EQ(e.Code, -32021) << e.what();
    }
    registry->ReleaseRuntime(held, "lock");
    ASSERT_EQ(unregister.wait_for(kRegistryWaitLimit), std::future_status::ready);
    EXPECT_NO_THROW(unregister.get());
  }
}

// A disk that refuses to delete the files of one storage folder ("registry" or
// "metrics"), as a read-only data folder does for anyone but root.
class TRefusingFileRemover final : public IStorageFileRemover {
 public:
  explicit TRefusingFileRemover(std::string Kind) : Kind(std::move(Kind)) {}
  std::error_code RemoveFile(const std::string& Path) override {
    if (platform::Utf8Path(Path).parent_path().parent_path().filename().string() == Kind)
      return std::make_error_code(std::errc::read_only_file_system);
    return SystemStorageFileRemover().RemoveFile(Path);
  }

 private:
  const std::string Kind;
};

TEST_F(KktRuntimeRegistryTest, UnregisterOnADiskThatRefusesToDelete) {
  const TKktRuntimeRegistryOptions options{.DataDir = Dir.Utf8()};
  std::string a;
  {
    SCOPED_TRACE("the registration file stays: the call fails and the device stays as it was");
    TRefusingFileRemover refuse("registry");
    auto registry = std::make_unique<TKktRuntimeRegistry>(options, refuse);
    a = registry->RegisterKkt(Registration("A", EmulatorA.Port())).Id;
    TKktRuntime* use = registry->AcquireRuntime(a, "lock");
    const TKktRuntime* before = use;
    use->LockForClient("session-b", "127.0.0.2", "till 2", 600000, "shift");
    registry->ReleaseRuntime(use, "lock");
    try {
      registry->UnregisterKkt(a, "session-b");
      ADD_FAILURE() << "unregistered";
    } catch (const EVessorException& e) {
      EXPECT_EQ(e.Code, -32603);
      // The file by its place in the data folder: where the server keeps that
      // folder is not the client's to know.
      const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
      EXPECT_EQ(std::string(e.what()),
                "Can not delete file: registry" + sep + "KKT" + sep + KktIdToStorageFileName(a) +
                    ": " + std::make_error_code(std::errc::read_only_file_system).message());
      EXPECT_EQ(std::string(e.what()).find(Dir.Utf8()), std::string::npos) << e.what();
    }
    EXPECT_EQ(Devices(*registry).count(a), 1u);
    EXPECT_FALSE(FileText(a).empty());
    TKktRuntime* after = registry->AcquireRuntime(a, "test");
    TUsesGivenBack giveBack{*registry, {&after}};
    EXPECT_EQ(after, before);
    EXPECT_TRUE(after->GetLockStatus().Locked);
    // Still running and open to its owner's lock.
    EXPECT_TRUE(WaitUntil([&] { return after->GetStatus().Connected; }, kRegistryWaitLimit));
    EXPECT_NO_THROW(after->LockForClient("session-b", "127.0.0.2", "till 2", 600000, "shift"));
  }
  {
    SCOPED_TRACE("a metrics file that cannot go is a WARN; the device is gone for good");
    TRefusingFileRemover refuse("metrics");
    const std::string out = CaptureLog(false, [&] {
      auto registry = std::make_unique<TKktRuntimeRegistry>(options, refuse);
      EXPECT_EQ(Devices(*registry).count(a), 1u);  // the next start has it
      EXPECT_NO_THROW(registry->UnregisterKkt(a));
      EXPECT_EQ(Devices(*registry).count(a), 0u);
    });
    EXPECT_NE(out.find("Failed to delete KKT registry files after unregister: " + a),
              std::string::npos)
        << out;
    EXPECT_TRUE(RegistryFiles().empty());
    EXPECT_EQ(Devices(*MakeRegistry()).count(a), 0u);
  }
}

TEST_F(KktRuntimeRegistryTest, ManagedConnectedTcpDevicesAreAnnounced) {
  auto registry = MakeRegistry();
  const TKKTRegister reg = Registration("A", EmulatorA.Port());
  const std::string a = registry->RegisterKkt(reg).Id;
  std::vector<TUdpSearchBroadcastInfo> list;
  for (auto end = std::chrono::steady_clock::now() + kRegistryWaitLimit;
       list.empty() && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms))
    registry->GetUdpSearchBroadcastInfos(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].KktId, a);
  EXPECT_EQ(list[0].SerialNumber, "0012345678901234");
  EXPECT_EQ(list[0].IpAddress, "127.0.0.1");
  EXPECT_EQ(list[0].Port, EmulatorA.Port());
  registry->GetUdpSearchBroadcastInfos(nullptr);  // nothing to fill: nothing happens

  // Manual mode, found by its parameters: no longer announced, and stored so.
  const TKKTStatus status =
      registry->SetManagedMode({}, TOptional<TConnectionParams>::Some(reg.ConnectionParams), false);
  EXPECT_EQ(status.Id, a);
  EXPECT_FALSE(status.ManagedStatus.Managed);
  list.clear();
  registry->GetUdpSearchBroadcastInfos(list);
  EXPECT_TRUE(list.empty());
  EXPECT_NE(FileText(a).find(R"("managed_status":{"managed":false})"), std::string::npos)
      << FileText(a);
}

}  // namespace
}  // namespace vessor
