// The service module of "quellmark": its settings, its links (one per device),
// the firewall rules of their TCP ports, the event-log entries of a start and
// the event-log source that installing registers.
//
// The service framework calls every member on its service thread, one at a
// time. Nothing here raises: failures are logged, a failed start is reported to
// the event log and by ServiceStart's result.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pppservice/platform/shell_runner.h"
#include "pppservice/ppp_service_settings.h"
#include "pppservice/ppp_service_v2.h"
#include "server/platform/service_progress.h"

namespace quellmark {

inline constexpr const char* kServiceName = "quellmark";
inline constexpr const char* kServiceDisplayName = "Tandrel:  Ambrel";
inline constexpr const char* kServiceDescription = "Tandrel: Ambrel";
inline constexpr std::uint32_t kServiceWaitHintMs = 5000;
inline constexpr const char* kEventLogSourceKey =
    "\\SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\quellmark";
inline constexpr std::uint32_t kFirewallCommandTimeoutMs = 10000;
// What a step's bound allows beyond its own time limit (log lines, freeing).
inline constexpr std::uint32_t kStepSlackMs = 5000;

enum class EFirewallAction { AddIn, AddOut, DeleteIn, DeleteOut };

// The parameters of "cmd.exe" for one firewall action on TCPPort.
std::string FirewallCommandParameters(EFirewallAction Action, std::int32_t TCPPort);

// What the module uses of the system; tests replace parts of it.
struct TQuellmarkSystem {
  // Runs the shell with parameters, waited for up to a time-out.
  std::function<platform::TShellResult(const std::string& Program, const std::string& Parameters,
                                       std::uint32_t TimeoutMs)>
      RunShell;
  // Writes one event-log entry of the service's source; false when it failed.
  std::function<bool(std::uint16_t Type, std::uint32_t EventId, const std::string& Text)>
      ReportEvent;
  std::string ExecutableDir;
  TSkelbyApi* Api = nullptr;  // the process-wide binding when null
  TLinkTimings Timings;
  // Makes the link of one device; by default a TPPPServiceV2 over Api with Timings.
  std::function<std::unique_ptr<TPPPServiceV2>()> NewLink;
};

// The real system: the shell, the event log, the executable's folder.
TQuellmarkSystem DefaultQuellmarkSystem();

class Tquellmark {
 public:
  // ServiceCreate.
  explicit Tquellmark(TQuellmarkSystem System = DefaultQuellmarkSystem());
  // ServiceDestroy: stops and frees every link.
  ~Tquellmark();
  Tquellmark(const Tquellmark&) = delete;
  Tquellmark& operator=(const Tquellmark&) = delete;

  // True when the service runs. Progress hears each bounded step (a firewall
  // command, a link's start or stop) with its bound before the step begins.
  bool ServiceStart(vessor::IStepProgress& Progress = vessor::NoStepProgress());
  void ServiceStop(vessor::IStepProgress& Progress = vessor::NoStepProgress());
  // Raise vessor::platform::EOSError when the registry refuses.
  void ServiceAfterInstall();
  void ServiceAfterUninstall();

  void LoadSettings();
  void AddFirewallRules(const TPPPDevice& Device);
  void DeleteFirewallRules(const TPPPDevice& Device);
  std::string GetConfigFileName() const;

  const TPPPServiceSettings& Params() const { return *FParams; }
  std::size_t LinkCount() const { return FServices.size(); }

 private:
  void RunFirewallCommand(EFirewallAction Action, const TPPPDevice& Device);
  void StopLinks();
  // The longest a link's start or stop may take, with what surrounds it.
  std::uint32_t LinkStartBoundMs() const;
  std::uint32_t LinkStopBoundMs() const;

  TQuellmarkSystem System;
  std::unique_ptr<TPPPServiceSettings> FParams;
  std::vector<std::unique_ptr<TPPPServiceV2>> FServices;
  // The progress of the start or stop that runs, else none.
  vessor::IStepProgress* Progress = &vessor::NoStepProgress();
};

}  // namespace quellmark
