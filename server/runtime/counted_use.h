// One counted use of a shared object (a registered runtime, a direct
// connection), held as a move-only handle: the use is given back through its
// owner, with the purpose it was taken for, when the handle is reset, assigned
// over or destroyed. Giving back never raises from here: a failure is logged.
// One thread holds a handle at a time; the owner guards itself. TCountedUses
// holds the uses of several objects the same way (every device of a table, for
// a list of their statuses).
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <utility>
#include <vector>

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

// The counted uses of several objects of one owner, all taken for one purpose
// and given back (each through the owner) when the list goes, whichever way its
// holder leaves. Add takes a use of an object that grants one: typically under
// the owner's table lock, and the list outlives that lock, so that the objects
// are used, and their uses given back, after it is released. Move-only; one
// thread at a time.
template <typename TOwner, typename T, void (TOwner::*Release)(T*&, const std::string&)>
class TCountedUses {
 public:
  using TUse = TCountedUse<TOwner, T, Release>;

  TCountedUses(TOwner& Owner, std::string Purpose) : FOwner(&Owner), FPurpose(std::move(Purpose)) {}

  // Room for Count uses, so that none taken is then lost to a failed allocation.
  void Reserve(std::size_t Count) { FUses.reserve(Count); }
  // Object.TryAcquireUse(purpose); true (and the use held here) when it granted one.
  bool TryAdd(T& Object) {
    // Room first: a use once taken is always held.
    if (FUses.size() == FUses.capacity()) FUses.reserve(FUses.empty() ? 8 : 2 * FUses.size());
    if (!Object.TryAcquireUse(FPurpose)) return false;
    FUses.emplace_back(*FOwner, &Object, FPurpose);
    return true;
  }

  std::size_t size() const { return FUses.size(); }
  TUse& operator[](std::size_t Index) { return FUses[Index]; }
  auto begin() { return FUses.begin(); }
  auto end() { return FUses.end(); }

 private:
  TOwner* FOwner;
  std::string FPurpose;
  std::vector<TUse> FUses;
};

}  // namespace vessor
