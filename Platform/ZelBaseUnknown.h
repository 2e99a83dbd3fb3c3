// Reference counting.
//
// ZelRefCounter is the count every counted class of the library holds: an atomic integer of the
// class's width (int, or short for the 16-bit counts), so that threads sharing an object may
// AddRef and Release it at the same time. Increments are relaxed (taking a reference needs no
// ordering: the caller already holds one); decrements are acquire-release, so that the thread
// that sees the count fall to the destroying value also sees every write other holders made
// before they let the object go. The counting rules (starting value, when to destroy) stay the
// owning class's own; only the arithmetic is atomic. Copying a counter copies its value.
//
// ZelBaseUnknown: the count starts at 0, AddRef adds 1, Release subtracts 1 and destroys the
// object when the count is then 0 or less. A copy starts at 0.
#pragma once

#include <atomic>

template <class T>
class ZelRefCounter {
 public:
  constexpr ZelRefCounter(T value = 0) noexcept : _Value(value) {}  // NOLINT: implicit by design
  ZelRefCounter(const ZelRefCounter& other) noexcept : _Value(other.Get()) {}
  ZelRefCounter& operator=(const ZelRefCounter& other) noexcept {
    _Value.store(other.Get(), std::memory_order_relaxed);
    return *this;
  }

  // Adds 1 and returns the new value (wrapping around in the width of T).
  T Increment() noexcept {
    return static_cast<T>(_Value.fetch_add(1, std::memory_order_relaxed) + 1);
  }
  // Subtracts 1 and returns the new value (wrapping around in the width of T).
  T Decrement() noexcept {
    return static_cast<T>(_Value.fetch_sub(1, std::memory_order_acq_rel) - 1);
  }
  T Get() const noexcept { return _Value.load(std::memory_order_relaxed); }

 private:
  std::atomic<T> _Value;
};

class ZelBaseUnknown {
 public:
  ZelBaseUnknown() = default;
  ZelBaseUnknown(const ZelBaseUnknown&) : _RefCount(0) {}
  ZelBaseUnknown& operator=(const ZelBaseUnknown&) { return *this; }

  virtual int AddRef() { return _RefCount.Increment(); }
  virtual int Release() {
    const int count = _RefCount.Decrement();
    if (count <= 0) delete this;
    return count < 0 ? 0 : count;
  }
  int GetRefCount() const { return _RefCount.Get(); }

 protected:
  virtual ~ZelBaseUnknown() = default;

 private:
  ZelRefCounter<int> _RefCount{0};
};
