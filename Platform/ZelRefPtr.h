// A holder of one counted reference: AddRef when it takes an object (or is copied), Release
// when it lets the object go. T is any class with AddRef and Release.
//
//   ZelRefPtr<T> held(object);                // AddRef: the holder's own reference
//   auto owned = ZelRefPtr<T>::Adopt(object); // no AddRef: takes over the caller's reference
//
// Adopt is for an object whose starting count already belongs to the caller (a class that
// starts at 1), or for a fresh object at count 0 under the ordinary rule, whose first Release
// destroys it. A class destroyed only at exactly 0 (the piecewise-polynomial element) is held
// with the AddRef form, so that the holder's Release brings it to 0.
#pragma once

#include <cstddef>
#include <utility>

template <class T>
class ZelRefPtr {
 public:
  ZelRefPtr() noexcept = default;
  ZelRefPtr(std::nullptr_t) noexcept {}  // NOLINT: implicit like a null pointer
  // Takes a reference of its own on `object` (AddRef), when it is not null.
  explicit ZelRefPtr(T* object) noexcept : _Object(object) {
    if (_Object) _Object->AddRef();
  }
  // Takes over a reference the caller holds: no AddRef, one Release at the end.
  static ZelRefPtr Adopt(T* object) noexcept {
    ZelRefPtr held;
    held._Object = object;
    return held;
  }

  ZelRefPtr(const ZelRefPtr& other) noexcept : ZelRefPtr(other._Object) {}
  ZelRefPtr(ZelRefPtr&& other) noexcept : _Object(std::exchange(other._Object, nullptr)) {}
  ZelRefPtr& operator=(ZelRefPtr other) noexcept {
    std::swap(_Object, other._Object);
    return *this;
  }
  ~ZelRefPtr() { Reset(); }

  // Releases the object held, if any.
  void Reset() noexcept {
    if (T* object = std::exchange(_Object, nullptr)) object->Release();
  }
  // Gives the reference held to the caller: no Release.
  T* Detach() noexcept { return std::exchange(_Object, nullptr); }

  T* Get() const noexcept { return _Object; }
  T* operator->() const noexcept { return _Object; }
  T& operator*() const noexcept { return *_Object; }
  explicit operator bool() const noexcept { return _Object != nullptr; }
  friend bool operator==(const ZelRefPtr& held, std::nullptr_t) noexcept { return !held; }
  friend bool operator!=(const ZelRefPtr& held, std::nullptr_t) noexcept { return !!held; }
  friend bool operator==(std::nullptr_t, const ZelRefPtr& held) noexcept { return !held; }
  friend bool operator!=(std::nullptr_t, const ZelRefPtr& held) noexcept { return !!held; }

 private:
  T* _Object = nullptr;
};

namespace ZelRefPtrDetail {
template <class T, class = void>
struct StartingCount : std::integral_constant<int, 0> {};
template <class T>
struct StartingCount<T, std::void_t<decltype(T::kStartingCount)>>
    : std::integral_constant<int, T::kStartingCount> {};
}  // namespace ZelRefPtrDetail

// A new T built from `args`, held by its first holder (see the header comment).
template <class T, class... Args>
ZelRefPtr<T> ZelMakeRef(Args&&... args) {
  constexpr int start = ZelRefPtrDetail::StartingCount<T>::value;
  static_assert(start == 0 || start == 1, "a holder takes a count of 0 or 1 when built");
  T* object = new T(std::forward<Args>(args)...);
  return start == 1 ? ZelRefPtr<T>::Adopt(object) : ZelRefPtr<T>(object);
}
