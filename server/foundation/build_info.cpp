/*
 * Renders one set of compile-time constants in two forms, CR LF text and compact JSON. Both
 * builders read nothing else and return a fresh string, so they share no mutable state. The JSON
 * builder passes its string values through JsonEscapeString, except the name.
 */
#include "server/foundation/build_info.h"

#include "server/text/json_escape.h"

namespace vessor {
namespace {

constexpr const char* kName = "vessor";
// The numbers come from the build, which also writes them into the Windows
// executable's version resource.
#define VESSOR_TEXT_OF(x) #x
// The second level expands the argument before it is quoted: with VESSOR_VERSION_MAJOR defined as
// 15 this gives "15", while VESSOR_TEXT_OF alone would give the macro's name.
#define VESSOR_TEXT(x) VESSOR_TEXT_OF(x)
constexpr const char* kVersion =
    VESSOR_TEXT(VESSOR_VERSION_MAJOR) "." VESSOR_TEXT(VESSOR_VERSION_MINOR) "." VESSOR_TEXT(
        VESSOR_VERSION_PATCH) "." VESSOR_TEXT(VESSOR_VERSION_BUILD);
constexpr int kVersionMajor = VESSOR_VERSION_MAJOR;
constexpr int kVersionMinor = VESSOR_VERSION_MINOR;
constexpr int kVersionPatch = VESSOR_VERSION_PATCH;
constexpr int kVersionBuild = VESSOR_VERSION_BUILD;
constexpr const char* kTarget = "windows_x86_64";
constexpr const char* kPlatform = "windows";
constexpr const char* kArch = "x86_64";
constexpr const char* kMode = "release";
constexpr const char* kBuildDateUtc = "2026-08-14T06:13:12Z";

}  // namespace

std::string GetBuildInfoText() {
  return std::string(kName) + " " + kVersion + "\r\ntarget=" + kTarget +
         "\r\nplatform=" + kPlatform + "\r\narch=" + kArch + "\r\nmode=" + kMode +
         "\r\nbuild_date_utc=" + kBuildDateUtc;
}

std::string GetBuildInfoJson() {
  // kName goes in unescaped, so it must stay free of quotes, backslashes and control characters.
  return std::string("{\"name\":\"") + kName + "\",\"version\":\"" + JsonEscapeString(kVersion) +
         "\",\"version_major\":" + std::to_string(kVersionMajor) +
         ",\"version_minor\":" + std::to_string(kVersionMinor) +
         ",\"version_patch\":" + std::to_string(kVersionPatch) +
         ",\"version_build\":" + std::to_string(kVersionBuild) + ",\"target\":\"" +
         JsonEscapeString(kTarget) + "\",\"platform\":\"" + JsonEscapeString(kPlatform) +
         "\",\"arch\":\"" + JsonEscapeString(kArch) + "\",\"mode\":\"" + JsonEscapeString(kMode) +
         "\",\"build_date_utc\":\"" + JsonEscapeString(kBuildDateUtc) + "\"}";
}

std::string JsonEscapeString(const std::string& Text) {
  std::string out;
  // The 8 spare bytes save a reallocation when few characters need escaping; longer results still
  // grow.
  out.reserve(Text.size() + 8);
  AppendJsonEscaped(out, Text, EJsonEscape::BuildInfo);
  return out;
}

}  // namespace vessor
