// A multi-resolution Marsh function: the sum of an ordered list of Marsh functions, its parts
// (typically a coarse fit followed by fits of what the coarser ones left over).
//
//   F(x) = sum over the parts p of f_p(x),  and likewise for every partial derivative.
//
// The parts may be of any kind: radial-basis functions (ZelMathMarshFunctionImp),
// partition-of-unity functions, other multi-resolution functions. The queries that need one
// set of sources (GetNumberOfSources, GetPointSources) answer for the last part. The class
// implements the function interface only, not the solving one: it answers
// "ZelMathMarshFunctionMultiResImp" and "ZelMarshFunction" to IsAKindOf, so a solver never
// takes it back.
//
// Lifetime: the count starts at 1 (unlike the other functions of the library, which start at
// 0); Release destroys the object when the count is then 0 or less. The object holds one
// reference on each part and releases each part once when it is destroyed:
//  - the constructor from an array takes over the caller's reference on each function (no
//    AddRef): a function the caller never AddRef'd (count 0, which a first Release destroys)
//    and one it AddRef'd once are both handed over whole;
//  - the stream constructor keeps the functions the factory read;
//  - copies (Clone, CopyAndCloneExt, copy construction, assignment) share the part objects and
//    take a reference of their own on each, so every holder releases its parts when it goes and
//    a part lives until its last holder is gone. A part at count 0 (held by one holder without
//    a counted reference) receives two references when a second holder takes it, so that the
//    first holder's Release cannot destroy it under the second.
// Null entries of the array are kept and skipped by every operation that walks the parts.
//
// Stream record (labels ""): String "ZelMathMarshFunctionMultiResImp", Short level 0, Short
// number of parts n, then each part's own complete record, first to last. The level does not
// depend on the stream's version; each part chooses its own. CreateZelMathMarshFunction reads
// the record.
//
// Threads: the object writes nothing while it evaluates (the per-part results are kept in the
// call's own scratch), so it is as safe to evaluate from several threads as its parts are (a
// radial-basis part in cache mode is not: see ZelMathMarshFunctionImp.h). The count is atomic.
#pragma once

#include "ZelBaseUnknown.h"
#include "ZelListPtrZelMathMarshFunction.h"
#include "ZelMathMarshExport.h"
#include "ZelMathMarshFunction.h"
#include "ZelRefCounted.h"

class ZelMathStream;

// Counting: the ordinary rule, starting at 1 (ZelRefCounted); copies carry their source's count.
class ZELMATHMARSH_API ZelMathMarshFunctionMultiResImp
    : public ZelRefCounted<ZelMathMarshFunction, 1> {
 public:
  // The largest number of derivatives that one EvaluateDerivatives call accepts.
  static constexpr int _NbMaxDerivative = 20;
  // Deepest nesting of multi-resolution records inside one another that the reader accepts;
  // a deeper record is refused (a hostile record could otherwise exhaust the stack).
  static constexpr int kMaxNesting = 32;

  // Appends functions[0] .. functions[count - 1] in order (nothing when count <= 0, or when
  // `functions` is null), taking over the caller's reference on each. Count 1.
  ZelMathMarshFunctionMultiResImp(ZelMathMarshFunction** functions, int count);
  // Reads the record written by Stream; count 1. Every failure is reported (no tag: a null
  // pointer report, code 1; another tag: "bad header"; a level other than 0: "bad Level"; a
  // record cut short in its head: a null pointer report; fewer parts than announced, or a
  // record nested too deeply: " Bad  number of element"), the object keeps the parts read so
  // far and IsReadFailed() is true.
  // When the environment variable ZelImplicit_ForceFastEval holds a positive number T, every
  // part read that offers fast evaluation is switched to it with the tolerance T / 3.01.
  explicit ZelMathMarshFunctionMultiResImp(ZelMathStream& stream);
  // The same parts (one more reference on each), the same count.
  ZelMathMarshFunctionMultiResImp(const ZelMathMarshFunctionMultiResImp& other);
  // Releases the parts held, then takes the other's parts (a reference on each) and its count.
  ZelMathMarshFunctionMultiResImp& operator=(const ZelMathMarshFunctionMultiResImp& other);
  // Releases every part, first to last.
  ~ZelMathMarshFunctionMultiResImp() override;

  // A new function over the same part objects in the same order, count 1; the parts are shared
  // whatever `deep` says. Returns 0.
  int Clone(ZelMathMarshFunctionMultiResImp*& out, bool deep) const;
  // Releases the parts held (the list's storage freed), takes the source's parts in order and
  // sets the count to 1.
  void CopyAndCloneExt(const ZelMathMarshFunctionMultiResImp& source);
  // Switches every part that is a solving function offering fast evaluation to fast mode with
  // `tolerance`, unless it already is in fast mode with that tolerance or a larger one. Returns
  // 0, or the first code a part's switch returned (the other parts are switched all the same).
  int SetFastEvalMode(double tolerance);

  // The parts (entries 1 .. GetNumberOfParts(); null entries included), not owned by the
  // caller.
  int GetNumberOfParts() const { return _Parts.GetSize(); }
  ZelMathMarshFunction* GetPart(int i) const { return _Parts[i]; }
  // Takes a reference on `part` for one more holder by the rules above (two when its count is
  // 0); for callers that build a sum sharing another sum's parts. Null is ignored.
  static void AddHolder(ZelMathMarshFunction* part);
  // True when the stream constructor refused the record.
  bool IsReadFailed() const { return _ReadFailed; }

  // ---- ZelMathMarshFunction -------------------------------------------------------------------
  // AddRef, Release: ZelRefCounted.
  // "ZelMathMarshFunctionMultiResImp", "ZelMarshFunction".
  bool IsAKindOf(const char* name) const override;
  // Writes "Pas fonction Init()" and a line end; nothing else.
  void Init() override;
  // Writes "Pas fonction Clone()" and a line end, leaves `out` unchanged and returns 0 (the
  // copy of this class is the other Clone).
  int Clone(ZelMathMarshFunction*& out, bool deep) const override;
  // The sum of the parts' values (zero without parts). Returns 0, or the first code a part
  // returned (the value is then the sum of what each part wrote).
  int Evaluate(const ZelMathVector& x, ZelMathVector& value) const override;
  // The sum of the parts' derivatives, as Evaluate.
  int EvaluateDerivative(const ZelMathVector& x, int dx, int dy, int dz,
                         ZelMathVector& value) const override;
  // values[k] = the sum of the parts' derivatives (dx[k], dy[k], dz[k]). At most
  // _NbMaxDerivative derivatives: 21 or more report "Not Implemented" and return 33 with the
  // values untouched. Null order or value arrays with a positive count give 1. The parts are
  // asked at most six derivatives at a time (the most a radial-basis function answers in one
  // call). Returns 0, or the first code a part returned.
  int EvaluateDerivatives(const ZelMathVector& x, int count, const int* dx, const int* dy,
                          const int* dz, ZelMathVector* values) const override;
  // Writes "Pas fonction GetCenter()" and a line end; `centre` is unchanged.
  void GetCenter(ZelMathVector& centre) const override;
  // Passes the flag to every part, first to last.
  void SetPolynomialPartOnly(bool polynomialOnly) override;
  // The last part's number of sources; without a last part " NotImplemented" and -777.
  int GetNumberOfSources() const override;
  // The last part's sources in world coordinates (GetPoints of a solving function: a new
  // array, delete[] by the caller), or null when the last part is missing or not a solving
  // function.
  ZelMathPoint* GetPointSources() const override;
  // Passes the flag to every part, first to last.
  void SetHasCache(bool hasCache) override;
  // True when at least one part reports a cache.
  bool HasCache() const override;
  // " NotImplemented", 777.
  int EvalMesh(int nbPoints, const ZelMathVector* points, ZelMathVector* values) const override;
  // Writes "Pas fonction CreateLinearCombinationWith()" and a line end; null.
  ZelMathMarshFunction* CreateLinearCombinationWith(int count, ZelMathMarshFunction** functions,
                                                    double* weights) const override;
  // `flag` becomes true, then each part in order is asked with one local flag (true at the
  // start, not reset between parts); `flag` becomes false once the local flag is false. False
  // as soon as a part is null or answers false; true without parts.
  bool IsStreamable(int version, bool& flag) const override;
  // Writes the record. A function that is not streamable (a null part, a part that is not)
  // or has more parts than a Short counts writes nothing and reports 666, and so does one whose
  // part fails to write: the record is composed in memory and reaches the stream only whole.
  // 1 when the stream refuses the bytes.
  int Stream(ZelMathStream& stream) const override;
  // True when every part is isotropic (true without parts: the zero function).
  bool IsIsotrope() const override;

 private:
  // Releases every part, first to last, and empties the list (its storage freed).
  void ReleaseParts();
  // Appends the source's parts, a reference on each.
  void ShareParts(const ZelListPtrZelMathMarshFunction& parts);
  // The reader; returns 0 or the code reported.
  int ReadRecord(ZelMathStream& stream);
  // The record itself, written into `stream`.
  int WriteRecord(ZelMathStream& stream) const;

  ZelListPtrZelMathMarshFunction _Parts;  // one reference held on each non-null entry
  bool _ReadFailed = false;
};
