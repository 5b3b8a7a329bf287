// Entries in the system's Application event log under an event source.
//
// Windows: RegisterEventSourceW and ReportEventW (the text is the one insertion
// string of the message id). Elsewhere a file-backed stand-in appends one line
// per entry, "<source>\t<type>\t<category>\t<id>\t<text>", to the file named by
// QUELLMARK_EVENT_LOG_FILE (by default /var/lib/quellmark/eventlog/Application.log).
// Any thread; blocks briefly; never raises: false when the entry was not written.
#pragma once

#include <cstdint>
#include <string>

namespace quellmark::platform {

inline constexpr std::uint16_t kEventLogError = 1;
inline constexpr std::uint16_t kEventLogWarning = 2;
inline constexpr std::uint16_t kEventLogInformation = 4;

bool ReportEventText(const std::string& Source, std::uint16_t Type, std::uint16_t Category,
                     std::uint32_t EventId, const std::string& Text);

}  // namespace quellmark::platform
