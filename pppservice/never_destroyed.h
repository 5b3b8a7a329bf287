// A process-wide object that is built on first use and never destroyed, for
// what threads left running at process end may still touch. Thread-safe.
#pragma once

#include <mutex>
#include <new>

namespace quellmark {

template <typename T>
class TNeverDestroyed {
 public:
  T& Get() {
    std::call_once(Once, [this] { ::new (static_cast<void*>(Storage)) T(); });
    return *std::launder(reinterpret_cast<T*>(Storage));
  }

 private:
  alignas(T) unsigned char Storage[sizeof(T)];
  std::once_flag Once;
};

}  // namespace quellmark
