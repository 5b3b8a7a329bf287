// The JSON library's internals that the writers of json_utils.cpp call, in one
// place: the pieces of the library's own dump, used without a string made for the
// dump. They are not the library's public interface; the oracle tests of
// json_utils_test.cpp compare what is written through them with the library's
// dump, so a library release that changes them fails there. Pure functions; any
// thread. (Beast's field trim, the one other such use, stays inside the HTTP
// listener's .cpp: Beast is compiled only there.)
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vessor::json_library {

// What Value.dump(-1, ' ', false, error_handler_t::replace) gives, appended to Out.
template <typename TJsonValue>
void AppendDump(std::string& Out, const TJsonValue& Value) {
  nlohmann::detail::serializer<TJsonValue> writer(nlohmann::detail::output_adapter<char>(Out), ' ',
                                                  TJsonValue::error_handler_t::replace);
  writer.dump(Value, false, false, 0);
}

// The dump's shortest round-trip text of a finite Value into [First, Last) (64
// bytes are always enough); the end of the text.
inline char* DoubleToChars(char* First, char* Last, double Value) {
  return nlohmann::detail::to_chars(First, Last, Value);
}

}  // namespace vessor::json_library
