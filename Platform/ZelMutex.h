// The platform's mutex: a non-recursive lock with explicit Lock / Unlock, and a scoped guard.
#pragma once

#include <mutex>

class ZelMutex {
 public:
  ZelMutex() = default;
  ZelMutex(const ZelMutex&) = delete;
  ZelMutex& operator=(const ZelMutex&) = delete;

  void Lock() { _Mutex.lock(); }
  void Unlock() { _Mutex.unlock(); }
  bool TryLock() { return _Mutex.try_lock(); }

 private:
  std::mutex _Mutex;
};

// Holds a ZelMutex for the lifetime of the guard.
class ZelMutexGuard {
 public:
  explicit ZelMutexGuard(ZelMutex& mutex) : _Mutex(mutex) { _Mutex.Lock(); }
  ~ZelMutexGuard() { _Mutex.Unlock(); }
  ZelMutexGuard(const ZelMutexGuard&) = delete;
  ZelMutexGuard& operator=(const ZelMutexGuard&) = delete;

 private:
  ZelMutex& _Mutex;
};
