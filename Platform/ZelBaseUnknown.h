// Reference-counted base class: the count starts at 0, AddRef adds 1, Release subtracts 1 and
// destroys the object when the count is then 0 or less. The count is a plain int: sharing an
// object between threads is safe only while nobody changes its count.
#pragma once

class ZelBaseUnknown {
 public:
  ZelBaseUnknown() = default;
  ZelBaseUnknown(const ZelBaseUnknown&) : _RefCount(0) {}
  ZelBaseUnknown& operator=(const ZelBaseUnknown&) { return *this; }

  virtual int AddRef() { return ++_RefCount; }
  virtual int Release() {
    const int count = --_RefCount;
    if (count <= 0) delete this;
    return count < 0 ? 0 : count;
  }
  int GetRefCount() const { return _RefCount; }

 protected:
  virtual ~ZelBaseUnknown() = default;

 private:
  int _RefCount = 0;
};
