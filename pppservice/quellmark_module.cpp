/*
 * Runs the service around the links: it reads the settings, points the log at its file, keeps the
 * firewall rules and starts and stops one link per device. ServiceStart reloads the settings, then
 * adds each device's rules before starting its link; a failure on the way undoes both. ServiceStop
 * ends the links first and then removes the rules, going by the settings held since the start.
 * Each slow step is announced through Progress, which points to the caller's object only while
 * ServiceStart or ServiceStop runs.
 */
#include "pppservice/quellmark_module.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "pppservice/log_file.h"
#include "pppservice/platform/event_log.h"
#include "pppservice/platform/registry.h"
#include "pppservice/version_info.h"
#include "server/platform/fs_path.h"
#include "server/platform/paths.h"

namespace quellmark {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kEventId = 1;
const std::string kStartRule(61, '=');

// Both parts are UTF-8 and pass through a path object, so names outside the ANSI code page survive
// and the separator is the platform's own.
std::string Join(const std::string& Folder, const std::string& Name) {
  return vessor::platform::PathToUtf8(vessor::platform::Utf8Path(Folder) /
                                      vessor::platform::Utf8Path(Name));
}

}  // namespace

// The rule's name is built from the port and the direction alone, so a delete finds what an
// earlier add made: port 7777 gives "quellmark_7777_IN" and "quellmark_7777_OUT". A change to the
// name here must be made in both the add and the delete. "/C" makes cmd.exe end after the command,
// which lets the caller wait for an exit code.
std::string FirewallCommandParameters(EFirewallAction Action, std::int32_t TCPPort) {
  const std::string p = std::to_string(TCPPort);
  switch (Action) {
    case EFirewallAction::AddIn:
      return "/C netsh advfirewall firewall add rule name=quellmark_" + p +
             "_IN protocol=TCP localport=" + p + " action=allow dir=IN";
    case EFirewallAction::AddOut:
      return "/C netsh advfirewall firewall add rule name=quellmark_" + p +
             "_OUT protocol=TCP localport=" + p + " action=allow dir=OUT";
    case EFirewallAction::DeleteIn:
      return "/C netsh advfirewall firewall delete rule name=quellmark_" + p + "_IN";
    case EFirewallAction::DeleteOut:
      return "/C netsh advfirewall firewall delete rule name=quellmark_" + p + "_OUT";
  }
  return std::string();
}

// Binds the shell, the event log and the executable's folder to the real system. NewLink is not
// set here; while it is empty, ServiceStart makes TPPPServiceV2 links.
TQuellmarkSystem DefaultQuellmarkSystem() {
  TQuellmarkSystem s;
  s.RunShell = &platform::RunShellCommand;
  s.ReportEvent = [](std::uint16_t Type, std::uint32_t EventId, const std::string& Text) {
    return platform::ReportEventText(kServiceName, Type, 0, EventId, Text);
  };
  s.ExecutableDir = vessor::platform::ExecutableDir();
  return s;
}

Tquellmark::Tquellmark(TQuellmarkSystem NewSystem)
    : System(std::move(NewSystem)), FParams(std::make_unique<TPPPServiceSettings>()) {
  // FParams already holds default settings at this point, so LoadSettings has something to fall
  // back on when the file cannot be read. It runs before the first log line so that the line goes
  // to the configured file.
  LoadSettings();
  GetLogFile().Debug("Service Create");
}

Tquellmark::~Tquellmark() {
  GetLogFile().Debug("Service Destroy");
  // Covers a service object destroyed without a ServiceStop; after one, the list is empty and
  // nothing happens.
  StopLinks();
}

std::string Tquellmark::GetConfigFileName() const {
  return Join(System.ExecutableDir, kConfigFileName);
}

void Tquellmark::LoadSettings() {
  TLogFile& log = GetLogFile();
  // A file that cannot be read keeps the settings held so far.
  auto fresh = std::make_unique<TPPPServiceSettings>();
  // Reading goes into a separate object that replaces FParams only on success, so a failure
  // halfway cannot leave a mix of old and new values.
  try {
    fresh->ReadFromFile(GetConfigFileName());
    FParams = std::move(fresh);
  } catch (const std::exception& e) {
    log.Error(std::string("Settings not read: ") + e.what());
  }
  std::string problem;
  try {
    const fs::path logFile = vessor::platform::Utf8Path(FParams->LogFile);
    // A name with a folder, such as "logs/q.log", is used as written. A bare name, such as
    // "quellmark.log", is placed beside the executable and not in the current directory.
    if (logFile.has_parent_path()) {
      // A relative folder is taken from the current directory.
      std::error_code ec;
      // The error code is not looked at here: if the folder could not be made, opening the file
      // below fails and supplies the text.
      fs::create_directories(logFile.parent_path(), ec);
      log.SetFileName(FParams->LogFile);
    } else {
      log.SetFileName(Join(System.ExecutableDir, FParams->LogFile));
    }
  } catch (const std::exception& e) {
    problem = e.what();
    log.SetFileName(Join(System.ExecutableDir, kDefaultLogFile));
  }
  // The switch is set before the trial Open and the error lines below, so they follow the new
  // setting.
  log.SetEnabled(FParams->Log);
  // A name the file system refuses ("Жур|нал.log") or a folder that cannot be
  // made (a missing drive) shows only when the file is opened: try it now, so
  // that the log goes beside the executable instead of nowhere.
  if (problem.empty()) {
    problem = log.Open();
    if (!problem.empty()) {
      log.SetFileName(Join(System.ExecutableDir, kDefaultLogFile));
      log.Open();
    }
  }
  // Reported last, once the log has its final file, so the message lands there and can name it.
  if (!problem.empty())
    log.Error("LogFile \"" + FParams->LogFile + "\" of " + GetConfigFileName() +
              " cannot be a file name: " + problem + "; the log goes to " + log.FileName());
}

// Runs one netsh command and logs how it ended. No outcome of the command is passed on, so a rule
// that could not be added or removed does not keep a link from starting or stopping.
void Tquellmark::RunFirewallCommand(EFirewallAction Action, const TPPPDevice& Device) {
  TLogFile& log = GetLogFile();
  const std::string parameters = FirewallCommandParameters(Action, Device.TCPPort);
  const std::string command = "cmd.exe " + parameters;
  // The announced time is longer than the command's own limit, so a command that times out is
  // still within its step.
  Progress->BeginStep(kFirewallCommandTimeoutMs + kStepSlackMs);
  try {
    const platform::TShellResult r =
        System.RunShell("cmd.exe", parameters, kFirewallCommandTimeoutMs);
    switch (r.State) {
      case platform::TShellResult::EState::Done:
        if (r.ExitCode == 0)
          log.Debug(command + ": exit code 0");
        else
          log.Error(command + ": exit code " + std::to_string(r.ExitCode));
        break;
      case platform::TShellResult::EState::NotRun:
        log.Debug(command + ": not run, this system has no Windows firewall");
        break;
      case platform::TShellResult::EState::StartFailed:
        log.Error(command + ": could not start: " + r.Error);
        break;
      case platform::TShellResult::EState::TimedOut:
        log.Error(command + ": did not end within " +
                  std::to_string(kFirewallCommandTimeoutMs / 1000) + " s");
        break;
    }
  } catch (const std::exception& e) {
    log.Error(command + ": " + e.what());
  }
}

void Tquellmark::AddFirewallRules(const TPPPDevice& Device) {
  if (!FParams->AddFirewallRule) return;
  RunFirewallCommand(EFirewallAction::AddIn, Device);
  RunFirewallCommand(EFirewallAction::AddOut, Device);
}

void Tquellmark::DeleteFirewallRules(const TPPPDevice& Device) {
  if (!FParams->AddFirewallRule) return;
  RunFirewallCommand(EFirewallAction::DeleteIn, Device);
  RunFirewallCommand(EFirewallAction::DeleteOut, Device);
}

void Tquellmark::StopLinks() {
  // One after the other, in the order they were started.
  for (auto& link : FServices) {
    if (!link) continue;
    // Links stop one at a time and each may use its full waiting time, so each gets a step of its
    // own and not one bound for all.
    Progress->BeginStep(LinkStopBoundMs());
    // Destroying a link is what stops it: its destructor calls Stop.
    link.reset();
  }
  FServices.clear();
}

std::uint32_t Tquellmark::LinkStartBoundMs() const {
  return System.Timings.StartPauseMs + kStepSlackMs;
}

// With the default timings this is 10000 + 500 ms plus the slack: the longest wait for the link
// thread and the pause that follows a stop.
std::uint32_t Tquellmark::LinkStopBoundMs() const {
  const TLinkTimings& t = System.Timings;
  return t.StopWaitMs + t.AfterStopPauseMs + kStepSlackMs;
}

bool Tquellmark::ServiceStart(vessor::IStepProgress& StartProgress) {
  Progress = &StartProgress;
  TLogFile& log = GetLogFile();
  bool started = false;
  // The devices whose rules were added by this start, for the roll-back.
  std::vector<TPPPDevice> withRules;
  try {
    LoadSettings();
    log.Debug(kStartRule);
    log.Debug("  Запуск службы");
    log.Debug(kStartRule);
    log.Debug("version " + VersionToString(GetModuleVersion()));
    // Links left from an earlier start must end before new ones are made for the same ports.
    StopLinks();
    for (const TPPPDevice& device : FParams->Devices) {
      AddFirewallRules(device);
      // Recorded before the link is started, so the roll-back also covers the device whose link
      // fails.
      withRules.push_back(device);
      Progress->BeginStep(LinkStartBoundMs());
      FServices.push_back(System.NewLink
                              ? System.NewLink()
                              : std::make_unique<TPPPServiceV2>(System.Api, System.Timings));
      // The link is already in the list, so StopLinks reaches it even when Start throws. Start
      // throws when the library is not loaded; a failed initialization on the link thread only
      // ends that thread and does not fail the service start.
      FServices.back()->Start(device);
    }
    started = true;
    if (!System.ReportEvent(platform::kEventLogInformation, kEventId, "Служба запущена"))
      log.Error("The event-log entry of the start was not written");
  } catch (const std::exception& e) {
    // A failed start leaves nothing running and no rule behind.
    StopLinks();
    for (const TPPPDevice& device : withRules) DeleteFirewallRules(device);
    const std::string text = std::string("Ошибка при запуске службы: ") + e.what();
    log.Error(text);
    if (!System.ReportEvent(platform::kEventLogError, kEventId, text))
      log.Error("The event-log entry of the failed start was not written");
    // Not redundant: an exception raised while reporting the successful start arrives here with
    // the flag already true.
    started = false;
  }
  // The caller's object need not outlive this call, and the destructor's StopLinks still uses
  // Progress.
  Progress = &vessor::NoStepProgress();
  return started;
}

void Tquellmark::ServiceStop(vessor::IStepProgress& StopProgress) {
  Progress = &StopProgress;
  TLogFile& log = GetLogFile();
  log.Debug(kStartRule);
  log.Debug("  Остановка службы");
  log.Debug(kStartRule);
  StopLinks();
  for (const TPPPDevice& device : FParams->Devices) DeleteFirewallRules(device);
  Progress = &vessor::NoStepProgress();
}

// Registers the executable as the event source's message file and sets the service's description.
// A registry error is not caught here and reaches the caller, whereas ServiceAfterUninstall only
// logs one, so that a source that is already gone does not make the removal fail.
void Tquellmark::ServiceAfterInstall() {
  GetLogFile().Debug("Установка службы");
  platform::RegistryWriteString(kEventLogSourceKey, "EventMessageFile",
                                vessor::platform::ExecutablePath());
  platform::RegistryWriteDword(kEventLogSourceKey, "TypesSupported", 7);
  platform::RegistryWriteString(
      std::string("\\SYSTEM\\CurrentControlSet\\Services\\") + kServiceName, "Description",
      kServiceDescription);
}

void Tquellmark::ServiceAfterUninstall() {
  GetLogFile().Debug("Деинсталляция службы");
  try {
    platform::RegistryDeleteKey(kEventLogSourceKey);
  } catch (const std::exception& e) {
    GetLogFile().Error(std::string("Event-log source not removed: ") + e.what());
  }
}

}  // namespace quellmark
