// Without COM the emulated driver is the only class there is.
#include "server/platform/kkt_driver_object.h"

namespace vessor::platform {

void InitializeDriverApartment() {}

void UninitializeDriverApartment() {}

std::unique_ptr<IKktDriverObject> CreateKktDriverObject(const std::string& ClassName,
                                                        TKktDriverWarningFn Warn) {
  if (ClassName.empty() || ClassName == kEmulatedKktDriverClass)
    return CreateEmulatedKktDriverObject(std::move(Warn));
  throw EKktDriverCallError("KKT driver class is not available on this platform: " + ClassName);
}

}  // namespace vessor::platform
