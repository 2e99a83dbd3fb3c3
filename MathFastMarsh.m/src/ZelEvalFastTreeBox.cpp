// Node of the multi-level space partition: build, expansions and tree evaluation.
#include "ZelEvalFastTreeBox.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>
#include <utility>

#include "ZelAbstractExpansion.h"
#include "ZelFMMFunctionWorkshop.h"
#include "ZelFMMParticleCollection.h"
#include "ZelFMMPolyHarmonicsExpansion.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathPoint.h"
#include "ZelNuvOutput.h"

static const char* const kFile = "MathFastMarsh.m\\src\\ZelEvalFastTreeBox";

ZelEvalFastTreeBox::ZelEvalFastTreeBox(ZelEvalFastTreeBox* parent, int childIndex)
    : _Parent(parent), _ChildIndex(childIndex) {
  if (childIndex < 0 || childIndex > kMaxChildren) {
    ZelNuvOutput::GetOut() << "TreeBox::TreeBox bad initialization of _ChildIndex (" << childIndex
                           << ")\n";
  }
  if (parent) {
    _Level = parent->_Level + 1;
    // The id is a label (parent id * 10 + position + 1); below depth 18 it wraps around.
    _Id = static_cast<std::int64_t>(static_cast<std::uint64_t>(parent->_Id) * 10u +
                                    static_cast<std::uint64_t>(childIndex) + 1u);
    _Collection = parent->_Collection;
    InheritKernel(*parent);
  } else {
    _Id = 1;
  }
}

ZelEvalFastTreeBox::~ZelEvalFastTreeBox() = default;

int ZelEvalFastTreeBox::CountBoxes() const {
  int n = 1;
  for (const auto& c : _Children) n += c->CountBoxes();
  return n;
}

int ZelEvalFastTreeBox::GetDepth() const {
  int d = 0;
  for (const auto& c : _Children) d = std::max(d, 1 + c->GetDepth());
  return d;
}

// x, unless x's half extent is smaller than y's or z's; then z when y's is smaller than z's,
// else y.
int ZelEvalFastTreeBox::LongestAxis() const {
  const double hx = _Bounds[1] - _Bounds[0], hy = _Bounds[3] - _Bounds[2],
               hz = _Bounds[5] - _Bounds[4];
  if (!(hx < hy || hx < hz)) return 0;
  return hy < hz ? 2 : 1;
}

// In-place quicksort of particles lo..hi by one coordinate, last element as pivot (elements not
// greater than the pivot go left), with an explicit stack and the collection's Swap.
void ZelEvalFastTreeBox::QuickSortRange(int axis, int lo, int hi) {
  std::vector<std::pair<int, int>> stack;
  stack.emplace_back(lo, hi);
  while (!stack.empty()) {
    auto [a, b] = stack.back();
    stack.pop_back();
    if (a >= b) continue;
    const double pivot = _Collection->GetCoord(axis, b);
    int store = a;
    for (int i = a; i < b; ++i)
      if (!(_Collection->GetCoord(axis, i) > pivot)) _Collection->Swap(i, store++, nullptr);
    _Collection->Swap(store, b, nullptr);
    // The smaller part is pushed last so that the stack stays logarithmic.
    if (store - a < b - store) {
      stack.emplace_back(store + 1, b);
      stack.emplace_back(a, store - 1);
    } else {
      stack.emplace_back(a, store - 1);
      stack.emplace_back(store + 1, b);
    }
  }
}

int ZelEvalFastTreeBox::SplitRange(int M) {
  const int lo = _First, end = _First + _Count;
  const int axis = LongestAxis();
  const double mid = _Centre[axis];
  // Partition around the midpoint.
  int split = _Collection->SortImpl(axis, lo, end - 1, mid, nullptr);
  // Balancing: a part smaller than M beside one larger than M takes particles from it, in
  // coordinate order, until one of them holds exactly M.
  const int lower = split - lo, upper = end - split;
  if (lower < M && upper > M) {
    QuickSortRange(axis, split, end - 1);
    split = std::min(lo + M, end - M);
  } else if (upper < M && lower > M) {
    QuickSortRange(axis, lo, split - 1);
    split = std::max(end - M, lo + M);
  }
  return split;
}

int ZelEvalFastTreeBox::AddChild(int first, int count) {
  auto* child = new (std::nothrow) ZelEvalFastTreeBox(this, static_cast<int>(_Children.size()));
  if (!child) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  _Children.emplace_back(child);
  child->SetRange(first, count);
  child->FitBoundsToParticles();
  return 0;
}

int ZelEvalFastTreeBox::Subdivide(int M, int L) {
  if (!_Children.empty()) return -1;
  if (M < 1 && L < 1) return -2;
  if ((M >= 1 && _Count <= M) || (L != 0 && _Level >= L)) return 0;
  if (!_Collection) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  const int split = SplitRange(M);
  const int lower = split - _First, upper = _First + _Count - split;
  if (lower > 0 || M == 0) AddChild(_First, lower);
  if (upper > 0 || M == 0) AddChild(split, upper);
  if (M != 0 || L != 0)
    for (auto& c : _Children) c->Subdivide(M, L);
  return 0;
}

int ZelEvalFastTreeBox::ComputeExpansions(ZelFMMFunctionWorkshop* W, double tol) {
  if (!W) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  // The box's expansion, recycled or new, centred on the box.
  ZelAbstractExpansion* e = W->ResetExtFunction(_Expansion);
  if (e != _Expansion) SetExpansion(e, true);
  _Tolerance = tol;
  // No expansion: an interruption (reported by the workshop) or memory exhaustion.
  if (!e) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  e->SetOrigin(_Centre[0], _Centre[1], _Centre[2]);
  int rc = 0;
  if (_Children.empty()) {
    // A leaf takes its particles, charges scaled by B.
    if (!_Collection || !_Collection->GetQArray()) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    for (int i = _First; i < _First + _Count; ++i)
      e->AddSourceContribution(_Collection->GetX(i), _Collection->GetY(i), _Collection->GetZ(i),
                               _Collection->GetQ(i) * _B);
  } else {
    // The children, with the tolerance split between them below level 4, translated in.
    const int c = static_cast<int>(_Children.size());
    const double childTol = (c > 1 && _Level > 4) ? tol / std::sqrt(static_cast<double>(c)) : tol;
    for (auto& child : _Children) {
      const int crc = child->ComputeExpansions(W, childTol);
      if (crc != 0 || !child->GetExpansion()) {
        rc = crc != 0 ? crc : 666;
        continue;
      }
      W->TranslateOuterToOuter(child->GetExpansion(), e);
    }
    // A child without expansion leaves this one incomplete: drop it, so that the box is opened
    // (or summed directly) instead of giving a wrong value.
    if (rc != 0) {
      SetExpansion(nullptr, false);
      return rc;
    }
  }
  // Convergence radii for the tolerance.
  if (auto* pe = dynamic_cast<ZelFMMPolyHarmonicsExpansion*>(e)) pe->ComputeConvergenceRadii(tol);
  TakeConvergenceRadii();
  return rc;
}

int ZelEvalFastTreeBox::Evaluate(const ZelMathPoint& x, double& value) const {
  if (!_Children.empty()) {
    const double d2 = SquareDistance(x);
    const int k = OrderFor(d2);
    if (k > 50 || _Count * _CostFactor < 2.0 * k * k + 3.0 || (_R0 > 0.0 && d2 < _R0 * _R0)) {
      value = 0.0;
      int rc = 0;
      for (const auto& c : _Children) {
        double v = 0.0;
        const int crc = c->Evaluate(x, v);
        if (crc != 0 && rc == 0) rc = crc;
        value += v;
      }
      return rc;
    }
  }
  return ZelEvalFastBox::Evaluate(x, value);
}
