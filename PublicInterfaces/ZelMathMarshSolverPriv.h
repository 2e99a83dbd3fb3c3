// The solver front end: the object a caller uses to fit a Marsh function.
//
// It collects the constraint arrays (without taking references), holds the function being
// fitted and the settings (levels, kernel, pre-function, metric, limits of the system size),
// and for every solve builds a conditioner (ZelBasic2MarshCSTConditioner.h) that centres,
// scales and merges the constraints, then drives the basic solver (ZelBasicMarshSolverImp.h),
// which it creates for the first solve and reuses afterwards.
//
// Frame: when built with a transformation that is not the identity, the points and values of
// every loaded array are rewritten in place into the solver's frame (values of order 0 as
// points, of higher orders as vectors): the caller then reads them in that frame.
//
// Sizes: a solve refuses systems larger than the maximal dimension (2900 by default, scaled by
// SetScaleMaxDim; for compact kernels it follows the support radius).
//
// Input: non-finite numbers (points, targets, derivative values, linear-row coefficients, LS row
// vectors, a frozen frame) are refused with 2 and a report naming the array (from 1, in load
// order per kind) and the record (from 0): by Load, which then loads nothing, and again by every
// solve, before anything changes (the arrays stay the caller's and may change after Load).
//
// Failures: a solve that fails after it began (too many equations, set-up failed, interrupted,
// the driver did not solve, the fit misses its constraints) leaves the function not valid, with
// every array of the size its count says, so that evaluation answers 1 and a copy or a record
// reads nothing beyond an array. " Solver Is KO" (200) is preceded by the names of two
// pinpoint constraints that stayed two centres at exactly the same point, when there are such.
//
// Progress: a solve reports on consecutive sub-ranges of the caller's context (set-up, then the
// driver's assembly, factorisation and substitutions), never going back, and reports the whole
// range exactly once, at the end of a successful fit.
//
// The function: created with the solver, which holds one reference on it; a caller may take
// its own reference (AddRef) to keep it beyond the solver's life. The solution it receives is
// in normalised coordinates; derivative sources have their coefficients in the function's own
// sign convention.
#pragma once

#include <memory>
#include <vector>

#include "ZelMathLists.h"
#include "ZelMathMarshExport.h"
#include "ZelMathMarshSolver.h"
#include "ZelMathPoint.h"
#include "ZelMathTransformation.h"

class ZelBasic2MarshCSTConditioner;
class ZelBasicMarshSolverImp;
class ZelMathMarshFunctionImp;
class ZelMathMarshMetric;
class ZelMathProgressContext;

class ZELMATHMARSH_API ZelMathMarshSolverPriv : public ZelMathMarshSolver {
 public:
  static constexpr int kDefaultMaxDim = 2900;
  static constexpr double kNoConfusion = -666.666;

  // An empty solver for the configuration (may be null); with a transformation that is not the
  // identity, loaded arrays are rewritten into its frame.
  ZelMathMarshSolverPriv(const ZelMathTransformation* transformation,
                         const ZelSoftwareConfiguration* configuration);
  ZelMathMarshSolverPriv& operator=(const ZelMathMarshSolverPriv&) = delete;
  ~ZelMathMarshSolverPriv() override;

  // ---- ZelMathMarshBasicSolver ----------------------------------------------------------------
  // The function's code level; from 15 on a kernel level of 0 becomes 1.
  int SetLevel(short level) override;
  // From level 15 on a kernel level below 2 becomes 2.
  int SetKernelLevel(short level) override;
  // A record without PPC array refuses the whole array (warning, 1, nothing changed).
  int Load(ZelIMathMarshLXYZCArray* array) override;
  int Load(ZelIMathMarshPPCArray* array) override;
  // "Error : Bad ORDER !!" (1) outside 1 to 8.
  int SolveTI(int order, double confusion) override;
  int SolveTIAgain(unsigned char measure) override;
  bool IsDone() const override;
  void Init() override;
  ZelMathMarshFunction* GetResult() override;
  int NumberOfPunctualLoad() override;
  bool TooPunctualLoad() override;
  double GetEnergy() override;

  // ---- ZelMathMarshSolver -----------------------------------------------------------------------
  int Clone(ZelMathMarshSolver*& out) const override;
  bool IsAKindOf(const char* name) const override;
  int Load(ZelIMathMarshLSCArray* array) override;
  int ReplaceLoad(ZelIMathMarshPPCArray* old, ZelIMathMarshPPCArray* replacement) override;
  int LoadSymPlane(const ZelMathPlane* plane) override;
  // " this is a streamed Object, SaveTarget() is not available" (33) on a streamed solver;
  // " Case not implemented " (33) unless only PPC arrays are loaded.
  int SaveTarget() override;
  int RazTarget() override;
  // " Pas de Save => Pas de Restore!" (999) without saved values.
  int RestoreTarget() override;
  void SetMute(unsigned char mute) override;
  int SetMultiQuadC(double c) override;
  int SetPreFunc(ZelMathMarshFunction* preFunction) override;
  int ActivatePreFunc(unsigned char active) override;
  int SolveTI(ZelMathMarshExternFunction* kernel, double radiusDivisor, double confusion) override;
  int FreezeScale(const ZelMathPoint& centre, double scale) override;
  int GetPolyPart(ZelMathVector*& coefficients, int& count) override;
  int GetSolAndSecMember(double*& solution, double*& secondMember, int& dimension) override;
  int KeepSolAndSecMember(int keep) override;
  int GetPolyWeight(double*& weights, int& count, double base) override;
  ZelMathMarshSolvingFunction* GetFunction() override;
  ZelMathMarshFunction* GetPreFunc() override { return _PreFunction; }
  bool IsActivatePreFunc() override { return _PreFunctionActive != 0; }
  double GetRadiusMax() override;
  double GetResidu() override;
  double GetCondNumberMinorant() override { return 0.0; }
  bool IsContainLSC() override { return false; }
  int GetConfusedCenter(ZelListValZelMathPoint& centres) override;
  double GetConfusion() override;
  double GetMultiQuadC() override;
  bool IsUnderConstrained() override { return _UnderConstrained != 0; }
  int DisplayPPCA(ZelMathDebugFactory* factory) override;
  int LocatePPCA(ZelIMathMarshPPCArray* array) override;
  ZelIMathMarshPPCArray* GetPPCA(int position) override;
  bool IsStreamable() override { return false; }
  int Stream(ZelMathStream& stream) override;
  void Reserved() override {}
  void SetNbMaxThreads(int count) override { _NbThreads = count; }
  int GetNbMaxThreads() override { return _NbThreads; }

  // ---- Further settings and queries -----------------------------------------------------------
  int SetMetric(ZelMathMarshMetric* metric);
  // A context (AddRef) that the factorisation polls; the solve answers 110 when it asks to
  // stop. Null releases the one held.
  void SetProgressContext(ZelMathProgressContext* progress);
  // The maximal dimension of later solves is this scale times 2900. Returns 0.
  int SetScaleMaxDim(double scale);
  // Refuses the rescue path of the driver: a failed factorisation fails the solve.
  void SetRatrapMode(unsigned char refused);
  // Smoothing of the value constraints (total order 0 of PPC arrays), in the caller's units,
  // as a smoothing radial-basis interpolant: instead of f(x_i) = y_i the fit satisfies
  //   f(x_i) + s_i c_i = y_i,   with the moment conditions P^T c = 0,
  // where c_i is the coefficient of x_i's kernel term written in world units, i.e. the system
  // (K + diag(s)) c + P d = y with K_ij = phi(|x_i - x_j|) evaluated on world distances. For the
  // built-in kernel phi(r) = s_m (r^2 + (c R)^2)^((2m - 3) / 2) (s_m = +1 for odd m, -1 for
  // even m, c the multiquadric parameter, R the inverse scale of the fit); for a kernel object,
  // the kernel as it acts in the fit, phi_o(r / R). The conditioner works in normalised
  // coordinates u = (x - centre) / R, where the built-in kernel is R^(-(2m - 3)) times the
  // world one: it adds R^(-(2m - 3)) s_i to the diagonal of the value rows (s_i for kernel
  // objects), which leaves the fitted function equal to the world-unit solution above. With
  // s_i = 0 for every constraint (the default) nothing is added and every result is exactly
  // that of an interpolating fit. A large smoothing tends to the least-squares polynomial of
  // the order. Derivative constraints and linear rows stay exact.
  //   s_i = smoothing * w_i, with w_i the weight of the i-th pinpoint constraint (below), 1
  //   without weights. 0, or 2 for a negative or non-finite smoothing (nothing changed).
  int SetSmoothing(double smoothing) override;
  double GetSmoothing() const override { return _Smoothing; }
  // Weights w_i of the pinpoint constraints of the PPC arrays, in load order (array 1 record 0
  // first), one per pinpoint constraint loaded when the solve runs (a solve with another count
  // is refused with 2); a weight 0 keeps its constraint exact. Null or count 0 drops the
  // weights. Constraints merged by the confusion tolerance take the mean of their s_i.
  // 0, or 2 for a negative or non-finite weight (nothing changed).
  int SetSmoothingWeights(const double* weights, int count) override;
  int GetOrder() const;
  short GetLevel() const;
  short GetKernelLevel() const { return _KernelLevel; }
  int GetMaxDimSystem() const { return _MaxDim; }
  int GetDimension() const { return _Dimension; }
  int GetPolynomialSize() const { return _PolySize; }
  bool IsTransformed() const { return _Transformed != 0; }
  bool IsStreamed() const { return _Streamed != 0; }
  double GetConfusionTolerance() const { return _ConfusionTolerance; }
  const ZelMathTransformation& GetTransformation() const { return _Transformation; }
  // The conditioner and driver of the last solve (null before one), for inspection.
  const ZelBasic2MarshCSTConditioner* GetConditionner() const { return _Conditioner.get(); }
  const ZelBasicMarshSolverImp* GetSolverDriver() const { return _Driver.get(); }

 protected:
  // A copy sharing the loaded arrays, with a copy of the function, a clone of the pre-function
  // and a copy of the plane; no conditioner or driver, not done.
  ZelMathMarshSolverPriv(const ZelMathMarshSolverPriv& other);
  // A solver around the function read from `stream` (a record that cannot be read leaves the
  // empty function after a report): no transformation, streamed, not done, no punctual load.
  explicit ZelMathMarshSolverPriv(ZelMathStream& stream);

  // 50, 51
  virtual int BuildConditionner(double confusion);
  virtual int BuildSolveOpe();

  // The body shared by the SolveTI operations.
  int SolveTI(double confusion);
  // Counts the system into the function and the solver's sizes; 1 when it is too large.
  int ComputeNbElem();
  int TranformPPCA(ZelIMathMarshPPCArray* array);
  int ResetPointAndDer();
  void CleanSavedTarget();
  void DefaultInit();

 private:
  // Init without touching the function: saved values, lists, pre-function, conditioner.
  void DropLoads();
  void ConfigureDriver(ZelMathProgressContext* progress);
  // The load of an array of linear XYZ or LS records into `list` (defined where it is used).
  template <class Array, class List>
  int LoadRecords(Array* array, List& list);
  int NegateOddOrderSources();
  int FinishSolve(int driverRc, bool writeEnergy);
  bool OnlyPPCLoaded() const;
  void SetFunctionDone(bool done);
  // A solve that failed: the function is left not valid with arrays that match its counts, the
  // interruption (110) or the failure (200, naming coincident constraints) is reported.
  int FailSolve(int rc);
  // Makes the function not valid, every array of the size its count says, zeroed.
  void InvalidateFunction();
  // The body of the SolveTI operations once the input was checked.
  int SolveBody(double confusion);
  // Non-finite coordinates, values, coefficients or row vectors of the loaded arrays, and
  // smoothing weights that do not match the pinpoint constraints: 2 after a report naming the
  // array and the record, else 0.
  int CheckFiniteInput() const;
  int CheckFinite(ZelIMathMarshPPCArray* array, int position) const;
  int CheckFinite(ZelIMathMarshLXYZCArray* array, int position) const;
  int CheckFinite(ZelIMathMarshLSCArray* array, int position) const;
  // Reports (code 200) the first pair of pinpoint constraints that ended as two centres at
  // exactly the same point with the same orders; returns the number of such pairs.
  int ReportCoincidentConstraints() const;

  ZelListPtrZelIMathMarshPPCArray _PPCList;      // not owned, no reference
  ZelListPtrZelIMathMarshLXYZCArray _LXYZCList;  // not owned, no reference
  ZelListPtrZelIMathMarshLSCArray _LSCList;      // not owned, no reference
  ZelMathTransformation _Transformation;
  double _RadiusDivisor = 1.0;
  double _ConfusionTolerance = kNoConfusion;
  double _ScaleMaxDim = 1.0;
  double _FrozenScale = 0.0;
  ZelMathPoint _FrozenCentre;
  ZelMathMarshFunctionImp* _Function = nullptr;  // one reference held
  std::unique_ptr<ZelBasic2MarshCSTConditioner> _Conditioner;
  std::unique_ptr<ZelBasicMarshSolverImp> _Driver;
  ZelMathMarshFunction* _PreFunction = nullptr;  // AddRef'd while held
  std::vector<std::vector<ZelMathVector>> _SavedValues;
  bool _HasSavedValues = false;
  std::unique_ptr<ZelMathPlane> _SymPlane;
  ZelMathProgressContext* _Progress = nullptr;  // AddRef'd while held
  // The set-up's sub-range of _Progress while a conditioner is built (held by the solve).
  ZelMathProgressContext* _SetupProgress = nullptr;
  int _PolySize = 0;
  int _MaxDim = kDefaultMaxDim;
  int _Dimension = 0;
  int _NbThreads = 0;
  short _KernelLevel = 0;
  unsigned char _Transformed = 0;
  unsigned char _NewFirstMember = 1;
  unsigned char _KeepSolution = 0;
  unsigned char _PreFunctionActive = 0;
  unsigned char _Streamed = 0;
  unsigned char _RescueRefused = 0;
  unsigned char _Mute = 0;
  unsigned char _UnderConstrained = 0;
  // Smoothing of the value constraints (SetSmoothing, SetSmoothingWeights).
  double _Smoothing = 0.0;
  std::vector<double> _SmoothingWeights;
  // The smoothing changed since the last assembly: SolveTIAgain assembles again.
  bool _SmoothingChanged = false;
};
