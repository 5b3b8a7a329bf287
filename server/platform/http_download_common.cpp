// The parts of the HTTP download that both platforms share.
#include <cstdio>

#include "server/platform/http_download.h"

namespace vessor::platform {

std::string FormatHttpTransportError(std::int64_t ResultCode, const std::string& Result,
                                     std::int64_t SocketError, const std::string& SocketErrorDesc) {
  return "Synapse HTTP GET failed, tls=TLSv1_2_minmax, result_code=" + std::to_string(ResultCode) +
         ", result=\"" + Result + "\", socket_error=" + std::to_string(SocketError) +
         ", socket_error_desc=\"" + SocketErrorDesc + "\"";
}

}  // namespace vessor::platform
