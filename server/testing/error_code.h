// The code of a coded failure, for tests of calls that should refuse. Test code only.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "server/foundation/errors.h"

namespace vessor {

// The code of the EVessorException that Call raises, 0 when it returns and 1 for
// any other exception. Message gets the failure's text and Data its data (none
// when it carries none) when they are given.
inline std::int32_t CodeOf(const std::function<void()>& Call, std::string* Message = nullptr,
                           std::optional<TJson>* Data = nullptr) {
  try {
    Call();
    return 0;
  } catch (const EVessorException& e) {
    if (Message) *Message = e.what();
    if (Data) *Data = e.Data;
    return e.Code;
  } catch (const std::exception& e) {
    if (Message) *Message = e.what();
    return 1;
  }
}

// The same with the data as a value, set on a failure: null when it carries none.
inline std::int32_t CodeOf(const std::function<void()>& Call, std::string* Message, TJson* Data) {
  std::optional<TJson> data;
  const std::int32_t code = CodeOf(Call, Message, &data);
  if (Data && code != 0) *Data = data.value_or(TJson());
  return code;
}

}  // namespace vessor
