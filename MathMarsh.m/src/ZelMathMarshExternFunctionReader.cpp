// The kernel stream reader: reads a record's type tag and hands the rest of the record to the
// reader of its class (Wu / Wendland, piecewise-polynomial element, asymptotic kernel). It sits
// above the kernel classes; the interface's own file knows none of them.
#include <cstring>
#include <memory>

#include "ZelMathMarshErrors.h"
#include "ZelMathMarshExternAsymptoticFunction.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshExternSolElemPWP.h"
#include "ZelMathMarshExternWuFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathStream.h"

// Reports name the kernel interface as their source, as they always have.
static const char* const kFile = "MathMarsh.m\\src\\ZelMathMarshExternFunction";

namespace {

const char* const kWuTag = "ZelMathMarshExternWuFunction";
const char* const kAsymptoticTag = "ZelMathMarshExternAsymptoticFunction";
const char* const kElementTag = "ZelMathMarshExternSolElemPWP";

// True when the tag read is exactly `name`: `length` is the stored length, so a longer tag that
// only begins with the name and a NUL byte is another tag.
bool IsTag(const char* tag, long long length, const char* name) {
  return length == static_cast<long long>(std::strlen(name)) && std::strcmp(tag, name) == 0;
}

}  // namespace

// Reads the tag, then hands the rest of the record to the reader of its class. The tag buffer
// is freed on every path.
ZelMathMarshExternFunction* CreateZelMathMarshExternFunction(ZelMathStream& stream) {
  if (!ZelMathMarshFunctionImp::CheckStreamVersion(stream.GetVersion())) return nullptr;
  const long long start = stream.GetCurrentPosition();
  const std::unique_ptr<char[]> tag(stream.ReadString(""));
  if (!tag) {
    // A null string is a genuine "no object"; a failed read is a damaged stream.
    if (stream.IsFailed()) ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_Failure);
    return nullptr;
  }
  const long long length = stream.GetCurrentPosition() - start - 4;  // after the Long length
  if (IsTag(tag.get(), length, kWuTag))
    return ZelMathMarshExternWuFunction::ReadRecord(stream);
  if (IsTag(tag.get(), length, kElementTag))
    return ZelMathMarshExternSolElemPWP::ReadRecord(stream);
  if (IsTag(tag.get(), length, kAsymptoticTag))
    return ZelMathMarshExternAsymptoticFunction::ReadRecord(stream);
  ZelMathErrorMessg("Not yet Implemented!!", ZelMathMarsh_NotImplemented, kFile, __LINE__);
  return nullptr;
}
