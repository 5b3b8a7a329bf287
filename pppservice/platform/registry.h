// Keys and values under the local-machine registry hive, for the event-log
// source and the service description.
//
// Key paths are written as "\SYSTEM\CurrentControlSet\Services\quellmark" (the
// leading delimiter is optional). Any thread; each call blocks briefly. Failures
// raise vessor::platform::EOSError with the system's error number.
//
// Windows: the real registry (HKEY_LOCAL_MACHINE). Elsewhere a file-backed
// stand-in: a key is a folder under the folder named by QUELLMARK_REGISTRY_DIR
// (by default /var/lib/quellmark/registry), a value is a file named after it
// holding "sz:" and the text, or "dword:" and the number in decimal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quellmark::platform {

// Both create the key (with its missing parents) when it does not exist.
void RegistryWriteString(const std::string& Key, const std::string& Name, const std::string& Value);
void RegistryWriteDword(const std::string& Key, const std::string& Name, std::uint32_t Value);
// Deletes a key that has no subkeys; a missing key raises (error 2).
void RegistryDeleteKey(const std::string& Key);

// Reads back a text value; none when the key or value is missing or not a text.
std::optional<std::string> RegistryReadString(const std::string& Key, const std::string& Name);

}  // namespace quellmark::platform
