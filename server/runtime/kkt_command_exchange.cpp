/*
 * Wraps one driver call in a task record and a pair of traffic-log entries. Control passes to the
 * site and back: the site receives a callback, prepares its link and calls it, and the callback
 * talks to the driver host. A single record lives through the whole run and is changed in place,
 * so each publish shows the fields set by earlier stages.
 */
#include "server/runtime/kkt_command_exchange.h"

#include "server/runtime/kkt_command_names.h"
#include "server/runtime/kkt_driver_thread_host.h"
#include "server/runtime/kkt_traffic_log.h"

namespace vessor {

// Zero and negative requests both count as not given: 0 and -5 become 30000, while 1 stays 1.
std::int32_t KktCommandTimeoutMs(std::int32_t Requested) {
  return Requested <= 0 ? kKktCommandDefaultTimeoutMs : Requested;
}

std::int32_t RunKktCommandExchange(IKktCommandExchangeSite& Site, IClock& Clock, const TBytes& Tx,
                                   TBytes& Rx, std::int32_t TimeoutMs, std::string* Description) {
  const std::int32_t timeoutMs = KktCommandTimeoutMs(TimeoutMs);
  TTaskStatus task;
  InitTaskStatus(task);
  task.Active = true;
  task.TaskName = "send_command";
  task.Progress = 0;
  task.Stage = "waiting for driver";
  task.StartedAt = Clock.Now();

  // Captures locals by reference, so the site must call it before SendOverLink returns and must
  // not keep it.
  auto send = [&](const TKktCommandLink& Link) -> std::int32_t {
    task.Progress = 50;
    task.Stage = "waiting for KKT response";
    Site.PublishCommandTask(task);

    const std::string code = FormatKktCommandCode(Tx);
    LogTrafficCommand(Link.TrafficLog, Link.Params, code, Tx, timeoutMs, Link.TrafficClock);
    TKktCommandOutcome outcome;
    outcome.TimeoutMs = timeoutMs;
    std::int64_t exchangeMs = 0;
    const std::uint64_t driverStart = GetTickMs();
    outcome.Result = Link.Host.SendCommand(Tx, Rx, timeoutMs, exchangeMs, outcome.DriverCode,
                                           outcome.Description);
    outcome.DriverMs = ElapsedMs(driverStart);
    LogTrafficCommandResult(Link.TrafficLog, code, Rx, outcome.Result, outcome.Description,
                            exchangeMs, Link.TrafficClock);
    outcome.Connected = outcome.Result != -1;
    Site.RecordCommandOutcome(Tx, Rx, outcome);
    if (Description) *Description = outcome.Description;

    task.Progress = 100;
    task.Stage = "finished";
    task.ResultCode = outcome.DriverCode;
    task.ResultDescription = outcome.Description;
    task.FinishedAt = Clock.Now();
    Site.PublishCommandTask(task);
    return outcome.Result;
  };

  std::int32_t result = 0;
  try {
    // Inside the try, so a BeginCommandTask that throws is still followed by EndCommandTask.
    Site.BeginCommandTask(task);
    result = Site.SendOverLink(send);
  } catch (...) {
    Site.EndCommandTask(task);
    throw;
  }
  Site.EndCommandTask(task);
  return result;
}

}  // namespace vessor
