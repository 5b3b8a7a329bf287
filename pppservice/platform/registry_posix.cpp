/*
 * Each call works out the key's folder afresh from the environment and the key text, then goes
 * straight to the disk; nothing is cached or locked here. Both writers share one helper and differ
 * in the prefix they put before the content, by which the reader tells texts from numbers. Failed
 * writes and deletes raise, while a failed read gives none.
 */
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "pppservice/platform/registry.h"
#include "server/platform/environment.h"
#include "server/platform/fs_path.h"
#include "server/platform/service_host.h"

namespace quellmark::platform {

namespace {

namespace fs = std::filesystem;
using vessor::platform::EOSError;

// The same number as Windows' ERROR_FILE_NOT_FOUND, so callers can test one code on both
// platforms.
constexpr std::uint32_t kErrorFileNotFound = 2;

fs::path KeyFolder(const std::string& Key) {
  std::string root = vessor::platform::GetEnv("QUELLMARK_REGISTRY_DIR");
  if (root.empty()) root = "/var/lib/quellmark/registry";
  fs::path path = vessor::platform::Utf8Path(root);
  std::string part;
  // The added backslash ends the last part, so no step is needed after the loop. Empty parts are
  // skipped: "\A\B" and "A\B" both give root/A/B.
  for (char c : Key + "\\") {
    if (c != '\\') {
      part += c;
      continue;
    }
    // "." and ".." would leave the stand-in's folder.
    if (!part.empty() && part != "." && part != "..") path /= vessor::platform::Utf8Path(part);
    part.clear();
  }
  return path;
}

[[noreturn]] void Throw(const std::error_code& Error) {
  throw EOSError(static_cast<std::uint32_t>(Error.value()));
}

void WriteValue(const std::string& Key, const std::string& Name, const std::string& Content) {
  std::error_code ec;
  fs::path folder = KeyFolder(Key);
  fs::create_directories(folder, ec);
  if (ec) Throw(ec);
  // Truncation replaces the old value together with its type prefix.
  std::ofstream out(folder / vessor::platform::Utf8Path(Name), std::ios::binary | std::ios::trunc);
  out << Content;
  out.close();
  // EIO is used when the stream failed but errno is zero, so the exception does not carry a
  // success code.
  if (!out) throw EOSError(static_cast<std::uint32_t>(errno ? errno : EIO));
}

}  // namespace

void RegistryWriteString(const std::string& Key, const std::string& Name,
                         const std::string& Value) {
  WriteValue(Key, Name, "sz:" + Value);
}

void RegistryWriteDword(const std::string& Key, const std::string& Name, std::uint32_t Value) {
  WriteValue(Key, Name, "dword:" + std::to_string(Value));
}

void RegistryDeleteKey(const std::string& Key) {
  fs::path folder = KeyFolder(Key);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw EOSError(kErrorFileNotFound);
  // The whole folder is looked through before anything is removed, so a refusal with error 5
  // leaves the values in place.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    // Values go with their key; a subkey keeps it, as on Windows.
    if (entry.is_directory()) throw EOSError(5);
  }
  fs::remove_all(folder, ec);
  if (ec) Throw(ec);
}

std::optional<std::string> RegistryReadString(const std::string& Key, const std::string& Name) {
  std::ifstream in(KeyFolder(Key) / vessor::platform::Utf8Path(Name), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A search from position 0 tests the prefix only. "sz:abc" gives "abc", and "sz:" alone gives an
  // empty text, which differs from none.
  if (text.rfind("sz:", 0) != 0) return std::nullopt;
  return text.substr(3);
}

}  // namespace quellmark::platform
