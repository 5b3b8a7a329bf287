// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include "server/platform/url_parser.h"
#include "server/platform/utf16.h"

namespace vessor::platform {

// WinHttpCrackUrl works on UTF-16, so the URL is converted on the way in and both parts on the way
// out. The wide text must outlive the parts, which point into it.
std::optional<TSystemUrlUserInfo> SystemUrlUserInfo(const std::string& Url) {
  const std::wstring url = Utf8ToUtf16(Url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // -1: the parts are pointed at in the text, as spelled, not copied or decoded.
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUserNameLength = parts.dwPasswordLength =
      parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  // An empty text is refused first, as a length of 0 asks the call to measure the text itself.
  if (url.empty() || !::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
    return std::nullopt;
  TSystemUrlUserInfo info;
  if (parts.lpszUserName != nullptr) {
    info.HasUser = true;
    info.User = Utf16ToUtf8(std::wstring_view(parts.lpszUserName, parts.dwUserNameLength));
  }
  if (parts.lpszPassword != nullptr) {
    info.HasUser = info.HasPassword = true;
    info.Password = Utf16ToUtf8(std::wstring_view(parts.lpszPassword, parts.dwPasswordLength));
  }
  return info;
}

}  // namespace vessor::platform
