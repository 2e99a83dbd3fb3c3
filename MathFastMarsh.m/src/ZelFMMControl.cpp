// The fast multipole control and its two space partitions.
#include "ZelFMMControl.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <new>

#include "FMMControlMultiLevelSpacePartition.h"
#include "FMMControlSingleLevelSpacePartition.h"
#include "ZelAbstractExpansion.h"
#include "ZelFMMFunctionWorkshop.h"
#include "ZelFMMParticleCollection.h"
#include "ZelMathMarshErrors.h"
#include "ZelNuvOutput.h"

// Builds and evaluates the two fast multipole partitions, a box tree and a uniform grid, behind
// one base class that holds counted references to the source collection and the function workshop.
// The factories check their inputs, attach collection and workshop, partition the sources, then
// compute the expansions, in that order, because each step reads what the one before it left.
// Evaluation only reads the prepared boxes: the tree first offers a point to its local expansions,
// while the grid adds up its non-empty boxes. Timed methods return elapsed seconds, so success or
// failure of the expansions has to be read from the build status.
static const char* const kFile = "MathFastMarsh.m\\src\\ZelFMMControl";
static const char* const kMultiFile = "MathFastMarsh.m\\src\\FMMControlMultiLevelSpacePartition";
static const char* const kSingleFile = "MathFastMarsh.m\\src\\FMMControlSingleLevelSpacePartition";

// ---- base -------------------------------------------------------------------------------------

ZelFMMControl::~ZelFMMControl() {
  // Setting both pointers to null gives back the references taken by the setters.
  SetSourceCollection(nullptr);
  SetFunctionWorkshop(nullptr);
}

// Fallback for a partition without its own charge update: nothing is recomputed and the caller
// gets a fixed non-zero code.
int ZelFMMControl::UpdateQ(double) {
  return 33;
}

// The new reference is taken before the old one is released, so setting the same collection again
// cannot drop its count to zero in between. Null detaches the current collection.
void ZelFMMControl::SetSourceCollection(ZelFMMParticleCollection* collection) {
  if (collection) collection->AddRef();
  if (_Collection) _Collection->Release();
  _Collection = collection;
}

// Same order as in SetSourceCollection, for the same reason: AddRef first keeps a workshop alive
// when it replaces itself.
void ZelFMMControl::SetFunctionWorkshop(ZelFMMFunctionWorkshop* workshop) {
  if (workshop) workshop->AddRef();
  if (_Workshop) _Workshop->Release();
  _Workshop = workshop;
}

// Seconds on a monotonic clock. The origin is arbitrary, so only the difference of two calls has a
// meaning.
double ZelFMMControl::Now() {
  using Clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

bool ZelFMMControl::IsFinite(const ZelFMMParticleCollection& c) {
  const double* arrays[4] = {c.GetXArray(), c.GetYArray(), c.GetZArray(), c.GetQArray()};
  for (const double* a : arrays) {
    // An array that is not there counts as finite; likewise a collection with no particles passes.
    if (!a) continue;
    for (int i = 0; i < c.GetN(); ++i)
      if (!std::isfinite(a[i])) return false;
  }
  return true;
}

namespace {

// A new partition of type T over the collection and the workshop, both checked first: null (with
// the report) when either is missing, when a source or charge is not a finite number (boxes
// without extent, expansions without meaning) or when memory runs out.
template <class T>
T* NewControl(ZelFMMParticleCollection* collection, ZelFMMFunctionWorkshop* workshop) {
  if (!collection || !workshop) {
    ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    return nullptr;
  }
  if (!ZelFMMControl::IsFinite(*collection)) {
    ZelMathErrorMessg("Sources or charges are not finite numbers", 1, kFile, __LINE__);
    return nullptr;
  }
  auto* control = new (std::nothrow) T();
  if (!control) {
    ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    return nullptr;
  }
  control->SetSourceCollection(collection);
  control->SetFunctionWorkshop(workshop);
  return control;
}

}  // namespace

// A failed Build skips the expansions but still returns the control, so a non-null result is no
// proof of success: the build status tells. Null comes back only when NewControl refuses the input
// or runs out of memory.
ZelFMMControl* ZelFMMControl::CreateMultiLevelSpacePartition(
    ZelFMMParticleCollection* collection, ZelFMMFunctionWorkshop* workshop, int maxPerLeaf,
    double margin, double tolerance, const ZelMathMarshExternFunction* kernel) {
  auto* control = NewControl<FMMControlMultiLevelSpacePartition>(collection, workshop);
  if (!control) return nullptr;
  if (control->Build(maxPerLeaf, margin, kernel) == 0) control->ComputeExpansions(tolerance);
  return control;
}

// Unlike the multi-level factory, a partition that cannot be made deletes the control and returns
// null. The boxes must know their particles before the expansions are computed, hence the order of
// the last two calls.
ZelFMMControl* ZelFMMControl::CreateSingleLevelSpacePartition(ZelFMMParticleCollection* collection,
                                                              ZelFMMFunctionWorkshop* workshop,
                                                              double boxSize, double margin) {
  auto* control = NewControl<FMMControlSingleLevelSpacePartition>(collection, workshop);
  if (!control) return nullptr;
  if (control->AutoPartition(boxSize, margin) != 0) {
    delete control;
    return nullptr;
  }
  control->ActivateBoxes();
  control->ComputeExpansions();
  return control;
}

// ---- multi-level ------------------------------------------------------------------------------

FMMControlMultiLevelSpacePartition::~FMMControlMultiLevelSpacePartition() = default;

// Widens the box {xmin, xmax, ymin, ymax, zmin, zmax} in place to a cube about the same centre,
// plus m on each side. For [0,4] x [0,2] x [0,1] and m = 0.5, D is 4: x becomes [-0.5,4.5], y is
// widened by 1 + 0.5 to [-1.5,3.5] and z by 1.5 + 0.5 to [-2,3], so each side is 5 long.
void FMMControlMultiLevelSpacePartition::MakeCube(double b[6], double m) {
  const double D = std::max({b[1] - b[0], b[3] - b[2], b[5] - b[4]});
  for (int a = 0; a < 3; ++a) {
    const double widen = (D - (b[2 * a + 1] - b[2 * a])) / 2.0;
    b[2 * a] -= widen + m;
    b[2 * a + 1] += widen + m;
  }
}

int FMMControlMultiLevelSpacePartition::Build(int maxPerLeaf, double margin,
                                              const ZelMathMarshExternFunction* kernel) {
  // The particles must exist and be finite.
  if (!_Collection) return _BuildStatus = ZelMathErrorPtrNULL(kMultiFile, __LINE__, 666);
  if (!IsFinite(*_Collection))
    return _BuildStatus = ZelMathErrorMessg("Sources or charges are not finite numbers", 1,
                                            kMultiFile, __LINE__);
  // The root box, with the kernel or the workshop's degree.
  _Root.reset(new (std::nothrow) ZelEvalFastTreeBox(nullptr, 0));
  if (!_Root) return _BuildStatus = ZelMathErrorPtrNULL(kMultiFile, __LINE__, 666);
  // An external kernel takes precedence: the workshop's degree is then not set on the root.
  if (kernel) {
    if (_Root->SetExternFunction(kernel) != 0) return _BuildStatus = 666;
    _Root->SetCostFactor(4.0);
  } else if (_Workshop) {
    _Root->SetNu(static_cast<short>(_Workshop->GetNu()));
  }
  // The root holds every particle.
  _Root->SetCollection(_Collection);
  // The range must be set before the bounds are fitted, since the fit is made to the particles of
  // that range.
  if (_Root->SetRange(0, _Collection->GetN()) != 0) return _BuildStatus = 666;
  // The root cube.
  _Root->FitBoundsToParticles();
  double bounds[6];
  _Root->GetBounds(bounds);
  // The cube has to be in place before Subdivide, which splits boxes at their midpoints.
  MakeCube(bounds, margin);
  _Root->SetBounds(bounds);
  // The tree below it.
  _Root->Subdivide(maxPerLeaf, 0);
  return _BuildStatus = 0;
}

// Returns the time spent, not a status; the outcome goes to _BuildStatus. It may be called again
// on the same tree, as UpdateQ does.
double FMMControlMultiLevelSpacePartition::ComputeExpansions(double tolerance) {
  const double start = Now();
  // Kept so that UpdateQ can recompute with the same tolerance.
  _Tolerance = tolerance;
  if (!_Root) {
    _BuildStatus = ZelMathErrorPtrNULL(kMultiFile, __LINE__, 666);
    return Now() - start;
  }
  _BuildStatus = _Root->ComputeExpansions(_Workshop, tolerance);
  // Points inside the cube of the sources are served by local expansions (M2L / L2L) and the
  // direct sums of their leaf's near list; the tree keeps the points outside it.
  _Local.Clear();
  const int nu = _Root->GetNu();
  // Local expansions are built only for the built-in kernel of degree 0 or 1, with enough sources
  // and a positive tolerance. In the other cases the tree serves the points inside the cube as
  // well.
  if (_BuildStatus == 0 && !_Root->GetExternFunction() && (nu == 0 || nu == 1) &&
      _Collection->GetN() >= kLocalMinSources && tolerance > 0.0)
    _Local.Build(_Collection->GetXArray(), _Collection->GetYArray(), _Collection->GetZArray(),
                 _Collection->GetQArray(), _Collection->GetN(), nu, tolerance);
  return Now() - start;
}

// Follows a change of charges only. Boxes, ranges and bounds depend on the positions and are kept,
// so moved particles need a new Build. The argument is not used.
int FMMControlMultiLevelSpacePartition::UpdateQ(double) {
  if (!_Root) return ZelMathErrorPtrNULL(kMultiFile, __LINE__, 666);
  // The boxes' charge sums follow the new charges.
  struct Sums {
    static void Refresh(ZelEvalFastTreeBox& box) {
      // Setting a box's own range again makes it sum the charges anew without changing which
      // particles it holds.
      box.SetRange(box.GetFirst(), box.GetCount());
      for (int k = 0; k < box.GetNbChildren(); ++k) Refresh(*box.GetChild(k));
    }
  };
  Sums::Refresh(*_Root);
  ComputeExpansions(_Tolerance);
  return _BuildStatus;
}

// The value is zeroed first, so it is defined on each path, also without a tree or without
// sources. The local expansions report whether they could serve the point; if not, the tree
// evaluates it.
int FMMControlMultiLevelSpacePartition::Evaluate(const ZelMathPoint& x, double& value) const {
  value = 0.0;
  if (!_Root) return ZelMathErrorPtrNULL(kMultiFile, __LINE__, 666);
  if (_Root->GetCount() == 0) return 0;
  if (_Local.Evaluate(x.GetX(), x.GetY(), x.GetZ(), value)) return 0;
  return _Root->Evaluate(x, value);
}

// Drops the status: without a tree the result is simply 0, after the report.
double FMMControlMultiLevelSpacePartition::Evaluate(const ZelMathPoint& x) const {
  double v = 0.0;
  Evaluate(x, v);
  return v;
}

// Null means the potential at the sources themselves. Results go to the collection's output array,
// which is created on first use and overwritten afterwards; the return value is the elapsed
// seconds.
double FMMControlMultiLevelSpacePartition::EvaluateAll(ZelFMMParticleCollection* collection) {
  const double start = Now();
  ZelFMMParticleCollection* c = collection ? collection : _Collection;
  if (!c) {
    ZelMathErrorPtrNULL(kMultiFile, __LINE__, 666);
    return 0.0;
  }
  if (!c->GetOutputArray()) c->CreateOutputArray();
  for (int i = 0; i < c->GetN(); ++i)
    c->SetOut(i, Evaluate(ZelMathPoint(c->GetX(i), c->GetY(i), c->GetZ(i))));
  return Now() - start;
}

// ---- single level -----------------------------------------------------------------------------

FMMControlSingleLevelSpacePartition::~FMMControlSingleLevelSpacePartition() = default;

// Covers b with cubic boxes of side h and centres the grid on it. An extent of 2.5 with h = 1
// gives floor(2.5) + 1 = 3 boxes, widened by 0.25 at each end. An extent of exactly 2 also gives
// 3, widened by 0.5, so the outermost points lie inside the grid and not on its border. On failure
// no grid is left, since the old one is dropped first.
int FMMControlSingleLevelSpacePartition::CreateGrid(const double b[6], double h) {
  _Grid.reset();
  // Written as a negated comparison so that a NaN size is refused too.
  if (!(h > 0.0) || !std::isfinite(h))
    return ZelMathErrorMessg("Box size must be a positive number", 1, kSingleFile, __LINE__);
  int n[3];
  double bounds[6];
  long long total = 1;
  for (int a = 0; a < 3; ++a) {
    const double extent = b[2 * a + 1] - b[2 * a];
    if (!std::isfinite(extent) || extent < 0.0)
      return ZelMathErrorMessg("Grid bounds are not finite", 1, kSingleFile, __LINE__);
    const double count = std::floor(extent / h) + 1.0;
    // The count is compared as a double before the cast, because a tiny h can give a number that
    // does not fit an int. The early exit then keeps the product of the axes from growing further.
    if (count > static_cast<double>(kMaxBoxes)) total = kMaxBoxes + 1;
    n[a] = static_cast<int>(std::min(count, static_cast<double>(kMaxBoxes)));
    total *= n[a];
    if (total > kMaxBoxes) break;
    const double widen = (n[a] * h - extent) / 2.0;
    bounds[2 * a] = b[2 * a] - widen;
    bounds[2 * a + 1] = b[2 * a + 1] + widen;
  }
  if (total > kMaxBoxes)
    return ZelMathErrorMessg("Too many boxes for the grid", 1, kSingleFile, __LINE__);
  _Grid.reset(new (std::nothrow) ZelEvalFastBoxGrid(n[0], n[1], n[2], bounds));
  if (!_Grid) return ZelMathErrorPtrNULL(kSingleFile, __LINE__, 666);
  if (_Workshop)
    for (int i = 0; i < _Grid->GetCount(); ++i)
      _Grid->GetBox(i)->SetNu(static_cast<short>(_Workshop->GetNu()));
  return 0;
}

// Bounding box of the sources, plus m on each side, handed to CreateGrid. A single source at 0
// with m = 0.1 and h = 1 gives [-0.1,0.1] per axis, hence one box, [-0.5,0.5].
int FMMControlSingleLevelSpacePartition::AutoPartition(double h, double m) {
  if (!_Collection) {
    ZelNuvOutput::GetOut()
        << "FMMControl::AutoPartition: Error A source collection is required to do something\n";
    return 1;
  }
  double b[6] = {1e300, -1e300, 1e300, -1e300, 1e300, -1e300};
  for (int i = 0; i < _Collection->GetN(); ++i)
    for (int a = 0; a < 3; ++a) {
      b[2 * a] = std::min(b[2 * a], _Collection->GetCoord(a, i));
      b[2 * a + 1] = std::max(b[2 * a + 1], _Collection->GetCoord(a, i));
    }
  // Without particles the starting bounds are still inverted, and CreateGrid would refuse their
  // negative extent; zeros give a valid grid about the origin.
  if (_Collection->GetN() == 0)
    for (double& v : b) v = 0.0;
  for (int a = 0; a < 3; ++a) {
    b[2 * a] -= m;
    b[2 * a + 1] += m;
  }
  ZelNuvOutput::GetOut() << "Auto partition " << _Collection->GetN() << " Points, BoxSize =" << h
                         << "\n";
  ZelNuvOutput::GetOut() << " boite Englobante = [" << b[0] << " ; " << b[1] << "]  [" << b[2]
                         << " ; " << b[3] << "]  [" << b[4] << " ; " << b[5] << "]  "
                         << "\n";
  return CreateGrid(b, h);
}

// Sorts the particles into the boxes and returns how many boxes received at least one. Indices are
// reset first, so that a second call does not list a particle twice.
int FMMControlSingleLevelSpacePartition::ActivateBoxes() {
  if (!_Grid || !_Collection) return ZelMathErrorPtrNULL(kSingleFile, __LINE__, 666);
  for (int i = 0; i < _Grid->GetCount(); ++i) _Grid->GetBox(i)->ResetIndices();
  for (int i = 0; i < _Collection->GetN(); ++i) {
    ZelEvalFastBox* box =
        _Grid->GetBoxBySearch(_Collection->GetX(i), _Collection->GetY(i), _Collection->GetZ(i));
    if (!box) continue;
    // The collection is attached with a box's first particle, so a box that never receives one is
    // not given it here.
    if (!box->GetCollection()) box->SetCollection(_Collection);
    box->AddIndex(i);
    box->AddCharge(_Collection->GetQ(i));
  }
  int active = 0;
  for (int i = 0; i < _Grid->GetCount(); ++i)
    if (_Grid->GetBox(i)->GetCount() > 0) ++active;
  ZelNuvOutput::GetOut() << "Nombre de boite active = " << active;
  return active;
}

// Two passes: each box first gets an expansion with its origin at the box centre, and only then
// are the sources added, since their contributions are taken about that origin. Returns seconds;
// failures go to _BuildStatus.
double FMMControlSingleLevelSpacePartition::ComputeExpansions() {
  const double start = Now();
  if (!_Grid || !_Collection || !_Workshop) {
    _BuildStatus = ZelMathErrorPtrNULL(kSingleFile, __LINE__, 666);
    return Now() - start;
  }
  for (int i = 0; i < _Grid->GetCount(); ++i) {
    ZelEvalFastBox* box = _Grid->GetBox(i);
    // The workshop is offered the box's present expansion and may return the same object; only a
    // different one is handed to the box.
    ZelAbstractExpansion* e = _Workshop->ResetExtFunction(box->GetExpansion());
    if (e != box->GetExpansion()) box->SetExpansion(e, true);
    if (!e) {
      _BuildStatus = 666;
      // One box without an expansion does not stop the others; the accumulation below passes over
      // it.
      continue;
    }
    const double* c = box->GetCentre();
    e->SetOrigin(c[0], c[1], c[2]);
  }
  for (int i = 0; i < _Collection->GetN(); ++i) {
    const double x = _Collection->GetX(i), y = _Collection->GetY(i), z = _Collection->GetZ(i);
    ZelEvalFastBox* box = _Grid->GetBoxByArithmetic(x, y, z);
    if (!box) {
      ZelNuvOutput::GetOut() << "No box for source " << i << "\n";
      continue;
    }
    if (box->GetExpansion())
      box->GetExpansion()->AddSourceContribution(x, y, z, _Collection->GetQ(i));
  }
  // The order search needs the validity radii (no convergence radii here: degree 100, so a box
  // is summed directly unless the cost model prefers its expansion).
  for (int i = 0; i < _Grid->GetCount(); ++i) _Grid->GetBox(i)->TakeConvergenceRadii();
  return Now() - start;
}

// The potential is additive, so the boxes' values are summed. There is no hierarchy: each point
// visits the whole grid, and the cost grows with the number of non-empty boxes.
double FMMControlSingleLevelSpacePartition::Evaluate(const ZelMathPoint& x) const {
  if (!_Grid) {
    ZelMathErrorPtrNULL(kSingleFile, __LINE__, 666);
    return 0.0;
  }
  double sum = 0.0;
  for (int i = 0; i < _Grid->GetCount(); ++i) {
    const ZelEvalFastBox* box = _Grid->GetBox(i);
    if (box->GetCount() < 1) continue;
    double v = 0.0;
    box->Evaluate(x, v);
    sum += v;
  }
  return sum;
}

double FMMControlSingleLevelSpacePartition::EvaluateAll(ZelFMMParticleCollection* collection) {
  const double start = Now();
  ZelFMMParticleCollection* c = collection ? collection : _Collection;
  if (!c) {
    ZelMathErrorPtrNULL(kSingleFile, __LINE__, 666);
    return 0.0;
  }
  if (!c->GetOutputArray()) c->CreateOutputArray();
  for (int i = 0; i < c->GetN(); ++i)
    c->SetOut(i, Evaluate(ZelMathPoint(c->GetX(i), c->GetY(i), c->GetZ(i))));
  return Now() - start;
}
