/*
 * Writes go through a short-lived key object that opens or creates the key, sets one value and
 * closes the handle. Deleting and reading work on the hive directly. The registry functions return
 * their error code themselves, so it is raised from the return value and not from GetLastError;
 * the reader turns failures into none.
 */
#include <windows.h>

#include <vector>

#include "pppservice/platform/registry.h"
#include "server/platform/fs_path.h"
#include "server/platform/service_host.h"

namespace quellmark::platform {

namespace {

using vessor::platform::EOSError;

std::wstring Wide(const std::string& Text) {
  return vessor::platform::Utf8Path(Text).wstring();
}

// The system expects a subkey path without a leading backslash, so "\SYSTEM\X" is passed as
// "SYSTEM\X".
std::wstring SubKey(const std::string& Key) {
  std::wstring key = Wide(Key);
  while (!key.empty() && key.front() == L'\\') key.erase(key.begin());
  return key;
}

// Owns a key handle opened for setting values. Copying is disabled because two owners would close
// the same handle twice. If the constructor throws, the destructor does not run, so a handle that
// was never opened is not closed.
class TKey {
 public:
  explicit TKey(const std::string& Key) {
    // Opens the key when it exists, otherwise creates it with its missing parents.
    LONG rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, SubKey(Key).c_str(), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &Handle, nullptr);
    if (rc != ERROR_SUCCESS) throw EOSError(static_cast<std::uint32_t>(rc));
  }
  ~TKey() { ::RegCloseKey(Handle); }
  TKey(const TKey&) = delete;
  TKey& operator=(const TKey&) = delete;
  void Set(const std::string& Name, DWORD Type, const void* Data, DWORD Size) {
    LONG rc =
        ::RegSetValueExW(Handle, Wide(Name).c_str(), 0, Type, static_cast<const BYTE*>(Data), Size);
    if (rc != ERROR_SUCCESS) throw EOSError(static_cast<std::uint32_t>(rc));
  }

 private:
  HKEY Handle = nullptr;
};

}  // namespace

void RegistryWriteString(const std::string& Key, const std::string& Name,
                         const std::string& Value) {
  std::wstring text = Wide(Value);
  // The size is in bytes and includes the terminator: three wide characters give (3 + 1) * 2 = 8.
  // The temporary key closes at the end of the statement.
  TKey(Key).Set(Name, REG_SZ, text.c_str(),
                static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

void RegistryWriteDword(const std::string& Key, const std::string& Name, std::uint32_t Value) {
  DWORD value = Value;
  TKey(Key).Set(Name, REG_DWORD, &value, sizeof(value));
}

void RegistryDeleteKey(const std::string& Key) {
  // Windows refuses to delete a key that has subkeys; the key's values go with it.
  LONG rc = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, SubKey(Key).c_str());
  if (rc != ERROR_SUCCESS) throw EOSError(static_cast<std::uint32_t>(rc));
}

std::optional<std::string> RegistryReadString(const std::string& Key, const std::string& Name) {
  HKEY handle = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, SubKey(Key).c_str(), 0, KEY_QUERY_VALUE, &handle) !=
      ERROR_SUCCESS)
    return std::nullopt;
  std::wstring name = Wide(Name);
  DWORD type = 0, size = 0;
  std::optional<std::string> result;
  // The first query passes no buffer and only learns the type and size. Types other than REG_SZ
  // give none.
  if (::RegQueryValueExW(handle, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      type == REG_SZ) {
    // Stored text may lack its terminator, so one zeroed element is added: 8 bytes give 5
    // elements.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (::RegQueryValueExW(handle, name.c_str(), nullptr, &type,
                           reinterpret_cast<BYTE*>(buffer.data()), &size) == ERROR_SUCCESS)
      result = vessor::platform::PathToUtf8(std::filesystem::path(std::wstring(buffer.data())));
  }
  ::RegCloseKey(handle);
  return result;
}

}  // namespace quellmark::platform
