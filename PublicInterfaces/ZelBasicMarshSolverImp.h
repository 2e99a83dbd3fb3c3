// The basic solver driver of a Marsh fit: one solve of the system that a conditioner assembles.
//
// SolveTI2 asks the conditioner (ZelBasic2MarshCSTConditioner.h) for the sizes of the system,
// has it write the centres into the function, allocates and fills the symmetric system matrix
//
//   | A   P |  D = (kernel rows) + (polynomial rows P)
//   | P'  0 |
//
// factors it with the reduced-basis conditionally positive definite Cholesky solver
// (CondPositiveChol2.h), solves the three components X, Y, Z as three right-hand sides, measures
// the largest residual of the constraint rows and the energy sum(rhs_i x solution_i) of those
// rows, and has the conditioner write each solved component into the function.
//
// Progress: the assembly and the factorisation report on consecutive sub-ranges of the
// driver's context (kAssemblyEnd, kFactorisationEnd), so that its callback only sees growing
// values; the substitutions and the write-back take the rest.
//
// Rescue path: when no factorisation can be had (an order above 6, or the factorisation
// failed) the diagonal of the polynomial block is regularised (0 for the constant, 1e-8 for
// the linear monomials, 0.01 or 1.0 above) and the whole matrix is inverted explicitly; the
// solutions are then products with that inverse.
//
// Checked fits: after every measured solve the front end calls VerifyFit (with the odd-order
// sources already negated), which holds the fit to its constraints as the system imposes them
// (ZelMathMarshConstraintCheck.h: the largest residual of the constraint rows and a sample
// evaluated through the function, within 1e-8 of the targets' scale, or for a system too
// ill-conditioned for that within 1e-5 and 100 times its own rounding floor). A fit that misses is
// solved again by the fallback: the polynomial directions the points determine, in
// standardised coordinates, and a Cholesky factor of the kernel block projected on their null
// space, which exists only for a kernel positive definite there. When the fallback misses too,
// or cannot be had (an indefinite kernel), the driver is left not done and the solve fails with
// " Solver Is KO" (200). A fit that meets its constraints is left exactly as it was solved; the
// fallback, once taken, also serves the later solves with new right-hand sides.
//
// Between solves the matrix and the factorisation stay, so that a later solve with new
// right-hand sides only (same points, orders and counts) skips the rebuild;
// SetNewFirstMember(true) forces it. The kept polynomial counts of the factorisations persist
// across rebuilds and are handed to the next factorisation when the level is positive.
//
// The driver does not own its conditioner; it owns its matrices, factorisations, rescue inverse
// and right-hand-side block, and holds a reference on its progress context. Numerical failures
// never throw: they are reported on the trace output and returned as codes (666 missing object
// or failed allocation, 101 LS records, 33 rescue refused or impossible, 110 interrupted).
// One thread at a time.
#pragma once

#include <memory>

#include "ZelMathMarshExport.h"
#include "ZelMathMatrix.h"

class CondPositiveChol2;
class ZelBasic2MarshCSTConditioner;
class ZelMathMarshSaddleFallback;
class ZelMathProgressContext;

class ZELMATHMARSH_API ZelBasicMarshSolverImp {
 public:
  // Factorisations are attempted up to this polynomial order; above it only the rescue path.
  static constexpr int kMaxFactorisedOrder = 6;
  // Initial values of the diagnostics (recognisable when a solve did not set them).
  static constexpr double kNoResidual = 1234567.0;
  static constexpr double kNoEnergy = -1234567.0;
  static constexpr double kNoCondMinorant = -666.66;
  static constexpr double kResetCondMinorant = -666.0;
  static constexpr int kDefaultMaxDim = 2900;
  // Ends of the assembly's and the factorisation's sub-ranges of the progress context.
  static constexpr double kAssemblyEnd = 0.25;
  static constexpr double kFactorisationEnd = 0.95;

  ZelBasicMarshSolverImp(ZelBasic2MarshCSTConditioner* conditioner, short order, short level,
                         short kernelLevel);
  // Copies the counts, levels, order, flags and kept residual; the conditioner, progress
  // context, matrices, factorisations and buffers start empty, the other doubles at their
  // construction values.
  ZelBasicMarshSolverImp(const ZelBasicMarshSolverImp& other);
  // Drivers are never assigned: the owned matrices and factorisations must not end up shared.
  ZelBasicMarshSolverImp& operator=(const ZelBasicMarshSolverImp&) = delete;
  // Deletes the matrices, factorisations, rescue inverse and block; releases the context.
  virtual ~ZelBasicMarshSolverImp();

  // ---- Virtual operations (in this order) ------------------------------------------------------
  virtual void SetConditionner(ZelBasic2MarshCSTConditioner* conditioner) {
    _Conditioner = conditioner;
  }
  // The solve. 0 on success (IsDone() true), or a code; also 0 with IsDone() false when the
  // rescue inverse could not be formed.
  virtual int SolveTI2();
  // The three-component solve of problems with LS records: not available, returns 29 and
  // leaves the driver not done (whatever an earlier solve left).
  virtual int SolveTI3() {
    _Done = 0;
    return 29;
  }
  // The conditioner assembles the system matrix. 666 without conditioner or matrix.
  virtual int FillMatrix1();
  // Factors the system matrix (nothing above kMaxFactorisedOrder). `rankDeficit` receives the
  // number of polynomial directions the factorisation dropped. 0, or 666 without matrix.
  virtual int BuildAlgoChol1(int& rankDeficit);
  // A new D x D zero symmetric matrix. 666 without conditioner or when memory runs out.
  virtual int BuildMatrix();
  // A new buffer of 2 D doubles for CorrectSolve (the caller frees it with delete[]); null and
  // 0 without a system matrix, 666 when memory runs out.
  virtual int PrepareCorrectSolve(double*& buffer);
  // out = K in with K the main matrix (flag != 0) or the odd one (flag == 0). 666 when the
  // matrix or a vector is missing.
  virtual int Multiply(const double* in, double* out, int flag);
  // Condition estimate: not available, returns 29.
  virtual int EvalCond() { return 29; }

  // Holds the fit just written (odd-order sources negated) to its constraints, solving again
  // through the fallback when it misses them. 0 when the fit meets them (then the residual is
  // raised to the largest miss measured through the function); 200 (" Solver Is KO", the
  // driver then not done) when neither the solve nor the fallback meets them. Does nothing
  // and returns 0 when the driver is not done, in update mode (no measurement is asked for)
  // and in direct mode.
  int VerifyFit();

  // ---- State
  // -------------------------------------------------------------------------------------
  bool IsDone() const { return _Done != 0; }
  double GetResidu() const { return _Residual; }
  double GetEnergy() const { return _Energy; }
  double GetCondNumberMinorant() const { return _CondMinorant; }
  double GetKeptResidu() const { return _KeptResidual; }
  void GetNbConstraints(int& nbPPC, int& nbLXYZC, int& nbLSC) const {
    nbPPC = _NbPPCRows;
    nbLXYZC = _NbLXYZCRows;
    nbLSC = _NbLSCRows;
  }
  // The conditioner's; true without conditioner.
  bool IsRadial() const;
  // The main factorisation's IsUnderConstraint, else the odd one's, else false.
  bool IsUnderConstrained() const;
  // True when a progress context is held and asks to stop.
  bool IsInterrupted() const;
  ZelBasic2MarshCSTConditioner* GetConditionner() const { return _Conditioner; }
  short GetOrder() const { return _Order; }
  short GetLevel() const { return _Level; }
  short GetKernelLevel() const { return _KernelLevel; }
  int GetMaxDimSystem() const { return _MaxDim; }
  int GetDimension() const { return _Dimension; }
  int GetNbCentres() const { return _NbCentres; }
  int GetNbUnknowns() const { return _NbUnknowns; }
  int GetPolynomialSize() const { return _PolySize; }
  // Kept polynomial count of the main (0) or odd (1) system.
  int GetKeptPolyCount(int system) const { return _KeptPoly[system == 0 ? 0 : 1]; }
  bool IsUpdate() const { return _Update != 0; }
  bool IsRatrapRefused() const { return _RescueRefused != 0; }
  bool IsCompact() const { return _Compact != 0; }
  bool IsMute() const { return _Mute != 0; }
  bool IsDirectMode() const { return _DirectMode != 0; }
  // The owned objects, for inspection (null when absent).
  const ZelMathNxNFullSymMatrix* GetSystemMatrix() const { return _Matrix; }
  const ZelMathNxNFullSymMatrix* GetRescueInverse() const { return _RescueInverse; }
  const CondPositiveChol2* GetFactorisation() const { return _Factorisation.get(); }
  // The three solutions of the last solve (3 D doubles, X then Y then Z), null before one.
  const double* GetSolution() const { return _Solution; }
  // The fallback factorisation, when the last checked fit needed it (null otherwise).
  const ZelMathMarshSaddleFallback* GetFallback() const { return _Fallback.get(); }
  // The relative residual of the last VerifyFit (its largest miss over the targets' scale), or
  // -1 when no fit was checked since the driver was built or rebuilt.
  double GetCheckedResidual() const { return _CheckedResidual; }

  // ---- Settings
  // ----------------------------------------------------------------------------------
  void SetOrder(short order) { _Order = order; }
  void SetMaxDimSystem(int maxDim) { _MaxDim = maxDim; }
  void SetMute(bool mute) { _Mute = mute; }
  void SetIsCompact(bool compact) { _Compact = compact; }
  // Refuses the rescue path: a failed factorisation then fails the solve (33).
  void SetRatrapMode(bool refused) { _RescueRefused = refused; }
  // Update mode: solves again without measuring the residual and the energy.
  void SetUpdate(bool update) { _Update = update; }
  int KeepSolAndSecMember(int keep) {
    _KeepSolution = keep != 0;
    return 0;
  }
  void ForceResidu(double residual) { _Residual = residual; }
  void ForceKeepResidu(double residual) { _KeptResidual = residual; }
  // A non-null context is held (AddRef); null releases the one held.
  void SetProgressContext(ZelMathProgressContext* progress);
  // true: drops the matrices, factorisations, rescue inverse and block so that the next solve
  // rebuilds everything; false does nothing.
  void SetNewFirstMember(bool rebuild);

  // ---- Polynomial weights and checks
  // ------------------------------------------------------------- The P x P diagonal matrix of the
  // weights w(1000) (monomial order), or null when P < 1. The caller deletes it.
  ZelMathMxNMatrix* BuildMatrixOfEnergy() const;
  // The P weights w(base) in a new array (the caller's previous array is freed with delete[];
  // the caller frees the new one with delete[]); count = P. 1 when P < 1 or memory runs out.
  int GetPolyWeight(double*& weights, int& count, double base) const;
  // The weight of monomial x^a y^b z^c: 1/base (degree 0), 1 (degree 1), the multinomial
  // coefficient n!/(a!b!c!) times base^(n-1) for degrees 2 and 3, base^(n-1) above.
  static double PolyWeight(int a, int b, int c, double base);
  // The largest |rhs_i - (K solution)_i| over the constraint rows raises the residual. 0, or
  // 666 when the buffer cannot be had.
  int CorrectSolve(const double* rhs, const double* solution, int polySize, int flag);
  // sum over the constraint rows of rhs_i solution_i (doubled for a symmetric problem); a
  // negative sum is reported and gives 0.
  double EvalEnergy(const double* rhs, const double* solution, int polySize) const;

  // The reduced-basis factorisation of the n x n matrix with p polynomial unknowns, for system
  // s (0 main, 1 odd), or null when it fails. `rankDeficit` = p - kept directions, `kept` the
  // kept directions. The energy matrix (may be null) is copied.
  CondPositiveChol2* NewCondPositiveChol1(int n, int p, const ZelMathNxNFullSymMatrix& matrix,
                                          double epsilon, int& rankDeficit, int& kept,
                                          const ZelMathMxNMatrix* energy, int s);

 private:
  friend class ZelBasicMarshSolverImpTestPeer;

  bool NeedsRebuild() const;
  int Rebuild();
  int Rescue(int rankDeficit);
  void RegulariseDiagonal(int rankDeficit);
  int AllocateBlock();
  int PrepareSecondMembers();
  int SolveWithInverse();
  int SolveWithFactorisation();
  int FinishComponent(int k, const double* rhs, double* solution);
  int SolveWithFallback(bool afterCheck);
  int NegateOddOrderSources();
  void DeleteMatrices();
  void DeleteFactorisations();
  void DeleteAll();

  double _KeptResidual = kNoResidual;
  double _CondMinorant = kNoCondMinorant;
  double _Residual = kNoResidual;
  double _Energy = kNoEnergy;
  ZelBasic2MarshCSTConditioner* _Conditioner = nullptr;  // not owned
  ZelMathNxNFullSymMatrix* _RescueInverse = nullptr;     // owned (ZelSafeMatrix)
  ZelMathNxNFullSymMatrix* _Matrix = nullptr;            // owned (ZelSafeMatrix)
  std::unique_ptr<CondPositiveChol2> _Factorisation;     // of the main system
  ZelMathMxNMatrix* _FurtherMatrix = nullptr;            // owned slot, never filled here
  ZelMathNxNFullSymMatrix* _OddMatrix = nullptr;         // owned (ZelSafeMatrix)
  std::unique_ptr<CondPositiveChol2> _OddFactorisation;  // of the odd system
  std::unique_ptr<ZelMathMarshSaddleFallback> _Fallback;  // when the checked fit needed it
  ZelMathProgressContext* _Progress = nullptr;           // AddRef'd while held
  ZelMathProgressContext* _FactorProgress = nullptr;     // the factorisation's sub-range, or null
  double* _Solution = nullptr;                           // _Block + 3 D
  std::unique_ptr<double[]> _Block;                      // 6 D: X, Y, Z rhs, then solutions
  int _BlockDim = 0;                                     // D of the block
  int _NbPPCRows = 0;
  int _NbLXYZCRows = 0;
  int _NbLSCRows = 0;
  int _NbCentres = 0;
  int _NbUnknowns = 0;
  int _PolySize = 0;
  int _MaxDim = kDefaultMaxDim;
  int _Dimension = 0;
  int _KeptPoly[2] = {0, 0};      // main, odd
  int _PolySizeSeen[2] = {0, 0};  // main, odd
  int _WorstRows[3] = {-1, -1, -1};  // row of the largest residual of each component
  int _LastWorstRow = -1;            // that of the last CorrectSolve
  double _CheckedResidual = -1.0;
  short _Level = 0;
  short _KernelLevel = 0;
  short _Order = 0;
  unsigned char _KeepSolution = 0;
  unsigned char _Update = 0;
  unsigned char _Done = 0;
  unsigned char _DirectMode = 0;
  unsigned char _RescueRefused = 0;
  unsigned char _Compact = 0;
  unsigned char _Mute = 0;
};
