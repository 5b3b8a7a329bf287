// Shared by the driver tests: drivers over the emulated object, wrapped in a
// recorder, and a decorator that makes chosen members fail.
#pragma once

#include <set>
#include <string>

#include "emulator/kktemu.h"
#include "server/runtime/kkt_driver.h"

namespace vessor::testing_support {

// Throws EKktDriverCallError("<member> failed in the driver") for the named
// members; passes everything else on.
class TFaultyDriverObject : public platform::IKktDriverObject {
 public:
  TFaultyDriverObject(std::unique_ptr<platform::IKktDriverObject> Inner, std::set<std::string> Fail)
      : Inner(std::move(Inner)), Fail(std::move(Fail)) {}
  void Put(const std::string& M, const platform::TKktDriverValue& V) override {
    Check(M);
    Inner->Put(M, V);
  }
  platform::TKktDriverValue Get(const std::string& M) override {
    Check(M);
    return Inner->Get(M);
  }
  std::int32_t Call(const std::string& M) override {
    Check(M);
    return Inner->Call(M);
  }

 private:
  void Check(const std::string& M) {
    if (Fail.count(M)) throw platform::EKktDriverCallError(M + " failed in the driver");
  }
  std::unique_ptr<platform::IKktDriverObject> Inner;
  std::set<std::string> Fail;
};

// Settings whose driver objects are emulated ones, recorded into Log and failing
// on the members in Fail.
inline TKktDriverSettings RecordedSettings(std::shared_ptr<platform::TKktDriverCallLog> Log,
                                           std::set<std::string> Fail = {},
                                           std::int32_t AccessCode = 0) {
  TKktDriverSettings s;
  s.AccessCode = AccessCode;
  s.ObjectFactory = [Log, Fail]() -> std::unique_ptr<platform::IKktDriverObject> {
    std::unique_ptr<platform::IKktDriverObject> obj = platform::CreateEmulatedKktDriverObject();
    if (!Fail.empty()) obj = std::make_unique<TFaultyDriverObject>(std::move(obj), Fail);
    return std::make_unique<platform::TRecordingKktDriverObject>(std::move(obj), Log);
  };
  return s;
}

// Parameters of a tcp connection to an emulator on this machine.
inline TConnectionParams EmulatorParams(std::uint16_t Port, std::int32_t TimeoutMs = 3000) {
  TConnectionParams p;
  p.ConnectionType = "tcp";
  p.ProtocolType = TOptional<std::int32_t>::Some(0);
  p.ConnectionTimeoutMs = TimeoutMs;
  p.IpAddress = TOptional<std::string>::Some("127.0.0.1");
  p.TcpPort = TOptional<std::int32_t>::Some(Port);
  p.PlainTransfer = TOptional<bool>::Some(false);
  return p;
}

}  // namespace vessor::testing_support
