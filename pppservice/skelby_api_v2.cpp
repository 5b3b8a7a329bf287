/*
 * Loads the skelby library once per binding and resolves its four entry points for the links.
 * GetSkelbyDllPath builds a path beside the executable, LoadSkelbyApi passes it to the
 * process-wide binding, and Load fills that binding under its mutex. Failures are logged and
 * returned as false.
 */
#include "pppservice/skelby_api_v2.h"

#include <filesystem>
#include <system_error>

#include "pppservice/log_file.h"
#include "pppservice/platform/dynamic_library.h"
#include "server/platform/fs_path.h"
#include "server/platform/paths.h"

namespace quellmark {

namespace {

// Out stays unchanged when the export is missing. T must match the export's real signature, as the
// cast cannot check it.
template <typename T>
bool Bind(void* Library, const char* Name, T& Out) {
  void* address = platform::FindLibraryExport(Library, Name);
  if (!address) {
    GetLogFile().Error(std::string("LoadLibrary error: ") + Name);
    return false;
  }
  Out = reinterpret_cast<T>(address);
  return true;
}

// The cast to unsigned char matters: where char is signed, UTF-8 bytes from 0x80 up would be
// negative and be trimmed like blanks.
std::string Trim(const std::string& Text) {
  std::size_t b = 0, e = Text.size();
  while (b < e && static_cast<unsigned char>(Text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(Text[e - 1]) <= ' ') --e;
  return Text.substr(b, e - b);
}

}  // namespace

bool TSkelbyApi::Load(const std::string& Path) {
  vessor::TMutexLock lock(Mutex);
  if (IsLoaded) return true;
  TLogFile& log = GetLogFile();
  log.Debug("Loading " + Path);
  std::error_code ec;
  // Serves the log line alone; loading is tried either way. The error_code overload reports a
  // failed check as false instead of throwing.
  const bool exists = std::filesystem::exists(vessor::platform::Utf8Path(Path), ec);
  log.Debug(Path + (exists ? " file exists" : " file not exists"));
  std::string error;
  void* library = platform::LoadDynamicLibrary(Path, error);
  if (!library) {
    log.Error("LoadLibrary error: " + Path);
    log.Error("LoadLibrary error: " + error);
    return false;
  }
  log.Debug("skelby.dll loaded");
  TSkelbyApiInit init = nullptr;
  TSkelbyApiDeinit deinit = nullptr;
  TSkelbyApiRun run = nullptr;
  TSkelbyApiStop stop = nullptr;
  // The chain stops at the first missing export. Locals are used so that the members are set all
  // together or not at all.
  if (!Bind(library, "skelby_api_init", init) || !Bind(library, "skelby_api_deinit", deinit) ||
      !Bind(library, "skelby_api_run", run) || !Bind(library, "skelby_api_stop", stop))
    return false;
  Init = init;
  Deinit = deinit;
  Run = run;
  Stop = stop;
  IsLoaded = true;
  log.Debug("skelby.dll loaded");
  return true;
}

TSkelbyApi& SkelbyApi() {
  // Created on first use; the language makes that initialization thread-safe.
  static TSkelbyApi api;
  return api;
}

bool LoadSkelbyApi() {
  return SkelbyApi().Load(GetSkelbyDllPath());
}

std::string GetSkelbyDllPath() {
  std::string folder = Trim(platform::LongPathName(vessor::platform::ExecutableDir()));
  const char delimiter = static_cast<char>(std::filesystem::path::preferred_separator);
  // Adds a separator only if none is there, so a drive root such as "C:\" does not get a second
  // one.
  if (folder.empty() || (folder.back() != delimiter && folder.back() != '/')) folder += delimiter;
  return folder + platform::SkelbyLibraryFileName();
}

}  // namespace quellmark
