// Small text rules used across the server. Trimming removes leading and trailing
// bytes up to and including the blank; case rules touch ASCII letters only, so
// UTF-8 text passes through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace vessor {

std::string TrimText(const std::string& Text);
// The same trim on a view of Text, without a copy.
std::string_view TrimTextView(std::string_view Text);
// Trims only the six C white-space bytes (" \t\r\n\v\f"), unlike TrimText: the
// logger's folder and file names keep every other byte.
std::string TrimSpaceChars(const std::string& Text);
// True when TrimText would give empty text; nothing is copied.
bool IsBlankText(const std::string& Text);
std::string AsciiLower(const std::string& Text);
std::string AsciiUpper(const std::string& Text);
std::string LowerTrim(const std::string& Text);
std::string UpperTrim(const std::string& Text);

// Same length and the same letters regardless of ASCII case.
bool EqualsNoCase(std::string_view A, std::string_view B);
// Whether Text begins with Prefix regardless of ASCII case.
bool StartsWithNoCase(std::string_view Text, std::string_view Prefix);

}  // namespace vessor
