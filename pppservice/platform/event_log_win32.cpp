/*
 * Opens the event source, reports one entry and closes the source again, so no handle outlives a
 * call.
 */
#include <windows.h>

#include "pppservice/platform/event_log.h"
#include "server/platform/fs_path.h"

namespace quellmark::platform {

bool ReportEventText(const std::string& Source, std::uint16_t Type, std::uint16_t Category,
                     std::uint32_t EventId, const std::string& Text) {
  std::wstring source = vessor::platform::Utf8Path(Source).wstring();
  HANDLE log = ::RegisterEventSourceW(nullptr, source.c_str());
  if (!log) return false;
  std::wstring text = vessor::platform::Utf8Path(Text).wstring();
  // The array only points into text, which must therefore stay alive and unchanged until
  // ReportEventW returns.
  LPCWSTR strings[1] = {text.c_str()};
  BOOL ok = ::ReportEventW(log, Type, Category, EventId, nullptr, 1, 0, strings, nullptr);
  ::DeregisterEventSource(log);
  return ok != FALSE;
}

}  // namespace quellmark::platform
