// Records written and read only whole.
//
// Writing: a record is composed in a memory stream that carries the target's version and flag
// (so that every part chooses the levels it would choose in the target), and its data, what
// follows the memory stream's header, is copied to the target only once every part was written:
// a record that cannot be composed leaves the target as it was.
//
// Reading: a class's stream constructor reads the whole record, its tag included, and the
// object it built is handed out only when it accepted the record.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include "ZelMathMarshErrors.h"
#include "ZelMathStream.h"

// Copies the data of `record` to `target`; false when the target failed.
inline bool ZelMathCopyRecordData(const ZelMathMemoryStream& record, ZelMathStream& target) {
  const std::vector<unsigned char> image = record.GetBytes();
  for (std::size_t b = ZelMathStream::kHeaderSize; b < image.size(); ++b)
    target.WriteUChar(image[b], "");
  return !target.IsFailed();
}

// compose(record) writes the record and answers 0 or a code, which is returned when it is not 0.
// Otherwise the data is copied and 0 returned, or the failure is reported against `file` and
// `line`: `composedFailedCode` when the composed record failed, 1 when the target failed.
template <class Compose>
int ZelMathWriteWholeRecord(ZelMathStream& target, const char* file, int line,
                            int composedFailedCode, Compose compose) {
  ZelMathMemoryStream record(target.GetVersion(), target.GetFlag());
  const int rc = compose(record);
  if (rc != 0) return rc;
  if (record.IsFailed()) return ZelMathErrorPtrNULL(file, line, composedFailedCode);
  if (!ZelMathCopyRecordData(record, target)) return ZelMathErrorPtrNULL(file, line, 1);
  return 0;
}

// An object of class T built by its stream constructor from the record that starts at data
// position `start` (where its tag is), or null: after a report against `file` and `line` (code
// 666) when it cannot be allocated, and when it refuses the record (IsReadFailed()), which
// `discard(object)` then destroys.
template <class T, class Discard>
T* ZelMathReadWithStreamConstructor(ZelMathStream& stream, long long start, const char* file,
                                    int line, Discard discard) {
  stream.Reset();
  stream.Advance(start);
  T* object = new (std::nothrow) T(stream);
  if (!object) {
    ZelMathErrorPtrNULL(file, line, 666);
    return nullptr;
  }
  if (object->IsReadFailed()) {
    discard(object);
    return nullptr;
  }
  return object;
}
