/*
 * Lets libcurl split the URL and copies out user and password undecoded, as no decoding flag is
 * passed.
 */
#include <curl/curl.h>

#include "server/platform/url_parser.h"

namespace vessor::platform {

std::optional<TSystemUrlUserInfo> SystemUrlUserInfo(const std::string& Url) {
  struct THandle {
    CURLU* U = curl_url();
    ~THandle() { curl_url_cleanup(U); }
  } handle;
  if (handle.U == nullptr) throw std::bad_alloc();
  // As the download sets its URL; any scheme, so that others read as http does.
  if (curl_url_set(handle.U, CURLUPART_URL, Url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  TSystemUrlUserInfo info;
  auto part = [&](CURLUPart Part, std::string& Out) {
    char* text = nullptr;
    // A part the URL lacks comes back as an error code and reads as absent; libcurl allocates the
    // text, so curl_free must release it.
    if (curl_url_get(handle.U, Part, &text, 0) != CURLUE_OK || text == nullptr) return false;
    Out = text;
    curl_free(text);
    return true;
  };
  info.HasUser = part(CURLUPART_USER, info.User);
  info.HasPassword = part(CURLUPART_PASSWORD, info.Password);
  // A password implies user information even when no user is reported.
  info.HasUser = info.HasUser || info.HasPassword;
  return info;
}

}  // namespace vessor::platform
