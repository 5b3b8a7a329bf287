// The JSON document type of the server and its one parse and dump entry points.
// Member order is part of every format, so objects keep insertion order.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vessor {

using TJson = nlohmann::ordered_json;

// Deeper input is refused before a document is built: copying or dumping a very
// deep document would overflow the stack.
inline constexpr int kMaxJsonDepth = 128;

// Parses Text; throws TJson::parse_error (a std::exception) on invalid JSON or
// nesting deeper than kMaxJsonDepth.
TJson ParseJson(const std::string& Text);
// False instead of throwing; Out is left discarded on failure.
bool TryParseJson(const std::string& Text, TJson& Out);
// Compact text; invalid UTF-8 in strings is replaced, never thrown.
std::string DumpJson(const TJson& Value);
// Nesting depth of the arrays and objects in Text, counted outside strings.
int JsonTextDepth(const std::string& Text);

}  // namespace vessor
