// A fitted radial-basis Marsh function: a weighted sum of one radial kernel centred at source
// points (or of one of the kernel's derivatives, for sources that came from derivative
// constraints) plus a polynomial of low degree. Its three components share the sources and the
// kernel and differ only by their coefficients.
//
// Everything inside is in normalised coordinates x' = (x - centre) * scale; a derivative of
// total order k is multiplied by scale^k so that the results are world derivatives:
//
//   f(x) = scale^|b| ( sum_i C_i d^(a_i + b) phi(x' - P_i) + sum_j C_(n+j) d^b q_j(x') )
//
// with P_i the (normalised) sources, C_i their 3-component coefficients, a_i their derivative
// orders, b the requested derivative and q_j the monomials x^a y^b z^c, a + b + c < m, in the
// monomial order (a outermost, c fastest: 1, z, y, x for m = 2).
//
// Kernels: without a kernel object the built-in polyharmonic kernel s rho^(2k - 3) (s = -1 for
// an even order m, +1 for an odd one); otherwise a kernel object (compact Wu / Wendland kernel,
// asymptotic kernel) or a piecewise-polynomial element, whose radial derivatives phi^(k)(rho)
// are turned into partial derivatives here.
//
// Caches:
//  - the kernel cache (cache mode, SetHasCache (true), the default): the last rho^2, rho and the
//    kernel's radial derivatives at rho, so that the several derivatives asked at one point cost
//    one set of kernel calls. It is written during the const evaluations;
//  - the box cache: for compact kernels the sources are sorted into cells at least as wide as
//    the support radius, and evaluation visits only the 27 cells around the point. It is built
//    lazily by the first evaluation (or GetBoxes) when R2Max <= 1 and the code level is 7 or
//    more, once: under a lock, published atomically, the other callers waiting for it.
//  - the source copy of the vectorised sums (every kernel of the library, the direct sum, the
//    box cache, symmetric mode, metrics): positions and coefficients of the sources without
//    derivative orders as separate arrays, in index order or box by box when there is a box
//    cache, built by the first sum the same way (once, under its own lock) and dropped by every
//    filling operation (the non-const accessors Points, Solution, Derx, Dery, Derz included) and
//    every rebuild of the box cache.
//
// Threads:
//  - cache mode: one thread at a time per function (the kernel cache and the box hand-over are
//    written by every evaluation). Threads that evaluate one function in cache mode each use
//    their own Clone (deep when the kernel object keeps a cursor, as the piecewise-polynomial
//    element does).
//  - cache mode off (SetHasCache (false)): evaluation and coefficient extraction write nothing
//    but the once-only lazy box build, so any number of threads may evaluate one function at once,
//    with every kernel family (built-in kernel, Wu / Wendland, asymptotic, piecewise-polynomial
//    element), by the direct sum or the new box layout, plain or symmetric. Each call keeps its
//    own scratch and failure flag, and returns its own code. What cache mode off refuses stays
//    refused: derivatives of kernel objects ("EvalBox Forbidden in no cache Mode", 1) and the old
//    box layout ("EvalBox Forbidden in no cache Mode", 1). A metric must itself be safe to call
//    from several threads.
//  - whatever the mode, the setters (Init, SetExternSolEm, SetCompactRadius, SetMultiQuadC,
//    SetHasCache, the filling operations, ReadRecord) are for one thread while nobody evaluates;
//    Clone may run while other threads evaluate the function without cache mode.
//  - the reference count is atomic: holders in several threads may AddRef / Release at once.
//  - fast mode: Evaluate only reads the partitions, in either cache mode; switching fast mode
//    on or rebuilding it (UpdateFastCoef, the setters that rebuild it) is for one thread.
//
// Symmetric mode: the function is mirror-symmetric about the plane z' = 0: every source acts
// with its mirror image, so f(x, y, -z) is f(x, y, z) with its z component negated (z from the
// centre).
//
// Lifetime: the count starts at 0; Release destroys at 0 or below (the destructor is protected:
// hold a function by ZelRefPtr, or AddRef and Release it). The function owns its arrays
// and box cache and holds counted references to its kernel, element, metric and configuration.
// Arrays returned by queries are new and freed by the caller with delete[].
#pragma once

#include <atomic>
#include <mutex>

#include "ZelMarsh3DBox.h"
#include "ZelMathLists.h"
#include "ZelMathMarshExport.h"
#include "ZelMathMarshSolvingFunction.h"
#include "ZelMathPoint.h"
#include "ZelRefCounted.h"

class ZelFMMControl;
class ZelMathMarshExternAsymptoticFunction;
class ZelMathMarshExternFunction;
class ZelMathMarshExternSolElem;
class ZelMathMarshExternWuFunction;
class ZelMathMarshMetric;
struct ZelMathMarshSimdKernel;
struct ZelMathMarshSimdSources;
class ZelMathPlane;
class ZelMathProgressContext;
class ZelMathStream;
class ZelSoftwareConfiguration;

// Counting: the ordinary rule (ZelRefCounted, count 0 when built; a copy starts at 0).
class ZELMATHMARSH_API ZelMathMarshFunctionImp
    : public ZelRefCounted<ZelMathMarshSolvingFunction> {
 public:
  // Squared support radius of a function without compact support.
  static constexpr double kNotCompactR2Max = 2000000.0;
  // Most derivatives one EvaluateDerivatives call produces.
  static constexpr int kMaxDerivatives = 6;
  // Value of the cached rho^2 and rho while the kernel cache is empty.
  static constexpr double kEmptyCache = -6.0;

  // An empty function (no sources, order 0, not valid, cache mode on, code level 0); takes a
  // reference to `config` when it is not null.
  explicit ZelMathMarshFunctionImp(const ZelSoftwareConfiguration* config = nullptr);
  // The empty state with the source's configuration, then a copy of the source: see Clone.
  ZelMathMarshFunctionImp(const ZelMathMarshFunctionImp& source);
  // A function read from a record written by Stream (see ReadRecord), without a configuration.
  // A record that cannot be read leaves the empty, not valid function after a report.
  explicit ZelMathMarshFunctionImp(ZelMathStream& stream);
  ZelMathMarshFunctionImp& operator=(const ZelMathMarshFunctionImp&) = delete;

  // The argument when it is a ZelMathMarshFunctionImp, else null.
  static ZelMathMarshFunctionImp* DownCast(ZelMathMarshFunction* function);

  // ---- ZelMathMarshFunction -------------------------------------------------------------------
  // AddRef, Release: ZelRefCounted.
  // "ZelMathMarshFunctionImp", "ZelMathMarshSolvingFunction", "ZelMarshFunction".
  bool IsAKindOf(const char* name) const override;
  // Back to the empty state. Keeps the configuration, metric, code level, cache mode, mute flag,
  // multiquadric parameter and powers of the scale.
  void Init() override;
  // A new function (count 0) copying this one: counts, flags, centre, scale, support, symmetry,
  // code level; the arrays when this function is valid; the kernel, element and metric are
  // shared. The box cache is rebuilt when this function has one. With `deep` the copy owns
  // clones of the kernel and element (a kernel that cannot be cloned stays shared).
  int Clone(ZelMathMarshFunction*& out, bool deep) const override;
  int Evaluate(const ZelMathVector& x, ZelMathVector& value) const override;
  int EvaluateDerivative(const ZelMathVector& x, int dx, int dy, int dz,
                         ZelMathVector& value) const override;
  // Value and derivatives by the direct sum (or the box cache). At most kMaxDerivatives
  // derivatives (else 2); a function that is not valid, or null arrays, give 1. A derivative of
  // total order above 7 is the zero vector. A failure inside the radial part (see the box
  // evaluations and SolEm) is reported and returned, the values holding what could be computed.
  int EvaluateDerivatives(const ZelMathVector& x, int count, const int* dx, const int* dy,
                          const int* dz, ZelMathVector* values) const override;
  void GetCenter(ZelMathVector& centre) const override { centre = _Center; }
  void SetPolynomialPartOnly(bool polynomialOnly) override { _PolynomialOnly = polynomialOnly; }
  int GetNumberOfSources() const override { return _NbSources; }
  // Null for this class.
  ZelMathPoint* GetPointSources() const override { return nullptr; }
  // Sets cache mode and passes the flag on to the kernel, the element and the Wu view.
  void SetHasCache(bool hasCache) override;
  // True when cache mode is on or any of the kernel objects reports a cache.
  bool HasCache() const override;
  // " NotImplemented", 777.
  int EvalMesh(int nbPoints, const ZelMathVector* points, ZelMathVector* values) const override;
  ZelMathMarshFunction* CreateLinearCombinationWith(int count, ZelMathMarshFunction** functions,
                                                    double* weights) const override;
  // Sets `flag` to false, then asks the kernel, the element and the Wu view; false as soon as
  // one of them answers false, and false when a metric is set.
  bool IsStreamable(int version, bool& flag) const override;
  // Writes the record (type tag "ZelMathMarshFunctionImp", then the level chosen by
  // GetMaxLevelOfStream for the stream's version, then the fields; see
  // ZelMathMarshFunctionImpStream.cpp for the layout). A function that is not streamable writes
  // nothing and reports 666; so does one whose kernel or element cannot write its own record:
  // the record is composed in memory first and reaches the stream only whole. 1 when the
  // stream refuses the bytes (a stream that has failed).
  int Stream(ZelMathStream& stream) const override;
  // True when every coefficient has its three components equal within 1e-14.
  bool IsIsotrope() const override;

  // ---- ZelMathMarshSolvingFunction ------------------------------------------------------------
  int SetFastEvalMode(bool on, double tolerance, ZelMathProgressContext* progress) override;
  bool GetFastEvalMode(double& tolerance) const override;
  // Order at most 2, no derivative constraints, no metric, no multiquadric parameter, and the
  // built-in kernel or an asymptotic kernel object.
  bool IsFastModeAvailable() const override;
  // R2Max < 1e6.
  bool IsCompact() const override { return _R2Max < 1e6; }
  bool HasSymPlane() const override { return _Symmetric; }
  int GetFunctionCoef(ZelMathVector*& coefficients, int& nbRadial, int& nbPolynomial) override;
  // Sources in world coordinates: P_i / scale + centre (factor 1 when scale <= 1e-18).
  ZelMathPoint* GetPoints() const override;
  // values[i] = d^(a_i) phi(x' - P_i). Refused in symmetric mode ("Forbidden in Symetric Mode",
  // 1); a missing buffer, point or solution gives -666. With a box cache: GetRadialCoefByBox.
  // Otherwise all n values, count = n, `indices` unused. Returns n.
  int GetRadialCoef(const double* x, double*& values, int& count, ZelRawCollint* indices,
                    bool allocate) const override;
  // even[i] = a + s_i b and odd[i] = a - s_i b with a, b the basis at the source and at its
  // mirror image and s_i = (-1)^Derz_i; the x and y components of the function are
  // sum C_i even[i], the z component sum C_i odd[i]. Outside symmetric mode -1, with a metric 33.
  int GetSymCoef(const double* x, double*& even, double*& odd, int& count, ZelRawCollint* indices,
                 bool allocate) const override;
  // The box branch of GetRadialCoef: the n values are zeroed, then the sources of the cells
  // around x are computed and appended to `indices`; count = the number appended. Returns n.
  int GetRadialCoefByBox(const double* x, double* values, int& count,
                         ZelRawCollint* indices) const override;
  int GetPolynomialCoef(const double* points, int nbPoints, double*& values,
                        bool allocate) const override;
  // Builds the box cache first when R2Max <= 1, the code level is 7 or more and there is none.
  ZelListPtrZelMarsh3DBox* GetBoxes() const override;
  double GetScale() const override { return _ScalePowers[1]; }
  double GetMultiQuadC() const override;
  // Stores c^2. A Wu / Wendland kernel is widened by c (R2Max follows, the box cache is
  // rebuilt); another kernel object refuses (" Not Implemented!", 1); a lone element answers
  // for itself; the built-in kernel takes c^2 as it is.
  int SetMultiQuadC(double c) override;
  double GetMaxMultiQuad(double tolerance) const override;
  // sqrt(R2Max), in world units unless `normalised`.
  double GetRadius(bool normalised) const override;

  // ---- Symmetric coefficients through the box cache -------------------------------------------
  // Code level 14 or more and x'.z > 0 are needed. Sources whose two images both lie beyond the
  // support are skipped; the others get both values and are appended to `indices`.
  int GetSymCoefByBox(const double* x, double* even, double* odd, int& count,
                      ZelRawCollint* indices) const;

  // ---- Persistence ----------------------------------------------------------------------------
  // Highest record level a stream of `version` can read: 1 for 1712 or more and for 999, else 0.
  static int GetMaxLevelOfStream(int version);
  // The newest stream version this release knows. A stream of a later version may hold fields
  // this release cannot read: every record reader of the library refuses a stream whose version
  // is not within 1 .. kNewestStreamVersion (999 included), with a report naming the version.
  static constexpr int kNewestStreamVersion = 1712;
  static bool IsReadableStreamVersion(int version) {
    return version >= 1 && version <= kNewestStreamVersion;
  }
  // Reports a stream version outside 1 .. kNewestStreamVersion (code 1) and returns false;
  // true for a readable one.
  static bool CheckStreamVersion(int version);
  // Replaces the content by the record read from `stream` (type tag first). The function first
  // returns to the empty state of a new function (code level 0, no multiquadric parameter,
  // scale 1; the configuration, metric, cache mode and mute flag stay). Returns 0, or 1 after a
  // report, leaving the empty, not valid function:
  //  - a null tag (ZelMathErrorPtrNULL), another tag ("bad header"), a level above 1 or below 0
  //    ("bad Level");
  //  - a truncated record, or one that no fit produces: negative counts, counts whose arrays
  //    exceed the rest of the stream (checked before anything is allocated), a number of
  //    coefficients other than 0 or n + m (m + 1) (m + 2) / 6, an order above 100 or below 0, an
  //    exponent beyond 16 bits, a negative derivative order, R2Max or c^2 negative or not a number,
  //    a centre or a power of the scale that is not finite, a kernel or element announced by the
  //    flags that cannot be read (ZelMathErrorPtrNULL, 1).
  // An element that is not a piecewise-polynomial element is dropped and the function is then
  // not valid (0 is returned). A positive fast tolerance of a level-1 record is kept
  // (GetFastTol) and switches fast mode on; a function that cannot take fast mode is read all
  // the same and stays direct. Flag bit 5 rebuilds the box cache.
  int ReadRecord(ZelMathStream& stream);

  // ---- Fast evaluation ------------------------------------------------------------------------
  // While fast mode is on, Evaluate takes the value from multipole partitions of the sources
  // (one per component whose radial coefficients are not all zero) built for the tolerance
  // (absolute, in the units of the value); EvaluateDerivative(s) stay direct. The partitions
  // only read once built: cache mode off, any number of threads may Evaluate at once.
  double GetFastTol() const { return _FastTol; }
  // A positive tolerance replaces the stored one; in fast mode the partitions are rebuilt
  // from the current sources and coefficients (call it after writing new ones).
  int UpdateFastCoef(double tolerance, ZelMathProgressContext* progress);

  // ---- Filling (used by the solver, which writes the solution in normalised coordinates) ------
  ZelMathVector& Points(int i) { DropSimdSources(); return _Sources[i]; }
  ZelMathVector& Solution(int i) { DropSimdSources(); return _Coefficients[i]; }
  short& Derx(int i) { DropSimdSources(); return _Derx[i]; }
  short& Dery(int i) { DropSimdSources(); return _Dery[i]; }
  short& Derz(int i) { DropSimdSources(); return _Derz[i]; }
  // Frees and reallocates the point and derivative-order arrays for the current number of
  // sources (content unset); ends fast mode. 0, or 666 when memory runs out.
  int ResetPointAndDer();
  // Frees and reallocates the coefficient array for the current number of coefficients, filled
  // with zero vectors. 0, or 666 when memory runs out.
  int ResetSolution();
  void ForceFunctionOK(bool valid) { _Valid = valid; }
  void SetRadialPartOnly(bool radialOnly) { _RadialOnly = radialOnly; }
  void SetMute(bool mute) { _Mute = mute; }
  void SetOrder(int order) { _Order = order; }
  void SetKernelExponent(int exponent) { _KernelExponent = exponent; }
  void SetNumberOfSources(int n) { DropSimdSources(); _NbSources = n; }
  void SetNumberOfCoefficients(int n) { DropSimdSources(); _NbCoefficients = n; }
  void SetMaxDerivativeOrder(int order) { _MaxDerivativeOrder = order; }
  void SetCenter(const ZelMathVector& centre) { _Center = centre; }
  // scale^0 .. scale^7.
  void SetScale(double scale);
  void SetCodeLevel(short level) { _CodeLevel = level; }
  // Takes the kernel (or element) and its squared support radius; null does nothing.
  void SetExternSolEm(ZelMathMarshExternFunction* kernel);
  // A metric can be set once ("Metric is yet setted", 33) and not in fast mode ("Metric is not
  // compatible with Fast Eval", 33).
  int SetMetric(ZelMathMarshMetric* metric);
  // Symmetric mode about z' = 0; null clears it. A plane whose normal is not vertical writes
  // " The Normal is not on Z angle = " and returns 33, not symmetric.
  int SetSymPlane(const ZelMathPlane* plane);
  // Support radius of a Wu / Wendland kernel (world units unless `normalised`); rebuilds the box
  // cache. 666 without such a kernel.
  int SetCompactRadius(double radius, bool normalised);

  // ---- Queries --------------------------------------------------------------------------------
  int GetOrder() const { return _Order; }
  int GetKernelExponent() const { return _KernelExponent; }
  int GetNumberOfCoefficients() const { return _NbCoefficients; }
  int GetMaxDerivativeOrder() const { return _MaxDerivativeOrder; }
  // Number of monomials of the polynomial part: m (m + 1) (m + 2) / 6.
  int GetNumberOfMonomials() const { return NumberOfMonomials(_Order); }
  static int NumberOfMonomials(int order);
  bool IsValid() const { return _Valid; }
  bool IsPolynomialPartOnly() const { return _PolynomialOnly; }
  bool IsRadialPartOnly() const { return _RadialOnly; }
  bool IsMute() const { return _Mute; }
  bool IsCacheMode() const { return _CacheMode; }
  double GetR2Max() const { return _R2Max; }
  double GetMultiQuadC2() const { return _MultiQuadC2; }
  const double* GetScalePowers() const { return _ScalePowers; }
  // The source array itself (normalised), not a copy.
  const ZelMathVector* GetSources() const { return _Sources; }
  const ZelMathVector* GetSolution() const { return _Coefficients; }
  const short* GetDerx() const { return _Derx; }
  const short* GetDery() const { return _Dery; }
  const short* GetDerz() const { return _Derz; }
  short GetCodeLevel() const { return _CodeLevel; }
  const ZelSoftwareConfiguration* GetSoftwareModification() const { return _Config; }
  ZelMathMarshExternFunction* GetExternRadial() const { return _Kernel; }
  ZelMathMarshExternSolElem* GetSolElem() const { return _SolElem; }
  ZelMathMarshMetric* GetMetric() const { return _Metric; }
  // The box cache's layout, as left by the last build: read them after GetBoxes() (which builds
  // a lazy cache first) in the thread that called it, or once the threads have joined.
  int GetNbSubdiv() const { return _NbSubdiv; }
  bool IsNewBoxEvaluation() const { return _NewBoxEval; }
  // The sorted id array of the new box layout (null otherwise), parallel to GetBoxes().
  const int* GetBoxIds() const { return _BoxIds; }

  // ---- Kernel terms (the assembly of the solver calls them too) -------------------------------
  // d^gamma phi(d) of one radial term; a null gamma is the value. Kernel objects need cache
  // mode for derivatives: without it "EvalBox Forbidden in no cache Mode" is reported, the term
  // is 0 and TakeKernelFailure() answers true. (The evaluations of this class keep their own
  // failure flag and return it as their code; the mark concerns direct callers of SolEm.)
  double SolEm(const ZelMathVector& d, const short* gamma) const;
  // The built-in kernel; a null gamma gives 0.
  double QuickExternSolEm(const ZelMathVector& d, const short* gamma) const;
  // True when a kernel term could not be computed since the last call; clears the mark.
  bool TakeKernelFailure() const;
  // d^(dx, dy, dz) of x^a y^b z^c at u (exact; 0 as soon as an order exceeds its exponent).
  static double Polm(const ZelMathVector& u, int a, int b, int c, int dx, int dy, int dz);
  // The same with the orders in der[0..2]; a null der is the value.
  static double Polm(const ZelMathVector& u, int a, int b, int c, const short* der);

  // ---- Box cache ------------------------------------------------------------------------------
  // Destroys every box of the list and empties it; a null list reports 666.
  static int CleanBoxes(ZelListPtrZelMarsh3DBox* list);
  // Bisection search of `id` in the sorted id array between positions first and last (0-based,
  // inclusive); the box or null. Without a sorted cache a warning and null.
  ZelMarsh3DBox* SearchBox(int id, int first, int last) const;

 protected:
  // Counted: the last Release destroys the function; nothing deletes it directly.
  ~ZelMathMarshFunctionImp() override;

 private:
  void CopyFrom(const ZelMathMarshFunctionImp& source);
  bool CopyArrays(const ZelMathMarshFunctionImp& source);
  void FreeArrays();
  void ReleaseKernels();
  void DestroyFastEval();
  // Fast mode (ZelMathMarshFunctionImpFast.cpp): builds the partitions of the components whose
  // radial coefficients are not all zero; evaluates value through them.
  int ComputeFMM(ZelMathProgressContext* progress);
  int FMMEvaluate(const ZelMathVector& x, ZelMathVector& value) const;
  void EmptyKernelCache() const;
  void FreeBoxes() const;
  bool NeedsLazyBoxes() const;
  // Builds the lazy box cache once when it is needed; concurrent callers wait for it.
  void EnsureLazyBoxes() const;
  // The box list as published (acquire), null without a cache.
  ZelListPtrZelMarsh3DBox* Boxes() const { return _Boxes.load(std::memory_order_acquire); }
  void NormalisePoint(const ZelMathVector& x, ZelMathVector& u) const;
  void NormalisePoint(const double* x, ZelMathVector& u) const;
  bool HasKernelObject() const { return _Kernel || _SolElem || _WuView; }

  // Radial parts; each adds into acc and returns 0 or the code it reported. `failed` is the
  // call's own mark of a kernel term that could not be computed.
  int EvalElem(const ZelMathVector& u, int count, const int* dx, const int* dy, const int* dz,
               double* acc, bool& failed) const;
  int EvalElemBuiltin(const ZelMathVector& u, int count, const int* dx, const int* dy,
                      const int* dz, double* acc) const;
  bool LowOrderPath(const ZelMathVector& u, int count, const int* dx, const int* dy, const int* dz,
                    double* acc, double& lastRho2, double& lastRho) const;
  // The vectorised sums (ZelMathMarshFunctionImpSimd.cpp): the direct sum (boxes null; plain
  // or symmetric), or the sum over the boxes at the given 0-based positions of the box list
  // (`below`: the point is below the mirror), with the built-in kernel or a kernel object of the
  // library; the sum with a metric. False when they do not apply (switched off, an exponent
  // beyond their powers, a kernel they do not know, a term the scalar path would report, no
  // memory), acc untouched.
  bool SimdSum(const ZelMathVector& u, int count, const int* dx, const int* dy, const int* dz,
               const int* boxes, int nbBoxes, bool below, double* acc, bool& failed) const;
  bool MetricSimdSum(const ZelMathVector& u, int count, const int* dx, const int* dy,
                     const int* dz, double* acc, bool& failed) const;
  // The kernel object's parameters for the vectorised sums, for requests of total order up to
  // nHigh; false for a kernel they do not compute as its own Evaluate would.
  bool SimdKernel(ZelMathMarshSimdKernel& kernel, int nHigh, bool handedOver) const;
  // One source of a box, as AddBoxSources sums it.
  void AddBoxSource(int i, const ZelMathVector& u, int count, const int* dx, const int* dy,
                    const int* dz, bool below, double* acc, bool& failed) const;
  // The source copy of the vectorised sums, built once when missing or stale; null without
  // memory.
  const ZelMathMarshSimdSources* SimdSources() const;
  void DropSimdSources() {
    if (_SimdSources.load(std::memory_order_relaxed)) FreeSimdSources();
  }
  void FreeSimdSources() const;
  void AddBuiltinSourceTerm(int i, const ZelMathVector& d, double rho2, double rho, int count,
                            const int* dx, const int* dy, const int* dz, double* acc) const;
  int EvalBox(const ZelMathVector& u, int count, const int* dx, const int* dy, const int* dz,
              double* acc, bool& failed) const;
  int EvalBox_Old(const ZelMathVector& u, int count, const int* dx, const int* dy, const int* dz,
                  double* acc, bool& failed) const;
  void AddBoxSources(const ZelMarsh3DBox& box, const ZelMathVector& u, int count, const int* dx,
                     const int* dy, const int* dz, bool below, double* acc, bool& failed) const;
  void AddSourceTerm(int i, const ZelMathVector& d, int count, const int* dx, const int* dy,
                     const int* dz, double* acc, bool& failed) const;
  void AddSymmetricTerms(int i, const ZelMathVector& u, bool below, bool boxTest, int count,
                         const int* dx, const int* dy, const int* dz, double* acc,
                         bool& failed) const;
  void AddPolynomialPart(const ZelMathVector& u, int dx, int dy, int dz, double* sum) const;

  // SolEm with the caller's failure mark.
  double SolEm(const ZelMathVector& d, const short* gamma, bool& failed) const;
  // Kernel objects: the terms of SolEm that an external kernel supplies.
  double KernelObjectTerm(const ZelMathVector& d, const short* gamma, bool& failed) const;
  double RadialDerivative(double rho, int k) const;
  double CallKernel(double rho, int k) const;

  // Record (ZelMathMarshFunctionImpStream.cpp).
  int WriteRecord(ZelMathStream& stream) const;
  unsigned char RecordFlags() const;
  void ResetForReading();
  int RefuseRecord(int line);
  int ReadArrays(ZelMathStream& stream, bool withCoefficients);
  int ReadKernels(ZelMathStream& stream, unsigned char flags, bool& valid);

  // Box cache.
  void BuildListofBoxes() const;
  int BuildListofBoxes(int n, const ZelMathVector* points, ZelListPtrZelMarsh3DBox*& list,
                       int*& ids, int& nbSubdiv, bool newLayout) const;
  int FillSymCoef(const ZelMathVector& u, int i, double* even, double* odd, bool& failed) const;

  // ---- Fields ---------------------------------------------------------------------------------
  int _Order = 0;
  int _KernelExponent = 0;
  int _NbSources = 0;
  int _NbCoefficients = 0;
  int _MaxDerivativeOrder = 0;
  mutable int _NbSubdiv = 0;
  bool _PolynomialOnly = false;
  bool _RadialOnly = false;
  bool _Valid = false;
  ZelMathVector* _Coefficients = nullptr;  // new[] / delete[]
  ZelMathVector* _Sources = nullptr;       // new[] / delete[]
  short* _Derx = nullptr;
  short* _Dery = nullptr;
  short* _Derz = nullptr;
  // Owns the boxes. Published last (release) by a build, after _BoxIds, _NbSubdiv and
  // _NewBoxEval, so that a reader that sees the list sees the whole cache.
  mutable std::atomic<ZelListPtrZelMarsh3DBox*> _Boxes{nullptr};
  mutable int* _BoxIds = nullptr;  // sorted ids of the new layout
  // Serialises the lazy build of the box cache.
  mutable std::mutex _BoxMutex;
  // Source copy of the vectorised sums, published (release) once built under its lock.
  mutable std::atomic<ZelMathMarshSimdSources*> _SimdSources{nullptr};
  mutable std::mutex _SimdMutex;
  ZelMathVector _Center;
  double _ScalePowers[8] = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
  // Kernel cache.
  mutable double _LastRho2 = kEmptyCache;
  mutable double _LastRho = kEmptyCache;
  mutable double _HandedRho2 = kEmptyCache;
  mutable double _Phi[4] = {0.0, 0.0, 0.0, 0.0};
  mutable bool _PhiDone[4] = {false, false, false, false};
  // Set by direct SolEm calls that could not compute a term (see TakeKernelFailure).
  mutable std::atomic<bool> _KernelFailure{false};
  double _R2Max = kNotCompactR2Max;
  double _MultiQuadC2 = 0.0;
  bool _CacheMode = true;
  ZelMathMarshExternFunction* _Kernel = nullptr;
  ZelMathMarshExternSolElem* _SolElem = nullptr;
  ZelMathMarshExternWuFunction* _WuView = nullptr;                  // not owned: the kernel
  ZelMathMarshExternAsymptoticFunction* _AsymptoticView = nullptr;  // not owned: the kernel
  ZelFMMControl* _FastEval = nullptr;
  // Partitions of the y and z components: null for a component whose radial coefficients are
  // all zero; _FastEval (or the y one) again when the charges are the same.
  ZelFMMControl* _FastEvalYZ[2] = {nullptr, nullptr};
  double _FastTol = 0.0;
  ZelMathMarshMetric* _Metric = nullptr;
  ZelSoftwareConfiguration* _Config = nullptr;
  short _CodeLevel = 0;
  mutable bool _NewBoxEval = false;
  mutable bool _BoxRadiusHandedOver = false;
  bool _Symmetric = false;
  bool _Mute = false;
};
