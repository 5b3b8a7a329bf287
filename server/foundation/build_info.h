// The fixed identity of this build, as the text of "--version" and as the JSON
// object at the top of every device traffic log. Any thread; never raises.
#pragma once

#include <string>

namespace vessor {

// Six lines joined by CR LF, without a line end after the last.
std::string GetBuildInfoText();
// One compact JSON object; the version parts are numbers.
std::string GetBuildInfoJson();
// Text escaped for use inside a JSON string literal; bytes of 128 and above are
// copied unchanged.
std::string JsonEscapeString(const std::string& Text);

}  // namespace vessor
