// Implicit model: interfaces and orientations turned into the solver's constraint arrays, the
// fitted field evaluated, sampled for its level sets, and streamed.
#include "ZelMathImplicitModel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <thread>

#include "ZelIMathMarshLXYZCArray.h"
#include "ZelIMathMarshPPCArray.h"
#include "ZelMathIsoSurface.h"
#include "ZelMathLists.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathMarshGlobals.h"
#include "ZelMathMarshPinpointConstraint.h"
#include "ZelMathMarshSolver.h"
#include "ZelMathMarshSolverPriv.h"
#include "ZelMathMatrix.h"
#include "ZelMathStream.h"
#include "ZelNuvOutput.h"
#include "ZelThreadSettings.h"

namespace {

const char* const kFile = "MathMarsh.m\\src\\ZelMathImplicitModel";

// Points of one surface per linear XYZ record besides the reference point: the assembly of a
// record pair costs about (k + 1)^2 k, so small records keep the fit's set-up linear in the
// number of points per row, while the reference point is repeated once per k points only.
const int kPointsPerRecord = 16;

// A surface's distinct points, the first one its reference.
struct Surface {
  std::string Name;
  std::vector<ZelMathVector> Points;
};

std::string Format(const ZelMathVector& v) {
  std::ostringstream s;
  s.precision(9);
  s << "(" << v.GetX() << ", " << v.GetY() << ", " << v.GetZ() << ")";
  return s.str();
}

bool Finite(const ZelMathVector& v) {
  return std::isfinite(v.GetX()) && std::isfinite(v.GetY()) && std::isfinite(v.GetZ());
}

// Orders by x, then y, then z, with exact comparisons, so points that differ in the last bit are
// distinct. Callers must reject NaN beforehand: it would break the strict ordering that the sets
// and maps depend on.
bool LessPoint(const ZelMathVector& a, const ZelMathVector& b) {
  for (int i = 0; i < 3; ++i)
    if (a[i] != b[i]) return a[i] < b[i];
  return false;
}

// A counted library object with one reference held for the scope.
template <class T>
struct Counted {
  // Pairing AddRef here with Release in the destructor covers early returns and exceptions as
  // well. Copying is deleted because a copy would release a reference that it never took.
  explicit Counted(T* object) : Object(object) {
    if (Object) Object->AddRef();
  }
  ~Counted() {
    if (Object) Object->Release();
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  T* Object;
};

// Stores the bare reason for the caller, reports it with a prefix and returns the error code, so a
// check can refuse in one return statement.
int Refuse(const std::string& why, std::string& reason) {
  reason = why;
  ZelMathErrorMessg(("Implicit model refused: " + why).c_str(), ZelMathMarsh_BadArgument, kFile,
                    __LINE__);
  return ZelMathMarsh_BadArgument;
}

// The surfaces of the interfaces (order of first appearance, duplicates dropped), checked.
int GatherSurfaces(const std::vector<ZelImplicitInterface>& interfaces,
                   std::vector<Surface>& surfaces, std::string& reason) {
  std::map<std::string, std::size_t> index;
  // seen[k] holds the points already met for surfaces[k]. Both vectors grow together when a new
  // name appears, so one index serves both.
  std::vector<std::set<ZelMathVector, decltype(&LessPoint)>> seen;
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    const ZelImplicitInterface& in = interfaces[i];
    if (in.Surface.empty())
      return Refuse("interface " + std::to_string(i) + " has no surface name", reason);
    if (!Finite(in.Point))
      return Refuse("interface " + std::to_string(i) + " (surface '" + in.Surface +
                        "'): the point is not finite",
                    reason);
    auto found = index.find(in.Surface);
    if (found == index.end()) {
      found = index.emplace(in.Surface, surfaces.size()).first;
      surfaces.push_back(Surface{in.Surface, {}});
      seen.emplace_back(&LessPoint);
    }
    // insert reports true only for a new point. The first point of a surface therefore stays at
    // Points[0], which FitModel uses as its reference.
    if (seen[found->second].insert(in.Point).second)
      surfaces[found->second].Points.push_back(in.Point);
  }
  if (surfaces.empty()) return Refuse("no interface point", reason);
  // The count is taken after duplicates are dropped, so a surface given the same point twice is
  // refused too.
  for (const Surface& s : surfaces)
    if (s.Points.size() < 2)
      return Refuse(
          "surface '" + s.Name + "' has a single interface point: its level needs a second one",
          reason);
  return 0;
}

// Unit normals, one per distinct point; conflicting ones refused.
int GatherOrientations(const std::vector<ZelImplicitOrientation>& orientations,
                       std::vector<ZelImplicitOrientation>& unit, std::string& reason) {
  if (orientations.empty())
    return Refuse("no orientation: the field's gradient, and with it its scale, needs at least one",
                  reason);
  // Maps a point to its index in unit, which is where its first normal was stored.
  std::map<ZelMathVector, std::size_t, decltype(&LessPoint)> at(&LessPoint);
  for (std::size_t i = 0; i < orientations.size(); ++i) {
    const ZelImplicitOrientation& o = orientations[i];
    if (!Finite(o.Point) || !Finite(o.Normal))
      return Refuse("orientation " + std::to_string(i) + ": a number is not finite", reason);
    const double norm = o.Normal.GetNorm();
    // The negated comparison also catches a NaN norm, and isfinite catches a norm that overflowed
    // from large finite components.
    if (!(norm > 0.0) || !std::isfinite(norm))
      return Refuse("orientation " + std::to_string(i) + ": the normal is zero", reason);
    const ZelMathVector n = o.Normal / norm;
    auto found = at.find(o.Point);
    if (found != at.end()) {
      // Normals are compared after scaling, so (0, 0, 1) and (0, 0, 2) at one point agree. The
      // repeat is then skipped, which keeps the same gradient from being constrained twice.
      if ((unit[found->second].Normal - n).GetNorm() > 1e-9)
        return Refuse("orientations " + std::to_string(found->second) + " and " +
                          std::to_string(i) + " at the same point " + Format(o.Point) +
                          " have different normals",
                      reason);
      continue;
    }
    at.emplace(o.Point, unit.size());
    unit.push_back(ZelImplicitOrientation{o.Point, n});
  }
  return 0;
}

// Puts the surfaces in the stratigraphic order, checking the names.
int ApplyStratigraphy(const std::vector<std::string>& order, std::vector<Surface>& surfaces,
                      std::string& reason) {
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < surfaces.size(); ++i) index[surfaces[i].Name] = i;
  std::vector<Surface> sorted;
  std::set<std::string> listed;
  for (const std::string& name : order) {
    auto found = index.find(name);
    if (found == index.end())
      return Refuse("the order names '" + name + "', which no interface belongs to", reason);
    if (!listed.insert(name).second) return Refuse("the order names '" + name + "' twice", reason);
    sorted.push_back(surfaces[found->second]);
  }
  // With the checks above, this makes the order a permutation of the surfaces: nothing unknown,
  // repeated or left out.
  for (const Surface& s : surfaces)
    if (!listed.count(s.Name))
      return Refuse("surface '" + s.Name + "' is missing from the order", reason);
  // The swap comes after the last check, so a refusal leaves the surfaces in their former order.
  surfaces.swap(sorted);
  return 0;
}

// The range tests on floating-point settings are negated so that a NaN fails them. A LevelStep of
// 0 is accepted and means that no spacing is imposed between surfaces.
int CheckSettings(const ZelImplicitSettings& s, std::string& reason) {
  if (s.Order < 1 || s.Order > 8)
    return Refuse("order " + std::to_string(s.Order) + " outside 1 to 8", reason);
  if (!(s.GradientNorm > 0.0) || !std::isfinite(s.GradientNorm))
    return Refuse("the gradient norm must be a positive number", reason);
  if (!(s.LevelStep >= 0.0) || !std::isfinite(s.LevelStep))
    return Refuse("the value step must be a number >= 0", reason);
  if (s.LevelStep > 0.0 && s.Stratigraphy.empty())
    return Refuse("a value step between surfaces needs their order", reason);
  if (!(s.Confusion >= 0.0) || !std::isfinite(s.Confusion))
    return Refuse("the confusion tolerance must be a number >= 0", reason);
  return 0;
}

// A linear XYZ record over `points` with the given rows of coefficients; the constraints ask
// for the positions plus `shift` (the displacement the rows combine).
int AddRecord(ZelIMathMarshLXYZCArray* array, int index, const std::vector<ZelMathVector>& points,
              const std::vector<double>& shifts, const ZelMathMxNFullMatrix& rows) {
  ZelIMathMarshPPCArray* ppc = CreateMarshPPCArray(static_cast<int>(points.size()));
  if (!ppc) return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_InternalFailure);
  Counted<ZelIMathMarshPPCArray> hold(ppc);
  for (std::size_t j = 0; j < points.size(); ++j) {
    // The same shift goes into all three components, so each one poses the same scalar problem and
    // Evaluate can read just x. With d = 0.5, the point (1, 2, 3) is asked to go to (1.5, 2.5,
    // 3.5).
    const double d = shifts[j];
    ppc->SetConstraint(
        static_cast<int>(j),
        ZelMathMarshPinpointConstraint(points[j], points[j] + ZelMathVector(d, d, d), 0, 0, 0));
  }
  return array->SetConstraint(index, ppc, rows);
}

}  // namespace

// The azimuth turns from +y towards +x. Up to rounding, dip 90 with azimuth 90 gives (1, 0, 0),
// and dip 0 gives (0, 0, 1) whatever the azimuth. A negative polarity reverses the normal; 0
// counts as positive.
ZelMathVector ZelImplicitOrientation::NormalFromDip(double dipDegrees, double azimuthDegrees,
                                                    int polarity) {
  const double rad = std::acos(-1.0) / 180.0;
  const double d = dipDegrees * rad, a = azimuthDegrees * rad;
  const ZelMathVector n(std::sin(d) * std::sin(a), std::sin(d) * std::cos(a), std::cos(d));
  return polarity < 0 ? -n : n;
}

// Gives back the one reference held on each worker copy and on the main function. _Function can be
// null here when Read drops a model before reaching its function.
ZelMathImplicitModel::~ZelMathImplicitModel() {
  for (ZelMathMarshFunction* w : _Workers) w->Release();
  if (_Function) _Function->Release();
}

// Clears both outputs first, so a failed fit cannot leave an earlier model or reason behind, and
// turns an allocation failure that escapes FitModel into an error code.
int ZelMathImplicitModel::Fit(const std::vector<ZelImplicitInterface>& interfaces,
                              const std::vector<ZelImplicitOrientation>& orientations,
                              const ZelImplicitSettings& settings,
                              std::unique_ptr<ZelMathImplicitModel>& model, std::string& reason) {
  model.reset();
  reason.clear();
  try {
    return FitModel(interfaces, orientations, settings, model, reason);
  } catch (const std::bad_alloc&) {
    model.reset();
    reason = "out of memory";
    return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_InternalFailure);
  }
}

// Checks the data, turns it into pinpoint constraints and linear rows, solves for the function,
// then reads each surface's level by evaluating the fit at its reference point. model is assigned
// last, so every earlier return leaves it null.
int ZelMathImplicitModel::FitModel(const std::vector<ZelImplicitInterface>& interfaces,
                                   const std::vector<ZelImplicitOrientation>& orientations,
                                   const ZelImplicitSettings& settings,
                                   std::unique_ptr<ZelMathImplicitModel>& model,
                                   std::string& reason) {
  std::vector<Surface> surfaces;
  std::vector<ZelImplicitOrientation> normals;
  // Each step runs only if those before it returned 0, so reason describes the first problem
  // found.
  int rc = CheckSettings(settings, reason);
  if (rc == 0) rc = GatherSurfaces(interfaces, surfaces, reason);
  if (rc == 0) rc = GatherOrientations(orientations, normals, reason);
  if (rc == 0 && !settings.Stratigraphy.empty())
    rc = ApplyStratigraphy(settings.Stratigraphy, surfaces, reason);
  if (rc != 0) return rc;

  // Pinpoint constraints: the gradient at every orientation (a first derivative of
  // phi(x) = x + f(x) counts the identity), then s = 0 at the first reference point.
  const int m = static_cast<int>(normals.size());
  // Three gradient constraints per orientation and one pin: 2 orientations give 7 constraints,
  // with the pin at index 6.
  ZelIMathMarshPPCArray* ppc = CreateMarshPPCArray(3 * m + 1);
  if (!ppc) return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_InternalFailure);
  Counted<ZelIMathMarshPPCArray> holdPpc(ppc);
  for (int i = 0; i < m; ++i)
    for (int a = 0; a < 3; ++a) {
      // With a gradient norm of 1, a normal of (0, 0, 1) and a = 2, g is 1 and the value becomes
      // (1, 1, 2): the wanted slope in every component, plus the identity's own 1 in z.
      const double g = settings.GradientNorm * normals[static_cast<std::size_t>(i)].Normal[a];
      ZelMathVector value(g, g, g);
      value[a] += 1.0;
      ppc->SetConstraint(3 * i + a,
                         ZelMathMarshPinpointConstraint(normals[static_cast<std::size_t>(i)].Point,
                                                        value, a == 0, a == 1, a == 2));
    }
  // Gradients and differences leave the field free up to a constant; this pin fixes it. The origin
  // is the first surface in the given order, or the first one met when there is no order.
  const ZelMathVector& origin = surfaces[0].Points[0];
  ppc->SetConstraint(3 * m, ZelMathMarshPinpointConstraint(origin, origin, 0, 0, 0));

  // Linear rows: each surface's points against its reference, then the value steps.
  int nbRecords = 0, nbRows = 0;
  // The array is created with this record count, so it must match what the loops below fill. A
  // surface of 40 points has 39 rows, in (39 + 15) / 16 = 3 records.
  for (const Surface& s : surfaces) {
    const int others = static_cast<int>(s.Points.size()) - 1;
    nbRecords += (others + kPointsPerRecord - 1) / kPointsPerRecord;
    nbRows += others;
  }
  const bool steps = settings.LevelStep > 0.0 && surfaces.size() > 1;
  if (steps) {
    nbRecords += static_cast<int>(surfaces.size()) - 1;
    nbRows += static_cast<int>(surfaces.size()) - 1;
  }
  ZelIMathMarshLXYZCArray* rows = CreateMarshLXYZCArray(nbRecords);
  if (!rows) return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_InternalFailure);
  Counted<ZelIMathMarshLXYZCArray> holdRows(rows);
  int record = 0;
  try {
    // For 40 points, first takes the values 1, 17 and 33, giving records of 16, 16 and 7 rows.
    for (const Surface& s : surfaces)
      for (std::size_t first = 1; first < s.Points.size(); first += kPointsPerRecord) {
        const std::size_t last = std::min(s.Points.size(), first + kPointsPerRecord);
        // Each record starts with the reference point, because a row can only combine points of
        // its own record.
        std::vector<ZelMathVector> points{s.Points[0]};
        points.insert(points.end(), s.Points.begin() + first, s.Points.begin() + last);
        const int k = static_cast<int>(last - first);
        ZelMathMxNFullMatrix a(k, k + 1, 0.0);
        // Row r states that the displacement at point r + 1 minus that at the reference is 0,
        // which puts both on the same level.
        for (int r = 0; r < k; ++r) {
          a.SetCoef(r, 0, -1.0);
          a.SetCoef(r, r + 1, 1.0);
        }
        rc = AddRecord(rows, record++, points, std::vector<double>(points.size(), 0.0), a);
        if (rc != 0) return rc;
      }
    // One row per pair of neighbouring surfaces asks the second reference to lie LevelStep above
    // the first. With three surfaces and a step of 0.5, the last is asked to lie 1.0 above the
    // first.
    for (std::size_t i = 0; steps && i + 1 < surfaces.size(); ++i) {
      ZelMathMxNFullMatrix a(1, 2, 0.0);
      a.SetCoef(0, 0, -1.0);
      a.SetCoef(0, 1, 1.0);
      rc = AddRecord(rows, record++, {surfaces[i].Points[0], surfaces[i + 1].Points[0]},
                     {0.0, settings.LevelStep}, a);
      if (rc != 0) return rc;
    }
  } catch (const std::exception& e) {
    return Refuse(std::string("a constraint was refused: ") + e.what(), reason);
  }

  std::unique_ptr<ZelMathMarshSolver> solver(ZelCreateMathMarshBasicSolver(nullptr));
  if (!solver) return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_InternalFailure);
  solver->SetMute(settings.Mute ? 1 : 0);
  // The static_cast is valid only because IsAKindOf has confirmed the type. priv is a borrowed
  // pointer into solver and must not be used after solver.reset().
  auto* priv = solver->IsAKindOf("ZelMathMarshSolverPriv")
                   ? static_cast<ZelMathMarshSolverPriv*>(solver.get())
                   : nullptr;
  if (!priv) return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_InternalFailure);
  if (settings.Progress) priv->SetProgressContext(settings.Progress);
  // Room for the whole system: rows, gradients, the pin and the polynomial.
  const int order = std::max(settings.Order, 3);
  const double dimension = 3.0 * m + 1 + nbRows + (order * (order + 1) * (order + 2)) / 6;
  // Orders 1 and 2 have been raised to 3, whose polynomial has 3 * 4 * 5 / 6 = 10 terms. With 2
  // orientations and 39 rows the dimension is 6 + 1 + 39 + 10 = 56, and the scale, about 0.03, is
  // raised to 1.
  priv->SetScaleMaxDim(std::max(1.0, dimension / 2900.0 + 0.01));
  solver->Load(ppc);
  solver->Load(rows);
  rc = solver->SolveTI(order, settings.Confusion);
  if (rc != 0) {
    reason = "the fit failed (code " + std::to_string(rc) + ")";
    return rc;
  }
  ZelMathMarshFunction* f = nullptr;
  // The solver is destroyed below, so the model needs a deep copy that does not depend on it.
  solver->GetResult()->Clone(f, /*deep=*/true);
  if (!f) return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_InternalFailure);
  f->AddRef();
  std::unique_ptr<ZelMathImplicitModel> out(new ZelMathImplicitModel());
  // From here the destructor of out releases the function, including on the error returns below.
  out->_Function = f;
  // Detached while the solver still exists, since priv dangles after the reset.
  if (settings.Progress) priv->SetProgressContext(nullptr);
  solver.reset();

  // Levels, box, order.
  for (int a = 0; a < 3; ++a) {
    // An inverted box, so the first point passed to grow sets both ends. The checks above
    // guarantee at least one point.
    out->_Box[2 * a] = HUGE_VAL;
    out->_Box[2 * a + 1] = -HUGE_VAL;
  }
  auto grow = [&](const ZelMathVector& p) {
    for (int a = 0; a < 3; ++a) {
      out->_Box[2 * a] = std::min(out->_Box[2 * a], p[a]);
      out->_Box[2 * a + 1] = std::max(out->_Box[2 * a + 1], p[a]);
    }
  };
  for (const Surface& s : surfaces) {
    for (const ZelMathVector& p : s.Points) grow(p);
    double level = 0.0;
    // Levels are read back from the fitted field rather than taken from the settings, so they show
    // what the fit really reached.
    rc = out->Evaluate(s.Points[0], level);
    if (rc != 0) {
      reason = "the fitted field does not evaluate (code " + std::to_string(rc) + ")";
      return rc;
    }
    out->_Names.push_back(s.Name);
    out->_Levels.push_back(level);
    out->_References.push_back(s.Points[0]);
  }
  for (const ZelImplicitOrientation& o : normals) grow(o.Point);
  out->_HasStratigraphy = !settings.Stratigraphy.empty();
  // Levels must grow strictly: equal ones, or a NaN, clear the flag. A contradiction is recorded
  // and traced but does not fail the fit. Without a given order there is nothing to compare.
  for (std::size_t i = 1; out->_HasStratigraphy && i < out->_Levels.size(); ++i)
    if (!(out->_Levels[i] > out->_Levels[i - 1])) out->_OrderRespected = false;
  if (!out->_OrderRespected)
    ZelNuvOutput::GetOut() << "Implicit model: the fitted levels do not grow along the order "
                              "given; the data contradict it\n";
  model = std::move(out);
  return 0;
}

// The index returned is valid for _Names, _Levels and _References alike, which are filled in step.
// An unknown name gives -1.
int ZelMathImplicitModel::FindSurface(const std::string& name) const {
  for (std::size_t i = 0; i < _Names.size(); ++i)
    if (_Names[i] == name) return static_cast<int>(i);
  return -1;
}

// Bounds come as minimum and maximum for x, then y, then z. After a fit they enclose the interface
// and orientation points with no margin.
void ZelMathImplicitModel::GetDataBox(double bounds[6]) const {
  std::copy(_Box, _Box + 6, bounds);
}

// The field is the x component of the function's vector value. On failure value is set to 0, which
// is also a legitimate field value, so callers must test the return code.
int ZelMathImplicitModel::Evaluate(const ZelMathVector& x, double& value) const {
  ZelMathVector v;
  const int rc = _Function->Evaluate(x, v);
  value = rc == 0 ? v.GetX() : 0.0;
  return rc;
}

// Gets three derivatives in one call and keeps the x component of each, the one that Evaluate
// reads as the field.
int ZelMathImplicitModel::EvaluateGradient(const ZelMathVector& x, ZelMathVector& gradient) const {
  ZelMathVector d[3];
  const int rc = _Function->EvaluateDerivatives(x, 3, GradientDerx, GradientDery, GradientDerz, d);
  gradient = rc == 0 ? ZelMathVector(d[0].GetX(), d[1].GetX(), d[2].GetX()) : ZelMathVector();
  return rc;
}

// The calling thread uses _Function and each started thread its own copy, all drawing chunks from
// one counter. Calls on the same model must not overlap: although const, this method may grow
// _Workers and reuses the copies' scratch. After a failure, values may be only partly filled.
int ZelMathImplicitModel::EvaluateMany(const ZelMathVector* points, double* values, int n,
                                       int threads) const {
  if (n <= 0) return 0;
  if (!points || !values) return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_InternalFailure);
  if (threads <= 0) threads = ZelGetNumberOfThreads();
  // At least 256 points per thread. Each worker evaluates its own copy of the function in cache
  // mode, whose scratch is kept from call to call (a function
  // shared without its cache would take fresh scratch of the size of its sources at every
  // point, and the threads would queue for the allocator).
  threads = std::max(1, std::min(threads, (n + 255) / 256));
  // For 1000 points the limit is (1000 + 255) / 256 = 4 threads, hence 3 copies. They are kept for
  // later calls until the destructor; a failed clone only lowers the number of threads.
  while (static_cast<int>(_Workers.size()) < threads - 1) {
    ZelMathMarshFunction* copy = nullptr;
    _Function->Clone(copy, /*deep=*/true);
    if (!copy) break;
    copy->AddRef();
    _Workers.push_back(copy);
  }
  threads = std::min(threads, static_cast<int>(_Workers.size()) + 1);
  // Chunks of the points handed out in turn (about 8 per thread): a worker that the system
  // holds back takes fewer of them instead of holding up the others.
  const int chunk = std::max(256, n / (8 * threads) + 1);
  // Index of the first point not yet handed out. With 100000 points and 4 threads a chunk is
  // 100000 / 32 + 1 = 3126, so it goes 0, 3126, 6252. It is 64 bits wide because the threads push
  // it past n before they stop.
  std::atomic<long long> next{0};
  std::atomic<int> failure{0};
  auto work = [&](const ZelMathMarshFunction* f) {
    ZelMathVector v;
    // fetch_add gives a chunk to one thread only, so values is written without a lock. A failure
    // is noticed between chunks; the other threads first finish the one they hold.
    for (long long first = next.fetch_add(chunk); first < n && failure.load() == 0;
         first = next.fetch_add(chunk))
      for (int i = static_cast<int>(first),
               last = static_cast<int>(std::min<long long>(n, first + chunk));
           i < last; ++i) {
        const int rc = f->Evaluate(points[i], v);
        values[i] = v.GetX();
        if (rc != 0) {
          int expected = 0;
          // The exchange succeeds only while the stored code is 0, so the first failure recorded
          // is the one returned.
          failure.compare_exchange_strong(expected, rc);
          return;
        }
      }
  };
  std::vector<std::thread> workers;
  try {
    for (int t = 0; t + 1 < threads; ++t)
      workers.emplace_back(work, _Workers[static_cast<std::size_t>(t)]);
  } catch (...) {
    // Fewer threads than asked: the others take the chunks.
  }
  // The calling thread takes chunks too, so the work is completed even if no other thread could be
  // started.
  work(_Function);
  // The threads use next, failure and work by reference, so they must be joined before these go
  // out of scope.
  for (std::thread& w : workers) w.join();
  return failure.load();
}

int ZelMathImplicitModel::ExtractSurfaces(const ZelMathIsoGrid& grid,
                                          std::vector<ZelMathTriangleMesh>& meshes,
                                          int threads) const {
  // The sampler captures this call's variables by reference and must not be kept after Extract
  // returns.
  const ZelMathIsoSurface::Sampler sampler = [&](const ZelMathVector* p, double* v, int n) {
    return EvaluateMany(p, v, n, threads);
  };
  const int rc = ZelMathIsoSurface::Extract(grid, sampler, _Levels, meshes, threads);
  // Mesh i belongs to _Levels[i], so it takes the name with the same index. Nothing is named when
  // the extraction failed.
  for (std::size_t i = 0; rc == 0 && i < meshes.size(); ++i) meshes[i].Name = _Names[i];
  return rc;
}

// Writes the tag, the record level, the surfaces, the two flags, the box and then the function;
// Read takes them in the same order, so the two must change together. Streamability is checked
// first, so a refusal writes nothing.
int ZelMathImplicitModel::Stream(ZelMathStream& stream) const {
  bool flag = false;
  if (!_Function->IsStreamable(stream.GetVersion(), flag))
    return ZelMathErrorMessg("Implicit model: the function cannot be streamed",
                             ZelMathMarsh_Failure, kFile, __LINE__);
  stream.WriteString(kRecordTag);
  stream.WriteShort(static_cast<short>(1));
  stream.WriteLong(static_cast<int>(_Names.size()));
  for (std::size_t i = 0; i < _Names.size(); ++i) {
    stream.WriteString(_Names[i].c_str());
    stream.WriteDouble(_Levels[i]);
    stream.WriteVector(_References[i]);
  }
  stream.WriteBoolean(_HasStratigraphy);
  stream.WriteBoolean(_OrderRespected);
  stream.WriteDouble(_Box, 6);
  const int rc = _Function->Stream(stream);
  if (rc != 0) return rc;
  return stream.IsFailed() ? ZelMathErrorMessg("Implicit model: the stream failed",
                                               ZelMathMarsh_Failure, kFile, __LINE__)
                           : 0;
}

// Returns the model, or null with reason set. Counts, names and numbers are checked as they are
// read, and the function comes last, as in Stream.
std::unique_ptr<ZelMathImplicitModel> ZelMathImplicitModel::Read(ZelMathStream& stream,
                                                                 std::string& reason) {
  std::unique_ptr<ZelMathImplicitModel> model;
  auto fail = [&](const std::string& why) {
    // Returns a new null pointer rather than model, so a partly filled model is destroyed when
    // Read returns.
    reason = why;
    return std::unique_ptr<ZelMathImplicitModel>();
  };
  std::unique_ptr<char[]> tag(stream.ReadString());
  if (stream.IsFailed() || !tag || std::string(tag.get()) != kRecordTag)
    return fail("not an implicit model record");
  const short level = stream.ReadShort();
  if (stream.IsFailed() || level != 1)
    return fail("implicit model record of level " + std::to_string(level) + ", not 1");
  const int n = stream.ReadLong();
  // Each surface takes at least 4 + 8 + 24 bytes: a count beyond that is damage.
  if (stream.IsFailed() || n < 1 || n > stream.GetRemainingBytes() / 36)
    return fail("implicit model record: bad number of surfaces");
  model.reset(new ZelMathImplicitModel());
  for (int i = 0; i < n; ++i) {
    std::unique_ptr<char[]> name(stream.ReadString());
    const double value = stream.ReadDouble();
    const ZelMathVector reference = stream.ReadVector();
    // Keeps the rules of a fit: a surface has a non-empty name and a finite reference point. The
    // stream state is tested before the values are looked at.
    if (stream.IsFailed() || !name || !name[0] || !std::isfinite(value) || !Finite(reference))
      return fail("implicit model record: surface " + std::to_string(i) + " is damaged");
    model->_Names.emplace_back(name.get());
    model->_Levels.push_back(value);
    model->_References.push_back(reference);
  }
  model->_HasStratigraphy = stream.ReadBoolean();
  model->_OrderRespected = stream.ReadBoolean();
  if (!stream.ReadDouble(model->_Box, 6) || stream.IsFailed())
    return fail("implicit model record: the box is damaged");
  for (double b : model->_Box)
    if (!std::isfinite(b)) return fail("implicit model record: the box is damaged");
  ZelMathMarshFunction* f = CreateZelMathMarshFunction(stream);
  if (!f || stream.IsFailed()) {
    // The rejected function is disposed of through its reference count rather than with delete.
    if (f) {
      f->AddRef();
      f->Release();
    }
    return fail("implicit model record: the function is damaged");
  }
  // This is the reference that the model's destructor releases, so a refusal in the loop below
  // frees the function as well.
  f->AddRef();
  model->_Function = f;
  // The record must describe a field that evaluates at its own reference points.
  for (int i = 0; i < n; ++i) {
    double v = 0.0;
    // Only success and a finite value are required; the result is not compared with the stored
    // level.
    if (model->Evaluate(model->_References[static_cast<std::size_t>(i)], v) != 0 ||
        !std::isfinite(v))
      return fail("implicit model record: the function does not evaluate");
  }
  return model;
}
