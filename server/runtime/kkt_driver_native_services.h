// Direct access for trusted code to selected members of one connection's outside
// driver object, beyond the fixed operations of TKktDriver. Every operation but
// GetNativeKind and SupportsConnectionUri runs only inside a command subscriber
// callback or a trusted native operation of the calling thread (see
// kkt_driver_command_subscribers.h) and raises otherwise. Operations run on the
// driver's own thread; failures are exceptions with the driver's text.
#pragma once

#include <cstdint>
#include <string>

namespace vessor {

enum class TKktDriverNativeKind : std::int32_t { Unknown = 0, MavrelAutomation = 1 };

class IKktDriverNativeServices {
 public:
  virtual ~IKktDriverNativeServices() = default;
  virtual TKktDriverNativeKind GetNativeKind() = 0;
  virtual bool SupportsConnectionUri() = 0;
  virtual bool GetDriverFlag() = 0;
  virtual void SetDriverFlag(bool Value) = 0;
  virtual std::int32_t GetResultCode() = 0;
  virtual std::string GetResultDescription() = 0;
  virtual std::string GetDriverText() = 0;
  virtual std::int32_t GetEcrMode() = 0;
  virtual std::int32_t GetConnectionType() = 0;
  virtual void SetConnectionType(std::int32_t Value) = 0;
  virtual std::string GetConnectionUri() = 0;
  virtual void SetConnectionUri(const std::string& Value) = 0;
  virtual std::int32_t GetProtocolType() = 0;
  virtual void SetProtocolType(std::int32_t Value) = 0;
  virtual std::int32_t GetTimeoutMs() = 0;
  virtual void SetTimeoutMs(std::int32_t Value) = 0;
  virtual std::int32_t GetConnectTimeoutMs() = 0;
  virtual void SetConnectTimeoutMs(std::int32_t Value) = 0;
  virtual std::int32_t GetIntegerOptionA() = 0;
  virtual void SetIntegerOptionA(std::int32_t Value) = 0;
  virtual std::int32_t GetIntegerOptionB() = 0;
  virtual void SetIntegerOptionB(std::int32_t Value) = 0;
  virtual bool GetBooleanOption() = 0;
  virtual void SetBooleanOption(bool Value) = 0;
  virtual std::int32_t GetExchangeMode() = 0;
  virtual void SetExchangeMode(std::int32_t Value) = 0;
  virtual std::string GetResponseHex() = 0;
  virtual void SetRequestHex(const std::string& Value) = 0;
  virtual std::int32_t Connect() = 0;
  virtual std::int32_t Disconnect() = 0;
  virtual std::int32_t Exchange() = 0;
  virtual std::int32_t CallMethodA() = 0;
  virtual std::int32_t CallMethodB() = 0;
  virtual std::int32_t CallMethodC() = 0;
  virtual std::int32_t CallMethodD() = 0;
  virtual std::int32_t RequestEcrStatus() = 0;
  virtual std::string GetFirmwareFileName() = 0;
  virtual void SetFirmwareFileName(const std::string& Value) = 0;
  virtual std::int32_t GetFirmwareUpdateType() = 0;
  virtual void SetFirmwareUpdateType(std::int32_t Value) = 0;
  virtual std::int32_t GetFirmwareUpdateStatus() = 0;
  virtual std::string GetFirmwareUpdateStatusText() = 0;
  virtual std::int32_t StartFirmwareUpdate() = 0;
  virtual std::int32_t CancelFirmwareUpdate() = 0;
  // Exchange mode 1, the request hex, Exchange; the response hex is read whatever
  // the result.
  virtual std::int32_t ExchangeHex(const std::string& RequestHex, std::string& ResponseHex) = 0;
};

}  // namespace vessor
