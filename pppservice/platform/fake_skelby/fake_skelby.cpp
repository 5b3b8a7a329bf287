// A stand-in for the outside link library, for tests and manual runs. It has
// the four exports (built without skelby_api_run when FAKE_SKELBY_WITHOUT_RUN
// is defined, for the load error) and takes its orders from "skelby_fake.txt"
// beside itself, read at every skelby_api_init:
//   record=PATH      append one line per call: "init <settings>", "run", "stop", "deinit"
//   init=fail        skelby_api_init returns null
//   init_delay=MS    skelby_api_init takes that long
//   run=A,B,...      what the runs do in turn: a number is returned at once;
//                    "block" waits for skelby_api_stop and returns 0; "hang=MS"
//                    ignores stops for MS and returns 0; after the last, "block"
// Without the file every run blocks until it is stopped: a link that does nothing.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/platform/mutex.h"

#ifdef _WIN32
#include <windows.h>
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
#include <dlfcn.h>
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

std::string OwnFolder() {
#ifdef _WIN32
  HMODULE self = nullptr;
  ::GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCSTR>(&OwnFolder), &self);
  char path[MAX_PATH] = {};
  ::GetModuleFileNameA(self, path, MAX_PATH);
  std::string p = path;
  return p.substr(0, p.find_last_of("\\/") + 1);
#else
  Dl_info info{};
  ::dladdr(reinterpret_cast<void*>(&OwnFolder), &info);
  std::string p = info.dli_fname ? info.dli_fname : "";
  return p.substr(0, p.find_last_of('/') + 1);
#endif
}

vessor::TMutex g_RecordMutex;

struct TContext {
  vessor::TMutex Mutex;
  std::condition_variable_any Cond;
  bool StopRequested GUARDED_BY(Mutex) = false;
  std::vector<std::string> Runs GUARDED_BY(g_RecordMutex);
  std::size_t Next GUARDED_BY(g_RecordMutex) = 0;
  std::string RecordPath GUARDED_BY(g_RecordMutex);

  void Record(const std::string& Line) REQUIRES(g_RecordMutex) {
    if (RecordPath.empty()) return;
    std::ofstream out(RecordPath, std::ios::binary | std::ios::app);
    out << Line << "\n";
  }
};

}  // namespace

FAKE_EXPORT void* skelby_api_init(const char* Settings) {
  std::ifstream in(OwnFolder() + "skelby_fake.txt");
  auto context = std::make_unique<TContext>();
  std::string recordPath;
  std::vector<std::string> runs;
  bool fail = false;
  int delayMs = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "record") recordPath = value;
    if (key == "init" && value == "fail") fail = true;
    if (key == "init_delay") delayMs = std::stoi(value);
    if (key == "run") {
      std::stringstream items(value);
      for (std::string item; std::getline(items, item, ',');) runs.push_back(item);
    }
  }
  if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  {
    vessor::TMutexLock lock(g_RecordMutex);
    context->RecordPath = std::move(recordPath);
    context->Runs = std::move(runs);
    context->Record(std::string("init ") + (Settings ? Settings : "(null)"));
  }
  if (fail) return nullptr;
  return context.release();
}

#ifndef FAKE_SKELBY_WITHOUT_RUN
FAKE_EXPORT std::int32_t skelby_api_run(void* Context) {
  auto* c = static_cast<TContext*>(Context);
  std::string item;
  {
    vessor::TMutexLock lock(g_RecordMutex);
    c->Record("run");
    item = c->Next < c->Runs.size() ? c->Runs[c->Next++] : "block";
  }
  if (item == "block") {
    vessor::TMutexLock lock(c->Mutex);
    c->Cond.wait(c->Mutex, [c] {
      c->Mutex.AssertHeld();
      return c->StopRequested;
    });
    return 0;
  }
  if (item.rfind("hang=", 0) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(item.substr(5))));
    return 0;
  }
  return static_cast<std::int32_t>(std::stol(item));
}
#endif

FAKE_EXPORT void skelby_api_stop(void* Context) {
  auto* c = static_cast<TContext*>(Context);
  {
    vessor::TMutexLock lock(g_RecordMutex);
    c->Record("stop");
  }
  vessor::TMutexLock lock(c->Mutex);
  c->StopRequested = true;
  c->Cond.notify_all();
}

FAKE_EXPORT void skelby_api_deinit(void* Context) {
  std::unique_ptr<TContext> c(static_cast<TContext*>(Context));
  vessor::TMutexLock lock(g_RecordMutex);
  c->Record("deinit");
}
