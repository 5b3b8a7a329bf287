// One counted use of a shared object (a registered runtime, a direct
// connection), held as a move-only handle: the use is given back through its
// owner, with the purpose it was taken for, when the handle is reset, assigned
// over or destroyed. Giving back never raises from here: a failure is logged.
// One thread holds a handle at a time; the owner guards itself.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "server/foundation/logger.h"

namespace vessor {

template <typename TOwner, typename T, void (TOwner::*Release)(T*&, const std::string&)>
class TCountedUse {
 public:
  TCountedUse() = default;
  // Takes over a use already counted for Purpose; even a failure here gives it back.
  TCountedUse(TOwner& Owner, T* Object, const std::string& Purpose)
      : FOwner(&Owner), FObject(Object) {
    try {
      FPurpose = Purpose;
    } catch (...) {
      (Owner.*Release)(FObject, Purpose);
      throw;
    }
  }
  TCountedUse(TCountedUse&& Other) noexcept
      : FOwner(Other.FOwner),
        FObject(std::exchange(Other.FObject, nullptr)),
        FPurpose(std::move(Other.FPurpose)) {}
  TCountedUse& operator=(TCountedUse&& Other) noexcept {
    if (this != &Other) {
      Reset();
      FOwner = Other.FOwner;
      FObject = std::exchange(Other.FObject, nullptr);
      FPurpose = std::move(Other.FPurpose);
    }
    return *this;
  }
  TCountedUse(const TCountedUse&) = delete;
  TCountedUse& operator=(const TCountedUse&) = delete;
  ~TCountedUse() { Reset(); }

  // Gives the use back now; the handle holds nothing afterwards.
  void Reset() noexcept {
    if (FObject == nullptr) return;
    try {
      (FOwner->*Release)(FObject, FPurpose);
    } catch (const std::exception& e) {
      LogError("runtime.counted_use.release_failed: purpose=" + FPurpose + ", error=" + e.what());
    }
    FObject = nullptr;
  }

  T* Get() const { return FObject; }
  T& operator*() const { return *FObject; }
  T* operator->() const { return FObject; }
  explicit operator bool() const { return FObject != nullptr; }

 private:
  TOwner* FOwner = nullptr;
  T* FObject = nullptr;
  std::string FPurpose;
};

}  // namespace vessor
