// An emulated KKT device behind one loopback TCP listener.
//
// The emulated driver object of the server (server/platform/) speaks to it with
// JSON lines: each request is {"op": <driver method>, "seq": <its number>, "props":
// {<driver properties changed since the last request>}}, each answer {"seq": <the
// request's number>, "rc": <result code>, "desc": <text>, "props": {<properties the
// device sets>}}; a request without "seq" gets an answer without it. A connection
// keeps the properties it was sent; the device state (shift, firmware update,
// faults) is shared by all connections of one device.
//
// Threads: TEmulator runs its listener and connections on one thread of its own;
// every public member may be called from any thread. Diagnostics go to stderr
// when TDeviceConfig::Verbose is set.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kktemu {

using TJson = nlohmann::ordered_json;

// Result codes of the device's own refusals.
inline constexpr std::int32_t kEmptyFrame = 1;
inline constexpr std::int32_t kFirmwareFileMissing = 2;
inline constexpr std::int32_t kFirmwareBusy = 3;
inline constexpr std::int32_t kNoFirmwareUpdate = 4;
inline constexpr std::int32_t kUnknownOperation = 5;
inline constexpr std::int32_t kWrongAccessCode = 8;

// The close-shift command: a successful frame starting with it closes the shift.
inline constexpr std::uint8_t kCloseShiftCommand = 0x41;
// ECR mode of a device whose shift is closed.
inline constexpr std::int32_t kShiftClosedMode = 4;

// An answer for every frame that begins with Prefix (the first match wins).
struct TScriptedAnswer {
  std::vector<std::uint8_t> Prefix;
  std::vector<std::uint8_t> Answer;
  std::int32_t ResultCode = 0;
  std::string Description = "OK";
  int DelayMs = 0;
};

// Replaces the outcome of one driver method (ResultCode not 0) or only slows it.
struct TOperationScript {
  std::int32_t ResultCode = 0;
  std::string Description;
  int DelayMs = 0;
};

struct TFirmwareScript {
  std::int32_t StartResult = 0;  // not 0: the start fails with it
  std::string StartDescription = "Firmware update start refused";
  int DurationMs = 1000;         // running time; negative: until finished by hand
  std::int32_t FinalStatus = 0;  // status when the running time is over
  std::string FinalText = "Firmware update completed";
  int CancelDelayMs = 0;  // a cancel takes effect this late; negative: never
};

struct TDeviceConfig {
  std::string SerialNumber = "0012345678901234";
  std::string FnSerialNumber = "9999078900001234";
  std::string Name = "KKT Emulator";
  std::string FirmwareVersion = "3.0";
  std::int32_t FirmwareBuild = 1234;
  double FirmwareDate = 45292.0;  // 2024-01-01, days since 1899-12-30
  std::int32_t EcrMode = 2;       // shift open
  std::int32_t EcrAdvancedMode = 0;
  std::int32_t DeviceConnectionType = 6;
  std::string License = "LICENSE-0001";
  std::string LicenseSignature = "SIGNATURE-0001";
  std::int32_t AccessCode = 0;
  std::vector<TScriptedAnswer> Answers;
  std::map<std::string, TOperationScript> Operations;
  TFirmwareScript Firmware;
  // What DiscoverDevices reports: each entry a device object ({"connection_params":
  // ...}) or a bare connection_params object.
  std::vector<TJson> DiscoveryDevices;
  bool Verbose = false;
};

// Reads a scenario file's object (keys as in TDeviceConfig, snake_case; frames
// and answers as hex text; "firmware_date" as days or "yyyy-mm-dd"). Unknown
// keys are refused so that a typo does not pass unnoticed. Throws
// std::runtime_error with the reason.
TDeviceConfig DeviceConfigFromJson(const TJson& Scenario);

class TEmulator {
 public:
  explicit TEmulator(TDeviceConfig Config = {});
  ~TEmulator();
  TEmulator(const TEmulator&) = delete;
  TEmulator& operator=(const TEmulator&) = delete;

  // Listens on Address:Port (0: any free port), a loopback address: 127.0.0.1
  // or another of 127/8, or "::1" where the machine has IPv6 loopback. Throws
  // std::runtime_error for another address or when the port cannot be bound.
  void Start(std::uint16_t Port = 0, const std::string& Address = "127.0.0.1");
  // Closes the listener and every connection; waits for the emulator thread.
  void Stop();
  std::uint16_t Port() const;

  // Link faults.
  void DropNow();                  // closes every open connection, and returns once it has
  void DropAfter(int Operations);  // answers that many more, then drops (negative: off)
  void Hang();                     // answers are held back ...
  void Release();                  // ... until released
  void Refuse(bool On);            // new connections are closed at once
  // Answer faults, each for the next answer only.
  void RepeatNextAnswer(int Copies);  // that many copies follow it (1: sent twice; many: a flood)
  void DelayNextAnswer(int DelayMs);  // it comes this late (after a client's time-out, say)

  // Scripting while running.
  void AddAnswer(TScriptedAnswer Answer);  // checked before the configured ones
  void SetOperation(const std::string& Op, TOperationScript Script);
  void ClearOperation(const std::string& Op);
  void SetFirmwareScript(TFirmwareScript Script);
  // Ends a running firmware update now with this status.
  void FinishFirmwareUpdate(std::int32_t Status, const std::string& Text);

  // Device state.
  std::int32_t EcrMode() const;
  void SetEcrMode(std::int32_t Mode);
  std::int32_t FirmwareStatus() const;
  bool FirmwareCancelRequested() const;
  std::uint64_t OperationCount() const;
  std::uint64_t ConnectionCount() const;
  // Names of the latest operations handled (at most 10000), in order.
  std::vector<std::string> OperationLog() const;
  // The last value a connection sent for a driver property (null when never sent).
  TJson LastProperty(const std::string& Name) const;

  struct TImpl;

 private:
  std::shared_ptr<TImpl> Impl;
};

// A plain client of the line protocol, for tests and benchmarks. Not thread-safe.
class TEmulatorClient {
 public:
  TEmulatorClient();
  ~TEmulatorClient();
  TEmulatorClient(const TEmulatorClient&) = delete;
  TEmulatorClient& operator=(const TEmulatorClient&) = delete;

  // Throws std::runtime_error when the connection fails within TimeoutMs.
  void Connect(std::uint16_t Port, int TimeoutMs = 5000);
  // One request and its answer; throws on a lost link or a time-out.
  TJson Call(const std::string& Op, const TJson& Props, int TimeoutMs = 5000);
  // The same with the request already as a line (no trailing line end).
  std::string CallLine(const std::string& Line, int TimeoutMs = 5000);
  bool IsOpen() const;
  void Close();

  struct TImpl;

 private:
  std::unique_ptr<TImpl> Impl;
};

}  // namespace kktemu
