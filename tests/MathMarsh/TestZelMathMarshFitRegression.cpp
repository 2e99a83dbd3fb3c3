// Ordinary fits keep their results bit for bit: the constraint check that follows every solve,
// and its fallback, must leave a fit that meets its constraints exactly as the factorisation or
// the rescue path produced it, and the choice of the polynomial directions changes only clouds
// whose points determine directions that the unscaled rule dropped.
//
// The pinned values are FNV-1a hashes of the bytes of every coefficient recorded before the
// check and the scale-invariant direction rule existed, with the two compilers the suite is
// built with (g++ 12 at -O2, clang++ 14 at -O1 for the sanitizer build: they round a few
// operations differently). The portable factorisation kernels are forced so that the figures
// do not depend on the processor.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "CondPositiveCholKernels.h"
#include "TestZelMathMarshSolverSupport.h"
#include "ZelIMathMarshLXYZCArray.h"
#include "ZelIMathMarshPPCArray.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshSolverPriv.h"
#include "ZelTestSupport.h"
#include "ZelRefPtr.h"

using namespace zel_solver_test;

namespace {

std::uint64_t Hash(std::uint64_t h, const void* data, std::size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

std::uint64_t HashFit(ZelMathMarshSolverPriv& solver) {
  const ZelMathMarshFunctionImp* f = ZelMathMarshFunctionImp::DownCast(solver.GetFunction());
  std::uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < f->GetNumberOfCoefficients(); ++i)
    for (int k = 0; k < 3; ++k) {
      const double v = f->GetSolution()[i][k];
      h = Hash(h, &v, sizeof v);
    }
  return h;
}

struct ForcedPortable {
  ForcedPortable() : previous(ZelCholKernels::ForcePortable(true)) {}
  ~ForcedPortable() { ZelCholKernels::ForcePortable(previous); }
  bool previous;
};

// The draws of ZelTestRng with its default seed, whatever ZEL_TEST_SEED says: the pinned figures
// belong to these problems only.
class FixedRng {
 public:
  explicit FixedRng(std::uint64_t seed) : _Engine(seed) {}
  double Uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(_Engine);
  }

 private:
  std::mt19937_64 _Engine;
};

// ScatteredPoints of the solver tests, on the fixed draws.
std::vector<ZelMathVector> Scattered(FixedRng& rng, int n, double lo, double hi,
                                     double gap = 0.05) {
  std::vector<ZelMathVector> points;
  while (static_cast<int>(points.size()) < n) {
    const ZelMathVector p(rng.Uniform(lo, hi), rng.Uniform(lo, hi), rng.Uniform(lo, hi));
    bool clear = true;
    for (const ZelMathVector& q : points) clear = clear && (p - q).GetNorm() >= gap;
    if (clear) points.push_back(p);
  }
  return points;
}

std::unique_ptr<ZelMathMarshSolverPriv> NewSolver() {
  auto s = std::unique_ptr<ZelMathMarshSolverPriv>(
      static_cast<ZelMathMarshSolverPriv*>(ZelCreateMathMarshBasicSolver(nullptr)));
  s->SetMute(1);
  return s;
}


// Each problem fits and returns the hash of its coefficients.
using Problem = std::uint64_t (*)();

std::uint64_t ScatteredOrder(int order, int n, double confusion) {
  FixedRng rng(31 + order);
  const auto points = Scattered(rng, n, -1.0, 2.0);
  auto array = ZelRefPtr<ZelIMathMarshPPCArray>::Adopt(ValueArray(points));
  auto solver = NewSolver();
  solver->Load(array.Get());
  EXPECT_EQ(solver->SolveTI(order, confusion), 0);
  return HashFit(*solver);
}

std::uint64_t Order2() {
  return ScatteredOrder(2, 60, 1e-9);
}
std::uint64_t Order3() {
  return ScatteredOrder(3, 80, 1e-9);
}
std::uint64_t Order4() {
  return ScatteredOrder(4, 70, 1e-9);
}

// Values, first derivatives and a linear XYZ record at order 3.
std::uint64_t Mixed() {
  FixedRng rng(5);
  const auto points = Scattered(rng, 30, -1.0, 1.0, 0.1);
  auto array = ZelRefPtr<ZelIMathMarshPPCArray>::Adopt(CreateMarshPPCArray(30));
  array->AddRef();
  for (int i = 0; i < 30; ++i) {
    const ZelMathVector& p = points[static_cast<std::size_t>(i)];
    const int axis = i % 3;
    if (i < 22)
      array->SetConstraint(i, ZelMathMarshPinpointConstraint(p, p + Field(p), 0, 0, 0));
    else
      array->SetConstraint(
          i, ZelMathMarshPinpointConstraint(
                 p, ZelMathVector(axis == 0, axis == 1, axis == 2) + FieldGradient(p, axis),
                 axis == 0, axis == 1, axis == 2));
  }
  const ZelMathVector a(1.6, 0.2, -0.3), b(1.4, -0.6, 0.5);
  auto pair = ZelRefPtr<ZelIMathMarshPPCArray>::Adopt(CreateMarshPPCArray(2));
  pair->AddRef();
  pair->SetConstraint(0,
                      ZelMathMarshPinpointConstraint(a, a + ZelMathVector(0.1, 0.2, 0), 0, 0, 0));
  pair->SetConstraint(1,
                      ZelMathMarshPinpointConstraint(b, b + ZelMathVector(-0.1, 0, 0.3), 0, 0, 0));
  ZelIMathMarshLXYZCArray* records = CreateMarshLXYZCArray(1);
  records->AddRef();
  const double difference[2] = {1.0, -1.0};
  records->SetConstraint(0, pair.Get(), ZelMathMxNFullMatrix(1, 2, difference));
  auto solver = NewSolver();
  solver->Load(array.Get());
  solver->Load(records);
  EXPECT_EQ(solver->SolveTI(3, 1e-9), 0);
  const std::uint64_t h = HashFit(*solver);
  records->Release();
  return h;
}

std::uint64_t Wu() {
  FixedRng rng(9);
  auto array = ZelRefPtr<ZelIMathMarshPPCArray>::Adopt(ValueArray(Scattered(rng, 50, -1.0, 2.0)));
  ZelMathMarshExternFunction* kernel = CreateZelMathMarshWuFunction(3, 0.9, 1);
  kernel->AddRef();
  auto solver = NewSolver();
  solver->Load(array.Get());
  EXPECT_EQ(solver->SolveTI(kernel, 0.0, 1e-9), 0);
  const std::uint64_t h = HashFit(*solver);
  solver.reset();
  kernel->Release();
  return h;
}

// Coincident constraints merged into one bucket, then new values through SolveTIAgain.
std::uint64_t MergedAndAgain() {
  FixedRng rng(11);
  auto points = Scattered(rng, 40, -1.0, 2.0);
  points.push_back(points[3] + ZelMathVector(0.0, 1e-8, 0.0));
  auto array = ZelRefPtr<ZelIMathMarshPPCArray>::Adopt(ValueArray(points));
  auto solver = NewSolver();
  solver->Load(array.Get());
  EXPECT_EQ(solver->SolveTI(3, 1e-5), 0);
  std::uint64_t h = HashFit(*solver);
  for (std::size_t i = 0; i < points.size(); ++i)
    array->SetValue(static_cast<int>(i), points[i] + Field(points[i]) * 2.0);
  EXPECT_EQ(solver->SolveTIAgain(1), 0);
  h = Hash(h, &h, sizeof h) ^ HashFit(*solver);
  return h;
}

// Points exactly on the plane z = 0.25 and exactly on a line: the reduced basis of today.
std::uint64_t Planar() {
  FixedRng rng(13);
  std::vector<ZelMathVector> points;
  for (int i = 0; i < 40; ++i) points.emplace_back(rng.Uniform(-1, 1), rng.Uniform(-1, 1), 0.25);
  auto array = ZelRefPtr<ZelIMathMarshPPCArray>::Adopt(ValueArray(points));
  auto solver = NewSolver();
  solver->Load(array.Get());
  EXPECT_EQ(solver->SolveTI(3, 1e-9), 0);
  return HashFit(*solver);
}

std::uint64_t Collinear() {
  FixedRng rng(17);
  std::vector<ZelMathVector> points;
  for (int i = 0; i < 30; ++i) {
    const double t = rng.Uniform(-1, 1);
    points.emplace_back(0.5 + t, -0.25 + 2 * t, 1.0 - t);
  }
  auto array = ZelRefPtr<ZelIMathMarshPPCArray>::Adopt(ValueArray(points));
  auto solver = NewSolver();
  solver->Load(array.Get());
  EXPECT_EQ(solver->SolveTI(2, 1e-9), 0);
  return HashFit(*solver);
}

struct RegressionCase {
  const char* name;
  Problem problem;
  std::uint64_t gnu;    // g++
  std::uint64_t clang;  // clang++
};

class ZelMathMarshFitRegression : public ::testing::TestWithParam<RegressionCase> {};

TEST_P(ZelMathMarshFitRegression, CoefficientsAreUnchanged) {
  ZelTraceCapture trace;
  ForcedPortable portable;
#if defined(__clang__)
  const std::uint64_t expected = GetParam().clang;
#elif defined(__GNUC__)
  const std::uint64_t expected = GetParam().gnu;
#else
  const std::uint64_t expected = 0;
  GTEST_SKIP() << "no figures recorded with this compiler";
#endif
  const std::uint64_t h = GetParam().problem();
  EXPECT_EQ(h, expected) << GetParam().name << " 0x" << std::hex << h;
}

INSTANTIATE_TEST_SUITE_P(
    Problems, ZelMathMarshFitRegression,
    ::testing::Values(
        RegressionCase{"Order2", Order2, 0x37a542692233f76full, 0x84ab59e889782d44ull},
        RegressionCase{"Order3", Order3, 0x59c569b8587070c5ull, 0x2770bff32749ca09ull},
        RegressionCase{"Order4", Order4, 0x7509151a972e6754ull, 0x889a16e5261f4e9bull},
        RegressionCase{"Mixed", Mixed, 0x4ef73f7e3f61d59ull, 0xbab45decb87e6d82ull},
        RegressionCase{"Wu", Wu, 0x48c9795191620e73ull, 0xde8a85f86a1513dull},
        RegressionCase{"MergedAndAgain", MergedAndAgain, 0x5b9d214d498f832full,
                       0x860cc7b2945a28c6ull},
        RegressionCase{"Planar", Planar, 0x68f86073040954d6ull, 0x74d6dec599b61365ull},
        RegressionCase{"Collinear", Collinear, 0xcd0bbff29b623a8ull, 0xcd0bbff29b623a8ull}),
    [](const ::testing::TestParamInfo<RegressionCase>& info) { return info.param.name; });

}  // namespace
