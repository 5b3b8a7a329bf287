// The server's persistent state under its data directory: one JSON file per
// registered KKT ("registry/KKT/<id>.json") and one with the last metrics read
// from each KKT ("metrics/KKT/<id>.json").
//
// Files are replaced atomically: the new text goes to a temporary file of its
// own, is flushed and renamed over the target, so a crash leaves the old or the
// new file, never none and never a torn one. Failures raise std::runtime_error
// with an English message.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vessor {

inline constexpr std::size_t kMaxKktIdLength = 128;

// VESSOR_DATA_DIR as a full path when set; otherwise PROGRAMDATA (or, when that
// is empty, the executable's folder) with "Tandrel" and "vessor64" appended.
// Creates nothing.
std::string GetDataDir();

// Building blocks of both storages; no locks.

// The file name of a KKT id: bytes other than A-Z a-z 0-9 - _ become "_", then
// ".json". Raises "KKT id is empty" and "KKT id is too long. Max length is 128
// characters".
std::string KktIdToStorageFileName(const std::string& KktId);
// Folder, path delimiter, name.
std::string JoinStoragePath(const std::string& Folder, const std::string& Name);
// Repairs the JSON text to UTF-8 and replaces Path with it atomically. BeforeRename
// runs after the temporary file is complete and closed (tests use it to stand for
// a crash at that point).
void WriteFileAtomic(const std::string& Path, const std::string& JsonText,
                     const std::function<void()>& BeforeRename = {});
// The whole file without a leading UTF-8 byte-order mark; raises when the file
// cannot be opened and "File is too large: <path>" above 2147483647 bytes.
std::string ReadFileText(const std::string& Path);

}  // namespace vessor
