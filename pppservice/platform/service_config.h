// The executable that the service manager starts for an installed service.
//
// Windows: QueryServiceConfigW, its binary path without the enclosing double
// quotation marks (and without any arguments after them). Elsewhere the systemd
// stand-in's unit file "<name>.service" (in the folder named by
// VESSOR_SYSTEMD_UNIT_DIR, by default /etc/systemd/system), the first word of
// its ExecStart line. Any thread; blocks briefly; never raises: the empty text
// when the service or its configuration cannot be read.
#pragma once

#include <string>

namespace quellmark::platform {

std::string InstalledServiceExecutable(const std::string& Name);

}  // namespace quellmark::platform
