// The settings records of the device registry, the direct-connection manager
// and the task manager's installer, built from the server configuration here
// and nowhere else. A plain function over value records: no state, any thread.
#pragma once

#include "server/foundation/config.h"
#include "server/runtime/kkt_bypass_manager.h"
#include "server/runtime/kkt_runtime_registry.h"
#include "server/runtime/tasks.h"

namespace vessor {

struct TKktServiceOptions {
  TKktRuntimeRegistryOptions Registry{};
  TKktBypassOptions Bypass{};
  TDriverInstallerOptions Installer{};

  bool operator==(const TKktServiceOptions&) const = default;
};

// Each record takes the configuration's values as they stand: Config as
// NormalizeServerConfig leaves it, whose defaults for numbers out of range are
// the only ones the device runtimes get. The direct-connection manager and the
// installer apply their own floors when they are built.
TKktServiceOptions MakeKktServiceOptions(const TVessorConfig& Config);

}  // namespace vessor
