// The server application: created once by the service host or the console
// mode, started with a configuration and stopped at the end. Start normalises
// the configuration, makes the data directory, starts the server log, writes
// the effective configuration to it and builds and starts the server object;
// Stop stops and frees the server object and closes the log.
//
// Start and Stop may be called from different threads. The lock guards the
// server object, the configuration and the last error; Stop holds it for its
// whole run, Start only to test and set the state, so the server is built and
// started outside it. While one Start builds a server, another returns 1.
// Start and Stop never throw.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/foundation/config.h"
#include "server/foundation/service_application.h"
#include "server/platform/mutex.h"
#include "server/platform/thread_annotations.h"

namespace vessor {

class TKktHttpServer;

class TVessorApp : public IServiceApplication {
 public:
  // ListenAddress: where the listener binds; empty (the program) is every
  // interface, tests keep it on the loopback address.
  explicit TVessorApp(std::string ListenAddress = "");
  // Stops a server that still runs.
  ~TVessorApp() override;
  TVessorApp(const TVessorApp&) = delete;
  TVessorApp& operator=(const TVessorApp&) = delete;

  // 0 started; 1 a server exists or is being started; -1 failed (LastError
  // says why; everything built is freed and the log is closed).
  std::int32_t Start(const TVessorConfig& Config) EXCLUDES(AppLock, LogStateLock) override;
  // 0 stopped; 1 no server; -1 failed (LastError; the server stays for a
  // later attempt and the log stays open).
  std::int32_t Stop(IStepProgress& Progress = NoStepProgress())
      EXCLUDES(AppLock, LogStateLock) override;
  std::string LastError() const EXCLUDES(AppLock) override;

  // The normalised configuration of the latest start.
  TVessorConfig Config() const EXCLUDES(AppLock);
  // The listener's port while a server runs, else 0.
  std::uint16_t ServerPort() const EXCLUDES(AppLock);

  // Creates Path with its missing parents when no directory is there. Throws
  // What + " is empty" for a blank path, and a failure naming What, Path and the
  // system's reason when no directory can be there (a file in its place, a name
  // the file system refuses, a missing drive).
  static void EnsureDirectory(const std::string& Path, const std::string& What);

 private:
  std::string ListenAddress;
  mutable TMutex AppLock;
  std::unique_ptr<TKktHttpServer> AppServer GUARDED_BY(AppLock);
  bool Starting GUARDED_BY(AppLock) = false;
  TVessorConfig AppConfig GUARDED_BY(AppLock);
  std::string FLastError GUARDED_BY(AppLock);
  // Serialises opening and closing the process-wide log with the one line a
  // Stop writes before it takes AppLock. Taken after AppLock, never before.
  TMutex LogStateLock ACQUIRED_AFTER(AppLock);
};

}  // namespace vessor
