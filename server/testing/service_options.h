// The services' settings for running the RPC stack in-process (tests,
// benchmarks, fuzzing): everything kept in DataDir, no limit on direct
// connections, idle ones kept five minutes, no driver installer. Test code only.
#pragma once

#include <string>

#include "server/runtime/service_options.h"

namespace vessor {

inline TKktServiceOptions InProcessServiceOptions(const std::string& DataDir) {
  return {.Registry = {.DataDir = DataDir},
          .Bypass = {.DataDir = DataDir,
                     .IdleTimeoutMs = 300000,
                     .CleanupIntervalMs = 30000,
                     .MaxConnections = 0,
                     .MaxPerIp = 0,
                     .MaxPerSession = 0},
          .Installer = {.Enabled = false}};
}

}  // namespace vessor
