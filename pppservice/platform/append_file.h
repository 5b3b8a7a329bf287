// The log's file: opened for reading and writing, shared for reading only,
// created when missing, every write appended at its end.
//
// One thread at a time (the log's lock); writes block; nothing raises.
#pragma once

#include <cstdint>
#include <string>

namespace quellmark::platform {

class TAppendFile {
 public:
  TAppendFile() = default;
  ~TAppendFile();
  TAppendFile(const TAppendFile&) = delete;
  TAppendFile& operator=(const TAppendFile&) = delete;

  // False when the file cannot be opened or created; OpenError then says why.
  bool Open(const std::string& Path);
  // Why the last Open failed, as the system words it (UTF-8); empty after one
  // that worked.
  const std::string& OpenError() const { return Error; }
  bool IsOpen() const;
  // False when not everything was written.
  bool Write(const std::string& Bytes);
  // The file's size in bytes; -1 when closed or unknown.
  std::int64_t Size() const;
  void Close();

 private:
  std::intptr_t Handle = -1;
  std::string Error;
};

}  // namespace quellmark::platform
