/*
 * Fills the name and release from uname, leaving IsWindows false and the version numbers zero.
 */
#include <sys/utsname.h>

#include "server/platform/os_version.h"

namespace vessor::platform {

bool ReadOsVersion(TOsVersion& Out) {
  Out = TOsVersion();
  struct utsname u;
  if (::uname(&u) != 0) return false;
  Out.SystemName = u.sysname;
  Out.Release = u.release;
  return !Out.SystemName.empty();
}

}  // namespace vessor::platform
