// The driver wrapper: one TKktDriver, and one outside driver object, per device
// connection. It turns connection parameters into driver property writes and a
// connect call, passes command frames as hex text, runs the connection check, the
// metrics read and discovery.
//
// Threads: a wrapper is created, used and destroyed on one thread (its
// connection's driver host thread, or the discovery helper's main thread). It has
// no locks. Failures of driver calls are exceptions (platform::EKktDriverCallError)
// that reach the caller, except where Connect, the destructor and DiscoverDevices
// say otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/foundation/api_types.h"
#include "server/foundation/json_utils.h"
#include "server/platform/kkt_driver_object.h"
#include "server/runtime/kkt_driver_native_services.h"
// The exchange's hex rules: BytesToHexText, HexTextToBytes.
#include "server/text/hex.h"

namespace vessor {

using TMicrosecondClock = std::function<std::int64_t()>;

// What every driver of this process is made with.
struct TKktDriverSettings {
  // "kkt_driver": "emulator" or, on Windows, a COM ProgID or braced CLSID.
  std::string DriverClass = platform::kEmulatedKktDriverClass;
  // "kkt_access_code" (0..99), written before status and metrics queries. A device
  // secret: never logged.
  std::int32_t AccessCode = 0;
  // When set, makes the driver object instead of DriverClass (tests wrap the
  // emulated object in a recorder this way).
  std::function<std::unique_ptr<platform::IKktDriverObject>()> ObjectFactory;
  // The exchange timer; MonotonicMicroseconds when unset.
  TMicrosecondClock MicrosecondClock;
};

// Written once at start-up, before the first driver is made.
void SetDefaultKktDriverSettings(const TKktDriverSettings& Settings);
TKktDriverSettings DefaultKktDriverSettings();

// The wrapper's name of the access-code property of the driver.
inline constexpr const char* kAccessCodeMember = "AccessCode";
// Result of the table write, which this driver binding does not offer.
inline constexpr std::int32_t kTableWriteNotSupported = -2;
inline constexpr const char* kDefaultTcpAddress = "192.168.137.111";
inline constexpr std::int32_t kDefaultTcpPort = 7778;
inline constexpr std::int32_t kDefaultDiscoveryTimeoutMs = 15000;

class TKktDriver {
 public:
  // The virtual constructor: sets up the thread's apartment, creates the driver
  // object and switches the driver's own log off. Throws when the object cannot be
  // made; the apartment is then undone.
  explicit TKktDriver(const TKktDriverSettings& Settings = DefaultKktDriverSettings());
  // Must run on the creating thread; every step logs its failure and goes on.
  virtual ~TKktDriver();
  TKktDriver(const TKktDriver&) = delete;
  TKktDriver& operator=(const TKktDriver&) = delete;

  virtual std::int32_t ExchangeRaw(const TBytes& Request, TBytes& Response, std::int32_t TimeoutMs);
  virtual std::shared_ptr<IKktDriverNativeServices> GetNativeServices();
  // Throws std::runtime_error "Connect failed at <stage>: <message>" when a driver
  // call fails or the COM port name is malformed.
  virtual std::int32_t Connect(const TConnectionParams& Params, bool PiotFlag,
                               const std::string& DriverLogFileName);
  virtual std::int32_t Disconnect();
  virtual std::int32_t SendCommand(const TBytes& Request, TBytes& Response, std::int32_t TimeoutMs);
  virtual std::int32_t UpdateFirmware(const std::string& FileName, std::int32_t UpdateType);
  virtual std::int32_t SearchDevices(std::vector<TConnectionParams>& List);
  virtual std::int32_t DiscoverDevices(std::int32_t TimeoutMs, std::string& Json);
  virtual std::int32_t WriteTables(const std::string& FileName);
  virtual std::int32_t CheckConnection();
  virtual void ReadMetrics(TKKTMetrics& Metrics);
  virtual void GetStatus(TKKTStatus& Status);

  // The driver object (null after a failed creation); for the native services.
  platform::IKktDriverObject* DriverObject() const { return Driver.get(); }

  bool Connected = false;
  TConnectionParams Params;
  std::int32_t Progress = 0;
  std::int32_t LastResultCode = 0;
  std::string LastResultDescription = "OK";
  std::int64_t LastElapsedMs = 0;

 protected:
  TKktDriverSettings Settings;
  std::shared_ptr<IKktDriverNativeServices> NativeServices;
  std::unique_ptr<platform::IKktDriverObject> Driver;
  bool ComInitialized = false;
  std::uint64_t OwnerThreadId = 0;

 private:
  std::int64_t NowMicroseconds() const;
  std::string DriverText(const char* Member);
  std::string DriverText(const std::string& Member);
};

// The replaceable driver class: CreateKktDriver makes every driver through it.
using TKktDriverClass = std::function<std::unique_ptr<TKktDriver>(const TKktDriverSettings&)>;
// Written once at start-up; an empty value restores TKktDriver.
void SetKktDriverClass(TKktDriverClass Class);
std::unique_ptr<TKktDriver> CreateKktDriver();
std::unique_ptr<TKktDriver> CreateKktDriver(const TKktDriverSettings& Settings);

// The native services over one wrapper's driver object. Made only by
// TKktDriver::GetNativeServices; the wrapper detaches it when it is destroyed.
class TKktDriverNativeServices : public IKktDriverNativeServices {
 public:
  explicit TKktDriverNativeServices(TKktDriver* Owner) : Owner(Owner) {}
  void DetachOwner() { Owner = nullptr; }

  TKktDriverNativeKind GetNativeKind() override { return TKktDriverNativeKind::MavrelAutomation; }
  bool SupportsConnectionUri() override { return false; }
  bool GetDriverFlag() override;
  void SetDriverFlag(bool Value) override;
  std::int32_t GetResultCode() override;
  std::string GetResultDescription() override;
  std::string GetDriverText() override;
  std::int32_t GetEcrMode() override;
  std::int32_t GetConnectionType() override;
  void SetConnectionType(std::int32_t Value) override;
  std::string GetConnectionUri() override;
  void SetConnectionUri(const std::string& Value) override;
  std::int32_t GetProtocolType() override;
  void SetProtocolType(std::int32_t Value) override;
  std::int32_t GetTimeoutMs() override;
  void SetTimeoutMs(std::int32_t Value) override;
  std::int32_t GetConnectTimeoutMs() override;
  void SetConnectTimeoutMs(std::int32_t Value) override;
  std::int32_t GetIntegerOptionA() override;
  void SetIntegerOptionA(std::int32_t Value) override;
  std::int32_t GetIntegerOptionB() override;
  void SetIntegerOptionB(std::int32_t Value) override;
  bool GetBooleanOption() override;
  void SetBooleanOption(bool Value) override;
  std::int32_t GetExchangeMode() override;
  void SetExchangeMode(std::int32_t Value) override;
  std::string GetResponseHex() override;
  void SetRequestHex(const std::string& Value) override;
  std::int32_t Connect() override;
  std::int32_t Disconnect() override;
  std::int32_t Exchange() override;
  std::int32_t CallMethodA() override;
  std::int32_t CallMethodB() override;
  std::int32_t CallMethodC() override;
  std::int32_t CallMethodD() override;
  std::int32_t RequestEcrStatus() override;
  std::string GetFirmwareFileName() override;
  void SetFirmwareFileName(const std::string& Value) override;
  std::int32_t GetFirmwareUpdateType() override;
  void SetFirmwareUpdateType(std::int32_t Value) override;
  std::int32_t GetFirmwareUpdateStatus() override;
  std::string GetFirmwareUpdateStatusText() override;
  std::int32_t StartFirmwareUpdate() override;
  std::int32_t CancelFirmwareUpdate() override;
  std::int32_t ExchangeHex(const std::string& RequestHex, std::string& ResponseHex) override;

 private:
  // The access check; returns the driver object.
  platform::IKktDriverObject& Checked();
  std::int32_t GetInt(const char* Member);
  std::string GetText(const char* Member);
  bool GetBool(const char* Member);

  TKktDriver* Owner;
};

// The microsecond clock that times exchanges.
std::int64_t MonotonicMicroseconds();
std::int64_t ElapsedMicroseconds(std::int64_t Start, const TMicrosecondClock& Now = {});
std::int64_t ElapsedMillisecondsRoundedUp(std::int64_t Start, const TMicrosecondClock& Now = {});

// The JSON of the built-in search results: {"devices": [...]}, compact.
std::string BuildSearchResultJson(const std::vector<TConnectionParams>& List);
TJson EmptyKktMetricsJson();

// The COM port number of "COMn" (all digits); throws std::runtime_error for a
// malformed name.
std::int32_t ParseComPortNumber(const std::string& ComPort);

// A local date-time as the system's short date ("dd.mm.yyyy"), followed by a blank
// and the long time ("hh:nn:ss") only when the time of day is not zero.
std::string FormatShortDateLongTime(TDateTime Value);

}  // namespace vessor
