// The binding of the outside link library: its four C exports, bound by name
// from the library beside the service's executable.
//
// A library is loaded at most once per binding and never unloaded; the binding
// counts as loaded only when all four exports are bound, and a failed attempt
// is tried again by the next call. Load may be called from any thread (it
// locks); the bound functions are then read without a lock. Every line goes to
// the service log at level DEBUG or ERROR.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "server/platform/mutex.h"
#include "server/platform/thread_annotations.h"

namespace quellmark {

extern "C" {
using TSkelbyApiInit = void* (*)(const char* SettingsAnsi);
using TSkelbyApiRun = std::int32_t (*)(void* Context);
using TSkelbyApiStop = void (*)(void* Context);
using TSkelbyApiDeinit = void (*)(void* Context);
}

class TSkelbyApi {
 public:
  // Loads the library at Path and binds its exports; true at once once bound.
  bool Load(const std::string& Path) EXCLUDES(Mutex);
  bool Loaded() const { return IsLoaded.load(); }

  TSkelbyApiInit Init = nullptr;
  TSkelbyApiDeinit Deinit = nullptr;
  TSkelbyApiRun Run = nullptr;
  TSkelbyApiStop Stop = nullptr;

 private:
  vessor::TMutex Mutex;  // one load at a time
  std::atomic<bool> IsLoaded{false};
};

// The process-wide binding.
TSkelbyApi& SkelbyApi();
// Binds the process-wide binding to the library at GetSkelbyDllPath().
bool LoadSkelbyApi();
// The long form of the executable's folder, with a trailing delimiter, and the
// library's file name.
std::string GetSkelbyDllPath();

}  // namespace quellmark
