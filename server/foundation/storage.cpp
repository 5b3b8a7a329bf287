#include "server/foundation/storage.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include "server/foundation/json_utils.h"
#include "server/platform/environment.h"
#include "server/platform/fs_path.h"
#include "server/platform/paths.h"

namespace vessor {
namespace fs = std::filesystem;

namespace {

const std::string kDelimiter(1, static_cast<char>(fs::path::preferred_separator));

bool EndsWithDelimiter(const std::string& s) {
  return !s.empty() && (s.back() == '/' || s.back() == '\\');
}

// A name no other writer in this or another process uses at the same time.
std::string UniqueTempSuffix() {
  static const std::uint64_t processPart = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<std::uint64_t> counter{0};
  char buf[64];
  std::snprintf(buf, sizeof(buf), ".%016llx-%llu.tmp", static_cast<unsigned long long>(processPart),
                static_cast<unsigned long long>(++counter));
  return buf;
}

}  // namespace

std::string GetDataDir() {
  std::string fromEnv = platform::GetEnv("VESSOR_DATA_DIR");
  if (!fromEnv.empty()) {
    std::error_code ec;
    fs::path full = fs::absolute(platform::Utf8Path(fromEnv), ec);
    if (ec) return fromEnv;
    return platform::PathToUtf8(full.lexically_normal());
  }
  std::string base = platform::GetEnv("PROGRAMDATA");
  if (base.empty()) base = platform::ExecutableDir();
  if (!EndsWithDelimiter(base)) base += kDelimiter;
  return base + "Tandrel" + kDelimiter + "vessor64";
}

std::string KktIdToStorageFileName(const std::string& KktId) {
  if (KktId.empty()) throw std::runtime_error("KKT id is empty");
  if (KktId.size() > kMaxKktIdLength)
    throw std::runtime_error("KKT id is too long. Max length is " +
                             std::to_string(kMaxKktIdLength) + " characters");
  std::string name;
  name.reserve(KktId.size() + 5);
  for (char c : KktId) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
    name += keep ? c : '_';
  }
  return name + ".json";
}

std::string JoinStoragePath(const std::string& Folder, const std::string& Name) {
  if (Folder.empty() || EndsWithDelimiter(Folder)) return Folder + Name;
  return Folder + kDelimiter + Name;
}

void WriteFileAtomic(const std::string& Path, const std::string& JsonText,
                     const std::function<void()>& BeforeRename) {
  const std::string text = NormalizeJsonTextToUtf8(JsonText);
  const std::string tempPath = Path + UniqueTempSuffix();
  const fs::path temp = platform::Utf8Path(tempPath);
  std::error_code ec;
  {
    std::ofstream out(temp, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out.is_open()) throw std::runtime_error("Can not create temp file: " + tempPath);
    if (!text.empty()) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
      out.close();
      fs::remove(temp, ec);
      throw std::runtime_error("Can not write temp file: " + tempPath);
    }
  }
  if (BeforeRename) BeforeRename();
  // Rename over the target: the old file stays in place until the new one replaces it.
  fs::rename(temp, platform::Utf8Path(Path), ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw std::runtime_error("Can not rename temp file to: " + Path);
  }
}

std::string ReadFileText(const std::string& Path) {
  std::ifstream in(platform::Utf8Path(Path), std::ios::in | std::ios::binary);
  if (!in.is_open()) throw std::runtime_error("Can not open file: " + Path);
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size <= 0) return std::string();
  if (size > 0x7FFFFFFF) throw std::runtime_error("File is too large: " + Path);
  in.seekg(0, std::ios::beg);
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), size);
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  return text;
}

}  // namespace vessor
