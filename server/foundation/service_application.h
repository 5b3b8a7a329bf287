// What the service host needs of the application object: the front end
// implements it, the executable's service host drives it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/foundation/config.h"
#include "server/platform/service_progress.h"

namespace vessor {

// Start and Stop may be called from different threads; the object guards itself.
// The destructor stops a server that is still running.
class IServiceApplication {
 public:
  virtual ~IServiceApplication() = default;
  // 0 when the server runs; otherwise LastError() says why.
  virtual std::int32_t Start(const TVessorConfig& Config) = 0;
  // Progress hears each step of the stop with its bound before it begins.
  virtual std::int32_t Stop(IStepProgress& Progress = NoStepProgress()) = 0;
  virtual std::string LastError() const = 0;
};

using TServiceApplicationFactory = std::function<std::unique_ptr<IServiceApplication>()>;

}  // namespace vessor
