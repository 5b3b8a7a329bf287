// harnwick: the device server's executable. The command line, the service host
// and the console mode are in service_main; the server itself is TVessorApp.
#include <memory>

#include "server/frontend/app.h"
#include "server/platform/console_output.h"
#include "server/platform/environment.h"
#include "server/platform/heap_release.h"
#include "server/platform/process_resources.h"
#include "server/runtime/discovery.h"
#include "server/service_main.h"

int main(int argc, char** argv) {
  // Every client connection holds a descriptor; Linux starts a process at 1024.
  vessor::platform::RaiseOpenFileLimit();
  // Before any thread: bursts of large requests must not stay resident.
  vessor::platform::PrepareHeapForBursts();
  vessor::TMainProgramHooks hooks;
  hooks.CreateApplication = [] { return std::make_unique<vessor::TVessorApp>(); };
  hooks.DiscoveryHelper = vessor::HandleDiscoveryHelperMode;
  return vessor::MainProgram(vessor::platform::CommandLineArguments(argc, argv), hooks,
                             vessor::platform::ConsoleOutput());
}
