// Shared libraries loaded at run time by full path (dlopen on POSIX systems,
// LoadLibraryW on Windows) and their exported functions.
//
// Any thread may call these; loading blocks while the system maps the file.
// A loaded library is never unloaded: the handle stays valid for the life of the
// process. Failures are results, never exceptions.
#pragma once

#include <string>

namespace quellmark::platform {

// The file name of the link library on this system ("skelby.dll" on Windows,
// "libskelby.so" elsewhere).
std::string SkelbyLibraryFileName();

// Loads the library at Path; null on failure, with the system's reason in Error.
void* LoadDynamicLibrary(const std::string& Path, std::string& Error);
// The address of the export Name; null when the library has none.
void* FindLibraryExport(void* Library, const char* Name);

// The long form of a path (Windows expands 8.3 short names; elsewhere the path
// unchanged); the path itself when the system cannot tell.
std::string LongPathName(const std::string& Path);

}  // namespace quellmark::platform
