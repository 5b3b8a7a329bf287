// Files that survive a crash or a power cut: the data is on the disk before the
// call returns, so that a rename over the old file never leaves an empty one.
//
// Threads: any thread; each call blocks until the disk has the data. Failures are
// reported by the result, never raised.
#pragma once

#include <string>

namespace vessor::platform {

enum class TDurableWriteResult { Ok, CannotCreate, CannotWrite };

// Creates (or truncates) the file at Path (UTF-8), writes Data and flushes it to
// the disk (fsync; FlushFileBuffers on Windows). On CannotWrite the file may
// exist, incomplete; the caller removes it.
TDurableWriteResult WriteFileToDisk(const std::string& Path, const std::string& Data);

// Flushes a folder's entries (a rename just made in it) to the disk. POSIX only:
// NTFS journals its metadata, and Windows cannot open a folder for flushing.
// Failures are ignored: the data itself is already on the disk.
void SyncFolderToDisk(const std::string& Folder);

}  // namespace vessor::platform
