// The ini reader over any bytes: it must decode and parse every file and answer
// lookups.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/text/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  const vessor::TIniFile ini = vessor::TIniFile::Parse(
      vessor::TIniFile::DecodeText(text, [](const std::string& Ansi) { return Ansi; }));
  // The keys the server reads, and names taken from the input itself.
  (void)ini.Find("server", "json_rpc_port");
  (void)ini.ReadString("SERVER", "data_dir", "x");
  const std::size_t eq = text.find('=');
  if (eq != std::string::npos) (void)ini.Find("server", text.substr(0, eq));
  return 0;
}
