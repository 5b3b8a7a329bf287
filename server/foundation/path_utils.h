// Small rules for folder and file-name text, before it becomes a path.
#pragma once

#include <string>

namespace vessor {

// '/' or the platform's own separator ('\\' on Windows).
bool IsPathDelimiter(char C);
// '/' or '\\' on every platform: for folder settings that may be written in
// either form whatever the host.
bool IsAnyPathDelimiter(char C);
// Folder without any trailing IsPathDelimiter.
std::string WithoutTrailingDelimiters(std::string Folder);
// Trimmed folder text without one trailing IsAnyPathDelimiter.
std::string TrimFolderText(const std::string& Text);

// The bytes that every file system keeps in a file name as they are: [0-9A-Za-z_-].
bool IsPortableFileNameChar(char C);
// The part of a log file's name taken from outside text (a device id, a port, an
// address), made of IsPortableFileNameChar bytes only: every other byte becomes '_',
// runs of '_' collapse to one, leading and trailing '_' go; "unknown" when nothing
// is left.
std::string SanitizeFileNamePart(const std::string& Text);

}  // namespace vessor
