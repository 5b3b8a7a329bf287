// One device that the UDP search broadcast announces. Filled by the device
// runtime (only for devices that qualify) and collected by the registry.
#pragma once

#include <cstdint>
#include <string>

namespace vessor {

struct TUdpSearchBroadcastInfo {
  std::string KktId;
  std::string SerialNumber;
  std::string IpAddress;
  std::int32_t Port = 0;
};

}  // namespace vessor
