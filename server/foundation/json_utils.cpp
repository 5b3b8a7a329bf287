#include "server/foundation/json_utils.h"

namespace vessor {

int JsonTextDepth(const std::string& Text) {
  int depth = 0, maxDepth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < Text.size(); ++i) {
    char c = Text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) maxDepth = depth;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return maxDepth;
}

TJson ParseJson(const std::string& Text) {
  if (JsonTextDepth(Text) > kMaxJsonDepth)
    throw TJson::parse_error::create(101, 0, "nesting too deep", nullptr);
  return TJson::parse(Text);
}

bool TryParseJson(const std::string& Text, TJson& Out) {
  if (JsonTextDepth(Text) > kMaxJsonDepth) return false;
  Out = TJson::parse(Text, nullptr, false);
  return !Out.is_discarded();
}

std::string DumpJson(const TJson& Value) {
  return Value.dump(-1, ' ', false, TJson::error_handler_t::replace);
}

}  // namespace vessor
