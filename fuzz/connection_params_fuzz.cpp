// The connection-parameter reader over any JSON text: reading, validation and
// every form written from a valid set either succeed or throw, nothing else.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "server/foundation/api_types.h"
#include "server/foundation/json_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  vessor::TJson json;
  try {
    json = vessor::ParseJson(vessor::NormalizeJsonText(text));
  } catch (const std::exception&) {
    return 0;
  }
  try {
    vessor::TConnectionParams params = vessor::ConnectionParamsFromJson(&json);
    (void)vessor::DumpJson(vessor::ConnectionParamsToJson(params));
    (void)vessor::ConnectionParamsToConnectionKey(params);
    (void)vessor::ConnectionParamsToDriverUri(params);
    (void)vessor::SameConnectionTarget(params, params);
  } catch (const std::exception&) {
  }
  return 0;
}
