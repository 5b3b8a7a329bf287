// Small text rules used across both programs. Trimming removes leading and
// trailing bytes up to and including the blank; case rules touch ASCII letters
// only, so UTF-8 text passes through unchanged. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "server/platform/ascii.h"

namespace vessor {

// The platform layer holds these rules for its own code too.
using platform::AsciiLowerChar;
using platform::AsciiUpperChar;
using platform::EqualsNoCase;
using platform::TrimTextView;

std::string TrimText(const std::string& Text);
// Trims only the six C white-space bytes (" \t\r\n\v\f"), unlike TrimText: the
// logger's folder and file names keep every other byte.
std::string TrimSpaceChars(const std::string& Text);
// True when TrimText would give empty text; nothing is copied.
bool IsBlankText(const std::string& Text);
std::string AsciiLower(const std::string& Text);
std::string AsciiUpper(const std::string& Text);
std::string LowerTrim(const std::string& Text);
std::string UpperTrim(const std::string& Text);

// Whether Text begins with Prefix regardless of ASCII case.
bool StartsWithNoCase(std::string_view Text, std::string_view Prefix);

}  // namespace vessor
