/*
 * Opens the log file anew for each entry, appends one line and closes it, all under a process-wide
 * mutex. No stream is kept between calls, so a changed environment variable takes effect at the
 * next entry.
 */
#include <filesystem>
#include <fstream>
#include <system_error>

#include "pppservice/platform/event_log.h"
#include "server/platform/environment.h"
#include "server/platform/fs_path.h"
#include "server/platform/mutex.h"

namespace quellmark::platform {

namespace {
vessor::TMutex g_Mutex;

// One line per entry: line breaks inside the text are shown as blanks.
std::string OneLine(std::string Text) {
  // Blanks replace characters one for one, so a CR LF pair becomes two blanks.
  for (char& c : Text)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  return Text;
}

// Entries from several threads reach the file whole, one at a time.
bool AppendEntry(const std::filesystem::path& Path, const std::string& Source, std::uint16_t Type,
                 std::uint16_t Category, std::uint32_t EventId, const std::string& Text)
    REQUIRES(g_Mutex) {
  std::error_code ec;
  // The error is not looked at: without the folder the open below fails, and the stream's state
  // reports it.
  std::filesystem::create_directories(Path.parent_path(), ec);
  std::ofstream out(Path, std::ios::binary | std::ios::app);
  out << OneLine(Source) << '\t' << Type << '\t' << Category << '\t' << EventId << '\t'
      << OneLine(Text) << '\n';
  // Closing flushes the buffer, so a write that fails late still shows in the result.
  out.close();
  return static_cast<bool>(out);
}
}  // namespace

bool ReportEventText(const std::string& Source, std::uint16_t Type, std::uint16_t Category,
                     std::uint32_t EventId, const std::string& Text) {
  std::string file = vessor::platform::GetEnv("QUELLMARK_EVENT_LOG_FILE");
  if (file.empty()) file = "/var/lib/quellmark/eventlog/Application.log";
  std::filesystem::path path = vessor::platform::Utf8Path(file);
  vessor::TMutexLock lock(g_Mutex);
  return AppendEntry(path, Source, Type, Category, EventId, Text);
}

}  // namespace quellmark::platform
