// One box of a fast multipole space partition.
#include "ZelEvalFastBox.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "ZelAbstractExpansion.h"
#include "ZelFMMDirectSum.h"
#include "ZelFMMParticleCollection.h"
#include "ZelFMMPolyHarmonicsExpansion.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelNuvOutput.h"

// Holds a set of particles, their total charge and an outer expansion about the box centre, and
// answers the potential at a point from either the expansion or a direct sum. Particles are a
// contiguous range while _First is not negative, otherwise an owned index list. Evaluate needs the
// squared radii that TakeConvergenceRadii caches, so that call must follow each SetExpansion and
// radius computation. OrderFor turns these radii into a truncation degree, and Evaluate falls back
// on DirectSum when the point is too near or the expansion costs more.
static const char* const kFile = "MathFastMarsh.m\\src\\ZelEvalFastBox";

ZelEvalFastBox::~ZelEvalFastBox() {
  if (_OwnsExpansion) delete _Expansion;
  delete[] _IndexList;
}

bool ZelEvalFastBox::HasIndex(int i) const {
  // A range needs only a bounds test: first 100 with count 20 holds 100 to 119. A list is scanned
  // in full because it is unsorted.
  if (_First >= 0) return i >= _First && i < _First + _Count;
  for (int k = 0; k < _Count; ++k)
    if (_IndexList[k] == i) return true;
  return false;
}

bool ZelEvalFastBox::ContainsPoint(double x, double y, double z) const {
  // Strict on both sides, so a point on a face shared by two boxes is in neither.
  return x > _Bounds[0] && x < _Bounds[1] && y > _Bounds[2] && y < _Bounds[3] && z > _Bounds[4] &&
         z < _Bounds[5];
}

void ZelEvalFastBox::SetExpansion(ZelAbstractExpansion* expansion, bool owned) {
  // Setting the same pointer again must not delete it, since the box goes on using it.
  if (_OwnsExpansion && _Expansion != expansion) delete _Expansion;
  _Expansion = expansion;
  _OwnsExpansion = owned;
  // The cached radii describe the previous expansion; until they are taken again OrderFor finds no
  // fitting degree.
  _Radii2.clear();
  _Radius2 = 0.0;
}

int ZelEvalFastBox::SetExternFunction(const ZelMathMarshExternFunction* kernel) {
  if (!kernel || !kernel->IsAKindOf("ZelMathMarshExternAsymptoticFunction"))
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  _Extern = kernel;
  _A = kernel->GetCoefMonom(0);
  _B = kernel->GetCoefMonom(-1);
  _R0 = kernel->GetMinRForMultinomial();
  ZelNuvOutput::GetOut() << "\n"
                         << "A = " << _A << "  \t B = " << _B << "\n"
                         << "\n";
  return 0;
}

void ZelEvalFastBox::InheritKernel(const ZelEvalFastBox& parent) {
  _Nu = parent._Nu;
  _Extern = parent._Extern;
  _A = parent._A;
  _B = parent._B;
  _R0 = parent._R0;
  _CostFactor = parent._CostFactor;
}

void ZelEvalFastBox::ResetIndices() {
  delete[] _IndexList;
  _IndexList = nullptr;
  _Capacity = 0;
  _Count = 0;
  // A negative first index is what puts the box in list mode.
  _First = -1;
  _SumAbsQ = _SumQ = 0.0;
}

void ZelEvalFastBox::GrowIndices(float factor) {
  // The first argument guarantees room for one more index even when the factor is below 1;
  // capacity 8 with factor 2 becomes 17.
  const int capacity = std::max(_Capacity + 1, static_cast<int>(_Capacity * factor + 1));
  int* list = new (std::nothrow) int[capacity];
  if (!list) {
    ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    return;
  }
  if (_IndexList) std::copy(_IndexList, _IndexList + _Count, list);
  delete[] _IndexList;
  _IndexList = list;
  _Capacity = capacity;
}

void ZelEvalFastBox::AddIndex(int i) {
  // Leaving range mode drops the range and its charge sums; the old particles are not copied into
  // the list.
  if (_First >= 0) ResetIndices();
  if (!_IndexList) {
    _IndexList = new (std::nothrow) int[1];
    if (!_IndexList) {
      ZelMathErrorPtrNULL(kFile, __LINE__, 666);
      return;
    }
    _Capacity = 1;
  }
  if (_Count >= _Capacity) GrowIndices(2.0f);
  // Still full means the growth failed: the index is dropped and the old list stays intact.
  if (_Count >= _Capacity) return;
  _IndexList[_Count++] = i;
}

void ZelEvalFastBox::AddCharge(double q) {
  _SumAbsQ += std::fabs(q);
  _SumQ += q;
}

int ZelEvalFastBox::SetRange(int first, int count) {
  delete[] _IndexList;
  _IndexList = nullptr;
  _Capacity = 0;
  _First = first;
  _Count = std::max(count, 0);
  // AddCharge accumulates, so the sums restart here. Charges 2 and -2 then give an absolute sum of
  // 4 and a sum of 0.
  _SumAbsQ = _SumQ = 0.0;
  if (!_Collection) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  if (_Count > 0 && !_Collection->GetQArray()) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  for (int k = 0; k < _Count; ++k) AddCharge(_Collection->GetQ(first + k));
  return 0;
}

void ZelEvalFastBox::SetBounds(const double bounds[6]) {
  std::copy(bounds, bounds + 6, _Bounds);
  for (int a = 0; a < 3; ++a) _Centre[a] = 0.5 * (_Bounds[2 * a] + _Bounds[2 * a + 1]);
}

void ZelEvalFastBox::GetBounds(double bounds[6]) const {
  std::copy(_Bounds, _Bounds + 6, bounds);
}

void ZelEvalFastBox::FitBoundsToParticles() {
  // Without particles the starting extremes below would be stored as bounds.
  if (!_Collection || _Count < 1) return;
  double b[6] = {1e300, -1e300, 1e300, -1e300, 1e300, -1e300};
  for (int k = 0; k < _Count; ++k) {
    const int i = GetIndex(k);
    for (int a = 0; a < 3; ++a) {
      const double c = _Collection->GetCoord(a, i);
      b[2 * a] = std::min(b[2 * a], c);
      b[2 * a + 1] = std::max(b[2 * a + 1], c);
    }
  }
  SetBounds(b);
}

double ZelEvalFastBox::SquareDistance(const ZelMathPoint& x) const {
  const double dx = x.GetX() - _Centre[0], dy = x.GetY() - _Centre[1], dz = x.GetZ() - _Centre[2];
  return dx * dx + dy * dy + dz * dz;
}

void ZelEvalFastBox::TakeConvergenceRadii() {
  _Radii2.clear();
  _Radius2 = 0.0;
  const auto* e = dynamic_cast<const ZelFMMPolyHarmonicsExpansion*>(_Expansion);
  if (!e) return;
  _Radius2 = e->GetRadius() * e->GetRadius();
  const double* radii = e->GetConvergenceRadii();
  // Squared so that OrderFor can compare with d2 without a root. The 1e21 that marks an unusable
  // degree becomes 1e42, beyond practical distances.
  for (int k = 0; k < e->GetConvergenceRadiusCount(); ++k) _Radii2.push_back(radii[k] * radii[k]);
}

int ZelEvalFastBox::OrderFor(double d2) const {
  if (!_Expansion) return 1;
  if (!(_Radius2 < d2)) return kNoOrder;
  // The smallest degree wins, even if radii are not monotonic. With radii 9, 5, 3 and d2 = 36, 81
  // fails and 25 passes, giving degree 2.
  for (std::size_t k = 0; k < _Radii2.size(); ++k)
    if (_Radii2[k] < d2) return static_cast<int>(k) + 1;
  return kNoOrder;
}

int ZelEvalFastBox::Evaluate(const ZelMathPoint& x, double& value) const {
  value = 0.0;
  if (!_Collection) return ZelMathErrorPtrNULL(kFile, __LINE__, 100);
  // The expansion, when the point is far enough and the expansion cheaper.
  if (_Expansion && _Count > 10) {
    const double d2 = SquareDistance(x);
    const double R = std::sqrt(_Radius2);
    const double near = std::max(R, _R0);
    double threshold2 = 1.01 * near * near;
    // With an asymptotic kernel the far form A + B/r holds only beyond R0 from every source:
    // the sources lie within R of the centre, so the point must also lie beyond R + R0.
    if (_Extern && _R0 > 0.0) threshold2 = std::max(threshold2, (R + _R0) * (R + _R0));
    if (d2 >= threshold2) {
      const int k = OrderFor(d2);
      // Degree 5 costs 119, so it needs 119 particles at cost factor 1 but only 30 at factor 4.
      // The order test rejects a degree the expansion does not hold, including kNoOrder when its
      // order is lower.
      if (3.4 * k * k + 34.0 <= _Count * _CostFactor && _Expansion->GetOrder() >= k) {
        value = _Expansion->Evaluate(x, k);
        // Tree leaves scale the charges by B, so the expansion covers only the B/r part; the
        // constant A contributes the same factor for each charge.
        if (_Extern) value += _A * _SumQ;
        return 0;
      }
    }
  }
  // The direct sum.
  return DirectSum(x, value);
}

int ZelEvalFastBox::DirectSum(const ZelMathPoint& x, double& value) const {
  value = 0.0;
  if (!_Collection || _Count < 1 || !_Collection->GetQArray())
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  const double* X = _Collection->GetXArray();
  const double* Y = _Collection->GetYArray();
  const double* Z = _Collection->GetZArray();
  const double* Q = _Collection->GetQArray();
  const double px = x.GetX(), py = x.GetY(), pz = x.GetZ();
  double sum = 0.0;
  if (_Extern) {
    // The kernel writes nothing when it evaluates (asymptotic kernels only reach here).
    auto* kernel = const_cast<ZelMathMarshExternFunction*>(_Extern);
    for (int k = 0; k < _Count; ++k) {
      const int i = GetIndex(k);
      const double dx = px - X[i], dy = py - Y[i], dz = pz - Z[i];
      const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
      if (r > 0.0) sum -= Q[i] * kernel->Evaluate(r, 0);
    }
    value = sum;
    return 0;
  }
  if (_First >= 0) {
    value = ZelFMMRangeSum(X, Y, Z, Q, _First, _First + _Count, px, py, pz, _Nu);
    return 0;
  }
  // Nu 0 gives 1/r and nu 1 gives r, both without the costlier pow; nu 2 gives r cubed.
  const int e = 2 * _Nu - 1;
  for (int k = 0; k < _Count; ++k) {
    const int i = _IndexList[k];
    const double dx = px - X[i], dy = py - Y[i], dz = pz - Z[i];
    const double r2 = dx * dx + dy * dy + dz * dz;
    // Skips a source at the point itself, where 1/r would be infinite.
    if (!(r2 > 0.0)) continue;
    const double r = std::sqrt(r2);
    sum += Q[i] * (e == 1 ? r : e == -1 ? 1.0 / r : std::pow(r, e));
  }
  value = sum;
  return 0;
}
