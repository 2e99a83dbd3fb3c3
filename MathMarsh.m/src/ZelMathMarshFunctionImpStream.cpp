// Stream record of ZelMathMarshFunctionImp: writing, reading (stream constructor and
// ReadRecord) and the factory CreateZelMathMarshFunction.
//
// Record, every typed operation with the label "":
//   1  String  "ZelMathMarshFunctionImp"
//   2  Short   level: 1 for a stream of version 1712 or more, or exactly 999; else 0
//   3  Double  squared support radius R2Max
//   4  Double  multiquadric parameter c^2
//   5  Long    order m
//   6  Long    kernel exponent k
//   7  Long    number of sources n
//   8  Long    number of coefficients
//   9  Long    maximum constraint derivative order
//   10 Short   code level
//   11 UChar   flags: bit 0 valid, bit 1 polynomial-only, bit 2 a kernel record follows, bit 3 an
//              element record follows, bit 5 the box cache is rebuilt on reading
//   12 Vector  centre
//   13 Double array, count 8: scale^0 .. scale^7
//   14 Vectors the coefficients, radial first (when their number is at least 1)
//   15 Vectors the n sources, normalised (when n >= 1)
//   16-18      Short arrays of count n: Derx, Dery, Derz (when n >= 1)
//   19 record  the kernel (bit 2)
//   20 record  the piecewise-polynomial element (bit 3)
//   21 Boolean symmetric
//   22 Double  level 1 only: the fast tolerance while fast mode is on, else 0
// The radial-only and mute flags, the metric, the kernel cache and the box cache itself are not
// stored.
//
// The arrays are present exactly when their counts are at least 1, so a reader can always find
// the fields that follow. A function whose counts were set but whose arrays were not allocated
// yet (a function prepared for a solve) writes zero values in their place.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ZelMathMarshErrors.h"
#include "ZelMathMarshExternAsymptoticFunction.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshExternSolElem.h"
#include "ZelMathMarshExternWuFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshFunctionMultiResImp.h"
#include "ZelMathStream.h"
#include "ZelMathWholeRecord.h"
#include "ZelPUMMarshFunction.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelMathMarshFunctionImp";

namespace {

const char* const kTag = "ZelMathMarshFunctionImp";
const char* const kMultiResTag = "ZelMathMarshFunctionMultiResImp";
// Highest record level this release reads and writes.
const short kMaxLevel = 1;

// Flags of field 11.
const unsigned char kFlagValid = 0x01;
const unsigned char kFlagPolynomialOnly = 0x02;
const unsigned char kFlagKernel = 0x04;
const unsigned char kFlagElement = 0x08;
const unsigned char kFlagBoxes = 0x20;

// Bytes of the encoded values (Platform/ZelMathStream.h).
const long long kVectorBytes = 24;
const long long kShortBytes = 2;
const long long kCountBytes = 4;
const long long kDoubleBytes = 8;
const long long kBooleanBytes = 1;

// Highest order a record may have: 171 700 monomials, far beyond any system a fit solves (the
// polynomial block alone would exceed every dimension limit). A record without coefficients
// (a function prepared for a solve) would otherwise let a query size its buffers by an order
// taken from the stream.
const int kMaxOrder = 100;

// A type tag as read: the buffer (null for a null tag or a stream that could not be read) and
// its stored length, so that a longer tag that only begins with a name and a NUL byte is
// another tag.
struct Tag {
  std::unique_ptr<char[]> Text;
  long long Length = 0;

  bool Is(const char* name) const {
    return Text && Length == static_cast<long long>(std::strlen(name)) &&
           std::strcmp(Text.get(), name) == 0;
  }
};

Tag ReadTag(ZelMathStream& stream) {
  Tag tag;
  const long long start = stream.GetCurrentPosition();
  tag.Text.reset(stream.ReadString(""));
  tag.Length = stream.GetCurrentPosition() - start - kCountBytes;
  return tag;
}

// Back to an absolute position, as Reset then Advance by it.
void MoveTo(ZelMathStream& stream, long long position) {
  stream.Reset();
  stream.Advance(position);
}

// Takes and drops one reference: destroys a kernel nobody holds.
void Discard(ZelMathMarshExternFunction* kernel) {
  kernel->AddRef();
  kernel->Release();
}

void WriteVectors(ZelMathStream& stream, const ZelMathVector* values, int count) {
  const ZelMathVector zero(0.0, 0.0, 0.0);
  for (int i = 0; i < count; ++i) stream.WriteVector(values ? values[i] : zero, "");
}

void WriteOrders(ZelMathStream& stream, const short* values, int count) {
  if (count < 1) return;
  if (values) {
    stream.WriteShort(values, count, "");
    return;
  }
  const std::vector<short> zero(static_cast<std::size_t>(count), 0);
  stream.WriteShort(zero.data(), count, "");
}

// Fields 3 to 13, read before anything is allocated or assigned.
struct RecordHeader {
  double R2Max = 0.0;
  double MultiQuadC2 = 0.0;
  int Order = 0;
  int Exponent = 0;
  int NbSources = 0;
  int NbCoefficients = 0;
  int MaxDerivativeOrder = 0;
  short CodeLevel = 0;
  unsigned char Flags = 0;
  ZelMathVector Centre;
  double ScalePowers[8] = {};
};

bool ReadHeader(ZelMathStream& stream, RecordHeader& h) {
  h.R2Max = stream.ReadDouble("");
  h.MultiQuadC2 = stream.ReadDouble("");
  h.Order = stream.ReadLong("");
  h.Exponent = stream.ReadLong("");
  h.NbSources = stream.ReadLong("");
  h.NbCoefficients = stream.ReadLong("");
  h.MaxDerivativeOrder = stream.ReadLong("");
  h.CodeLevel = stream.ReadShort("");
  h.Flags = stream.ReadUChar("");
  h.Centre = stream.ReadVector("");
  stream.ReadDouble(h.ScalePowers, 8, "");
  return !stream.IsFailed();
}

bool IsFinite(const ZelMathVector& v) {
  return std::isfinite(v.GetX()) && std::isfinite(v.GetY()) && std::isfinite(v.GetZ());
}

// The number of monomials of the order, or -1 when it is negative or too high.
long long MonomialCount(int order) {
  if (order < 0 || order > kMaxOrder) return -1;
  const long long m = order;
  return m * (m + 1) * (m + 2) / 6;
}

// Values a writer can produce. The coefficient array, when there is one, holds the n radial
// and the polynomial coefficients: any other number would let readers of the array run past
// its end.
bool IsPossible(const RecordHeader& h) {
  if (!(h.R2Max >= 0.0) || !(h.MultiQuadC2 >= 0.0) || !std::isfinite(h.MultiQuadC2)) return false;
  if (h.NbSources < 0 || h.NbCoefficients < 0) return false;
  if (h.Exponent < std::numeric_limits<short>::min() ||
      h.Exponent > std::numeric_limits<short>::max())
    return false;
  const long long monomials = MonomialCount(h.Order);
  if (monomials < 0) return false;
  const long long expected = h.NbSources + monomials;
  if (expected > std::numeric_limits<int>::max()) return false;
  if (h.NbCoefficients != 0 && h.NbCoefficients != expected) return false;
  if (!IsFinite(h.Centre)) return false;
  for (double power : h.ScalePowers)
    if (!std::isfinite(power)) return false;
  return true;
}

// Bytes that the arrays and the fixed fields after them take at least.
long long BytesAfterHeader(const RecordHeader& h, short level) {
  const long long n = h.NbSources;
  long long bytes = kVectorBytes * h.NbCoefficients + kBooleanBytes;
  if (n >= 1) bytes += kVectorBytes * n + 3 * (kCountBytes + kShortBytes * n);
  if (level >= 1) bytes += kDoubleBytes;
  return bytes;
}

}  // namespace

// ---- Levels and streamability -----------------------------------------------------------------

int ZelMathMarshFunctionImp::GetMaxLevelOfStream(int version) {
  return (version >= 1712 || version == 999) ? 1 : 0;
}

bool ZelMathMarshFunctionImp::CheckStreamVersion(int version) {
  if (IsReadableStreamVersion(version)) return true;
  const std::string message = "unknown stream version " + std::to_string(version) +
                              ": this release reads versions 1 to " +
                              std::to_string(kNewestStreamVersion);
  ZelMathErrorMessg(message.c_str(), ZelMathMarsh_Failure, kFile, __LINE__);
  return false;
}

bool ZelMathMarshFunctionImp::IsStreamable(int version, bool& flag) const {
  flag = false;
  if (_Kernel && !_Kernel->IsStreamable(version, flag)) return false;
  if (_SolElem && !_SolElem->IsStreamable(version, flag)) return false;
  if (_WuView && !_WuView->IsStreamable(version, flag)) return false;
  return !_Metric;
}

// ---- Writing ----------------------------------------------------------------------------------

unsigned char ZelMathMarshFunctionImp::RecordFlags() const {
  unsigned char flags = 0;
  if (_Valid) flags |= kFlagValid;
  if (_PolynomialOnly) flags |= kFlagPolynomialOnly;
  if (_Kernel) flags |= kFlagKernel;
  if (_SolElem) flags |= kFlagElement;
  if (_Boxes) flags |= kFlagBoxes;
  return flags;
}

int ZelMathMarshFunctionImp::Stream(ZelMathStream& stream) const {
  // Only a function the target version can hold is written.
  bool flag = stream.GetFlag();
  if (!IsStreamable(stream.GetVersion(), flag)) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  // Composed apart and copied once every part was written.
  return ZelMathWriteWholeRecord(stream, kFile, __LINE__, 666,
                                 [this](ZelMathStream& record) { return WriteRecord(record); });
}

int ZelMathMarshFunctionImp::WriteRecord(ZelMathStream& stream) const {
  const short level = static_cast<short>(GetMaxLevelOfStream(stream.GetVersion()));
  stream.WriteString(kTag, "");
  stream.WriteShort(level, "");
  stream.WriteDouble(_R2Max, "");
  stream.WriteDouble(_MultiQuadC2, "");
  stream.WriteLong(_Order, "");
  stream.WriteLong(_KernelExponent, "");
  stream.WriteLong(_NbSources, "");
  stream.WriteLong(_NbCoefficients, "");
  stream.WriteLong(_MaxDerivativeOrder, "");
  stream.WriteShort(_CodeLevel, "");
  stream.WriteUChar(RecordFlags(), "");
  stream.WriteVector(_Center, "");
  stream.WriteDouble(_ScalePowers, 8, "");
  WriteVectors(stream, _Coefficients, _NbCoefficients);
  WriteVectors(stream, _Sources, _NbSources);
  WriteOrders(stream, _Derx, _NbSources);
  WriteOrders(stream, _Dery, _NbSources);
  WriteOrders(stream, _Derz, _NbSources);
  if (_Kernel) {
    const int rc = _Kernel->Stream(stream);
    if (rc != 0) return rc;
  }
  if (_SolElem) {
    const int rc = _SolElem->Stream(stream);
    if (rc != 0) return rc;
  }
  stream.WriteBoolean(_Symmetric, "");
  if (level >= 1) stream.WriteDouble(_FastEval ? _FastTol : 0.0, "");
  return 0;
}

// ---- Reading ----------------------------------------------------------------------------------

ZelMathMarshFunctionImp::ZelMathMarshFunctionImp(ZelMathStream& stream) {
  ReadRecord(stream);
}

// The empty state of a new function; what the caller attached (configuration, metric) and the
// modes it chose (cache, mute) stay.
void ZelMathMarshFunctionImp::ResetForReading() {
  Init();
  _CodeLevel = 0;
  _MultiQuadC2 = 0.0;
  SetScale(1.0);
  _FastTol = 0.0;
}

int ZelMathMarshFunctionImp::RefuseRecord(int line) {
  ResetForReading();
  return ZelMathErrorPtrNULL(kFile, line, 1);
}

int ZelMathMarshFunctionImp::ReadRecord(ZelMathStream& stream) {
  // Nothing of an earlier function survives a read.
  ResetForReading();
  // The version and the tag (field 1).
  if (!CheckStreamVersion(stream.GetVersion())) return 1;
  const Tag tag = ReadTag(stream);
  if (!tag.Text) return ZelMathErrorPtrNULL(kFile, __LINE__, 1);
  if (!tag.Is(kTag)) return ZelMathErrorMessg("bad header", 1, kFile, __LINE__);
  // The level (field 2).
  const short level = stream.ReadShort("");
  if (stream.IsFailed()) return RefuseRecord(__LINE__);
  if (level < 0 || level > kMaxLevel) return ZelMathErrorMessg("bad Level", 1, kFile, __LINE__);
  // Fields 3 to 13, checked whole before they are taken; the counts are checked against
  // what the stream still holds before anything is allocated.
  RecordHeader h;
  if (!ReadHeader(stream, h) || !IsPossible(h) ||
      BytesAfterHeader(h, level) > stream.GetRemainingBytes())
    return RefuseRecord(__LINE__);
  _R2Max = h.R2Max;
  _MultiQuadC2 = h.MultiQuadC2;
  _Order = h.Order;
  _KernelExponent = h.Exponent;
  _NbSources = h.NbSources;
  _NbCoefficients = h.NbCoefficients;
  _MaxDerivativeOrder = h.MaxDerivativeOrder;
  _CodeLevel = h.CodeLevel;
  _PolynomialOnly = (h.Flags & kFlagPolynomialOnly) != 0;
  _Center = h.Centre;
  std::memcpy(_ScalePowers, h.ScalePowers, sizeof(_ScalePowers));
  // The coefficients, sources and derivative orders (fields 14 to 18).
  const bool withCoefficients = h.NbCoefficients == h.NbSources + GetNumberOfMonomials();
  if (ReadArrays(stream, withCoefficients) != 0) return 1;
  // The kernel and the element (fields 19 and 20).
  bool valid = (h.Flags & kFlagValid) != 0;
  if (ReadKernels(stream, h.Flags, valid) != 0) return 1;
  // The symmetry flag (field 21).
  _Symmetric = stream.ReadBoolean("");
  // The fast tolerance (field 22); a positive one switches fast mode on once the function is whole.
  double fastTolerance = 0.0;
  if (level >= 1) {
    fastTolerance = stream.ReadDouble("");
    if (!(fastTolerance >= 0.0) || !std::isfinite(fastTolerance)) return RefuseRecord(__LINE__);
    if (fastTolerance > 0.0) _FastTol = fastTolerance;
  }
  if (stream.IsFailed()) return RefuseRecord(__LINE__);
  _Valid = valid;
  // The boxes the flags ask for.
  if (h.Flags & kFlagBoxes) BuildListofBoxes();
  // A function that cannot take fast mode is read all the same (the refusal is reported) and
  // keeps the tolerance.
  if (fastTolerance > 0.0 && _Valid) SetFastEvalMode(true, fastTolerance, nullptr);
  return 0;
}

// Fields 14 to 18. The sizes were checked against the stream. The coefficient array exists when the
// record holds one, or when it is empty as it should be (no sources, no polynomial part); the
// source and order arrays always exist, empty for n = 0, as a solve leaves them.
int ZelMathMarshFunctionImp::ReadArrays(ZelMathStream& stream, bool withCoefficients) {
  const int n = _NbSources;
  const int nc = _NbCoefficients;
  if (withCoefficients) {
    _Coefficients = new (std::nothrow) ZelMathVector[nc];
    if (!_Coefficients) return RefuseRecord(__LINE__);
    for (int i = 0; i < nc; ++i) _Coefficients[i] = stream.ReadVector("");
  }
  _Sources = new (std::nothrow) ZelMathVector[n];
  _Derx = new (std::nothrow) short[n];
  _Dery = new (std::nothrow) short[n];
  _Derz = new (std::nothrow) short[n];
  if (!_Sources || !_Derx || !_Dery || !_Derz) return RefuseRecord(__LINE__);
  if (n >= 1) {
    for (int i = 0; i < n; ++i) _Sources[i] = stream.ReadVector("");
    stream.ReadShort(_Derx, n, "");
    stream.ReadShort(_Dery, n, "");
    stream.ReadShort(_Derz, n, "");
  }
  if (stream.IsFailed()) return RefuseRecord(__LINE__);
  // Derivative orders are orders of constraints: never negative.
  for (int i = 0; i < n; ++i)
    if (_Derx[i] < 0 || _Dery[i] < 0 || _Derz[i] < 0) return RefuseRecord(__LINE__);
  return 0;
}

// Fields 19 and 20. A kernel or element that the flags announce but that cannot be read refuses
// the record: the function would otherwise evaluate with the built-in kernel. An element slot
// that holds another kind of kernel is dropped and the function is then not valid.
int ZelMathMarshFunctionImp::ReadKernels(ZelMathStream& stream, unsigned char flags, bool& valid) {
  if (flags & kFlagKernel) {
    ZelMathMarshExternFunction* kernel = CreateZelMathMarshExternFunction(stream);
    if (!kernel) return RefuseRecord(__LINE__);
    kernel->AddRef();
    _Kernel = kernel;
  }
  if (flags & kFlagElement) {
    ZelMathMarshExternFunction* read = CreateZelMathMarshExternFunction(stream);
    if (!read) return RefuseRecord(__LINE__);
    ZelMathMarshExternSolElem* element = read->IsAKindOf("ZelMathMarshExternSolElemPWP")
                                             ? dynamic_cast<ZelMathMarshExternSolElem*>(read)
                                             : nullptr;
    if (element) {
      element->AddRef();
      _SolElem = element;
    } else {
      Discard(read);
      valid = false;
    }
  }
  if (stream.IsFailed()) return RefuseRecord(__LINE__);
  if (_Kernel && _Kernel->IsAKindOf("ZelMathMarshExternWuFunction"))
    _WuView = ZelMathMarshExternWuFunction::DownCast(_Kernel);
  else if (_Kernel && _Kernel->IsAKindOf("ZelMathMarshExternAsymptoticFunction"))
    _AsymptoticView = dynamic_cast<ZelMathMarshExternAsymptoticFunction*>(_Kernel);
  // Kernels read anew have their cache on; they learn the function's mode.
  if (!_CacheMode) SetHasCache(false);
  return 0;
}

// ---- Factory ----------------------------------------------------------------------------------

// A function of class F read by its stream constructor; a refused record is destroyed by a
// release, whether F starts at count 0 or 1.
template <class F>
static ZelMathMarshFunction* ReadWithStreamConstructor(ZelMathStream& stream, long long start) {
  return ZelMathReadWithStreamConstructor<F>(stream, start, kFile, __LINE__,
                                             [](F* function) { function->Release(); });
}

ZelMathMarshFunction* CreateZelMathMarshFunction(ZelMathStream& stream) {
  const long long start = stream.GetCurrentPosition();
  const Tag tag = ReadTag(stream);
  if (tag.Is(kTag)) {
    MoveTo(stream, start);
    ZelMathMarshFunctionImp* function = new (std::nothrow) ZelMathMarshFunctionImp();
    if (!function) {
      ZelMathErrorPtrNULL(kFile, __LINE__, 666);
      return nullptr;
    }
    if (function->ReadRecord(stream) != 0) {
      function->Release();  // count 0: destroyed
      return nullptr;
    }
    return function;
  }
  // A partition-of-unity function (count 0).
  if (tag.Is("ZelPUMMarshFunction"))
    return ReadWithStreamConstructor<ZelPUMMarshFunction>(stream, start);
  // A multi-resolution function (count 1). A record it refuses gives null, the parts read so far
  // released with it.
  if (tag.Is(kMultiResTag))
    return ReadWithStreamConstructor<ZelMathMarshFunctionMultiResImp>(stream, start);
  return nullptr;
}
