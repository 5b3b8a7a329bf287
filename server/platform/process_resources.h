// What the running process holds of the system: its open descriptors (handles
// on Windows) and threads, and the limit on descriptors.
//
// Any thread; nothing blocks for long; nothing throws.
#pragma once

#include <cstdint>

namespace vessor::platform {

// Raises the soft limit on open descriptors to the hard limit, so that many
// client connections do not run out of them (Linux starts processes at 1024).
// Returns the soft limit in force afterwards; 0 where the system has no such
// limit (Windows) or it cannot be read.
std::uint64_t RaiseOpenFileLimit();

// Descriptors (Windows: handles) the process has open now; -1 when unknown.
std::int64_t CountOpenDescriptors();

// Threads of the process now; -1 when unknown.
std::int64_t CountThreads();

}  // namespace vessor::platform
