// Fitting demo: a deformation is fitted to a few thousand scattered constraints of a smooth,
// known displacement field (target positions and, at some points, the three first
// derivatives), then checked at held-out points that took no part in the fit.
//
// The dataset is built into the program: its points come from a fixed-seed generator, so
// every run fits the same constraints. Exit status 0 when the fit succeeds and reproduces the
// field at the held-out points, 1 otherwise.
//
//   zel_demo [--values N] [--gradients N] [--order M]   (main in ZelDemoMain.cpp)
#include <algorithm>
#include <cstdarg>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZelIMathMarshPPCArray.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathMarshPinpointConstraint.h"
#include "ZelMathMarshSolver.h"
#include "ZelDemo.h"
#include "ZelMathStream.h"
#include "ZelMathPoint.h"
#include "ZelNuvOutput.h"

namespace {

// ---- the embedded dataset -----------------------------------------------------------------

// A small generator with a fixed seed (xorshift64*): the same points on every platform.
class DemoRandom {
 public:
  explicit DemoRandom(std::uint64_t seed) : _State(seed) {}
  double Uniform(double lo, double hi) {
    _State ^= _State >> 12;
    _State ^= _State << 25;
    _State ^= _State >> 27;
    const std::uint64_t r = _State * 2685821657736338717ULL;
    return lo + (hi - lo) * (static_cast<double>(r >> 11) * (1.0 / 9007199254740992.0));
  }

 private:
  std::uint64_t _State;
};

// The domain: a layer of 1000 x 800 x 150 (metres, say).
constexpr double kSize[3] = {1000.0, 800.0, 150.0};

ZelMathVector RandomPoint(DemoRandom& random) {
  return {random.Uniform(0.0, kSize[0]), random.Uniform(0.0, kSize[1]),
          random.Uniform(0.0, kSize[2])};
}

// The known displacement field: a gentle fold, a shear and a tilt.
ZelMathVector Field(const ZelMathVector& p) {
  const double x = p.GetX() / 300.0, y = p.GetY() / 250.0, z = p.GetZ() / 150.0;
  return {12.0 * std::sin(x) * std::cos(y) + 3.0 * z, 8.0 * std::cos(x + 0.5 * y) - 2.0 * z * z,
          20.0 * std::sin(0.7 * x) * std::sin(y) + 5.0 * x * z};
}

// d/dp_axis of the field.
ZelMathVector FieldDerivative(const ZelMathVector& p, int axis) {
  const double x = p.GetX() / 300.0, y = p.GetY() / 250.0, z = p.GetZ() / 150.0;
  if (axis == 0)
    return ZelMathVector(12.0 * std::cos(x) * std::cos(y), -8.0 * std::sin(x + 0.5 * y),
                         14.0 * std::cos(0.7 * x) * std::sin(y) + 5.0 * z) /
           300.0;
  if (axis == 1)
    return ZelMathVector(-12.0 * std::sin(x) * std::sin(y), -4.0 * std::sin(x + 0.5 * y),
                         20.0 * std::sin(0.7 * x) * std::cos(y)) /
           250.0;
  return ZelMathVector(3.0, -4.0 * z, 5.0 * x) / 150.0;
}

}  // namespace

bool ZelDemoParseOptions(int argc, char** argv, ZelDemoOptions& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&](int& target) {
      if (i + 1 >= argc) return false;
      target = std::atoi(argv[++i]);
      return true;
    };
    bool ok = true;
    if (a == "--values")
      ok = next(o.values);
    else if (a == "--gradients")
      ok = next(o.gradients);
    else if (a == "--order")
      ok = next(o.order);
    else
      ok = false;
    if (!ok) return false;
  }
  return o.values >= 1 && o.gradients >= 0 && o.order >= 1 && o.order <= 8;
}

namespace {

// ---- fit and checks ---------------------------------------------------------------------------

// A summary line on standard output, unless quiet.
__attribute__((format(printf, 2, 3))) void Say(bool quiet, const char* format, ...) {
  if (quiet) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

struct Errors {
  double max = 0.0;
  double rms = 0.0;
};

double MaxAbs(const ZelMathVector& v) {
  return std::max(std::fabs(v.GetX()), std::max(std::fabs(v.GetY()), std::fabs(v.GetZ())));
}

// |phi - target| over the constraints, phi(x) = x + f(x).
double ConstraintResidual(const ZelMathMarshFunction& f, ZelIMathMarshPPCArray& array) {
  int n = 0;
  array.GetSize(n);
  double worst = 0.0;
  for (int i = 0; i < n; ++i) {
    ZelMathMarshPinpointConstraint* c = nullptr;
    array.GetConstraint(i, c);
    ZelMathVector v;
    f.EvaluateDerivative(c->Pnt(), c->Idx(), c->Idy(), c->Idz(), v);
    if (c->Idx() + c->Idy() + c->Idz() == 0)
      v += c->Pnt();
    else
      v += ZelMathVector(c->Idx(), c->Idy(), c->Idz());
    worst = std::max(worst, MaxAbs(v - c->Value()));
  }
  return worst;
}

Errors HeldOutErrors(const ZelMathMarshFunction& f, const std::vector<ZelMathVector>& points) {
  Errors e;
  double sum = 0.0;
  for (const ZelMathVector& p : points) {
    ZelMathVector v;
    f.Evaluate(p, v);
    const ZelMathVector d = v - Field(p);
    e.max = std::max(e.max, MaxAbs(d));
    sum += d.GetSquareNorm();
  }
  e.rms = points.empty() ? 0.0 : std::sqrt(sum / points.size());
  return e;
}

}  // namespace

int ZelRunFittingDemo(const ZelDemoOptions& o, const char* modelPath) {
  // The library's informative traces are kept aside and shown only when something fails.
  ZelNuvStringSink trace;
  ZelNuvOutputSink* previous = o.OwnTraceSink ? ZelNuvOutput::SetSink(&trace) : nullptr;
  const bool quiet = o.Quiet;

  DemoRandom random(20240917);
  ZelIMathMarshPPCArray* values = CreateMarshPPCArray(o.values);
  ZelIMathMarshPPCArray* gradients = CreateMarshPPCArray(std::max(1, 3 * o.gradients));
  values->AddRef();
  gradients->AddRef();
  double fieldSize = 0.0;
  for (int i = 0; i < o.values; ++i) {
    const ZelMathVector p = RandomPoint(random);
    fieldSize = std::max(fieldSize, MaxAbs(Field(p)));
    values->SetConstraint(i, ZelMathMarshPinpointConstraint(p, p + Field(p), 0, 0, 0));
  }
  for (int i = 0; i < o.gradients; ++i) {
    const ZelMathVector p = RandomPoint(random);
    for (int axis = 0; axis < 3; ++axis) {
      // A first derivative of phi(x) = x + f(x): the unit vector of the axis plus f's.
      const ZelMathVector unit(axis == 0, axis == 1, axis == 2);
      gradients->SetConstraint(3 * i + axis,
                               ZelMathMarshPinpointConstraint(p, unit + FieldDerivative(p, axis),
                                                              axis == 0, axis == 1, axis == 2));
    }
  }
  std::vector<ZelMathVector> heldOut;
  for (int i = 0; i < o.heldOut; ++i) {
    // Away from the faces: the fit is checked where the constraints surround the point.
    const ZelMathVector p = RandomPoint(random);
    heldOut.emplace_back(0.05 * kSize[0] + 0.9 * p.GetX(), 0.05 * kSize[1] + 0.9 * p.GetY(),
                         0.05 * kSize[2] + 0.9 * p.GetZ());
  }

  ZelMathMarshSolver* solver = ZelCreateMathMarshBasicSolver(nullptr);
  int rc = solver ? 0 : 666;
  const auto start = std::chrono::steady_clock::now();
  if (rc == 0) {
    solver->SetMute(1);
    solver->Load(values);
    if (o.gradients > 0) solver->Load(gradients);
    rc = solver->SolveTI(o.order, 1e-6);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const int nbConstraints = o.values + 3 * o.gradients;
  Say(quiet, "Marsh fit of a smooth displacement field\n");
  Say(quiet, "  constraints      %d (%d target positions, %d first derivatives at %d points)\n",
      nbConstraints, o.values, 3 * o.gradients, o.gradients);
  Say(quiet, "  domain           %g x %g x %g, field up to %.3g\n", kSize[0], kSize[1], kSize[2],
      fieldSize);
  std::string failure;
  bool ok = rc == 0 && solver->IsDone();
  if (ok) {
    const ZelMathMarshFunction* f = solver->GetResult();
    const double residual = std::max(ConstraintResidual(*f, *values),
                                     o.gradients > 0 ? ConstraintResidual(*f, *gradients) : 0.0);
    const Errors e = HeldOutErrors(*f, heldOut);
    Say(quiet, "  order            %d, %d sources\n", o.order, f->GetNumberOfSources());
    Say(quiet, "  solve time       %.3f s\n", seconds);
    Say(quiet, "  solver residual  %.3g (largest row of the system), energy %.6g\n", solver->GetResidu(),
        solver->GetEnergy());
    Say(quiet, "  constraint error %.3g (largest |phi - target|)\n", residual);
    Say(quiet, "  held-out error   max %.3g, rms %.3g at %d points (%.3g%% of the field)\n", e.max, e.rms,
        o.heldOut, 100.0 * e.max / fieldSize);
    // The fit must reproduce its constraints and follow the field between them.
    const double constraintLimit = 1e-6 * std::max(1.0, fieldSize);
    const double heldOutLimit = 0.05 * fieldSize;
    ok = residual <= constraintLimit && e.max <= heldOutLimit;
    Say(quiet, "%s\n", ok ? "fit OK" : "fit FAILED: errors above the limits");
    if (!ok) {
      char text[256];
      std::snprintf(text, sizeof text,
                    "the fit misses its limits: constraint error %.3g (limit %.3g), held-out "
                    "error %.3g (limit %.3g)",
                    residual, constraintLimit, e.max, heldOutLimit);
      failure = text;
    }
    if (ok && modelPath && o.SaveModel) {
      ok = o.SaveModel(*f, modelPath, failure);
    } else if (ok && modelPath) {
      // The function's bare stream record.
      ZelMathFileStream out(modelPath, ZelMathFileStream::Write, 1712, false);
      ok = f->Stream(out) == 0 && out.Close();
      if (!ok) failure = std::string("could not write ") + modelPath;
    }
  } else {
    failure = "the fit failed (code " + std::to_string(rc) + ")";
  }
  if (o.OwnTraceSink) ZelNuvOutput::SetSink(previous);
  // On failure, the library's own account of the solve (conditioner, system size, reports),
  // then the reason.
  if (!ok && o.OwnTraceSink) std::fprintf(stderr, "%s", trace.Take().c_str());
  if (!ok) {
    std::fflush(stdout);
    std::fprintf(stderr, "demo: error: %s\n", failure.c_str());
  }
  delete solver;
  values->Release();
  gradients->Release();
  return ok ? 0 : 1;
}
