// The JSON library's internals that the writers of json_utils.cpp call, in one
// place: the pieces of the library's own dump, used without a string made for the
// dump. They are not the library's public interface; the oracle tests of
// json_utils_test.cpp compare what is written through them with the library's
// dump, so a library release that changes them fails there. Pure functions; any
// thread. (Beast's field trim, the one other such use, stays inside the HTTP
// listener's .cpp: Beast is compiled only there.)
#pragma once

#include <cstddef>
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

// Where the parser stood after reading CharsRead characters of Text, as its
// own reader counts it (a line is ended by "\n"): what its parse errors name
// as line and column.
inline nlohmann::detail::position_t ParsePosition(const std::string& Text, std::size_t CharsRead) {
  nlohmann::detail::position_t at;
  at.chars_read_total = CharsRead;
  const std::size_t read = CharsRead < Text.size() ? CharsRead : Text.size();
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < read; ++i)
    if (Text[i] == '\n') {
      ++at.lines_read;
      lineStart = i + 1;
    }
  at.chars_read_current_line = CharsRead - lineStart;
  return at;
}

}  // namespace vessor::json_library
