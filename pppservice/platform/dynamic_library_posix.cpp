/*
 * Loads a shared library and looks up its exports, handing failures back as null rather than as an
 * exception.
 */
#include <dlfcn.h>

#include "pppservice/platform/dynamic_library.h"

namespace quellmark::platform {

std::string SkelbyLibraryFileName() {
  return "libskelby.so";
}

void* LoadDynamicLibrary(const std::string& Path, std::string& Error) {
  void* handle = ::dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror clears the stored text when read, so one call fetches it into a local.
    const char* reason = ::dlerror();
    Error = reason ? reason : "unknown error";
  }
  return handle;
}

void* FindLibraryExport(void* Library, const char* Name) {
  return Library ? ::dlsym(Library, Name) : nullptr;
}

std::string LongPathName(const std::string& Path) {
  return Path;
}

}  // namespace quellmark::platform
