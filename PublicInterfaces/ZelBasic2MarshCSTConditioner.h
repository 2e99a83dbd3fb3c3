// The conditioner of a Marsh fit: it stands between the caller's raw constraints and the linear
// system of the fit.
//
// Built for one solve, it
//  - gathers every constraint of the three lists it is given (pinpoint constraints, linear XYZ
//    records, LS records; the lists and arrays stay the caller's),
//  - finds a centre c and an inverse scale R that bring every constraint point into the ball of
//    radius 1 / radius divisor: a point p maps to u = (p - c) S with S = 1 / R, and a derivative
//    of total order k of the caller's data becomes the caller's value times R^k,
//  - treats a symmetry plane: a horizontal plane makes the function itself symmetric (the
//    centre is put on the plane); any other plane switches to a degraded mode in which every
//    pinpoint constraint is entered twice, as itself and mirrored,
//  - groups constraints that lie closer than the confusion distance into buckets, each of which
//    cooks one constraint of its kind (ZelMathMarshCSTBucket.h),
// and then assembles the system from the cooked constraints for the solver driver, and writes
// the solved coefficients into the function.
//
// Layout of the system (without LS records), with p cooked pinpoint constraints, linear XYZ
// records of M_t x N_t coefficient matrices and P monomials of the function's order:
//   rows 0 .. p - 1             the derivative alpha_i of the fit at centre i
//   rows p .. p + sum M_t - 1   each row of each linear XYZ record, records in order
//   the last P rows             the moment conditions of the polynomial part
// The kernel entry of centres i and j is (-1)^|alpha_j| SolEm(u_i - u_j, alpha_i + alpha_j);
// the polynomial entry of monomial x^a y^b z^c and centre i is its derivative alpha_i at u_i.
// The function's centres are the cooked pinpoint points, then the points of the linear XYZ
// records, then those of the LS records.
//
// Return codes: 0 success; 666 missing function, list, array or record, or failed allocation;
// 2 "Echec dans le conditionneur" (a bucket could not be updated); 110 "Interrupt" (the progress
// context asked to stop); 33 "Not yet implemented" (a metric with linear XYZ or LS records); 1
// "Box is not valid", "Symetric Linear XYZ not implemented". Reports go to the trace output.
//
// The conditioner neither owns the function nor the pre-function nor the lists; it owns its
// cooked records, buckets, voxels, plane copy and pixellisation, and holds a reference on the
// progress context. The buckets write the cooked records only through ReplaceCooked and
// SetCookedValue. It is not copyable. Everything runs in the caller's thread.
#pragma once

#include <memory>
#include <vector>

#include "ZelIMathMarshLSCArray.h"
#include "ZelIMathMarshLXYZCArray.h"
#include "ZelIMathMarshPPCArray.h"
#include "ZelMarsh3DBox.h"
#include "ZelMathLists.h"
#include "ZelMathMarshCSTBucket.h"
#include "ZelMathMarshExport.h"
#include "ZelMathMarshLSConstraint.h"
#include "ZelMathMarshLinearXYZConstraint.h"
#include "ZelMathMarshPinpointConstraint.h"
#include "ZelMathMatrix.h"
#include "ZelMathPoint.h"
#include "ZelMathTransformation.h"

class ZelMarshPixellisation;
class ZelMathMarshFunction;
class ZelMathMarshFunctionImp;
class ZelMathPlane;
class ZelMathProgressContext;

class ZELMATHMARSH_API ZelBasic2MarshCSTConditioner {
 public:
  // Cells of the voxel index per axis are never more than this (ids fit in a signed int).
  static constexpr int kMaxNbSubdiv = ZelMarsh3DBox::kMaxNbSubdiv;
  // The set-up polls the progress context before every PPC array whose list index is a
  // multiple of this.
  static constexpr int kProgressArrayStep = 500;

  // Stores the arguments (a reference is taken on `progress`) and sets the conditioner up
  // (PerformInit with `plane`); IsOK() tells whether that succeeded. The plane is copied.
  ZelBasic2MarshCSTConditioner(ZelMathMarshFunctionImp* function, double radiusDivisor,
                               double confusionTolerance, ZelListPtrZelIMathMarshPPCArray* ppcList,
                               ZelListPtrZelIMathMarshLXYZCArray* lxyzcList,
                               ZelListPtrZelIMathMarshLSCArray* lscList, const ZelMathPlane* plane,
                               bool mute, ZelMathProgressContext* progress);
  virtual ~ZelBasic2MarshCSTConditioner();
  ZelBasic2MarshCSTConditioner(const ZelBasic2MarshCSTConditioner&) = delete;
  ZelBasic2MarshCSTConditioner& operator=(const ZelBasic2MarshCSTConditioner&) = delete;

  // ---- Queries -------------------------------------------------------------------------------
  bool IsOK() const { return _OK != 0; }
  ZelMathMarshFunctionImp* GetFunction() const { return _Function; }
  // 0, 1 (the function's code level exceeds 8: pixellisation during set-up) or 2 (besides, the
  // configuration level is at least ZelNuvVersionLevel_Marsh_ManyLoad).
  short GetCodeLevel() const { return _CodeLevel; }
  // The "Bid" level of the function's configuration; 0 without function or configuration.
  short GetNuvConfigLevel() const;
  // True without function or when the function is not symmetric.
  bool IsRadial() const;
  bool IsLSCType() const { return _NbCookedLSC > 0; }
  // R, the inverse scale.
  double InvScale() const { return _InvScale; }
  // R x confusion tolerance: the confusion distance in the caller's units.
  double GetConfusionValue() const { return _InvScale * _ConfusionTolerance; }
  // Empties `list` and copies the midpoints of the confused pairs found into it. Returns 0.
  int GetConfusedCenter(ZelListValZelMathPoint& list) const;
  ZelListPtrZelIMathMarshPPCArray* RawPPCArray() const { return _PPCList; }
  ZelListPtrZelIMathMarshLXYZCArray* RawLXYZCArray() const { return _LXYZCList; }
  ZelListPtrZelIMathMarshLSCArray* RawLSCArray() const { return _LSCList; }
  // Scratch buffers of at least n vectors lent to the buckets and the driver; reallocated
  // (contents lost) only when n exceeds the capacity. Null when the allocation fails. The
  // conditioner keeps ownership.
  ZelMathVector* GetRawTab(int n);
  ZelMathVector* GetScmTab(int n);
  // 1 for kind 1; for kinds 2 and 3 the number of pinpoint constraints of record `item` of the
  // array at `listIndex` (from 1); 0 when the record or its array is missing.
  int GetPPCNumber(int kind, int listIndex, int item);
  // Point (the caller's coordinates, mirrored by the symmetry transformation when `mirrored` is
  // non-zero) and derivative orders of one raw pinpoint constraint: kind 1, constraint `item`
  // of the PPC array at `listIndex` (`pointIndex` must be 0, else 1 is returned); kinds 2 and 3,
  // constraint `pointIndex` of the PPC array of record `item`. The array found is cached for
  // the next call. 666 when the list, array or record is missing, 1 for an index outside it.
  int GetPointAndDeriv(int kind, int listIndex, int item, int pointIndex, int mirrored,
                       ZelMathPoint& point, int& dx, int& dy, int& dz);

  // ---- Settings --------------------------------------------------------------------------------
  // The pre-function g of phi(x) = x + g(x) + f(x), stored and made active. Not owned. 0.
  int SetPreFunc(ZelMathMarshFunction* function);
  // false makes the active pre-function null, true the stored one. 0.
  int ActivePreFunc(bool active);
  // Fixes the centre and the scale (> 0) instead of the computed ones; ComputeCenterAndScale
  // does nothing afterwards. 0, or 666 without function.
  int FreezeScale(const ZelMathPoint& centre, double scale);
  // The centre (middle of the constraints' bounding box, on the symmetry plane when there is
  // one), the inverse scale, the order factors, the function's scale powers and the number of
  // voxel subdivisions. 0, or 666 without function.
  int ComputeCenterAndScale();
  // Recomputes the cooked values from the current raw values (after the caller changed values
  // but not points, orders or numbers). 0.
  int UpdateValues();

  // Smoothing of the value rows (ZelMathMarshSolverPriv::SetSmoothing gives the model): the
  // cooked pinpoint constraint of order 0 built from raw constraints r gets the mean over r of
  // smoothing * w_r (caller's units), w_r the weight of raw constraint r of the PPC list in
  // load order (1 without weights, 0 beyond them). FillMatrixA adds SmoothingToSystem() times
  // it to the diagonal. A smoothing of 0 (the default) adds nothing at all.
  void SetSmoothing(double smoothing, const std::vector<double>& weights);
  // The smoothing of cooked pinpoint constraint i in the caller's units (0 for derivatives).
  double GetCookedSmoothing(int i) const;
  bool HasSmoothing() const { return !_CookedSmoothing.empty(); }
  // From the caller's units to the normalised system: S^(2 m - 3) (S the scale, m the kernel
  // exponent) for the built-in kernel, 1 for a kernel object.
  double SmoothingToSystem() const;

  // ---- Voxel index -----------------------------------------------------------------------------
  // The ids of the voxels of the `count` points (caller's coordinates): the first point's id,
  // then every further id not yet in `ids`. 666 without points or function.
  int BuildIDList(int count, const ZelMathPoint* points, ZelRawCollint& ids) const;
  // Search by halving in the ascending voxel ids (positions from 1): 0 and the position when
  // found; -1 and the position of the first greater id; -2 and the last position when the id
  // lies beyond the last one (position 0 for an empty index).
  int SearchPositionID(int id, int& position) const;
  // Registers the bucket index in the voxel of every id, creating the voxels that are missing.
  // 1 ("Box is not valid") for a voxel built without subdivisions under the NuvQ417K level.
  int UpdateVoxels(const ZelRawCollint& ids, int bucketIndex);
  // The voxel of `id` between positions low and high (from 1) of the index, or null.
  ZelMarsh3DBox* SearchBox(int id, int low, int high) const;
  // The same in a caller's ascending id array (positions from 0) and its parallel voxel list
  // (from 1); a warning and null when either is missing.
  ZelMarsh3DBox* SearchBox(int id, int low, int high, const int* ids,
                           const ZelListPtrZelMarsh3DBox* voxels) const;

  // ---- System sizes ----------------------------------------------------------------------------
  // p, sum M_t, p + sum N_t (centres), p + sum N_t + P (unknowns), p + sum M_t + P (dimension).
  // 666 without function.
  int GetSizes(int& nbPPC, int& nbLXYZC, int& nbCentres, int& nbUnknowns, int& dimension) const;
  // With LS records: p, sum M_t, sum k_s, P, p + sum N_t + sum N_s, that plus P. Stores
  // p + sum N_t as the number of centres without LS records. 666 without function.
  int GetSizes2(int& nbPPC, int& nbLXYZC, int& nbLSC, int& nbPoly, int& nbCentres, int& nbUnknowns);
  // p + sum M_t: the right-hand-side rows that come from constraints.
  int NbElemSecondMember3() const;

  // ---- Assembly --------------------------------------------------------------------------------
  // Writes the centres (scaled) and their orders into the function, whose arrays must have room
  // for every centre. 666 for a null record or array, or a function with too few sources.
  int FillPointsAndDer();
  // FillMatrixA (rows and columns from 0) then FillMatrixD (rows from p + sum M_t); the first
  // failure is returned. `k2` (may be null) receives the odd part of a symmetric function.
  int FillMatrix(ZelMathNxNFullSymMatrix* k, ZelMathNxNFullSymMatrix* k2);
  // The kernel block (lower triangle) at rows from `row`, columns from `column`. With `k2` the
  // even part goes to k and the odd one to k2 (no linear XYZ records then: 1). 110 when
  // interrupted (the matrix is then partly filled).
  int FillMatrixA(ZelMathNxNFullSymMatrix* k, ZelMathNxNFullSymMatrix* k2, int row, int column);
  // The polynomial block: monomial m against equation i at (row + m, column + i).
  int FillMatrixD(ZelMathNxNFullSymMatrix* k, ZelMathNxNFullSymMatrix* k2, int row, int column);
  // The coupling of the LS rows with the per-component equations of the three-component system:
  // three column blocks of width p + sum M_t (X, Y, Z). 33 with a metric.
  int FillMatrixB(ZelMathNxNFullSymMatrix* k, ZelMathNxNFullSymMatrix* k2, int row, int column);
  // The polynomial block alone: P rows (monomials) by p + sum M_t columns (equations); the
  // matrix is resized to that shape. 666 for a null matrix.
  int FillPMatrix(ZelMathMxNMatrix* p);
  // The three right-hand sides, D entries each: the constraint rows, then P zeros. 666 when an
  // array is missing or a constraint row could not be built.
  int BuildSecondMember(double* x, double* y, double* z);
  // The constraint rows of the three right-hand sides; returns their number (0 after a report
  // with code 0 when something is missing).
  int BuildSecondMember3(double* x, double* y, double* z);
  // Makes the function's solution n zero vectors (" Dimension douteuse ..." when n is not the
  // function's count of unknowns, which then becomes n). 0 or 666.
  int InitSolution(int n);
  // Writes component k (1, 2, 3 for X, Y, Z) of the solution s (D entries) into the function:
  // the centres, then the monomials. 0 or 666.
  int FillSolution(int component, const double* s);
  // The centre part of FillSolution; returns the number of centres written (0 on failure).
  int FillSolution3(int component, const double* s);
  // even = a + b and odd = a - b with a = SolEm(d, orders) and b = sign SolEm at d with its z
  // component replaced by `mirroredZ`. 0, or 666 without function.
  int SymSolEm(const ZelMathVector& d, const short* orders, double mirroredZ, double& even,
               double& odd, double sign) const;
  // Whether the system may be assembled in a sparse form.
  bool IsAbleToFillSparseMatrix() const;
  // Polls the progress context; 110 ("Interrupt") when it asks to stop, else 0.
  int IncrementProgressBar(double value);
  // The context the assembly reports on (a reference is taken; null releases the one held).
  // The driver hands over the sub-range of its own context that the assembly takes, so that
  // the caller's progress only grows over the phases of a fit.
  void SetProgressContext(ZelMathProgressContext* progress);

  // ---- Cooked records and state, read by the driver and for inspection -------------------------
  int GetNbCookedPPC() const { return _NbCookedPPC; }
  int GetNbCookedLXYZC() const { return _NbCookedLXYZC; }
  int GetNbCookedLSC() const { return _NbCookedLSC; }
  // Cooked record i (from 0) of its kind, or null.
  const ZelMathMarshPinpointConstraint* GetCookedPPC(int i) const;
  const ZelMathMarshLinearXYZConstraint* GetCookedLXYZC(int i) const;
  const ZelMathMarshLSConstraint* GetCookedLSC(int i) const;
  const ZelListPtrZelMathMarshCSTBucket* GetBuckets() const { return _Buckets; }
  int GetNbCentresWithoutLS() const { return _NbCentresWithoutLS; }
  // R^k (k = 0 to 7).
  double GetOrderFactor(int k) const { return (k >= 0 && k < 8) ? _OrderFactors[k] : 0.0; }
  int GetNbSubdiv() const { return _NbSubdiv; }
  double GetConfusionTolerance() const { return _ConfusionTolerance; }
  double GetRadiusDivisor() const { return _RadiusDivisor; }
  void GetBoundingBox(ZelMathPoint& low, ZelMathPoint& high) const {
    low = _BoxLow;
    high = _BoxHigh;
  }
  const ZelMathPlane* GetSymPlane() const { return _SymPlane; }
  const ZelMathTransformation& GetSymTransformation() const { return _SymTransformation; }
  // A plane was given that the function could not take: pinpoint constraints are mirrored.
  bool IsDegraded() const;
  bool IsFrozen() const { return _Frozen != 0; }
  bool HasPixellisation() const { return _Pixellisation != nullptr; }
  ZelMathMarshFunction* GetActivePreFunc() const { return _ActivePreFunc; }
  const ZelRawCollint& GetVoxelIds() const { return _VoxelIds; }
  const ZelListPtrZelMarsh3DBox& GetVoxels() const { return _Voxels; }

  // ---- Cooked records, written by the buckets ------------------------------------------------
  // Each bucket writes slot GetIndex() of its kind; the slots exist once the buckets are numbered
  // (one per bucket of the kind) and stay null until their bucket stores a record.
  // Stores `record` in slot `index` of its kind, destroying the record it replaces (an LXYZC or
  // LS record releases its PPC array). False when `index` is not a slot of the kind or `record`
  // is null; the slot is then unchanged and `record` destroyed.
  bool ReplaceCooked(int index, std::unique_ptr<ZelMathMarshPinpointConstraint> record);
  bool ReplaceCooked(int index, std::unique_ptr<ZelMathMarshLinearXYZConstraint> record);
  bool ReplaceCooked(int index, std::unique_ptr<ZelMathMarshLSConstraint> record);
  // The least-squares value of centre `centre` of cooked record `index` of `kind`: for kind 1
  // the pinpoint constraint's value (centre 0), for kinds 2 and 3 constraint `centre` of the
  // record's PPC array. False when the record, its PPC array or the centre is missing.
  bool SetCookedValue(int kind, int index, int centre, const ZelMathVector& value);

  // ---- Raw constraints, read by the buckets -----------------------------------------------------
  // Record `item` of the LXYZC array at `listIndex` (from 1), or null.
  const ZelMathMarshLinearXYZConstraint* FindLXYZCRecord(int listIndex, int item) const;
  // Constraint `item` (kind 1) or `pointIndex` of the PPC array of record `item` (kinds 2, 3),
  // without going through the point cache; null when missing.
  const ZelMathMarshPinpointConstraint* FindRawConstraint(int kind, int listIndex, int item,
                                                          int pointIndex) const;
  // The PPC array, the row vectors and the row count of LS record `item` of the LSC array at
  // `listIndex`; 666 when the array or the record is missing.
  int GetLSRecord(int listIndex, int item, ZelIMathMarshPPCArray*& ppc, ZelMathVector*& vectors,
                  int& k) const;

 private:
  friend class ZelBasic2MarshCSTConditionerTestPeer;

  // Set-up.
  int PerformInit(const ZelMathPlane* plane);
  int SetSymmetryPlane(const ZelMathPlane* plane);
  int GatherPPC(bool degraded, int& initial);
  int GatherRecords(int kind, int& initial);
  int NumberBuckets();
  int HandOverToMetric();
  void WriteCookedWarnings(int initialPPC, int initialLXYZC, int initialLSC) const;
  void DeleteVoxels();
  void ComputeBoundingBox();
  double LargestSquareDistance(const ZelMathPoint& centre) const;
  void ComputeSubdivisions();
  void SetScaleFactors(double inverseScale, double scale);
  // Calls visit(point) for every raw constraint point of the three lists.
  template <class Visit>
  void ForEachRawPoint(Visit visit) const;

  // Buckets.
  int UpdateBuckets(int kind, int listIndex, int item, int mirrored);
  int SearchNearBuckets(int kind, int listIndex, int item, int mirrored, bool& searched,
                        ZelRawCollint& ids, ZelRawCollint& found);
  void AskBucket(int index, int kind, int listIndex, int item, int mirrored, ZelRawCollint& found);
  int PlaceInBuckets(int kind, int listIndex, int item, int mirrored, const ZelRawCollint& ids,
                     ZelRawCollint& found);
  int VoxelSubdiv() const;

  // Raw constraints.
  ZelIMathMarshPPCArray* FindPPCArray(int kind, int listIndex, int item) const;
  void ResetPointCache();

  // Assembly helpers.
  // The rows of every cooked linear XYZ record with their coefficients in scaled units; 666 for
  // a null record or array.
  int ScaledRecords(std::vector<ZelMathMxNMatrix>& rows) const;
  // The row vectors of LS record s in scaled units; false for a missing record or array.
  bool ScaledVectors(const ZelMathMarshLSConstraint* record,
                     std::vector<ZelMathVector>& vectors) const;
  double Phi(int i, int j) const;
  int SumRecordRows() const;
  int SumRecordCentres() const;
  int SumLSRows() const;
  int SumLSCentres() const;
  int CheckCentres() const;
  int FillKernelPPC(ZelMathNxNFullSymMatrix* k, ZelMathNxNFullSymMatrix* k2, int row, int column,
                    int step);
  int FillKernelLXYZC(ZelMathNxNFullSymMatrix* k, int row, int column, int step);
  // Reports `fraction` of the context's range (never less than it already shows); 110 when the
  // context asks to stop.
  int PollProgress(double fraction);
  void AddSmoothing(ZelMathNxNFullSymMatrix* k, ZelMathNxNFullSymMatrix* k2, int row,
                    int column) const;
  bool Residual(const ZelMathMarshPinpointConstraint& c, ZelMathVector& w) const;
  double OrderFactor(int n) const;

  // ---- Fields --------------------------------------------------------------------------------
  ZelMathMarshFunctionImp* _Function;    // not owned
  ZelMathMarshFunction* _ActivePreFunc;  // not owned; null when none is active
  // Cooked records, slot i for the bucket of index i of the kind; a slot stays null when its
  // bucket failed. The counts below are the numbers of slots.
  std::vector<std::unique_ptr<ZelMathMarshPinpointConstraint>> _CookedPPC;
  std::vector<std::unique_ptr<ZelMathMarshLinearXYZConstraint>> _CookedLXYZC;
  std::vector<std::unique_ptr<ZelMathMarshLSConstraint>> _CookedLSC;
  ZelMathPlane* _SymPlane;  // owned copy of the plane given at construction
  double _OrderFactors[8];  // R^k
  int _NbCookedPPC;         // _CookedPPC.size()
  int _NbCookedLXYZC;       // _CookedLXYZC.size()
  int _NbCookedLSC;         // _CookedLSC.size()
  int _NbCentresWithoutLS;
  short _CodeLevel;
  unsigned char _OK;
  ZelMathTransformation _SymTransformation;  // mirror of the plane in degraded mode
  ZelMathPoint _BoxLow;
  ZelMathPoint _BoxHigh;
  ZelMathMarshFunction* _StoredPreFunc;  // not owned
  ZelListPtrZelIMathMarshPPCArray* _PPCList;
  ZelListPtrZelIMathMarshLXYZCArray* _LXYZCList;
  ZelListPtrZelIMathMarshLSCArray* _LSCList;
  ZelListPtrZelMathMarshCSTBucket* _Buckets;  // owned, with the buckets
  ZelListValZelMathPoint _ConfusedCentres;
  ZelListPtrZelMarsh3DBox _Voxels;  // owned voxels, in the order of _VoxelIds
  ZelRawCollint _VoxelIds;          // ascending
  ZelMarshPixellisation* _Pixellisation;
  ZelMathProgressContext* _Progress;
  // Point cache of GetPointAndDeriv.
  ZelIMathMarshPPCArray* _CacheArray;
  int _CacheListIndex;
  int _CacheItem;
  int _CacheKind;
  std::unique_ptr<ZelMathVector[]> _RawTab;
  int _RawTabCapacity;
  std::unique_ptr<ZelMathVector[]> _ScmTab;
  int _ScmTabCapacity;
  double _ConfusionTolerance;
  int _NbSubdiv;
  double _RadiusDivisor;
  double _InvScale;
  unsigned char _Frozen;
  unsigned char _Mute;
  // Smoothing of each cooked pinpoint constraint (caller's units); empty when none.
  std::vector<double> _CookedSmoothing;
};
