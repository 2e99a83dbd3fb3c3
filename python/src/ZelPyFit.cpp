// zelmarsh.fit: numpy constraints in, a fitted Function out, through the library's solver with
// the kernels and settings the marsh tool offers.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelIMathMarshPPCArray.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathMarshPinpointConstraint.h"
#include "ZelMathMarshSolver.h"
#include "ZelMathMarshSolverPriv.h"
#include "ZelMathProgressContext.h"
#include "ZelPyArrays.h"
#include "ZelPyFunction.h"
#include "ZelPyInterrupt.h"
#include "ZelPyModule.h"
#include "ZelPyTrace.h"
#include "ZelSystem.h"

namespace py = pybind11;

namespace {

// The binding overwrites every field, so a default changed only here does not reach Python
// callers; the py::arg defaults in ZelPyBindFit decide.
struct ZelPyFitSettings {
  int Order = 2;
  std::string Kernel = "builtin";
  std::optional<double> Radius;
  int KernelParam = 3;
  int Smoothness = 2;
  double Core = 2.0;
  double Confusion = 1e-5;
  double Multiquad = 0.0;
  double MaxDimScale = 1.0;
  std::optional<std::vector<double>> FreezeScale;
};

// One constraint row before it becomes a pinpoint constraint.
struct ZelPyRow {
  // Value is the wanted value or derivative of f itself; TargetOfPhi turns it into what the
  // library expects. A scalar is stored in all three components.
  ZelMathVector Point, Value;
  int Der[3] = {0, 0, 0};
};

bool IsCompact(const std::string& kernel) {
  return kernel == "wu" || kernel == "wendland";
}

void CheckFinitePositive(double v, const char* what) {
  // Written as a negated comparison so that NaN, for which v > 0.0 is false, is refused too.
  if (!(v > 0.0 && std::isfinite(v)))
    ZelPyValueError(std::string(what) + ": expected a positive number");
}

// The same rules as `marsh fit`: kernel names, orders, the (l, k) or (d, k) that have tables.
void CheckSettings(const ZelPyFitSettings& s) {
  // Runs before any array is looked at. Later code leans on these checks: CreateKernel
  // dereferences Radius and narrows the kernel parameters to short, and Solve indexes FreezeScale
  // up to 3.
  const std::string& k = s.Kernel;
  if (k != "builtin" && k != "wu" && k != "wendland" && k != "asymptotic")
    ZelPyValueError("kernel: expected 'builtin', 'wu', 'wendland' or 'asymptotic', got '" + k +
                    "'");
  if (s.Order < 1 || s.Order > 8)
    ZelPyValueError("order: expected 1 to 8, got " + std::to_string(s.Order));
  // The radius rule works both ways: a compact kernel must have one, and the others refuse it
  // instead of silently ignoring it.
  if (IsCompact(k)) {
    if (!s.Radius) ZelPyValueError("radius: the " + k + " kernel needs a support radius");
    CheckFinitePositive(*s.Radius, "radius");
  } else if (s.Radius) {
    ZelPyValueError("radius: only the compact kernels ('wu', 'wendland') take a radius");
  }
  const int p = s.KernelParam, sm = s.Smoothness;
  if (k == "wu" && !((p == 2 && sm == 0) || (p == 3 && sm >= 0 && sm <= 2)))
    ZelPyValueError("kernel_param, smoothness: the Wu kernel (l, k) = (" + std::to_string(p) +
                    ", " + std::to_string(sm) +
                    ") is not available; use (2, 0), (3, 0), (3, 1) or (3, 2)");
  if (k == "wendland") {
    // The division is an integer one. The defaults d = 3, k = 2 give 1 + 4 + 1 = 6, which is
    // accepted; d = 3, k = 0 gives 1 + 0 + 1 = 2, which is refused. With k = 0 the smallest
    // accepted d is 6, since 3 + 0 + 1 = 4.
    const int e = p / 2 + 2 * sm + 1;
    if (p < 1 || sm < 0 || sm > 2 || e < 4 || e > 11)
      ZelPyValueError("kernel_param, smoothness: the Wendland kernel (d, k) = (" +
                      std::to_string(p) + ", " + std::to_string(sm) +
                      ") is not available; k must be 0 to 2 and d/2 + 2k + 1 within 4 to 11");
  }
  if (k == "asymptotic" && !(s.Core > 1.4 && std::isfinite(s.Core)))
    ZelPyValueError("core: the asymptotic kernel needs a > 1.4");
  if (!(s.Confusion >= 0.0 && std::isfinite(s.Confusion)))
    ZelPyValueError("confusion: expected a tolerance >= 0");
  CheckFinitePositive(s.MaxDimScale, "max_dim_scale");
  if (!(s.Multiquad >= 0.0 && std::isfinite(s.Multiquad)))
    ZelPyValueError("multiquad: expected c >= 0");
  // A parameter of 0 means none and passes with every kernel, so the default causes no error when
  // another kernel is chosen.
  if (s.Multiquad > 0.0 && k != "builtin")
    ZelPyValueError("multiquad: only the built-in kernel takes a multiquadric parameter");
  if (s.FreezeScale) {
    const std::vector<double>& f = *s.FreezeScale;
    if (f.size() != 4)
      ZelPyValueError("freeze_scale: expected (cx, cy, cz, scale), got " +
                      std::to_string(f.size()) + " numbers");
    // The size test comes first, since the scale is read as f[3]. A NaN or infinite scale is
    // stopped by this loop, which leaves only the sign to test afterwards.
    for (double v : f)
      if (!std::isfinite(v)) ZelPyValueError("freeze_scale: the numbers must be finite");
    if (!(f[3] > 0.0)) ZelPyValueError("freeze_scale: the scale must be positive");
  }
}

// Values of n rows: (n,) for a scalar fit, (n, 3) for a vector fit; `scalar` is set by the first
// array and must hold for the others.
ZelPyDoubles ValueArray(py::handle object, const char* name, std::size_t n,
                        std::optional<bool>& scalar) {
  ZelPyDoubles a = ZelPyRealArray(object, name);
  const bool isScalar = a.ndim() == 1;
  const bool isVector = a.ndim() == 2 && a.shape(1) == 3;
  // Both flags are false for a 0-d array, so it is refused before shape(0) is read. The number of
  // dimensions settles the kind: with n = 3, shape (3,) is three scalars and (3, 3) is three
  // vectors.
  if ((!isScalar && !isVector) || static_cast<std::size_t>(a.shape(0)) != n)
    ZelPyValueError(std::string(name) + ": expected shape (" + std::to_string(n) + ",) or (" +
                    std::to_string(n) + ", 3) to match the points, got " + ZelPyShape(a));
  // On the first call `scalar` is empty and the test is skipped. Fit passes the same variable
  // again for the derivative values, which must then be of the same kind.
  if (scalar && *scalar != isScalar)
    ZelPyValueError(std::string(name) + ": " + (isScalar ? "scalar" : "vector") +
                    " values, but the values are " + (*scalar ? "scalars" : "vectors"));
  scalar = isScalar;
  // One column for scalars and three for vectors, so the row named in the error is the index of
  // the constraint in both cases.
  ZelPyCheckFinite(a.data(), n, isScalar ? 1 : 3, name);
  return a;
}

ZelMathVector ValueOf(const ZelPyDoubles& a, std::size_t i, bool scalar) {
  // Row 2 starts at element 2 of a scalar array and at element 6 of a vector array.
  const double* v = a.data() + (scalar ? i : 3 * i);
  // The library works on vectors, so a scalar is repeated in x, y and z.
  // ZelPyFunction::LooksScalar looks for the same agreement of the three components in the
  // coefficients.
  return scalar ? ZelMathVector(v[0], v[0], v[0]) : ZelMathVector(v[0], v[1], v[2]);
}

// Derivative orders of k rows: a (k, 3) integer array, or one triple for every row.
std::vector<int> OrderArray(py::handle object, std::size_t k) {
  // Fit calls this only when derivatives were given, so None here means that the caller left out
  // the orders.
  if (object.is_none()) ZelPyValueError("orders: derivative constraints need their orders");
  py::array a = py::array::ensure(object);
  if (!a) ZelPyValueError("orders: expected integers");
  const char kind = a.dtype().kind();
  if (kind != 'i' && kind != 'u')
    ZelPyValueError("orders: dtype " + py::str(a.dtype()).cast<std::string>() +
                    " is not an integer type");
  // Widened to long long so that the range check sees the caller's number: cast straight to a
  // 32-bit int, 2^32 + 1 would become 1 and pass.
  auto ints = py::array_t<long long, py::array::c_style | py::array::forcecast>::ensure(a);
  const bool one = ints.ndim() == 1 && ints.shape(0) == 3;
  if (!one &&
      !(ints.ndim() == 2 && ints.shape(1) == 3 && static_cast<std::size_t>(ints.shape(0)) == k))
    ZelPyValueError("orders: expected (3,) or (" + std::to_string(k) +
                    ", 3) to match the derivative points, got " + ZelPyShape(ints));
  std::vector<int> orders(3 * k);
  for (std::size_t i = 0; i < k; ++i)
    for (int j = 0; j < 3; ++j) {
      // A single triple is read again for every row: for i = 4, j = 1 the element is 1 with one
      // triple and 3 * 4 + 1 = 13 with a full array.
      const long long o = ints.data()[one ? j : 3 * i + j];
      if (o < 0 || o > 3)
        ZelPyValueError("orders: row " + std::to_string(one ? 0 : i) +
                        ": each order must be 0 to 3, got " + std::to_string(o));
      // The result is always written out in full, three orders per row, so the caller need not
      // know which of the two shapes was given.
      orders[3 * i + j] = static_cast<int>(o);
    }
  return orders;
}

// What the library's pinpoint constraint asks of phi(x) = x + f(x) for a wanted derivative of f:
// the position for order 0, the derivative plus the identity's column for order 1.
ZelMathVector TargetOfPhi(const ZelPyRow& r) {
  // For f = 0.5 at the point (1, 2, 3), stored as (0.5, 0.5, 0.5), the target of order 0 is (1.5,
  // 2.5, 3.5). From order 2 on, the derivatives of x vanish and the value is passed on unchanged.
  const int total = r.Der[0] + r.Der[1] + r.Der[2];
  if (total == 0) return r.Point + r.Value;
  ZelMathVector target = r.Value;
  // With a total of 1 exactly one order is 1, and it picks the component. Der = (0, 1, 0) picks
  // index 1, so a wanted df/dy of 0.5 becomes (0.5, 1.5, 0.5).
  if (total == 1) target[r.Der[0] ? 0 : (r.Der[1] ? 1 : 2)] += 1.0;
  return target;
}

// A counted library object with one reference held for the scope.
template <class T>
struct ZelPyCounted {
  // Null is accepted and left alone, so an absent derivative array, the built-in kernel and a
  // failed creation can all be held; the user tests Object.
  explicit ZelPyCounted(T* object) : Object(object) {
    if (Object) Object->AddRef();
  }
  ~ZelPyCounted() {
    if (Object) Object->Release();
  }
  // A copy would release a reference that it never took.
  ZelPyCounted(const ZelPyCounted&) = delete;
  ZelPyCounted& operator=(const ZelPyCounted&) = delete;
  T* Object;
};

// A PPC array of the rows; empty string on success, else why the array refused a row.
std::string FillArray(ZelIMathMarshPPCArray& array, const std::vector<ZelPyRow>& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ZelPyRow& r = rows[i];
    const ZelMathMarshPinpointConstraint c(r.Point, TargetOfPhi(r), r.Der[0], r.Der[1], r.Der[2]);
    // A refusal can come as a nonzero return or as a ZelError. Both end as text that names the
    // row, which Solve passes on as its hint.
    try {
      if (array.SetConstraint(static_cast<int>(i), c) != 0)
        return "the constraint array refused row " + std::to_string(i);
    } catch (const ZelError& e) {
      return "the constraint array refused row " + std::to_string(i) + " (" + e.what() + ")";
    }
  }
  return std::string();
}

ZelMathMarshExternFunction* CreateKernel(const ZelPyFitSettings& s) {
  // The narrowing relies on CheckSettings, which bounds both numbers for the two kernels that use
  // them. The asymptotic and built-in kernels ignore them.
  const short p = static_cast<short>(s.KernelParam), k = static_cast<short>(s.Smoothness);
  if (s.Kernel == "wu") return CreateZelMathMarshWuFunction(p, *s.Radius, k);
  if (s.Kernel == "wendland") return CreateZelMathMarshWedlandFunction(p, *s.Radius, k);
  if (s.Kernel == "asymptotic") return CreateZelMathMarshAsymptoticFunction(s.Core);
  // Null stands for the built-in kernel, which has no object; Solve compares the name to tell this
  // from a failed creation.
  return nullptr;
}

// Result is a plain pointer, so copying or dropping an outcome does not touch the reference.
// Whoever receives it must release it or hand it on.
struct ZelPySolveOutcome {
  int Code = 0;
  std::string Trace;
  std::string Hint;
  ZelMathMarshFunction* Result = nullptr;  // one reference held, on success
};

// Loads the arrays, solves, and takes the result. Runs without the GIL.
ZelPySolveOutcome Solve(const ZelPyFitSettings& s, const std::vector<ZelPyRow>& values,
                        const std::vector<ZelPyRow>& derivatives, double smoothing,
                        const std::vector<double>& weights) {
  ZelPySolveOutcome out;
  // Opened before the library objects are created, and its text is copied into the outcome on each
  // return path, so a failed fit reports its trace as well.
  ZelPyTraceCapture capture;
  ZelPyCounted<ZelIMathMarshPPCArray> valueArray(
      CreateMarshPPCArray(static_cast<int>(values.size())));
  ZelPyCounted<ZelIMathMarshPPCArray> derArray(
      derivatives.empty() ? nullptr : CreateMarshPPCArray(static_cast<int>(derivatives.size())));
  ZelPyCounted<ZelMathMarshExternFunction> kernel(CreateKernel(s));
  // Declared after the arrays and the kernel, so the early returns below destroy the solver before
  // the objects it may point to.
  std::unique_ptr<ZelMathMarshSolver> solver(ZelCreateMathMarshBasicSolver(nullptr));
  if (!valueArray.Object || (!derivatives.empty() && !derArray.Object) ||
      (s.Kernel != "builtin" && !kernel.Object) || !solver) {
    out.Code = ZelMathMarsh_InternalFailure;
    out.Hint = "out of memory";
    out.Trace = capture.Text();
    return out;
  }
  std::string refused = FillArray(*valueArray.Object, values);
  // The derivative rows are tried only once the value rows went in, so the hint describes the
  // first refusal.
  if (refused.empty() && derArray.Object) refused = FillArray(*derArray.Object, derivatives);
  if (!refused.empty()) {
    out.Code = ZelMathMarsh_BadArgument;
    out.Hint = refused;
    out.Trace = capture.Text();
    return out;
  }
  // The dimension limit, the progress context and the size hint exist only on this solver class.
  // With another solver priv stays null and those steps are skipped.
  auto* priv = solver->IsAKindOf("ZelMathMarshSolverPriv")
                   ? static_cast<ZelMathMarshSolverPriv*>(solver.get())
                   : nullptr;
  if (priv) priv->SetScaleMaxDim(s.MaxDimScale);
  solver->SetSmoothing(smoothing);
  // Empty weights mean that one smoothing number applies. Otherwise there is one weight per row,
  // value rows first and derivative rows after them, the order in which the arrays are loaded
  // below.
  if (!weights.empty())
    solver->SetSmoothingWeights(weights.data(), static_cast<int>(weights.size()));
  if (s.FreezeScale) {
    const std::vector<double>& f = *s.FreezeScale;
    solver->FreezeScale(ZelMathPoint(f[0], f[1], f[2]), f[3]);
  }
  if (s.Multiquad > 0.0) solver->SetMultiQuadC(s.Multiquad);
  // The solver polls its context during the factorisation: Ctrl-C stops the fit (110).
  ZelPyCounted<ZelMathProgressContext> progress(
      new ZelMathProgressContext(&ZelPyInterruptPoll::ProgressCallback, 0.0, 100.0));
  if (priv) priv->SetProgressContext(progress.Object);
  solver->Load(valueArray.Object);
  if (derArray.Object) solver->Load(derArray.Object);
  // The overload taking a kernel object is not given Order; the built-in kernel is chosen by Order
  // alone.
  out.Code = kernel.Object ? solver->SolveTI(kernel.Object, 0.0, s.Confusion)
                           : solver->SolveTI(s.Order, s.Confusion);
  // The context is released at the end of this function, so the solver must let go of it first.
  if (priv) priv->SetProgressContext(nullptr);
  // A code of 0 from a solver that is not done counts as a failure, so GetResult is called only
  // after a finished solve.
  if (out.Code == 0 && !solver->IsDone()) out.Code = ZelMathMarsh_Failure;
  if (out.Code != 0) {
    // The size hint has to be built here, while the solver still exists. It is given only when the
    // dimension exceeds the limit; other failures leave the hint empty.
    if (priv && priv->GetDimension() > priv->GetMaxDimSystem())
      out.Hint = "the system has " + std::to_string(priv->GetDimension()) +
                 " equations, more than the solver's limit of " +
                 std::to_string(priv->GetMaxDimSystem()) + " (max_dim_scale raises it)";
  } else {
    out.Result = solver->GetResult();
    // The extra reference keeps the function alive when the solver is destroyed below; it belongs
    // to the caller from here on.
    out.Result->AddRef();
  }
  solver.reset();  // before the arrays it points to
  // Read after the solver is gone, so lines it writes while being destroyed are included.
  out.Trace = capture.Text();
  return out;
}

// Checks and copies all input while the GIL is held, then solves without it. Solve therefore
// receives only plain C++ rows and numbers and touches no Python object. Afterwards, with the GIL
// back, the trace is logged, an interrupt is raised, a library failure is raised, or the result is
// wrapped, in that order.
std::unique_ptr<ZelPyFunction> Fit(py::handle pointsObject, py::handle valuesObject,
                                   py::handle derivativesObject, py::handle ordersObject,
                                   const ZelPyFitSettings& s, py::handle smoothingObject) {
  CheckSettings(s);
  const ZelPyPoints points = ZelPyPointArray(pointsObject, "points", false, false);
  // Set by the values array and checked against the derivative values; it also decides how many
  // components the returned function has.
  std::optional<bool> scalar;
  const ZelPyDoubles values = ValueArray(valuesObject, "values", points.Count, scalar);
  std::vector<ZelPyRow> valueRows(points.Count), derRows;
  for (std::size_t i = 0; i < points.Count; ++i) {
    const double* p = points.Data() + 3 * i;
    valueRows[i].Point = ZelMathVector(p[0], p[1], p[2]);
    valueRows[i].Value = ValueOf(values, i, *scalar);
  }
  if (!derivativesObject.is_none()) {
    // A numpy array passes the sequence test as well, so one of shape (2, 3) would be taken for a
    // pair. It is refused first, and the length is asked only of a real sequence.
    if (py::isinstance<py::array>(derivativesObject) ||
        !py::isinstance<py::sequence>(derivativesObject) || py::len(derivativesObject) != 2)
      ZelPyValueError("derivatives: expected a pair (points, values)");
    py::sequence seq = py::reinterpret_borrow<py::sequence>(derivativesObject);
    const ZelPyPoints dp = ZelPyPointArray(seq[0], "derivatives[0] (points)", false, false);
    const ZelPyDoubles dv = ValueArray(seq[1], "derivatives[1] (values)", dp.Count, scalar);
    // Called even when the orders are None, because OrderArray raises the error for derivatives
    // without orders.
    const std::vector<int> orders = OrderArray(ordersObject, dp.Count);
    derRows.resize(dp.Count);
    for (std::size_t i = 0; i < dp.Count; ++i) {
      const double* p = dp.Data() + 3 * i;
      derRows[i].Point = ZelMathVector(p[0], p[1], p[2]);
      derRows[i].Value = ValueOf(dv, i, *scalar);
      for (int j = 0; j < 3; ++j) derRows[i].Der[j] = orders[3 * i + j];
    }
  } else if (!ordersObject.is_none()) {
    // Orders on their own have no rows to apply to; refusing them shows the caller that the
    // derivatives are missing.
    ZelPyValueError("orders: given without derivatives");
  }
  // Smoothing: one number for every value constraint, or one per value constraint (the
  // derivative constraints stay exact: weight 0).
  double smoothing = 0.0;
  std::vector<double> weights;
  ZelPyDoubles s_array = ZelPyRealArray(smoothingObject, "smoothing");
  // A plain Python number converts to a 0-d array, which is how one number for all is told from an
  // array, even an array of length 1.
  if (s_array.ndim() == 0) {
    smoothing = *s_array.data();
    if (!(smoothing >= 0.0 && std::isfinite(smoothing)))
      ZelPyValueError("smoothing: expected a number >= 0");
  } else {
    if (s_array.ndim() != 1 || static_cast<std::size_t>(s_array.shape(0)) != points.Count)
      ZelPyValueError("smoothing: expected a number or shape (" + std::to_string(points.Count) +
                      ",), got " + ZelPyShape(s_array));
    ZelPyCheckFinite(s_array.data(), points.Count, 1, "smoothing");
    weights.assign(s_array.data(), s_array.data() + points.Count);
    for (std::size_t i = 0; i < weights.size(); ++i)
      if (weights[i] < 0.0) ZelPyValueError("smoothing: row " + std::to_string(i) + " is negative");
    // The added rows are the derivative constraints: 5 points and 2 derivative rows give 7
    // weights, the last two 0.
    weights.resize(points.Count + derRows.size(), 0.0);
    // The amounts are in the weights now, so the common factor is 1; leaving it at 0.0 would ask
    // for no smoothing.
    smoothing = 1.0;
  }
  ZelPySolveOutcome outcome;
  ZelPyInterruptPoll poll;
  {
    // The inner block ends the poll's scope first and then takes the GIL back, in reverse order of
    // declaration. The steps after the block use Python and need the GIL.
    py::gil_scoped_release release;
    ZelPyInterruptPoll::Scope scope(poll);
    outcome = Solve(s, valueRows, derRows, smoothing, weights);
  }
  // Comes before the error checks, so the trace is logged for failed and interrupted fits too.
  ZelPyLogTrace(outcome.Trace);
  // An interrupt can arrive although the solver finished. The next call then throws, and no other
  // owner would release the result.
  if (outcome.Result && poll.Interrupted()) {
    outcome.Result->Release();
    outcome.Result = nullptr;
  }
  // Comes before the library error, so a fit stopped by Ctrl-C is reported as an interrupt and not
  // as a failed fit.
  poll.RaiseIfInterrupted();
  if (!outcome.Result) {
    std::string what = "fit failed";
    if (!outcome.Hint.empty()) what += ": " + outcome.Hint;
    // Has to leave by an exception, since the return below hands Result on without testing it.
    ZelPyRaiseLibraryError(what, outcome.Code, outcome.Trace);
  }
  // The new object takes over the reference held by the outcome and releases it in its destructor.
  return std::make_unique<ZelPyFunction>(outcome.Result, *scalar);
}

// Ranges and defaults are repeated here by hand: keep them in step with CheckSettings and with the
// py::arg list below.
const char* kFitDoc = R"doc(Fits a radial-basis function to scattered values in 3-D.

Returns a Function f with f(points[i]) = values[i] (up to the confusion tolerance and the
smoothing), optionally with derivative constraints. With the built-in kernel, order 2 is the
linear polyharmonic kernel -r with a degree-1 polynomial, order 3 the cubic kernel r**3 with
a degree-2 polynomial (SciPy's RBFInterpolator with kernel='linear', degree=1, and
kernel='cubic', degree=2).

Arguments (all but points and values are keyword-only):
  points        (n, 3) array of the constraint points; n >= 1.
  values        (n,) array for a scalar function or (n, 3) for a vector function.
  derivatives   None (default), or a pair (dpoints, dvalues): (k, 3) points and (k,) or (k, 3)
                values (same kind as `values`) of derivatives of f.
  orders        the derivative orders of each row of `derivatives`: a (k, 3) integer array of
                (i, j, l) = orders along x, y, z (each 0 to 3), or one (i, j, l) for every row.
                (1, 0, 0) constrains df/dx. Default None (needed with `derivatives`).
  order         1 to 8, the order of the built-in kernel (default 2). Kernel objects set their
                own order; it is then unused.
  kernel        'builtin' (default; polyharmonic of the order), 'wu' or 'wendland' (compactly
                supported, need `radius`), or 'asymptotic'.
  radius        support radius of 'wu' and 'wendland', in the normalised coordinates of the fit
                (the constraints centred and scaled into the unit ball). Default None.
  kernel_param  l of the Wu kernel, d (space dimension) of the Wendland kernel (default 3).
  smoothness    k of the Wu or Wendland kernel (default 2). Wu: (l, k) = (2, 0), (3, 0),
                (3, 1), (3, 2); Wendland: k <= 2 and d/2 + 2k + 1 within 4 to 11.
  core          the parameter a > 1.4 of the asymptotic kernel (default 2.0).
  confusion     constraints closer than this (normalised units) are merged into one
                least-squares constraint (default 1e-5); 0 keeps them apart.
  smoothing     0.0 (default: interpolation), a number s >= 0, or an (n,) array of s_i: the fit
                meets f(x_i) + s_i c_i = values[i] as a smoothing RBF interpolant does.
                Derivative constraints stay exact.
  multiquad     multiquadric parameter c >= 0 of the built-in kernel (default 0.0: none).
  max_dim_scale the solver refuses systems of more than 2900 * max_dim_scale equations
                (default 1.0); raise it for large fits (memory grows as its square).
  freeze_scale  None (default: the fit chooses), or (cx, cy, cz, scale): fixed centre and scale
                of the normalised coordinates.

Raises ValueError for bad arrays or arguments (shape, dtype, NaN or infinity with its row,
empty arrays), zelmarsh.LibraryError (a RuntimeError with .code and .trace) when the library
cannot fit. The library's traces go to logging.getLogger('zelmarsh') at level INFO. The GIL is
released while the solver runs.)doc";

}  // namespace

void ZelPyBindFit(py::module_& m) {
  // The py::arg names are matched to the lambda's parameters by position, so both lists must keep
  // the same order. Swapping core and confusion in one of them would still compile, as both are
  // doubles.
  m.def(
      "fit",
      [](py::object points, py::object values, py::object derivatives, py::object orders, int order,
         std::string kernel, std::optional<double> radius, int kernelParam, int smoothness,
         double core, double confusion, py::object smoothing, double multiquad, double maxDimScale,
         std::optional<std::vector<double>> freezeScale) {
        ZelPyFitSettings s;
        s.Order = order;
        s.Kernel = std::move(kernel);
        s.Radius = radius;
        s.KernelParam = kernelParam;
        s.Smoothness = smoothness;
        s.Core = core;
        s.Confusion = confusion;
        s.Multiquad = multiquad;
        s.MaxDimScale = maxDimScale;
        s.FreezeScale = std::move(freezeScale);
        // The array arguments are passed on as plain objects, so Fit does the conversion and its
        // errors can name the argument and the row.
        return Fit(points, values, derivatives, orders, s, smoothing);
      },
      py::arg("points"), py::arg("values"), py::kw_only(), py::arg("derivatives") = py::none(),
      py::arg("orders") = py::none(), py::arg("order") = 2, py::arg("kernel") = "builtin",
      py::arg("radius") = py::none(), py::arg("kernel_param") = 3, py::arg("smoothness") = 2,
      py::arg("core") = 2.0, py::arg("confusion") = 1e-5, py::arg("smoothing") = 0.0,
      py::arg("multiquad") = 0.0, py::arg("max_dim_scale") = 1.0,
      py::arg("freeze_scale") = py::none(), kFitDoc);
}
