// The system's own reading of a URL's user information: the URL parser of the
// HTTP client this program downloads with (libcurl's URL interface on Linux,
// WinHttpCrackUrl on Windows). The server's own reading of URLs
// (FindUrlUserInfo) is pinned to it by tests.
//
// Any thread; never blocks; nothing raises but std::bad_alloc.
#pragma once

#include <optional>
#include <string>

namespace vessor::platform {

struct TSystemUrlUserInfo {
  bool HasUser = false;      // the URL holds an "@" that the parser reads as user information's end
  std::string User;          // as the URL spells it, no escape decoded
  bool HasPassword = false;  // a ":" in the user information
  std::string Password;      // as the URL spells it
};

// Nothing when the parser refuses Url as a URL.
std::optional<TSystemUrlUserInfo> SystemUrlUserInfo(const std::string& Url);

}  // namespace vessor::platform
