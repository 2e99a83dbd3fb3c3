// A bucket of raw constraints that lie too close to each other to enter the fitting system
// separately, and the one cooked constraint it turns them into.
//
// While a conditioner is built every raw constraint is placed in a bucket: a new one when it is
// confused with no earlier constraint, else the bucket of the constraint it is confused with
// (buckets that one constraint joins together are merged). Each bucket then:
//  1. gathers the points of its members into centres: points with the same derivative orders
//     that lie within the confusion distance d of each other become one centre;
//  2. writes the members' equations as a matrix A (one row per equation and component for
//     kinds 1 and 2, one row per scalar equation of the three components together for kind 3)
//     over its centres, and decomposes it by SVD, A = U W V^T;
//  3. keeps the right singular vectors whose singular value exceeds max(0.01 W0, 1e-20): they
//     form an orthonormal basis of the independent combinations of the members' equations, and
//     become the rows of the cooked record;
//  4. gives each centre the least-squares value x = V W^-1 U^T b restricted to those directions.
// The factors stay in the bucket, so that new values of the same constraints reach the cooked
// record again (ComputeCookedSecondMember) without a new decomposition.
//
// A bucket's kind is the largest kind of its members: 1 (only pinpoint constraints: the cooked
// record is one pinpoint constraint at centre 0), 2 (linear XYZ records: a cooked linear XYZ
// record over the centres) or 3 (LS records: a cooked LS record coupling the three components).
//
// The bucket owns its member entries, centre arrays and factors; the conditioner owns the
// buckets and the cooked records, and the bucket writes its record only through the
// conditioner's ReplaceCooked and SetCookedValue. Everything runs in the conditioner's thread.
#pragma once

#include <memory>
#include <vector>

#include "ZelMathLists.h"
#include "ZelMathMarshExport.h"
#include "ZelMathMarshPinpointConstraint.h"
#include "ZelMathMatrix.h"
#include "ZelMathPoint.h"

class ZelBasic2MarshCSTConditioner;
class ZelIMathMarshPPCArray;

// One raw constraint of a bucket: where it comes from in the conditioner's lists.
struct ZelMathMarshCSTMember {
  int ListIndex = 0;   // position of the array in its list, from 1
  int Item = 0;        // constraint or record in the array, from 0
  short Mirrored = 0;  // 1 for the mirrored copy of a pinpoint constraint (degraded symmetry)
  int Kind = 0;        // ZelMathMarshCSTType: 1 PPC, 2 LXYZC, 3 LSC
};

class ZELMATHMARSH_API ZelMathMarshCSTBucket : public ZelList<ZelMathMarshCSTMember*> {
 public:
  // Members are merged at a code level of 2 only while the bucket has fewer than this many.
  static constexpr int kMaxMembersAtLevel2 = 40;

  // An empty bucket of `conditioner` (not owned) whose centres merge within `confusionDistance`
  // (the caller's units).
  ZelMathMarshCSTBucket(ZelBasic2MarshCSTConditioner* conditioner, double confusionDistance);
  virtual ~ZelMathMarshCSTBucket();
  ZelMathMarshCSTBucket(const ZelMathMarshCSTBucket&) = delete;
  ZelMathMarshCSTBucket& operator=(const ZelMathMarshCSTBucket&) = delete;

  // Appends a member entry. 0, or 666 when it cannot be allocated.
  int AddMember(int kind, int listIndex, int item, int mirrored);
  // Appends a copy of every member entry of `other`; a null bucket gives 666.
  int Merge(const ZelMathMarshCSTBucket* other);

  // Computes (once) and returns the kind, with the equation count and the centre bound. A null
  // member or a missing array writes "ZelMathMarshCSTBucket : unexpected NULL pointer " and the
  // kind stays as far as it was computed.
  int GetKind();
  void SetIndex(int index) { _Index = index; }

  // True when the raw constraint (kind, listIndex, item, mirrored) lies close enough to a point
  // of a member with the same derivative orders: within d, 10 d or 100 d for a total order of
  // 0, 1 or 2 and more. `midpoint` receives the middle of the first such pair. At a conditioner
  // code level of 1 or more the answer is then AcceptsMember (candidate, 16 tolerance^2).
  bool IsConfused(int kind, int listIndex, int item, int mirrored, ZelMathPoint& midpoint);
  // Whether the bucket takes the candidate at the higher code levels: never at level 2 with 40
  // members or more; always for a candidate of two points or more; otherwise only while every
  // one-point member before the first member of several points lies within sqrt(limit2) of the
  // candidate's point.
  bool AcceptsMember(int kind, int listIndex, int item, int mirrored, double limit2);

  // Index of the centre the raw point joins (the first centre with the same orders within d),
  // appending a new centre when there is none; -1 when the centre arrays are full or the point
  // cannot be read.
  int AddCentre(int kind, int listIndex, int item, int pointIndex, int mirrored);
  // The raw pinpoint constraint a centre comes from, or null.
  const ZelMathMarshPinpointConstraint* GetCentre(int centre) const;

  // Builds the cooked record and stores it in the conditioner at the bucket's index. Returns
  // the rank (number of cooked rows); 0 on failure, with " ZelMathMarshCSTBucket::Perform est en
  // echecs !".
  int Perform();
  // Decomposition of kinds 1 and 2 (per component) and of kind 3 (three components together).
  // 0, 1 (" Echec de SVD!") or 666 (missing object or allocation failure).
  int Perform1();
  int Perform3();
  // Least-squares values of the centres from the current raw values, written into the cooked
  // record (kinds 1 and 2, and kind 3). 0, or 666 when something is missing.
  int ComputeCookedSecondMember();
  int ComputeCookedSecondMember3();

  // ---- Queries -------------------------------------------------------------------------------
  int GetNbMembers() const { return Size(); }
  int GetIndex() const { return _Index; }
  int GetRank() const { return _Rank; }
  int GetEquationCount() const { return _NbEquations; }
  int GetCentreBound() const { return _CentreBound; }
  int GetNbCentres() const { return _NbCentres; }
  double GetConfusionDistance() const { return _ConfusionDistance; }
  // The singular values (one per column of the bucket's matrix, largest first), or null before
  // a successful decomposition.
  const double* GetSingularValues() const { return _W.empty() ? nullptr : _W.data(); }
  int GetNbSingularValues() const { return static_cast<int>(_W.size()); }
  // Point (caller's units, mirrored for a mirrored member) and orders of centre c.
  const ZelMathVector& GetCentrePoint(int c) const { return _CentrePoints[c]; }
  void GetCentreOrders(int c, int& dx, int& dy, int& dz) const;

 private:
  // The points and orders of one raw constraint, read through the conditioner.
  struct RawPoint {
    ZelMathPoint Point;
    int Order[3];
  };
  int ReadPoints(int kind, int listIndex, int item, int mirrored, std::vector<RawPoint>& points);
  int ReadMemberPoints(const ZelMathMarshCSTMember& member, std::vector<RawPoint>& points) {
    return ReadPoints(member.Kind, member.ListIndex, member.Item, member.Mirrored, points);
  }
  int AllocateCentres();
  int AssignCentres();
  int FillMatrix1(ZelMathMxNMatrix& a, ZelIMathMarshPPCArray* cooked);
  int FillMatrix3(ZelMathMxNMatrix& a, ZelIMathMarshPPCArray* cooked);
  int PutCentre(ZelIMathMarshPPCArray* cooked, int centre);
  int Decompose(const ZelMathMxNMatrix& a);
  int StoreCooked1(ZelIMathMarshPPCArray* cooked);
  int StoreCooked3(ZelIMathMarshPPCArray* cooked);
  using FillFn = int (ZelMathMarshCSTBucket::*)(ZelMathMxNMatrix&, ZelIMathMarshPPCArray*);
  using StoreFn = int (ZelMathMarshCSTBucket::*)(ZelIMathMarshPPCArray*);
  int PerformWith(int components, FillFn fill, StoreFn store);
  int RightHandSide1(ZelMathVector* b);
  int RightHandSide3(std::vector<double>& b);
  void ClearMembers();

  // Centre arrays: orders x, y, z and origin kind, list index, item, point index: seven arrays
  // of _CentreBound ints in one block.
  int* CentreInts(int which) { return _CentreInts.data() + which * _CentreBound; }
  const int* CentreInts(int which) const { return _CentreInts.data() + which * _CentreBound; }
  enum { kDx = 0, kDy, kDz, kOriginKind, kOriginList, kOriginItem, kOriginPoint, kNbCentreInts };

  double _ConfusionDistance;
  ZelBasic2MarshCSTConditioner* _Conditioner;
  std::vector<int> _CentreInts;
  std::vector<ZelMathVector> _CentrePoints;
  std::unique_ptr<ZelMathMxNFullMatrix> _U;
  std::unique_ptr<ZelMathMxNFullMatrix> _V;
  std::vector<double> _W;
  // Centre of each point of each member (member q at q - 1); lives only during Perform.
  std::vector<std::vector<int>> _MemberCentres;
  int _NbEquations = 0;
  int _CentreBound = 0;
  int _Rank = 0;
  int _NbCentres = 0;
  int _Index = 0;
  int _Kind = 0;
};

// The conditioner's list of buckets (owned by the conditioner), indexed from 1; the slot of a
// bucket merged into another one stays as a null entry.
using ZelListPtrZelMathMarshCSTBucket = ZelList<ZelMathMarshCSTBucket*>;
