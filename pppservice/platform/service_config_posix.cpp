/*
 * Reads the unit file line by line and decodes the first word of the first ExecStart line; later
 * ones are not looked at. A file that cannot be opened and one without such a line both give the
 * empty text.
 */
#include <fstream>

#include "pppservice/platform/service_config.h"
#include "server/platform/environment.h"
#include "server/platform/fs_path.h"

namespace quellmark::platform {

std::string InstalledServiceExecutable(const std::string& Name) {
  std::string dir = vessor::platform::GetEnv("VESSOR_SYSTEMD_UNIT_DIR");
  if (dir.empty()) dir = "/etc/systemd/system";
  std::ifstream in(vessor::platform::Utf8Path(dir + "/" + Name + ".service"));
  const std::string key = "ExecStart=";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) != 0) continue;
    const std::string value = line.substr(key.size());
    // The unit's own quoting: a quoted word with backslash escapes, "%%" and "$$".
    const bool quoted = !value.empty() && value[0] == '"';
    std::string path;
    for (std::size_t i = quoted ? 1 : 0; i < value.size(); ++i) {
      char c = value[i];
      if (quoted && c == '"') break;
      if (!quoted && c == ' ') break;
      // An escape takes the next character as it stands, so an escaped quote never reaches the
      // end-of-word test. For a doubled sign the index skips the second one; a single "%" or "$"
      // is kept.
      if (c == '\\' && i + 1 < value.size())
        c = value[++i];
      else if ((c == '%' || c == '$') && i + 1 < value.size() && value[i + 1] == c)
        ++i;
      path += c;
    }
    return path;
  }
  return std::string();
}

}  // namespace quellmark::platform
