// Making a folder that the program keeps its files in.
//
// Any thread; blocks on the file system; never raises but std::bad_alloc.
#pragma once

#include <string>

namespace vessor::platform {

// Creates the folder Path (UTF-8) with every missing parent, unless a folder is
// there already. Returns the empty text when a folder is there afterwards;
// otherwise why not, as the system words it (UTF-8): a name the file system
// refuses, a drive or share that does not exist, a file in the folder's place.
std::string CreateFolders(const std::string& Path);

}  // namespace vessor::platform
