/*
 * Reduces a group of constraints that share nearly coincident points to one cooked constraint, by
 * singular value decomposition. IsConfused tests whether a candidate is close enough to the group,
 * and AddMember and Merge fill it. Perform then counts the equations, maps the members' points to
 * shared centres, fills a matrix with one column or three per centre, decomposes it, stores the
 * cooked record at _Index and computes its values. The order matters: GetKind sets the sizes that
 * the centres and the matrix use, and the right-hand sides must list their rows in the same order
 * as the matrix fills.
 */
#include "ZelMathMarshCSTBucket.h"

#include <algorithm>
#include <new>

#include "ZelBasic2MarshCSTConditioner.h"
#include "ZelIMathMarshPPCArray.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathMarshLSConstraint.h"
#include "ZelMathMarshLinearXYZConstraint.h"
#include "ZelNuvOutput.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelMathMarshCSTBucket";

namespace {

// Singular values at or below this carry no direction.
constexpr double kZeroSingularValue = 1e-20;
// Directions whose singular value is below this fraction of the largest one are dropped.
constexpr double kSingularValueRatio = 0.01;

// Squared confusion tolerance of a point of total order n, from d^2.
double SquareTolerance(double d2, int n) {
  // The factors apply to squares, so order 1 allows 10 times the distance and order 2 or more 100
  // times. With d = 0.001, d2 is 1e-6 and the allowed distances are 0.001, 0.01 and 0.1 for orders
  // 0, 1 and 2.
  return n >= 2 ? d2 * 10000.0 : (n == 1 ? d2 * 100.0 : d2);
}

// A reference on a new PPC array of n constraints, released on every path.
class ZelCookedArray {
 public:
  // The array stays null when the creation fails, so the user must test Get() before using it.
  explicit ZelCookedArray(int n) : _Array(CreateMarshPPCArray(n)) {
    if (_Array) _Array->AddRef();
  }
  ~ZelCookedArray() {
    if (_Array) _Array->Release();
  }
  // A copy would release the same reference a second time, hence no copying.
  ZelCookedArray(const ZelCookedArray&) = delete;
  ZelCookedArray& operator=(const ZelCookedArray&) = delete;
  ZelIMathMarshPPCArray* Get() const { return _Array; }

 private:
  ZelIMathMarshPPCArray* _Array;
};

}  // namespace

// ---- Construction ------------------------------------------------------------------------------

ZelMathMarshCSTBucket::ZelMathMarshCSTBucket(ZelBasic2MarshCSTConditioner* conditioner,
                                             double confusionDistance)
    : _ConfusionDistance(confusionDistance), _Conditioner(conditioner) {}

ZelMathMarshCSTBucket::~ZelMathMarshCSTBucket() {
  ClearMembers();
}

// The bucket owns its members, which AddMember allocates one by one; they are deleted before the
// list forgets their pointers. Positions in the list run from 1 to Size().
void ZelMathMarshCSTBucket::ClearMembers() {
  for (int i = 1; i <= Size(); ++i) delete (*this)[i];
  RemoveAll();
}

// Describes the member by its position in the conditioner and does not check that it exists there;
// GetKind and the fills find that out later. Returns 0, or an error code when memory runs out, in
// which case the member is not in the list.
int ZelMathMarshCSTBucket::AddMember(int kind, int listIndex, int item, int mirrored) {
  ZelMathMarshCSTMember* member = new (std::nothrow) ZelMathMarshCSTMember;
  if (!member) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  member->ListIndex = listIndex;
  member->Item = item;
  member->Mirrored = static_cast<short>(mirrored ? 1 : 0);
  member->Kind = kind;
  try {
    Append(member);
  } catch (...) {
    // The list has not taken the member, so nothing else would free it.
    delete member;
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  }
  // A new member changes the kind and the counts.
  _Kind = 0;
  return 0;
}

// Makes new members from the other bucket's descriptions, so each bucket keeps and deletes its
// own. Nothing filters duplicates. After a failure the members copied so far stay in this bucket.
int ZelMathMarshCSTBucket::Merge(const ZelMathMarshCSTBucket* other) {
  if (!other) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  for (int i = 1; i <= other->Size(); ++i) {
    const ZelMathMarshCSTMember* m = (*other)[i];
    if (!m) continue;
    const int rc = AddMember(m->Kind, m->ListIndex, m->Item, m->Mirrored);
    if (rc != 0) return rc;
  }
  return 0;
}

// ---- Kind --------------------------------------------------------------------------------------

int ZelMathMarshCSTBucket::GetKind() {
  // The result is kept until AddMember sets _Kind back to 0, and _NbEquations and _CentreBound
  // belong to the same count.
  if (_Kind != 0) return _Kind;
  // The highest kind among the members wins. A kind 1 member and a kind 2 record of 2 rows and 3
  // columns give kind 2, 3 + 6 = 9 scalar equations, divided by 3 into 3 rows, and a bound of 1 +
  // 3 = 4 centres. Adding a kind 3 member with k = 2 makes it kind 3 with 11 rows, not divided.
  int kind = 1, equations = 0, bound = 0;
  for (int q = 1; q <= Size(); ++q) {
    const ZelMathMarshCSTMember* m = (*this)[q];
    bool missing = !m || !_Conditioner;
    if (!missing && m->Kind == 1) {
      equations += 3;
      bound += 1;
    } else if (!missing && m->Kind == 2) {
      const ZelMathMarshLinearXYZConstraint* record =
          _Conditioner->FindLXYZCRecord(m->ListIndex, m->Item);
      missing = !record || !record->GetPPCArray();
      if (!missing) {
        equations += 3 * record->GetNbRows();
        bound += record->GetNbColumns();
        // A kind 3 member met earlier must not be lowered to 2, whatever the order of the members.
        if (kind != 3) kind = 2;
      }
    } else if (!missing && m->Kind == 3) {
      ZelIMathMarshPPCArray* ppc = nullptr;
      ZelMathVector* vectors = nullptr;
      int k = 0;
      missing = _Conditioner->GetLSRecord(m->ListIndex, m->Item, ppc, vectors, k) != 0;
      if (!missing) {
        // These equations are already scalar and mix the three components, so they count once each
        // and force the whole bucket into the scalar form.
        equations += k;
        bound += ZelIMathMarshPPCArray::NbPCC(ppc);
        kind = 3;
      }
    } else {
      missing = true;
    }
    if (missing) {
      ZelNuvOutput::GetOut() << "ZelMathMarshCSTBucket : unexpected NULL pointer "
                             << "\n";
      break;
    }
  }
  // Kinds 1 and 2 solve the three components separately: one equation per component.
  if (kind != 3) equations /= 3;
  _Kind = kind;
  _NbEquations = equations;
  // An upper bound: it counts every point separately, while AddCentre lets coincident points share
  // a centre.
  _CentreBound = bound;
  return _Kind;
}

// ---- Confusion ---------------------------------------------------------------------------------

int ZelMathMarshCSTBucket::ReadPoints(int kind, int listIndex, int item, int mirrored,
                                      std::vector<RawPoint>& points) {
  // All or nothing: after a failure the vector is empty, and after a success it holds at least one
  // point. AcceptsMember relies on this when it reads the candidate's first point.
  points.clear();
  if (!_Conditioner) return 666;
  const int m = _Conditioner->GetPPCNumber(kind, listIndex, item);
  if (m < 1) return 666;
  points.resize(static_cast<std::size_t>(m));
  for (int p = 0; p < m; ++p) {
    RawPoint& rp = points[static_cast<std::size_t>(p)];
    const int rc =
        _Conditioner->GetPointAndDeriv(kind, listIndex, item, kind == 1 ? 0 : p, mirrored, rp.Point,
                                       rp.Order[0], rp.Order[1], rp.Order[2]);
    if (rc != 0) {
      points.clear();
      return rc;
    }
  }
  return 0;
}

// The first matching pair decides, not the nearest one. The midpoint is written as soon as a pair
// matches, so it can be changed even when the result is false.
bool ZelMathMarshCSTBucket::IsConfused(int kind, int listIndex, int item, int mirrored,
                                       ZelMathPoint& midpoint) {
  std::vector<RawPoint> candidate;
  if (ReadPoints(kind, listIndex, item, mirrored, candidate) != 0) return false;
  // The members' points, read once for all the candidate's points.
  std::vector<std::vector<RawPoint>> members(static_cast<std::size_t>(Size()));
  for (int q = 1; q <= Size(); ++q)
    if ((*this)[q]) ReadMemberPoints(*(*this)[q], members[static_cast<std::size_t>(q - 1)]);
  const double d2 = _ConfusionDistance * _ConfusionDistance;
  for (const RawPoint& p : candidate) {
    const double tol2 = SquareTolerance(d2, p.Order[0] + p.Order[1] + p.Order[2]);
    for (const std::vector<RawPoint>& points : members)
      for (const RawPoint& q : points) {
        // Only points with the same derivative order in each direction can match: a position and a
        // derivative at one place are different conditions.
        if (q.Order[0] != p.Order[0] || q.Order[1] != p.Order[1] || q.Order[2] != p.Order[2])
          continue;
        // A distance equal to the tolerance still counts as confused.
        if (p.Point.SquareDistanceTo(q.Point) > tol2) continue;
        midpoint.SetCoord((p.Point.GetX() + q.Point.GetX()) * 0.5,
                          (p.Point.GetY() + q.Point.GetY()) * 0.5,
                          (p.Point.GetZ() + q.Point.GetZ()) * 0.5);
        // At level 0 closeness to one member is enough. At other levels the whole group is checked
        // too, within 16 times the squared tolerance, which is 4 times the distance.
        if (_Conditioner->GetCodeLevel() == 0) return true;
        return AcceptsMember(kind, listIndex, item, mirrored, 16.0 * tol2);
      }
  }
  return false;
}

// Keeps a chain of close points from spreading without limit. With d = 0.001 and single points of
// order 0 at x = 0, 0.001, 0.002, 0.003 and 0.004, a candidate at 0.005 matches the last one, but
// lies more than 0.004 from the first and is refused.
bool ZelMathMarshCSTBucket::AcceptsMember(int kind, int listIndex, int item, int mirrored,
                                          double limit2) {
  if (!_Conditioner) return false;
  // At level 2 the number of members is capped as well, before any point is read.
  if (_Conditioner->GetCodeLevel() == 2 && Size() >= kMaxMembersAtLevel2) return false;
  std::vector<RawPoint> candidate;
  if (ReadPoints(kind, listIndex, item, mirrored, candidate) != 0) return false;
  // The spread limit applies to single points; a candidate with several points has no single
  // distance to compare and is accepted.
  if (candidate.size() >= 2) return true;
  std::vector<RawPoint> points;
  for (int q = 1; q <= Size(); ++q) {
    if (!(*this)[q] || ReadMemberPoints(*(*this)[q], points) != 0) continue;
    // The first member with several points ends the check with a yes, so the members after it are
    // not compared. The order of the members therefore matters here.
    if (points.size() >= 2) return true;
    if (points[0].Point.SquareDistanceTo(candidate[0].Point) > limit2) return false;
  }
  return true;
}

// ---- Centres -----------------------------------------------------------------------------------

int ZelMathMarshCSTBucket::AllocateCentres() {
  try {
    _CentreInts.assign(static_cast<std::size_t>(kNbCentreInts) * _CentreBound, 0);
    _CentrePoints.assign(static_cast<std::size_t>(_CentreBound), ZelMathVector());
  } catch (...) {
    _CentreInts.clear();
    _CentrePoints.clear();
    _NbCentres = 0;
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  }
  // The arrays are sized but hold no centre yet; AddCentre moves this count up.
  _NbCentres = 0;
  return 0;
}

// Returns the index of the centre that stands for this point, an existing one if possible, or -1
// when the point cannot be read or the arrays are full.
int ZelMathMarshCSTBucket::AddCentre(int kind, int listIndex, int item, int pointIndex,
                                     int mirrored) {
  if (!_Conditioner) return -1;
  ZelMathPoint point;
  int o[3] = {0, 0, 0};
  if (_Conditioner->GetPointAndDeriv(kind, listIndex, item, pointIndex, mirrored, point, o[0], o[1],
                                     o[2]) != 0)
    return -1;
  const ZelMathVector v = point.AsVector();
  const double d2 = _ConfusionDistance * _ConfusionDistance;
  // The plain confusion distance is used here for every order, without the widening of
  // SquareTolerance. With d = 0.001, two points of order 1 that are 0.005 apart are confused for
  // IsConfused, yet become two centres. The centre keeps the position of its first point; later
  // ones do not shift it.
  for (int c = 0; c < _NbCentres; ++c)
    if (CentreInts(kDx)[c] == o[0] && CentreInts(kDy)[c] == o[1] && CentreInts(kDz)[c] == o[2] &&
        (v - _CentrePoints[static_cast<std::size_t>(c)]).GetSquareNorm() <= d2)
      return c;
  if (_NbCentres >= _CentreBound) return -1;
  const int c = _NbCentres++;
  CentreInts(kDx)[c] = o[0];
  CentreInts(kDy)[c] = o[1];
  CentreInts(kDz)[c] = o[2];
  // The origin of the first point is kept so that GetCentre can look up its raw constraint again.
  CentreInts(kOriginKind)[c] = kind;
  CentreInts(kOriginList)[c] = listIndex;
  CentreInts(kOriginItem)[c] = item;
  CentreInts(kOriginPoint)[c] = pointIndex;
  _CentrePoints[static_cast<std::size_t>(c)] = v;
  return c;
}

// Gives the raw constraint of the point that created the centre, or null for an index outside the
// centres in use. Its position is the raw one, without mirroring.
const ZelMathMarshPinpointConstraint* ZelMathMarshCSTBucket::GetCentre(int centre) const {
  if (!_Conditioner || centre < 0 || centre >= _NbCentres) return nullptr;
  return _Conditioner->FindRawConstraint(
      CentreInts(kOriginKind)[centre], CentreInts(kOriginList)[centre],
      CentreInts(kOriginItem)[centre], CentreInts(kOriginPoint)[centre]);
}

// The index is not checked: it must come from AddCentre or lie below _NbCentres.
void ZelMathMarshCSTBucket::GetCentreOrders(int c, int& dx, int& dy, int& dz) const {
  dx = CentreInts(kDx)[c];
  dy = CentreInts(kDy)[c];
  dz = CentreInts(kDz)[c];
}

// Entry p of _MemberCentres[q - 1] becomes the centre of point p of member q. The fills use this
// order to pair coefficient j of a member with its column. Two points of one member may get the
// same centre.
int ZelMathMarshCSTBucket::AssignCentres() {
  try {
    _MemberCentres.assign(static_cast<std::size_t>(Size()), std::vector<int>());
  } catch (...) {
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  }
  for (int q = 1; q <= Size(); ++q) {
    const ZelMathMarshCSTMember* m = (*this)[q];
    if (!m) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    // A kind 1 member is a single point, so its number of points need not be asked for.
    const int n = m->Kind == 1 ? 1 : _Conditioner->GetPPCNumber(m->Kind, m->ListIndex, m->Item);
    std::vector<int>& centres = _MemberCentres[static_cast<std::size_t>(q - 1)];
    for (int p = 0; p < n; ++p) {
      const int c = AddCentre(m->Kind, m->ListIndex, m->Item, m->Kind == 1 ? 0 : p, m->Mirrored);
      if (c < 0) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
      centres.push_back(c);
    }
  }
  return 0;
}

// ---- Cooking -----------------------------------------------------------------------------------

int ZelMathMarshCSTBucket::Perform() {
  // Guard: a bucket needs its conditioner.
  if (!_Conditioner) {
    // The result is a rank and not an error code, so the failure is reported here and 0 is
    // returned.
    ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    return 0;
  }
  // Comes first because the centre arrays and the matrix take their sizes from it.
  GetKind();
  _Rank = 0;
  // Results of an earlier run must go, since the second members take the presence of these factors
  // as the sign that a decomposition exists.
  _U.reset();
  _V.reset();
  _W.clear();
  // The centres, then each member's points assigned to them.
  int rc = AllocateCentres();
  if (rc == 0) rc = AssignCentres();
  // Reduction by the kind of the bucket.
  if (rc == 0) rc = _Kind == 3 ? Perform3() : Perform1();
  if (rc != 0) {
    // The decomposition may have set a rank before storing the record failed, so it is cleared
    // again.
    _Rank = 0;
  } else if (_Kind == 3) {
    // Runs after the reduction because it writes values into the cooked record that the reduction
    // has just put at _Index.
    ComputeCookedSecondMember3();
  } else {
    ComputeCookedSecondMember();
  }
  // Clean-up: the member centres are only needed while performing.
  _MemberCentres.clear();
  // Reached on a failure, and also when the decomposition succeeds but no singular value is
  // retained.
  if (_Rank == 0)
    ZelNuvOutput::GetOut() << " ZelMathMarshCSTBucket::Perform est en echecs !"
                           << "\n";
  return _Rank;
}

// Starts from a copy of the raw constraint, so the orders are kept and the raw one is left
// unchanged. Members that share a centre write the same entry again.
int ZelMathMarshCSTBucket::PutCentre(ZelIMathMarshPPCArray* cooked, int centre) {
  const ZelMathMarshPinpointConstraint* raw = GetCentre(centre);
  if (!raw) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  // The centre's own point: for a mirrored member it is the mirror image of the raw point.
  ZelMathMarshPinpointConstraint c(*raw);
  c.ChangePnt() = _CentrePoints[static_cast<std::size_t>(centre)];
  cooked->SetConstraint(centre, c);
  return 0;
}

// One row per vector equation and one column per centre: x, y and z have the same coefficients, so
// one matrix serves all three. Rows follow the order of the members, and RightHandSide1 must
// follow it too.
int ZelMathMarshCSTBucket::FillMatrix1(ZelMathMxNMatrix& a, ZelIMathMarshPPCArray* cooked) {
  int r = 0;
  for (int q = 1; q <= Size(); ++q) {
    const ZelMathMarshCSTMember* m = (*this)[q];
    const std::vector<int>& centres = _MemberCentres[static_cast<std::size_t>(q - 1)];
    if (m->Kind == 1) {
      const int c = centres[0];
      // A row beyond _NbEquations would fall outside the matrix.
      if (r >= _NbEquations || PutCentre(cooked, c) != 0) return 666;
      a.SetCoef(r, c, a.GetCoef(r, c) + 1.0);
      ++r;
      continue;
    }
    const ZelMathMarshLinearXYZConstraint* record =
        m->Kind == 2 ? _Conditioner->FindLXYZCRecord(m->ListIndex, m->Item) : nullptr;
    if (!record || static_cast<int>(centres.size()) != record->GetNbColumns() ||
        r + record->GetNbRows() > _NbEquations)
      return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    const ZelMathMxNMatrix& coef = record->GetMatrix();
    for (int c : centres)
      if (PutCentre(cooked, c) != 0) return 666;
    for (int i = 0; i < record->GetNbRows(); ++i, ++r)
      for (int j = 0; j < record->GetNbColumns(); ++j) {
        const int c = centres[static_cast<std::size_t>(j)];
        // Added and not just set, because points of one record can share a centre. Coefficients 2,
        // -1 and 3 on centres 0, 1 and 0 give 5 in column 0 and -1 in column 1.
        a.SetCoef(r, c, a.GetCoef(r, c) + coef.GetCoef(i, j));
      }
  }
  return 0;
}

// One row per scalar equation. The columns come in three blocks of nc, for x, y and z, because a
// kind 3 equation can mix the components.
int ZelMathMarshCSTBucket::FillMatrix3(ZelMathMxNMatrix& a, ZelIMathMarshPPCArray* cooked) {
  const int nc = _NbCentres;
  auto add = [&a](int r, int column, double v) { a.SetCoef(r, column, a.GetCoef(r, column) + v); };
  int r = 0;
  for (int q = 1; q <= Size(); ++q) {
    const ZelMathMarshCSTMember* m = (*this)[q];
    const std::vector<int>& centres = _MemberCentres[static_cast<std::size_t>(q - 1)];
    for (int c : centres)
      if (PutCentre(cooked, c) != 0) return 666;
    if (m->Kind == 1) {
      if (r + 3 > _NbEquations) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
      // A single point gives three rows, one per component. With 4 centres, centre 1 has its ones
      // in columns 1, 5 and 9.
      for (int comp = 0; comp < 3; ++comp, ++r) add(r, comp * nc + centres[0], 1.0);
    } else if (m->Kind == 2) {
      const ZelMathMarshLinearXYZConstraint* record =
          _Conditioner->FindLXYZCRecord(m->ListIndex, m->Item);
      if (!record || static_cast<int>(centres.size()) != record->GetNbColumns() ||
          r + 3 * record->GetNbRows() > _NbEquations)
        return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
      const ZelMathMxNMatrix& coef = record->GetMatrix();
      // Each row of the record becomes three rows, x, y and z in turn, before the next row starts.
      // RightHandSide3 writes its values in this same order.
      for (int i = 0; i < record->GetNbRows(); ++i)
        for (int comp = 0; comp < 3; ++comp, ++r)
          for (int j = 0; j < record->GetNbColumns(); ++j)
            add(r, comp * nc + centres[static_cast<std::size_t>(j)], coef.GetCoef(i, j));
    } else {
      ZelIMathMarshPPCArray* ppc = nullptr;
      ZelMathVector* vectors = nullptr;
      int k = 0;
      if (_Conditioner->GetLSRecord(m->ListIndex, m->Item, ppc, vectors, k) != 0 ||
          static_cast<int>(centres.size()) != ZelIMathMarshPPCArray::NbPCC(ppc) ||
          r + k > _NbEquations)
        return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
      const int n = static_cast<int>(centres.size());
      for (int row = 0; row < k; ++row, ++r)
        for (int j = 0; j < n; ++j) {
          // The vectors lie row after row, n to a row. The equation is a sum of dot products, so
          // each component goes to its own block of columns.
          const ZelMathVector& v = vectors[static_cast<std::size_t>(row) * n + j];
          const int c = centres[static_cast<std::size_t>(j)];
          add(r, c, v.GetX());
          add(r, nc + c, v.GetY());
          add(r, 2 * nc + c, v.GetZ());
        }
    }
  }
  return 0;
}

// Leaves the factors in _U, _W and _V and the number of retained directions in _Rank. The matrix
// needs at least one column, since _W[0] is read; PerformWith ensures it by refusing a bucket
// without centres.
int ZelMathMarshCSTBucket::Decompose(const ZelMathMxNMatrix& a) {
  const int columns = a.GetNbColumns();
  try {
    _U.reset(new ZelMathMxNFullMatrix());
    _V.reset(new ZelMathMxNFullMatrix());
    _W.assign(static_cast<std::size_t>(columns), 0.0);
  } catch (...) {
    _U.reset();
    _V.reset();
    _W.clear();
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  }
  if (a.SVD(*_U, _W.data(), *_V) != 0) {
    // Dropping half-made factors keeps the second members from using them.
    _U.reset();
    _V.reset();
    _W.clear();
    return ZelMathErrorMessg(" Echec de SVD!", 1, kFile, __LINE__);
  }
  // The retained directions.
  const double w0 = _W[0];
  // With singular values 2, 0.5 and 0.015 the threshold is 0.02 and the rank is 2. The absolute
  // floor takes over when the largest value is itself close to zero.
  const double threshold = std::max(kSingularValueRatio * w0, kZeroSingularValue);
  // The threshold includes only 1 percent of w0, so this holds just when w0 is at or below the
  // absolute floor. The rank is then 0, but the function still succeeds.
  if (w0 <= threshold)
    ZelNuvOutput::GetOut()
        << " ZelMathMarshCSTBucket::Perform1 : _svdW[0] *_SeuilAngleSVD <= 1.e-30 "
        << "\n";
  _Rank = 0;
  // Only a count is kept, and later loops use columns 0 to _Rank - 1. This relies on the singular
  // values coming in descending order.
  for (double w : _W)
    if (w > threshold) ++_Rank;
  return 0;
}

int ZelMathMarshCSTBucket::Perform1() {
  return PerformWith(1, &ZelMathMarshCSTBucket::FillMatrix1, &ZelMathMarshCSTBucket::StoreCooked1);
}

// Fills the matrix of the bucket's equations over `components` columns per centre, decomposes it
// and stores the cooked record that replaces the members.
int ZelMathMarshCSTBucket::PerformWith(int components, FillFn fill, StoreFn store) {
  // The centres must have been assigned for the current list of members; the fills index
  // _MemberCentres by member without checking again.
  if (!_Conditioner || _MemberCentres.size() != static_cast<std::size_t>(Size()))
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  const int e = _NbEquations, c = _NbCentres;
  // Without a row the decomposition is that of the zero map (rank 0); without a centre there is
  // nothing to decompose.
  if (e < 0 || c < 1) return ZelMathErrorMessg(" Echec de SVD!", 1, kFile, __LINE__);
  // This reference lasts until the function returns, so the array is still alive while the record
  // is built and stored.
  ZelCookedArray cooked(c);
  if (!cooked.Get()) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  int rc = 0;
  try {
    ZelMathMxNMatrix a(e, components * c, 0.0);
    rc = (this->*fill)(a, cooked.Get());
    // The singular value decomposition and the retained directions.
    if (rc == 0) rc = Decompose(a);
  } catch (...) {
    rc = ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  }
  if (rc != 0) return rc;
  // Storing comes last because the size and the coefficients of the cooked record depend on the
  // rank and on _V.
  return (this->*store)(cooked.Get());
}

int ZelMathMarshCSTBucket::StoreCooked1(ZelIMathMarshPPCArray* cooked) {
  const int c = _NbCentres;
  if (_Kind == 1) {
    // One pinpoint constraint at centre 0; its value comes with the second member.
    int dx, dy, dz;
    // The orders come from the centre, so the cooked constraint applies to the same derivative as
    // its members.
    GetCentreOrders(0, dx, dy, dz);
    std::unique_ptr<ZelMathMarshPinpointConstraint> record(
        new (std::nothrow) ZelMathMarshPinpointConstraint(
            _CentrePoints[0], ZelMathVector(0.0, 0.0, 0.0), dx, dy, dz));
    if (!_Conditioner->ReplaceCooked(_Index, std::move(record)))
      return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    return 0;
  }
  // Row k of the cooked matrix is the k-th right singular vector.
  std::unique_ptr<ZelMathMarshLinearXYZConstraint> record;
  try {
    // The columns of _V become rows, and only the retained ones. They are orthonormal, so applying
    // these rows to the values x = V s set later gives back s, the reduced right-hand side.
    ZelMathMxNFullMatrix rows(_Rank, c, 0.0);
    for (int k = 0; k < _Rank; ++k)
      for (int j = 0; j < c; ++j) rows.SetCoef(k, j, _V->GetCoef(j, k));
    record.reset(new (std::nothrow) ZelMathMarshLinearXYZConstraint(cooked, rows));
  } catch (...) {
    record.reset();
  }
  if (!_Conditioner->ReplaceCooked(_Index, std::move(record)))
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  return 0;
}

int ZelMathMarshCSTBucket::Perform3() {
  // Columns: the x components of every centre, then the y, then the z.
  return PerformWith(3, &ZelMathMarshCSTBucket::FillMatrix3, &ZelMathMarshCSTBucket::StoreCooked3);
}

int ZelMathMarshCSTBucket::StoreCooked3(ZelIMathMarshPPCArray* cooked) {
  const int c = _NbCentres;
  std::unique_ptr<ZelMathMarshLSConstraint> record;
  try {
    // Row k, centre j: the three components of the k-th right singular vector at j. One spare
    // vector keeps the block non-null for a rank of 0.
    std::vector<ZelMathVector> vectors(static_cast<std::size_t>(_Rank) * c + 1);
    for (int k = 0; k < _Rank; ++k)
      for (int j = 0; j < c; ++j)
        vectors[static_cast<std::size_t>(k) * c + j] =
            ZelMathVector(_V->GetCoef(j, k), _V->GetCoef(c + j, k), _V->GetCoef(2 * c + j, k));
    record.reset(new (std::nothrow) ZelMathMarshLSConstraint(cooked, vectors.data(), _Rank));
  } catch (...) {
    record.reset();
  }
  if (!_Conditioner->ReplaceCooked(_Index, std::move(record)))
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  return 0;
}

// ---- Second members ----------------------------------------------------------------------------

int ZelMathMarshCSTBucket::RightHandSide1(ZelMathVector* b) {
  const ZelMathTransformation& mirror = _Conditioner->GetSymTransformation();
  int r = 0;
  for (int q = 1; q <= Size(); ++q) {
    const ZelMathMarshCSTMember* m = (*this)[q];
    if (!m) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    if (m->Kind == 1) {
      const ZelMathMarshPinpointConstraint* c =
          _Conditioner->FindRawConstraint(1, m->ListIndex, m->Item, 0);
      if (!c || r >= _NbEquations) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
      ZelMathVector v = c->Value();
      if (m->Mirrored) {
        // A position is mirrored as a point, a derivative as a vector.
        if (c->Idx() + c->Idy() + c->Idz() == 0)
          v = mirror.Apply(ZelMathPoint(v.GetX(), v.GetY(), v.GetZ())).AsVector();
        else
          v = mirror.Apply(v);
      }
      b[r++] = v;
      continue;
    }
    const ZelMathMarshLinearXYZConstraint* record =
        m->Kind == 2 ? _Conditioner->FindLXYZCRecord(m->ListIndex, m->Item) : nullptr;
    ZelIMathMarshPPCArray* ppc = record ? record->GetPPCArray() : nullptr;
    if (!ppc || r + record->GetNbRows() > _NbEquations)
      return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    if (m->Mirrored)
      ZelNuvOutput::GetOut() << "@@@@@@ ERREUR GRAVE Symetrie non geree!!!"
                             << "\n";
    // A record keeps a value at each point and not one per equation, so the right-hand side is the
    // same combination of those values as the matrix row is of the unknowns.
    const ZelMathMxNMatrix& coef = record->GetMatrix();
    for (int i = 0; i < record->GetNbRows(); ++i) {
      ZelMathVector sum(0.0, 0.0, 0.0);
      for (int j = 0; j < record->GetNbColumns(); ++j) {
        ZelMathMarshPinpointConstraint* c = nullptr;
        if (ppc->GetConstraint(j, c) != 0 || !c) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
        sum += c->Value() * coef.GetCoef(i, j);
      }
      b[r++] = sum;
    }
  }
  return 0;
}

// Solves for the values at the centres with the kept factors, without decomposing again. Two
// single points on one centre with values 1 and 3 give the column (1, 1), with singular value
// sqrt(2): s = (4 / sqrt(2)) / sqrt(2) = 2, so the cooked value is their mean.
int ZelMathMarshCSTBucket::ComputeCookedSecondMember() {
  if (!_Conditioner || !_U || !_V || _W.empty()) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  const int e = _NbEquations, c = _NbCentres;
  // Right-hand side of the reduced system.
  ZelMathVector* b = _Conditioner->GetRawTab(std::max(e, 1));
  if (!b) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  int rc = RightHandSide1(b);
  if (rc != 0) return rc;
  // s = W^-1 U^T b on the retained directions, then x = V s after them.
  ZelMathVector* s = _Conditioner->GetScmTab(c + _Rank);
  if (!s) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  for (int k = 0; k < _Rank; ++k) {
    ZelMathVector sum(0.0, 0.0, 0.0);
    for (int r = 0; r < e; ++r) sum += b[r] * _U->GetCoef(r, k);
    // Guards the division; a direction without a usable singular value adds nothing to x.
    s[k] = _W[static_cast<std::size_t>(k)] > kZeroSingularValue
               ? sum / _W[static_cast<std::size_t>(k)]
               : ZelMathVector(0.0, 0.0, 0.0);
  }
  for (int j = 0; j < c; ++j) {
    ZelMathVector x(0.0, 0.0, 0.0);
    for (int k = 0; k < _Rank; ++k) x += s[k] * _V->GetCoef(j, k);
    s[_Rank + j] = x;
  }
  // Hand the result to the conditioner: the value of the cooked pinpoint constraint (kind 1),
  // or of every centre of the cooked record (kind 2).
  const int n = _Kind == 1 ? 1 : c;
  for (int j = 0; j < n; ++j)
    if (!_Conditioner->SetCookedValue(_Kind, _Index, j, s[_Rank + j]))
      return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  return 0;
}

// Scalar counterpart of RightHandSide1: b must already hold _NbEquations numbers, and the rows
// follow FillMatrix3.
int ZelMathMarshCSTBucket::RightHandSide3(std::vector<double>& b) {
  int r = 0;
  // Returns false when the array or its entry j is absent, so that the caller can stop with an
  // error.
  auto value = [](ZelIMathMarshPPCArray* ppc, int j, ZelMathVector& v) {
    ZelMathMarshPinpointConstraint* c = nullptr;
    if (!ppc || ppc->GetConstraint(j, c) != 0 || !c) return false;
    v = c->Value();
    return true;
  };
  for (int q = 1; q <= Size(); ++q) {
    const ZelMathMarshCSTMember* m = (*this)[q];
    if (!m) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    if (m->Mirrored)
      ZelNuvOutput::GetOut() << "@@@@@@ ERREUR GRAVE Symetrie non geree!!!"
                             << "\n";
    if (m->Kind == 1) {
      const ZelMathMarshPinpointConstraint* c =
          _Conditioner->FindRawConstraint(1, m->ListIndex, m->Item, 0);
      if (!c || r + 3 > _NbEquations) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
      for (int comp = 0; comp < 3; ++comp) b[static_cast<std::size_t>(r++)] = c->Value()[comp];
    } else if (m->Kind == 2) {
      const ZelMathMarshLinearXYZConstraint* record =
          _Conditioner->FindLXYZCRecord(m->ListIndex, m->Item);
      if (!record || r + 3 * record->GetNbRows() > _NbEquations)
        return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
      const ZelMathMxNMatrix& coef = record->GetMatrix();
      for (int i = 0; i < record->GetNbRows(); ++i) {
        ZelMathVector sum(0.0, 0.0, 0.0), v;
        for (int j = 0; j < record->GetNbColumns(); ++j) {
          if (!value(record->GetPPCArray(), j, v)) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
          sum += v * coef.GetCoef(i, j);
        }
        for (int comp = 0; comp < 3; ++comp) b[static_cast<std::size_t>(r++)] = sum[comp];
      }
    } else {
      ZelIMathMarshPPCArray* ppc = nullptr;
      ZelMathVector* vectors = nullptr;
      int k = 0;
      if (_Conditioner->GetLSRecord(m->ListIndex, m->Item, ppc, vectors, k) != 0 ||
          r + k > _NbEquations)
        return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
      const int n = ZelIMathMarshPPCArray::NbPCC(ppc);
      for (int row = 0; row < k; ++row) {
        double sum = 0.0;
        ZelMathVector v;
        for (int j = 0; j < n; ++j) {
          if (!value(ppc, j, v)) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
          // The product of two vectors is their dot product, which gives one number per equation.
          sum += vectors[static_cast<std::size_t>(row) * n + j] * v;
        }
        b[static_cast<std::size_t>(r++)] = sum;
      }
    }
  }
  return 0;
}

// Same solution as ComputeCookedSecondMember, on scalars: x has 3 * c entries, in the block order
// of the matrix columns. Leaving out the dropped directions gives the least-squares solution of
// smallest norm within the retained ones.
int ZelMathMarshCSTBucket::ComputeCookedSecondMember3() {
  if (!_Conditioner || !_U || !_V) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  const int e = _NbEquations, c = _NbCentres;
  std::vector<double> b, s, x;
  try {
    b.assign(static_cast<std::size_t>(e), 0.0);
    s.assign(static_cast<std::size_t>(_Rank), 0.0);
    x.assign(static_cast<std::size_t>(3) * c, 0.0);
  } catch (...) {
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  }
  const int rc = RightHandSide3(b);
  if (rc != 0) return rc;
  for (int k = 0; k < _Rank; ++k) {
    const bool usable =
        k < static_cast<int>(_W.size()) && _W[static_cast<std::size_t>(k)] > kZeroSingularValue;
    // The entry of s stays at its initial 0, so this direction has no effect on x.
    if (!usable) {
      ZelNuvOutput::GetOut() << "ZelMathMarshCSTBucket::ComputeCookedSecondMember pas normal !!"
                             << "\n";
      continue;
    }
    double sum = 0.0;
    for (int r = 0; r < e; ++r) sum += _U->GetCoef(r, k) * b[static_cast<std::size_t>(r)];
    s[static_cast<std::size_t>(k)] = sum / _W[static_cast<std::size_t>(k)];
  }
  for (int i = 0; i < 3 * c; ++i)
    for (int k = 0; k < _Rank; ++k)
      x[static_cast<std::size_t>(i)] += _V->GetCoef(i, k) * s[static_cast<std::size_t>(k)];
  for (int j = 0; j < c; ++j) {
    // Gathers the three blocks back into one vector per centre, at j, c + j and 2 * c + j.
    const ZelMathVector value(x[static_cast<std::size_t>(j)], x[static_cast<std::size_t>(c + j)],
                              x[static_cast<std::size_t>(2 * c + j)]);
    if (!_Conditioner->SetCookedValue(3, _Index, j, value))
      return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  }
  return 0;
}
