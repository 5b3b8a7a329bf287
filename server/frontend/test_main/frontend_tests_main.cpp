// The front-end tests' own main. The discovery handlers start the program's own
// executable as their helper child, as the server does, so this executable first
// acts as that child when asked to. The environment variable
// VESSOR_DISCOVERY_CHILD_MODE makes the child misbehave the way a broken helper
// or driver would:
//   garbage        writes a line that is not an envelope and exits
//   json:TEXT      writes an envelope whose discovery JSON is TEXT
// Anything else (or nothing) runs the helper as it is.
#include <gmock/gmock.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "server/platform/environment.h"
#include "server/runtime/discovery.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = vessor::platform::CommandLineArguments(argc, argv);
  if (vessor::HasCommandLineSwitch(args, vessor::kDiscoverHelperSwitch)) {
    const std::string mode = vessor::platform::GetEnv("VESSOR_DISCOVERY_CHILD_MODE");
    if (mode == "garbage") {
      std::fputs("discovery went wrong\n", stdout);
      return 0;
    }
    if (mode.rfind("json:", 0) == 0) {
      vessor::WriteDiscoveryEnvelope(0, mode.substr(5), "");
      return 0;
    }
  }
  if (std::optional<int> code = vessor::HandleDiscoveryHelperMode(args)) return *code;
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
