// The server object's composition, start, stop and release, and the run of
// the listener's accept loop.
#include <exception>
#include <stdexcept>

#include "server/foundation/errors.h"
#include "server/foundation/json_utils.h"
#include "server/foundation/logger.h"
#include "server/frontend/http.h"
#include "server/frontend/json_rpc.h"
#include "server/frontend/rpc_stack.h"
#include "server/runtime/kkt_bypass_manager.h"
#include "server/runtime/kkt_runtime.h"
#include "server/runtime/kkt_runtime_registry.h"
#include "server/runtime/service_options.h"
#include "server/runtime/udp_search_broadcast.h"

namespace vessor {

namespace {

// Sessions that expired give back the manual-mode devices they kept connected.
void ReleaseExpiredManualSessions(TKktRuntimeRegistry& Registry,
                                  const std::vector<std::string>& Expired) {
  static const std::string kPurpose = "sessions_expired";
  for (const TKKTStatus& device : Registry.GetDeviceStatuses()) {
    const std::string& id = device.Id;
    TKktRuntime* runtime = nullptr;
    if (id.empty() || !Registry.TryAcquireRuntime(id, kPurpose, runtime)) continue;
    try {
      runtime->ReleaseExpiredSessions(Expired);
    } catch (...) {
      Registry.ReleaseRuntime(runtime, kPurpose);
      throw;
    }
    Registry.ReleaseRuntime(runtime, kPurpose);
  }
}

constexpr std::uint32_t kActiveRequestsWaitMs = 30000;
// The bounds the stop announces for its steps: closing the listener and
// joining its thread, one pass of the broadcast, and what the other steps'
// own limits leave out (log lines, freeing).
constexpr std::uint32_t kListenerStopBoundMs = 10000;
constexpr std::uint32_t kUdpSearchStopBoundMs = 10000;
constexpr std::uint32_t kStopStepSlackMs = 10000;

}  // namespace

void THttpServerThread::Start() {
  try {
    if (!Server) throw std::runtime_error("HTTP server object is not initialized");
    Server->Start();
  } catch (...) {
    FLastError = ExceptionMessage(std::current_exception());
    LogError("HTTP server thread failed: " + FLastError);
    throw;
  }
}

void THttpServerThread::Stop() {
  // The listener's stop is idempotent and returns once the loop's thread has ended.
  if (Server) Server->Stop();
}

TKktHttpServer::TKktHttpServer(const TKktHttpServerSettings& Settings)
    : Clock(SystemClock()),
      MaxHttpBodyBytes(Settings.Config.MaxHttpBodyBytes),
      MaxHttpRequestsPerIpPerMinute(Settings.Config.MaxHttpRequestsPerIpPerMinute) {
  const TVessorConfig& S = Settings.Config;
  ConfiguredPort = S.JsonRpcPort;
  AutoRegister = S.AutoRegisterByConnectionParams;
  try {
    LogDebugEvent("http.server.create", ConfigLogDetail(S, EConfigLog::CreateDetail));
    const TKktServiceOptions services = MakeKktServiceOptions(S);
    Stack = std::make_unique<TRpcStack>(services);
    TKktRuntimeRegistry* registry = &Stack->Registry();
    Sessions = std::make_unique<TSessionManager>(kSessionTimeoutMs, Clock, Settings.SessionLimits);
    Sessions->SetExpiredSessionsListener([registry](const std::vector<std::string>& Expired) {
      ReleaseExpiredManualSessions(*registry, Expired);
    });
    if (S.UdpSearchBroadcast) {
      UdpSearch = std::make_unique<TUdpSearchBroadcaster>(
          [registry](std::vector<TUdpSearchBroadcastInfo>& List) {
            registry->GetUdpSearchBroadcastInfos(List);
          },
          S.UdpSearchBroadcastIntervalMs, Settings.UdpSearchBroadcastAddress);
    }
    JsonRpc = std::make_unique<TJsonRpcServer>(Stack->Router(), S.IdempotencyTtlMs,
                                               S.IdempotencyMaxEntries);
    TJsonRpcServer* rpc = JsonRpc.get();
    // What a session owns outside the table, so that only a session owning
    // nothing is forgotten to make room; the cheapest owner is asked first. A
    // manual-mode attachment alone does not keep it: forgetting it detaches it.
    TKktBypassManager* bypass = &Stack->Bypass();
    Sessions->SetOwnershipProbe([rpc, bypass, registry](const std::string& SessionId) {
      if (rpc->HoldsIdempotencyEntries(SessionId) || bypass->HasSession(SessionId))
        return ESessionHold::Owns;
      switch (registry->SessionHold(SessionId)) {
        case EKktSessionHold::Locked:
          return ESessionHold::Owns;
        case EKktSessionHold::Attached:
          return ESessionHold::Attachments;
        case EKktSessionHold::None:
          break;
      }
      return ESessionHold::Nothing;
    });
    Processor = [rpc](TRpcRequestBody& Body, const TRpcContext& Context) {
      return rpc->ProcessParsedRequest(Body, Context);
    };

    THttpListenerOptions options;
    options.Port = S.JsonRpcPort;
    options.BindAddress = Settings.ListenAddress;
    options.MaxBodyBytes = MaxHttpBodyBytes;
    options.WorkingMemoryFactor = kWorkingMemoryFactor;
    options.EstimateWorkingMemory = &TKktHttpServer::EstimateWorkingMemory;
    HttpServer = std::make_unique<THttpListener>(
        options, [this](const THttpRequest& Request, THttpResponse& Response) {
          HandleRequest(Request, Response);
        });
  } catch (...) {
    Release();
    throw;
  }
}

TKktHttpServer::~TKktHttpServer() {
  Release();
}

void TKktHttpServer::Release() noexcept {
  try {
    Stop();
  } catch (...) {
    LogCaughtError("HTTP server stop failed");
  }
  // The listener first: its destructor waits for every connection thread, so
  // no handler can reach a service freed below.
  HttpServer.reset();
  ServerThread.reset();
  JsonRpc.reset();
  UdpSearch.reset();
  Sessions.reset();
  Stack.reset();
}

TRpcCommandRouter* TKktHttpServer::MethodRouter() {
  return Stack ? &Stack->Router() : nullptr;
}

std::uint16_t TKktHttpServer::Port() const {
  const std::uint16_t bound = HttpServer ? HttpServer->Port() : 0;
  return bound != 0 ? bound : ConfiguredPort;
}

void TKktHttpServer::Start() {
  ClearStopping();
  LogInfo("Starting HTTP JSON-RPC server on port " + std::to_string(ConfiguredPort));
  // A body the limit lets through but the budget can never admit gets 413 whatever it waits.
  const std::uint64_t largest = LargestAdmittedBody(kHttpInFlightBudgetBytes);
  if (MaxHttpBodyBytes <= 0 || static_cast<std::uint64_t>(MaxHttpBodyBytes) > largest)
    LogWarn("HTTP body limit is above what the in-flight budget admits: max_http_body_bytes=" +
            std::to_string(MaxHttpBodyBytes) + (MaxHttpBodyBytes <= 0 ? " (no limit)" : "") +
            ", budget_bytes=" + std::to_string(kHttpInFlightBudgetBytes) +
            ", largest_body_bytes=" + std::to_string(largest) + "; larger bodies get 413");
  if (AutoRegister)
    LogInfo(
        "Experimental option enabled: auto-register KKT by connection_params after successful "
        "connection");
  if (Stack)
    LogInfo("Bypass cleanup: idle_timeout_ms=" + std::to_string(Stack->Bypass().IdleTimeoutMs()) +
            ", cleanup_interval_ms=" + std::to_string(Stack->Bypass().CleanupIntervalMs()));
  if (UdpSearch) UdpSearch->Start();
  if (HttpServer && !ServerThread) {
    // Bound here, so that a port that cannot be had fails the start with the reason.
    auto thread = std::make_unique<THttpServerThread>(HttpServer.get());
    thread->Start();
    ServerThread = std::move(thread);
  }
}

void TKktHttpServer::Stop(IStepProgress& Progress) {
  if (!BeginStopping()) return;
  if (HttpServer) {
    LogInfo("Stopping HTTP JSON-RPC server");
    Progress.BeginStep(kListenerStopBoundMs);
    try {
      // Closing the listening socket ends the accept loop at once; nothing is
      // ever terminated by force.
      HttpServer->Stop();
      LogInfo("HTTP JSON-RPC server stop requested");
    } catch (const std::exception& e) {
      LogWarn(std::string("HTTP server stop failed: ") + e.what());
    }
  }
  if (ServerThread) {
    LogInfo("Waiting for HTTP JSON-RPC server thread");
    ServerThread->Stop();
    ServerThread.reset();
    LogInfo("HTTP JSON-RPC server thread stopped");
  }
  // The requests inside the handler still use the services stopped below.
  Progress.BeginStep(kActiveRequestsWaitMs + kStopStepSlackMs);
  WaitForActiveRequests(kActiveRequestsWaitMs);
  if (UdpSearch) {
    Progress.BeginStep(kUdpSearchStopBoundMs);
    UdpSearch->Stop();
  }
  if (Stack) Stack->Stop(Progress);
}

}  // namespace vessor
