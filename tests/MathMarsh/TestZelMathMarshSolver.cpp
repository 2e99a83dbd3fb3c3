// End-to-end fits through the solver front end, checked against an independent dense solve of
// the same interpolation problem and against the constraints themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "TestZelMathMarshSolverSupport.h"
#include "ZelBasic2MarshCSTConditioner.h"
#include "ZelBasicMarshSolverImp.h"
#include "ZelIMathMarshLSCArray.h"
#include "ZelIMathMarshLXYZCArray.h"
#include "ZelMathDebugFactory.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshSolverPriv.h"
#include "ZelMathPlane.h"
#include "ZelMathProgressContext.h"
#include "ZelMathStream.h"
#include "ZelMathTransformation.h"
#include "ZelTestSupport.h"
#include "ZelRefPtr.h"

using namespace zel_solver_test;

namespace {

using PPCPtr = ZelRefPtr<ZelIMathMarshPPCArray>;

using KernelPtr = ZelRefPtr<ZelMathMarshExternFunction>;

// Takes a reference on a new kernel so that the test and the function share it safely.
KernelPtr HoldKernel(ZelMathMarshExternFunction* kernel) {
  // The pointer's plain constructor counts one reference on a kernel that is created with none, so
  // the kernel lives at least as long as the returned pointer. The arrays in these tests go
  // through Adopt instead, which takes over a reference without counting a new one.
  return KernelPtr(kernel);
}

// Solvers carry no reference count and are simply deleted, hence the unique_ptr. The downcast
// relies on the factory building a ZelMathMarshSolverPriv; the tests need that type for the
// driver, the conditioner and the other accessors the front end does not offer.
std::unique_ptr<ZelMathMarshSolverPriv> NewSolver() {
  ZelMathMarshSolver* s = ZelCreateMathMarshBasicSolver(nullptr);
  return std::unique_ptr<ZelMathMarshSolverPriv>(static_cast<ZelMathMarshSolverPriv*>(s));
}

// Borrowed from the solver: no reference is added, so the pointer is good only while the solver
// keeps its result. A test that wants the function after the solver is gone must call AddRef
// first.
ZelMathMarshFunctionImp* Fitted(ZelMathMarshSolver& solver) {
  return ZelMathMarshFunctionImp::DownCast(solver.GetResult());
}

// These are the displacements f(p), not the targets. The arrays made by ValueArray store the
// position p + Field(p), and the solver fits f so that p + f(p) reaches it.
std::vector<ZelMathVector> Displacements(const std::vector<ZelMathVector>& points) {
  std::vector<ZelMathVector> d;
  for (const ZelMathVector& p : points) d.push_back(Field(p));
  return d;
}

// max_i |f(p_i) - d_i| / max_i |d_i|.
double RelativeResidual(const ZelMathMarshFunction& f, const std::vector<ZelMathVector>& points,
                        const std::vector<ZelMathVector>& displacements) {
  // The two maxima are taken separately and may come from different points. With no points, or
  // with displacements that are all zero, the quotient is 0/0; the NaN then fails the callers'
  // EXPECT_LE instead of passing unnoticed. Evaluation codes are checked with EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  double worst = 0.0, size = 0.0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    ZelMathVector v;
    EXPECT_EQ(f.Evaluate(points[i], v), 0);
    worst = std::max(worst, MaxNorm(v - displacements[i]));
    size = std::max(size, MaxNorm(displacements[i]));
  }
  return worst / size;
}

// ZelMathProgressContext callbacks.
int g_Calls = 0;
// A non-zero answer asks the running solve to stop, which the solver reports as code 110. The
// counter is shared by all tests here, so each test sets it to 0 just before its solve.
unsigned char StopAtOnce(int, int) {
  ++g_Calls;
  return 1;
}
// Counts the call and lets the solve go on; the counter then proves that the context was really
// consulted.
unsigned char NeverStop(int, int) {
  ++g_Calls;
  return 0;
}

}  // namespace

// ---- value constraints against the dense oracle ------------------------------------------------

struct OracleCase {
  // Becomes the suffix of the test name, so it must be unique in the list and made of letters and
  // digits.
  const char* name;
  int order;         // order of the built-in kernel; 0 with a kernel object
  int kernel;        // 0 built-in, 1 Wu (3, 1), 2 Wendland (3, 1)
  // Zero leaves the solver's parameter untouched. The solver takes the parameter itself while the
  // oracle kernel takes its square: 0.5 here becomes 0.25 there.
  double multiQuad;  // multiquadric parameter (built-in kernel)
  int nbPoints;
};

// Lets gtest show the case by name in listings and failures instead of dumping the bytes of the
// struct.
void PrintTo(const OracleCase& c, std::ostream* os) { *os << c.name; }

class ZelMathMarshSolverOracle : public ::testing::TestWithParam<OracleCase> {};

// Fits random displacements, then checks the result in two ways: at the constraints, where it must
// reproduce the data, and at other points, where it must agree with a dense solve that shares only
// the kernel, the centre and the scale with the solver. The second check catches a function that
// interpolates but is not the right interpolant.
TEST_P(ZelMathMarshSolverOracle, InterpolatesAndMatchesDenseSolve) {
  const OracleCase& c = GetParam();
  ZelTraceCapture trace;
  ZelTestRng rng;
  const auto points = ScatteredPoints(rng, c.nbPoints, -1.0, 2.0);
  const auto displacements = Displacements(points);
  PPCPtr array = PPCPtr::Adopt(ValueArray(points));
  auto solver = NewSolver();
  solver->SetMute(1);
  ASSERT_EQ(solver->Load(array.Get()), 0);

  // Declared outside the branch because phi is made from the raw kernel pointer and is still
  // called by the oracle at the end of the test; the owning pointer has to last as long.
  KernelPtr kernel;
  Kernel phi;
  int rc = 0;
  if (c.kernel == 0) {
    // Has to precede SolveTI, which builds the system with the parameter in force at that moment.
    if (c.multiQuad > 0.0) solver->SetMultiQuadC(c.multiQuad);
    rc = solver->SolveTI(c.order, 1e-9);
    phi = PolyharmonicKernel(c.order, c.multiQuad * c.multiQuad);
  } else {
    // Same constructor arguments for both families, so the two cases differ only in the kernel.
    // The test keeps its own reference and the solver works with the same object.
    kernel = HoldKernel(c.kernel == 1 ? CreateZelMathMarshWuFunction(3, 0.9, 1)
                                      : CreateZelMathMarshWedlandFunction(3, 0.9, 1));
    rc = solver->SolveTI(kernel.Get(), 0.0, 1e-9);
    phi = ObjectKernel(kernel.Get());
  }
  ASSERT_EQ(rc, 0) << trace.Text();
  ASSERT_TRUE(solver->IsDone());
  ZelMathMarshFunctionImp* f = Fitted(*solver);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetOrder(), c.order);
  EXPECT_EQ(f->GetNumberOfSources(), c.nbPoints);
  // The factorisation path, not the rescue path.
  ASSERT_NE(solver->GetSolverDriver()->GetFactorisation(), nullptr);

  EXPECT_LE(RelativeResidual(*f, points, displacements), 1e-8);
  EXPECT_LE(solver->GetResidu(), 1e-8);
  EXPECT_GE(solver->GetEnergy(), 0.0);

  // The oracle is built in the frame the fit chose. A multiquadric kernel changes with the scale,
  // so a dense solve in another frame would be a different interpolant and the comparison would
  // mean nothing.
  ZelMathVector centre;
  f->GetCenter(centre);
  DenseInterpolant oracle(points, displacements, c.order, phi, centre, f->GetScale());
  // The largest displacement turns the tolerance below into a relative one.
  double size = 0.0;
  for (const ZelMathVector& d : displacements) size = std::max(size, MaxNorm(d));
  for (int k = 0; k < 25; ++k) {
    // The data lie in [-1, 2] and the probes in [-1.2, 2.2], so some of them can fall outside the
    // data and test the extrapolation, where the polynomial part matters most.
    const ZelMathVector x(rng.Uniform(-1.2, 2.2), rng.Uniform(-1.2, 2.2), rng.Uniform(-1.2, 2.2));
    ZelMathVector v;
    ASSERT_EQ(f->Evaluate(x, v), 0);
    EXPECT_LE(MaxNorm(v - oracle(x)), 1e-7 * size) << "at test point " << k;
  }
}

// The compact kernels go with order 0, that is without polynomial part; the built-in kernel runs
// with and without a multiquadric parameter, and order 1 only with one.
INSTANTIATE_TEST_SUITE_P(
    Kernels, ZelMathMarshSolverOracle,
    ::testing::Values(OracleCase{"Order1InverseMultiquadric", 1, 0, 0.5, 40},
                      OracleCase{"Order2", 2, 0, 0.0, 50}, OracleCase{"Order3", 3, 0, 0.0, 60},
                      OracleCase{"Order2Multiquadric", 2, 0, 0.3, 40},
                      OracleCase{"Wu", 0, 1, 0.0, 50}, OracleCase{"Wendland", 0, 2, 0.0, 50}),
    [](const ::testing::TestParamInfo<OracleCase>& info) { return info.param.name; });

// ---- derivative constraints and linear XYZ rows
// ----------------------------------------------------

// A fit of values, first and second derivatives and two linear XYZ records; every constraint is
// read back through EvaluateDerivative of the result.
TEST(ZelMathMarshSolverDerivatives, EveryConstraintIsReproduced) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const auto points = ScatteredPoints(rng, 30, -1.0, 1.0, 0.1);
  // One expected condition, kept apart from the array so that the checks after the solve do not
  // read their targets from objects the solver has handled.
  struct Item {
    ZelMathVector point;
    int dx, dy, dz;
    ZelMathVector value;  // of phi(x) = x + f(x)
  };
  std::vector<Item> items;
  // The 30 points are split by index: 0 to 17 fix values, 18 to 25 a first derivative along x, y
  // or z in turn, and 26 to 29 a second derivative.
  for (int i = 0; i < 30; ++i) {
    const ZelMathVector& p = points[static_cast<std::size_t>(i)];
    if (i < 18) {
      items.push_back({p, 0, 0, 0, p + Field(p)});
    } else if (i < 26) {
      const int axis = i % 3;
      // The comparisons convert to 0 or 1 and give the unit vector of the axis. It is the
      // derivative of the identity part of phi(x) = x + f(x), so it must be added to the gradient
      // of the displacement. For i = 19 the axis is 1 and the vector is (0, 1, 0).
      ZelMathVector unit(axis == 0, axis == 1, axis == 2);
      items.push_back({p, axis == 0, axis == 1, axis == 2, unit + FieldGradient(p, axis)});
    } else {
      // Second derivatives of the displacement: d2/dx2 and d2/dxdy.
      const bool pure = i % 2 == 0;
      // Points 26 and 28 take d2/dx2, points 27 and 29 take d2/dxdy. The identity has no second
      // derivative, so nothing is added to the derivative of the field here.
      items.push_back({p, pure ? 2 : 1, pure ? 0 : 1, 0,
                       pure ? ZelMathVector(-0.3 * std::sin(p.GetX()), 0.0, 0.5)
                            : ZelMathVector(0.0, -0.2 * std::sin(p.GetY()), 0.0)});
    }
  }
  // A newly created array starts with no reference and Adopt does not count one, so the AddRef
  // that follows is what the smart pointer will give back. ValueArray hands over an array that
  // already has its reference, and needs no such call.
  PPCPtr array = PPCPtr::Adopt(CreateMarshPPCArray(static_cast<int>(items.size())));
  array->AddRef();
  for (std::size_t i = 0; i < items.size(); ++i)
    array->SetConstraint(static_cast<int>(i),
                         ZelMathMarshPinpointConstraint(items[i].point, items[i].value, items[i].dx,
                                                        items[i].dy, items[i].dz));

  // Linear XYZ records: phi(a) - phi(b) = (va - vb), and d/dx phi + d/dy phi at one point.
  const ZelMathVector a(1.6, 0.2, -0.3), b(1.4, -0.6, 0.5), q(-1.5, 0.4, 0.9);
  // The points a, b and q have x beyond the range of the scattered points, so they cannot coincide
  // with one of them and be merged.
  PPCPtr pair = PPCPtr::Adopt(CreateMarshPPCArray(2));
  pair->AddRef();
  pair->SetConstraint(0,
                      ZelMathMarshPinpointConstraint(a, a + ZelMathVector(0.1, 0.2, 0.0), 0, 0, 0));
  pair->SetConstraint(
      1, ZelMathMarshPinpointConstraint(b, b + ZelMathVector(-0.1, 0.0, 0.3), 0, 0, 0));
  // Both constraints sit on q, one for d/dx and one for d/dy. Only their sum is imposed by the
  // record, so the expected right-hand side is (1.2, 0.1, 0) + (0, 0.9, 0.2) = (1.2, 1.0, 0.2).
  PPCPtr slopes = PPCPtr::Adopt(CreateMarshPPCArray(2));
  slopes->AddRef();
  slopes->SetConstraint(0,
                        ZelMathMarshPinpointConstraint(q, ZelMathVector(1.2, 0.1, 0.0), 1, 0, 0));
  slopes->SetConstraint(1,
                        ZelMathMarshPinpointConstraint(q, ZelMathVector(0.0, 0.9, 0.2), 0, 1, 0));
  // Held by a raw pointer: the AddRef here is matched by the Release at the end of the test.
  ZelIMathMarshLXYZCArray* records = CreateMarshLXYZCArray(2);
  records->AddRef();
  const double difference[2] = {1.0, -1.0}, sum[2] = {1.0, 1.0};
  // The 1 x 2 matrix gives one equation per record, with one weight for each constraint of its PPC
  // array. The individual values of a and b are not imposed, only their difference.
  ASSERT_EQ(records->SetConstraint(0, pair.Get(), ZelMathMxNFullMatrix(1, 2, difference)), 0);
  ASSERT_EQ(records->SetConstraint(1, slopes.Get(), ZelMathMxNFullMatrix(1, 2, sum)), 0);

  auto solver = NewSolver();
  ASSERT_EQ(solver->Load(array.Get()), 0);
  ASSERT_EQ(solver->Load(records), 0);
  // Second derivatives need order 4 at least: the solver raises the order it is given.
  ASSERT_EQ(solver->SolveTI(2, 1e-9), 0) << trace.Text();
  // The text must match to the character, including the two spaces before the number.
  EXPECT_TRUE(trace.Contains("ZelMathMarshSolverPriv::SolveTI ordre force a  4"));
  ZelMathMarshFunctionImp* f = Fitted(*solver);
  ASSERT_EQ(f->GetOrder(), 4);

  for (const Item& it : items) {
    ZelMathVector v;
    ASSERT_EQ(f->EvaluateDerivative(it.point, it.dx, it.dy, it.dz, v), 0);
    // phi's derivative: the identity's part is the point itself or the unit vector.
    const int total = it.dx + it.dy + it.dz;
    // The fitted function is only the displacement, while the constraints speak of phi. A value
    // lacks the point, a first derivative lacks the unit vector, and a second derivative lacks
    // nothing.
    if (total == 0) v += it.point;
    if (total == 1) v += ZelMathVector(it.dx, it.dy, it.dz);
    EXPECT_LE(MaxNorm(v - it.value), 1e-8) << it.dx << it.dy << it.dz;
  }
  ZelMathVector fa, fb, gx, gy;
  f->Evaluate(a, fa);
  f->Evaluate(b, fb);
  // The two targets differ by (a - b) + (0.1, 0.2, 0) - (-0.1, 0, 0.3) = (a - b) + (0.2, 0.2,
  // -0.3). Both parts are subtracted from phi(a) - phi(b), so what is left must vanish.
  EXPECT_LE(MaxNorm((a + fa) - (b + fb) - ZelMathVector(0.2, 0.2, -0.3) - (a - b)), 1e-8);
  f->EvaluateDerivative(q, 1, 0, 0, gx);
  f->EvaluateDerivative(q, 0, 1, 0, gy);
  // Summing the first derivatives along x and y adds the unit vectors of both axes, hence (1, 1,
  // 0).
  const ZelMathVector phiSum = gx + gy + ZelMathVector(1.0, 1.0, 0.0);
  EXPECT_LE(MaxNorm(phiSum - ZelMathVector(1.2, 1.0, 0.2)), 1e-8);
  records->Release();
}

// The system is written for derivatives with respect to the centre; the function evaluates
// them with respect to the point, so the sources of odd order change sign.
TEST(ZelMathMarshSolverDerivatives, OddOrderSourcesAreNegated) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const auto points = ScatteredPoints(rng, 12, -1.0, 1.0, 0.1);
  PPCPtr array = PPCPtr::Adopt(CreateMarshPPCArray(12));
  array->AddRef();
  for (int i = 0; i < 12; ++i) {
    const ZelMathVector& p = points[static_cast<std::size_t>(i)];
    // Points 0, 3, 6 and 9 fix d/dx; the other eight fix values. The final count of 4 depends on
    // this pattern.
    const int order = i % 3 == 0 ? 1 : 0;
    array->SetConstraint(
        i, ZelMathMarshPinpointConstraint(p, order ? ZelMathVector(1.3, 0.2, -0.1) : p + Field(p),
                                          order, 0, 0));
  }
  auto solver = NewSolver();
  solver->Load(array.Get());
  // Order 1 with first derivatives is raised to 3, with the two traces.
  ASSERT_EQ(solver->SolveTI(1, 1e-9), 0);
  EXPECT_TRUE(trace.Contains("ZelMathMarshSolverPriv::SolveTI ordre max contrainte =  1\n"));
  EXPECT_TRUE(trace.Contains("ZelMathMarshSolverPriv::SolveTI ordre force a  3\n"));
  const ZelMathMarshFunctionImp* f = Fitted(*solver);
  const double* driver = solver->GetSolverDriver()->GetSolution();
  ASSERT_NE(driver, nullptr);
  // The driver stores its solution one component after the other, each block D numbers long, while
  // the function stores one vector per source. Component k of source i is therefore at k * D + i.
  const int D = solver->GetSolverDriver()->GetDimension();
  int odd = 0;
  for (int i = 0; i < f->GetNumberOfSources(); ++i) {
    // Only the parity of the total order counts: a second derivative would keep its sign, as a
    // value does.
    const int total = f->GetDerx()[i] + f->GetDery()[i] + f->GetDerz()[i];
    const double sign = total % 2 ? -1.0 : 1.0;
    odd += total % 2;
    for (int k = 0; k < 3; ++k)
      EXPECT_DOUBLE_EQ(f->GetSolution()[i][k], sign * driver[k * D + i]) << i;
  }
  // Makes sure the negated branch was really taken; without any source of odd order the loop above
  // would prove nothing about the sign.
  EXPECT_EQ(odd, 4);
}

// ---- rescue path, confusion, frozen scale, transformation
// -----------------------------------------

// Order 7 has no factorisation: the driver inverts the regularised system instead.
TEST(ZelMathMarshSolverRescue, OrderSevenGoesThroughTheInverse) {
  // The solve still returns 0 here, so the code alone does not tell which path was used. The
  // trace, the missing factorisation and the stored inverse show it together.
  ZelTraceCapture trace;
  ZelTestRng rng;
  const auto points = ScatteredPoints(rng, 100, -1.0, 1.0, 0.1);
  const auto displacements = Displacements(points);
  PPCPtr array = PPCPtr::Adopt(ValueArray(points));
  auto solver = NewSolver();
  solver->SetMute(1);
  solver->Load(array.Get());
  ASSERT_EQ(solver->SolveTI(7, 1e-9), 0) << trace.Text();
  EXPECT_TRUE(trace.Contains("SolveTI2 : Echec d'algo Chol\n"));
  const ZelBasicMarshSolverImp* driver = solver->GetSolverDriver();
  EXPECT_EQ(driver->GetFactorisation(), nullptr);
  EXPECT_NE(driver->GetRescueInverse(), nullptr);
  // One coefficient per source plus the polynomials of total degree up to 6 in three variables: 7
  // * 8 * 9 / 6 = 84.
  EXPECT_EQ(Fitted(*solver)->GetNumberOfCoefficients(), 100 + 84);
  // The bound is a hundred times wider than the 1e-8 asked of the factorised fits, since the
  // system inverted here is a regularised one.
  EXPECT_LE(RelativeResidual(*solver->GetResult(), points, displacements), 1e-6);
}

TEST(ZelMathMarshSolverRescue, RefusedRescueFailsTheSolve) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  PPCPtr array = PPCPtr::Adopt(ValueArray(ScatteredPoints(rng, 100, -1.0, 1.0, 0.1)));
  auto solver = NewSolver();
  solver->SetMute(1);
  // With mode 1 the driver does not fall back on the inverse. The same order 7 that succeeds in
  // the previous test now ends with an inner code 33 in the trace and code 200 from SolveTI.
  solver->SetRatrapMode(1);
  solver->Load(array.Get());
  EXPECT_EQ(solver->SolveTI(7, 1e-9), 200);
  EXPECT_TRUE(trace.Contains("****ERROR: Rattrapage non implemente rc = 33\n"));
  EXPECT_TRUE(trace.Contains("****ERROR:  Solver Is KO rc = 200"));
  EXPECT_FALSE(solver->IsDone());
}

TEST(ZelMathMarshSolverConfusion, CoincidentConstraintsAreMerged) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  auto points = ScatteredPoints(rng, 20, -1.0, 1.0, 0.1);
  // The twin is 1e-7 away, far below the 1e-4 given to SolveTI, so the 21 loaded constraints must
  // give 20 sources.
  const ZelMathVector twin = points[5] + ZelMathVector(1e-7, 0.0, 0.0);
  points.push_back(twin);
  PPCPtr array = PPCPtr::Adopt(ValueArray(points));
  // The twin's target differs: the merged constraint takes the mean of the two.
  const ZelMathVector shift(0.02, -0.04, 0.06);
  // Without the shift both points would ask for the same displacement, and the test could not tell
  // an average from a simple choice of one of the two.
  array->SetValue(20, twin + Field(points[5]) + shift);
  auto solver = NewSolver();
  solver->SetMute(1);
  solver->Load(array.Get());
  ASSERT_EQ(solver->SolveTI(2, 1e-4), 0) << trace.Text();
  EXPECT_EQ(solver->GetResult()->GetNumberOfSources(), 20);
  // The list counts from 1, so the single merged centre is centres[1]. It lies midway between the
  // two points, 0.5e-7 further along x than point 5.
  ZelListValZelMathPoint centres;
  ASSERT_EQ(solver->GetConfusedCenter(centres), 0);
  ASSERT_EQ(centres.Size(), 1);
  EXPECT_NEAR(centres[1].GetX(), points[5].GetX() + 0.5e-7, 1e-12);
  const ZelBasic2MarshCSTConditioner* conditioner = solver->GetConditionner();
  // The tolerance in use is the one given to SolveTI multiplied by the conditioner's inverse
  // scale, not the raw argument.
  EXPECT_DOUBLE_EQ(solver->GetConfusion(), conditioner->InvScale() * 1e-4);
  ZelMathVector v;
  solver->GetResult()->Evaluate(points[5], v);
  // The mean of Field(p) and Field(p) + shift is Field(p) + (0.01, -0.02, 0.03). The bound leaves
  // room for the 0.5e-7 between point 5 and the merged centre.
  EXPECT_LE(MaxNorm(v - Field(points[5]) - shift * 0.5), 1e-6);
}

// A frozen centre and scale are those of the fit; with a multiquadric kernel (which is not
// scale invariant) the dense oracle built on them must agree.
TEST(ZelMathMarshSolverFrozenScale, TheFrozenFrameIsUsed) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const auto points = ScatteredPoints(rng, 30, -1.0, 2.0);
  const auto displacements = Displacements(points);
  PPCPtr array = PPCPtr::Adopt(ValueArray(points));
  auto solver = NewSolver();
  solver->SetMute(1);
  solver->Load(array.Get());
  const ZelMathPoint centre(0.1, 0.2, 0.3);
  const double scale = 0.25;
  // The frame has to be frozen before SolveTI, which would otherwise choose its own centre and
  // scale.
  ASSERT_EQ(solver->FreezeScale(centre, scale), 0);
  solver->SetMultiQuadC(0.4);
  ASSERT_EQ(solver->SolveTI(1, 1e-9), 0) << trace.Text();
  ZelMathMarshFunctionImp* f = Fitted(*solver);
  ZelMathVector c;
  f->GetCenter(c);
  EXPECT_EQ(c, ZelMathVector(0.1, 0.2, 0.3));
  EXPECT_DOUBLE_EQ(f->GetScale(), scale);
  // The oracle kernel takes the squared parameter, 0.4 * 0.4 = 0.16. The centre comes from the
  // function but has just been checked against the frozen one, so the oracle really works in the
  // requested frame.
  DenseInterpolant oracle(points, displacements, 1, PolyharmonicKernel(1, 0.16), c, scale);
  for (int k = 0; k < 10; ++k) {
    const ZelMathVector x(rng.Uniform(-1.0, 2.0), rng.Uniform(-1.0, 2.0), rng.Uniform(-1.0, 2.0));
    ZelMathVector v;
    f->Evaluate(x, v);
    EXPECT_LE(MaxNorm(v - oracle(x)), 1e-7);
  }
}

// With a transformation the solver rewrites the loaded arrays into its frame and fits there.
TEST(ZelMathMarshSolverTransformation, ArraysAreRewrittenIntoTheSolverFrame) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const auto points = ScatteredPoints(rng, 25, -1.0, 1.0, 0.1);
  PPCPtr array = PPCPtr::Adopt(ValueArray(points));
  // One first-derivative constraint: its value turns as a vector.
  const ZelMathVector slopePoint(1.5, 1.5, 1.5), slope(1.1, 0.1, 0.0);
  PPCPtr slopes = PPCPtr::Adopt(CreateMarshPPCArray(1));
  slopes->AddRef();
  slopes->SetConstraint(0, ZelMathMarshPinpointConstraint(slopePoint, slope, 1, 0, 0));
  // The axis misses the origin, so the transformation moves positions and directions differently.
  // Treating a slope as a point, or a target as a vector, would show in the comparisons below.
  const ZelMathTransformation T(0.7,
                                ZelMathLine(ZelMathPoint(0.5, 0.0, 0.0), ZelMathVector(1, 2, 2)));
  // Built directly because the factory takes only a configuration and no transformation. The level
  // is then set by hand to 14, the value the solvers of NewSolver start with.
  ZelMathMarshSolverPriv solver(&T, nullptr);
  ASSERT_TRUE(solver.IsTransformed());
  solver.SetLevel(14);
  solver.SetMute(1);
  // Load changes the constraints in place, in the array owned by the test. The untouched
  // coordinates remain only in `points`, which is why the expected values are computed from there.
  solver.Load(array.Get());
  solver.Load(slopes.Get());
  for (int i = 0; i < 25; ++i) {
    ZelMathMarshPinpointConstraint* c = nullptr;
    array->GetConstraint(i, c);
    const ZelMathVector& p = points[static_cast<std::size_t>(i)];
    const ZelMathPoint tp = T.Apply(ZelMathPoint(p.GetX(), p.GetY(), p.GetZ()));
    // The value of a constraint of order zero is a position, so it is transformed as a point, like
    // the constraint's own location.
    const ZelMathVector target = p + Field(p);
    const ZelMathPoint tt = T.Apply(ZelMathPoint(target.GetX(), target.GetY(), target.GetZ()));
    EXPECT_LE(MaxNorm(c->Pnt() - tp.AsVector()), 1e-14);
    EXPECT_LE(MaxNorm(c->Value() - tt.AsVector()), 1e-14);
  }
  ZelMathMarshPinpointConstraint* s = nullptr;
  slopes->GetConstraint(0, s);
  // Here the vector form of Apply is used: the slope turns with the rotation but takes no
  // translation.
  EXPECT_LE(MaxNorm(s->Value() - T.Apply(slope)), 1e-14);
  ASSERT_EQ(solver.SolveTI(3, 1e-9), 0) << trace.Text();
  for (int i = 0; i < 25; ++i) {
    ZelMathMarshPinpointConstraint* c = nullptr;
    array->GetConstraint(i, c);
    ZelMathVector v;
    // The fit lives in the solver's frame, so it is evaluated at the rewritten point and compared
    // with the rewritten value; the original coordinates would be wrong here.
    solver.GetResult()->Evaluate(c->Pnt(), v);
    EXPECT_LE(MaxNorm(c->Pnt() + v - c->Value()), 1e-8);
  }
}

// An identity passed explicitly counts as no transformation at all, so the loaded arrays are not
// rewritten for nothing.
TEST(ZelMathMarshSolverTransformation, IdentityIsNotATransformation) {
  const ZelMathTransformation identity;
  ZelMathMarshSolverPriv solver(&identity, nullptr);
  EXPECT_FALSE(solver.IsTransformed());
}

// ---- solving again
// ------------------------------------------------------------------------------------

// New values of the same constraints, solved with the kept factorisation, give what a new
// solver gives from scratch; without measurement the residual and energy stay 0.
TEST(ZelMathMarshSolverAgain, EqualsAFreshSolveWithTheNewValues) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  auto points = ScatteredPoints(rng, 40, -1.0, 2.0);
  // The 41st point lies 1e-8 from point 3, below the 1e-5 tolerance. The second solve therefore
  // also has to average new values over merged constraints, not just copy them.
  points.push_back(points[3] + ZelMathVector(0.0, 1e-8, 0.0));  // merged with point 3
  PPCPtr array = PPCPtr::Adopt(ValueArray(points));
  auto solver = NewSolver();
  solver->SetMute(1);
  solver->Load(array.Get());
  ASSERT_EQ(solver->SolveTI(3, 1e-5), 0);
  // Only the address is kept, to prove afterwards that the factorisation was reused and not built
  // again.
  const CondPositiveChol2* factorisation = solver->GetSolverDriver()->GetFactorisation();
  ASSERT_NE(factorisation, nullptr);

  // The measured pass comes first and leaves a positive energy behind, so the zeros expected in
  // the second pass show that the old measures are cleared and not just left as they were.
  for (unsigned char measure : {1, 0}) {
    SCOPED_TRACE(measure ? "measured" : "update only");
    // The solver shares this array, so the new targets reach it without another Load. Loading
    // again would cancel the solve, as the next test shows. The offset of 0.1 along x keeps the
    // new data from being a mere multiple of the old.
    for (std::size_t i = 0; i < points.size(); ++i)
      array->SetValue(static_cast<int>(i), points[i] + Field(points[i]) * (measure ? 2.0 : -0.5) +
                                               ZelMathVector(0.1, 0, 0));
    ASSERT_EQ(solver->SolveTIAgain(measure), 0) << trace.Text();
    EXPECT_TRUE(solver->IsDone());
    EXPECT_EQ(solver->GetSolverDriver()->GetFactorisation(), factorisation);
    if (measure) {
      EXPECT_LE(solver->GetResidu(), 1e-8);
      EXPECT_GT(solver->GetEnergy(), 0.0);
    } else {
      EXPECT_EQ(solver->GetResidu(), 0.0);
      EXPECT_EQ(solver->GetEnergy(), 0.0);
    }
    // Reads the same array with its current values and the same order and tolerance, so any
    // difference can only come from the path taken.
    auto fresh = NewSolver();
    fresh->SetMute(1);
    fresh->Load(array.Get());
    ASSERT_EQ(fresh->SolveTI(3, 1e-5), 0);
    for (int k = 0; k < 15; ++k) {
      const ZelMathVector x(rng.Uniform(-1.0, 2.0), rng.Uniform(-1.0, 2.0), rng.Uniform(-1.0, 2.0));
      ZelMathVector a, b;
      solver->GetResult()->Evaluate(x, a);
      fresh->GetResult()->Evaluate(x, b);
      EXPECT_LE(MaxNorm(a - b), 1e-10);
    }
  }
}

TEST(ZelMathMarshSolverAgain, RefusedBeforeASolveAndAfterALoad) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  PPCPtr array = PPCPtr::Adopt(ValueArray(ScatteredPoints(rng, 10, -1.0, 1.0)));
  auto solver = NewSolver();
  solver->SetMute(1);
  // The call comes first on purpose: with no earlier solve there is neither an order nor a
  // factorisation to take up again.
  EXPECT_EQ(solver->SolveTIAgain(1), 1);  // nothing solved, no confusion tolerance yet
  solver->Load(array.Get());
  ASSERT_EQ(solver->SolveTI(2, 1e-9), 0);
  PPCPtr more = PPCPtr::Adopt(ValueArray({ZelMathVector(5, 5, 5)}));
  // One more constraint changes the system itself, so the kept factorisation no longer fits. Load
  // clears the done state at once and a full SolveTI is needed.
  solver->Load(more.Get());
  EXPECT_FALSE(solver->IsDone());
  EXPECT_EQ(solver->SolveTIAgain(1), 1);
}

// After Init the conditioner is gone: SolveTIAgain rebuilds through the common body, which has
// nothing to solve.
TEST(ZelMathMarshSolverAgain, AfterInitThereIsNothingToSolve) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  PPCPtr array = PPCPtr::Adopt(ValueArray(ScatteredPoints(rng, 10, -1.0, 1.0)));
  auto solver = NewSolver();
  solver->SetMute(1);
  solver->Load(array.Get());
  ASSERT_EQ(solver->SolveTI(2, 1e-9), 0);
  // Drops the loaded arrays as well as the conditioner. The array itself survives through the
  // test's own pointer.
  solver->Init();
  EXPECT_EQ(solver->NumberOfPunctualLoad(), 0);
  EXPECT_EQ(solver->GetPPCA(1), nullptr);
  EXPECT_EQ(solver->GetConditionner(), nullptr);
  EXPECT_FALSE(solver->IsDone());
  // The same code as for a SolveTI with nothing loaded.
  EXPECT_EQ(solver->SolveTIAgain(1), 1);
}

// ---- target values
// ----------------------------------------------------------------------------------

TEST(ZelMathMarshSolverTargets, SaveRazRestore) {
  ZelTraceCapture trace;
  PPCPtr values = PPCPtr::Adopt(ValueArray({ZelMathVector(0, 0, 0), ZelMathVector(1, 0, 0)}));
  // One constraint for each remaining kind: d/dy, d/dz and a mixed second derivative. All start
  // from (5, 5, 5), which none of the reset values equals.
  PPCPtr slopes = PPCPtr::Adopt(CreateMarshPPCArray(3));
  slopes->AddRef();
  slopes->SetConstraint(
      0, ZelMathMarshPinpointConstraint(ZelMathVector(2, 0, 0), ZelMathVector(5, 5, 5), 0, 1, 0));
  slopes->SetConstraint(
      1, ZelMathMarshPinpointConstraint(ZelMathVector(3, 0, 0), ZelMathVector(5, 5, 5), 0, 0, 1));
  slopes->SetConstraint(
      2, ZelMathMarshPinpointConstraint(ZelMathVector(4, 0, 0), ZelMathVector(5, 5, 5), 1, 1, 0));
  auto solver = NewSolver();
  EXPECT_EQ(solver->SaveTarget(), 33);  // no PPC array loaded
  EXPECT_TRUE(trace.Contains("****ERROR:  Case not implemented  rc = 33"));
  solver->Load(values.Get());
  solver->Load(slopes.Get());
  // Arrays are loaded but no save was taken: this is refused with 999, unlike the 33 returned for
  // an unsuitable load.
  EXPECT_EQ(solver->RestoreTarget(), 999);
  EXPECT_TRUE(trace.Contains("****ERROR:  Pas de Save => Pas de Restore! rc = 999"));
  ASSERT_EQ(solver->SaveTarget(), 0);
  // Resets the targets to those of the identity phi(x) = x, that is, to no displacement. A save
  // has to come first if the old targets are wanted back.
  ASSERT_EQ(solver->RazTarget(), 0);
  struct Expected {
    ZelIMathMarshPPCArray* array;
    int index;
    ZelMathVector raz;
  };
  // A value goes back to its own point, a first derivative to the unit vector of its axis, and a
  // second derivative to zero.
  const Expected table[] = {{values.Get(), 0, {0, 0, 0}},
                            {values.Get(), 1, {1, 0, 0}},
                            {slopes.Get(), 0, {0, 1, 0}},
                            {slopes.Get(), 1, {0, 0, 1}},
                            {slopes.Get(), 2, {0, 0, 0}}};
  // Same order as the table above: the last loop pairs the two by index, so an entry added to one
  // must be added to the other.
  std::vector<ZelMathVector> saved = {Field(ZelMathVector(0, 0, 0)),
                                      ZelMathVector(1, 0, 0) + Field(ZelMathVector(1, 0, 0)),
                                      {5, 5, 5},
                                      {5, 5, 5},
                                      {5, 5, 5}};
  for (const Expected& e : table) {
    ZelMathMarshPinpointConstraint* c = nullptr;
    e.array->GetConstraint(e.index, c);
    EXPECT_EQ(c->Value(), e.raz) << e.index;
  }
  ASSERT_EQ(solver->RestoreTarget(), 0);
  for (std::size_t k = 0; k < 5; ++k) {
    ZelMathMarshPinpointConstraint* c = nullptr;
    table[k].array->GetConstraint(table[k].index, c);
    // Exact comparison: a restore gives back the stored numbers and computes nothing.
    EXPECT_EQ(c->Value(), saved[k]) << k;
  }
}

// A save taken with a small array restores only what it holds after the array was replaced by
// a larger one.
TEST(ZelMathMarshSolverTargets, RestoreStaysWithinWhatWasSaved) {
  ZelTraceCapture trace;
  PPCPtr small = PPCPtr::Adopt(ValueArray({ZelMathVector(0, 0, 0)}));
  PPCPtr large = PPCPtr::Adopt(
      ValueArray({ZelMathVector(1, 1, 1), ZelMathVector(2, 2, 2), ZelMathVector(3, 3, 3)}));
  auto solver = NewSolver();
  solver->Load(small.Get());
  ASSERT_EQ(solver->SaveTarget(), 0);
  // The save holds one value while the load now has three constraints. Restoring must write the
  // first and stop there.
  ASSERT_EQ(solver->ReplaceLoad(small.Get(), large.Get()), 0);
  ASSERT_EQ(solver->RestoreTarget(), 0);
  ZelMathMarshPinpointConstraint* c = nullptr;
  large->GetConstraint(0, c);
  // The first constraint of the large array receives the target saved from the small one, Field(0,
  // 0, 0), although its own point is (1, 1, 1). Targets are restored by position and not by
  // location.
  EXPECT_EQ(c->Value(), Field(ZelMathVector(0, 0, 0)));
  large->GetConstraint(2, c);
  // Beyond the saved range the constraint keeps the target it was created with.
  EXPECT_EQ(c->Value(), ZelMathVector(3, 3, 3) + Field(ZelMathVector(3, 3, 3)));
}

TEST(ZelMathMarshSolverTargets, RefusedWithOtherArraysLoaded) {
  ZelTraceCapture trace;
  PPCPtr values = PPCPtr::Adopt(ValueArray({ZelMathVector(0, 0, 0), ZelMathVector(1, 0, 0)}));
  ZelIMathMarshLXYZCArray* records = CreateMarshLXYZCArray(1);
  records->AddRef();
  const double one[2] = {1.0, -1.0};
  records->SetConstraint(0, values.Get(), ZelMathMxNFullMatrix(1, 2, one));
  auto solver = NewSolver();
  solver->Load(values.Get());
  solver->Load(records);
  // The PPC array alone would be accepted; the LXYZC array loaded with it makes all three calls
  // answer 33. RestoreTarget gives 33 and not 999, so the kind of load is tested before the
  // existence of a save.
  EXPECT_EQ(solver->SaveTarget(), 33);
  EXPECT_EQ(solver->RazTarget(), 33);
  EXPECT_EQ(solver->RestoreTarget(), 33);
  solver->Init();
  records->Release();
}

// ---- maximal dimensions
// ---------------------------------------------------------------------------------

// The order overload truncates scale x 2900; the kernel overload rounds it.
TEST(ZelMathMarshSolverMaxDim, OrderOverloadTruncates) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const auto points = ScatteredPoints(rng, 30, -1.0, 1.0, 0.02);
  auto solver = NewSolver();
  solver->SetMute(1);
  solver->SetScaleMaxDim(0.0102);  // 29.58 -> 29
  // Only 25 of the 30 points are used: with the 4 polynomial terms of order 2 they give 29
  // equations, exactly the limit, which must still be accepted.
  std::vector<ZelMathVector> some(points.begin(), points.begin() + 25);
  PPCPtr fits = PPCPtr::Adopt(ValueArray(some));  // 25 + 4 = 29 equations
  solver->Load(fits.Get());
  ASSERT_EQ(solver->SolveTI(2, 1e-9), 0) << trace.Text();
  EXPECT_EQ(solver->GetMaxDimSystem(), 29);
  EXPECT_FALSE(solver->TooPunctualLoad());
  EXPECT_EQ(solver->GetRadiusMax(), 1.25e25);
  // Adds a second array without removing the first. The system grows to 26 + 4 = 30 equations, one
  // more than allowed.
  PPCPtr one = PPCPtr::Adopt(ValueArray({points[29]}));
  solver->Load(one.Get());  // 30 equations
  EXPECT_EQ(solver->SolveTI(2, 1e-9), 1);
  EXPECT_TRUE(trace.Contains(" Error 30 > 29\n"));
  EXPECT_TRUE(trace.Contains("****ERROR: ComputeNbElem() Erreur trop de contraintes rc = 1"));
  EXPECT_FALSE(solver->IsDone());
  EXPECT_TRUE(solver->TooPunctualLoad());
  EXPECT_TRUE(trace.Contains(" TooPunctualLoad 30 > 29\n"));
  EXPECT_DOUBLE_EQ(solver->GetRadiusMax(), 1098.8999999999999 / 30);
}

// Each case sets the level, the support radius, the scale and perhaps a plane, and names the line
// of trace that must come out.
struct KernelDimCase {
  const char* name;
  short level;
  double radius;
  double scale;
  bool plane;
  const char* trace;
};

void PrintTo(const KernelDimCase& c, std::ostream* os) { *os << c.name; }

// Only the limit is under test, so the code returned by SolveTI is not looked at.
class ZelMathMarshSolverKernelDim : public ::testing::TestWithParam<KernelDimCase> {};

TEST_P(ZelMathMarshSolverKernelDim, FollowsTheSupport) {
  const KernelDimCase& c = GetParam();
  ZelTraceCapture trace;
  ZelTestRng rng;
  PPCPtr array = PPCPtr::Adopt(ValueArray(ScatteredPoints(rng, 12, -1.0, 1.0, 0.1)));
  auto solver = NewSolver();
  solver->SetLevel(c.level);
  solver->SetScaleMaxDim(c.scale);
  if (c.plane) {
    const ZelMathPlane plane;
    // The plane has to be in place before the solve, where it halves the limit of a compact
    // kernel.
    ASSERT_EQ(solver->LoadSymPlane(&plane), 0);
  }
  solver->Load(array.Get());
  KernelPtr kernel = HoldKernel(CreateZelMathMarshWuFunction(3, c.radius, 1));
  solver->SolveTI(kernel.Get(), 0.0, 1e-9);
  EXPECT_TRUE(trace.Contains(c.trace)) << trace.Text();
}

// Rounded gives 0.0102 x 2900 = 29.58, hence 30 where the order overload gives 29. At level 9 the
// limit depends on the support, 4400 for radius 0.25 and 2900 for 0.5, and both the scale 0.5 and
// the plane bring 4400 down to 2200.
INSTANTIATE_TEST_SUITE_P(
    Rules, ZelMathMarshSolverKernelDim,
    ::testing::Values(
        KernelDimCase{"Rounded", 14, 0.9, 0.0102, false, "MaxDimSystem = 30\n"},
        KernelDimCase{"Level9SmallSupport", 9, 0.25, 1.0, false, "MaxDimSystem = 4400\n"},
        KernelDimCase{"Level9Scaled", 9, 0.25, 0.5, false, "MaxDimSystem = 2200\n"},
        KernelDimCase{"Level9Plane", 9, 0.25, 1.0, true, "MaxDimSystem = 4400  ->  2200\n"},
        KernelDimCase{"Level9LargeSupport", 9, 0.5, 1.0, false, "MaxDimSystem = 2900\n"},
        KernelDimCase{"Level7SmallR2Max", 7, 0.5, 1.0, false, "MaxDimSystem = 3901\n"},
        KernelDimCase{"Level8LargeR2Max", 8, 0.6, 1.0, false, "MaxDimSystem = 2900\n"}),
    [](const ::testing::TestParamInfo<KernelDimCase>& info) { return info.param.name; });

// ---- interruption and failures
// ----------------------------------------------------------------------------

TEST(ZelMathMarshSolverFailures, InterruptionIsReported) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  PPCPtr array = PPCPtr::Adopt(ValueArray(ScatteredPoints(rng, 30, -1.0, 1.0)));
  auto solver = NewSolver();
  solver->SetMute(1);
  // A new context has no reference; the AddRef that follows is the test's own and keeps the object
  // alive to the end, whatever the solver lets go.
  ZelMathProgressContext* progress = new ZelMathProgressContext(StopAtOnce, 0, 100);
  progress->AddRef();
  solver->SetProgressContext(progress);
  solver->SetProgressContext(progress);  // the same context again: no second reference
  solver->Load(array.Get());
  g_Calls = 0;
  EXPECT_EQ(solver->SolveTI(2, 1e-9), 110);
  EXPECT_GE(g_Calls, 1);
  EXPECT_TRUE(trace.Contains("****ERROR:  Solver Is Interrupted rc = 110"));
  EXPECT_FALSE(solver->IsDone());
  // Passing null makes the solver give back its reference, so the count read next should hold only
  // the test's, plus the one taken to read it.
  solver->SetProgressContext(nullptr);
  // The test's and this one: the phases of a solve hold sub-ranges of the context, never the
  // context itself, and let them go when the solve ends.
  EXPECT_EQ(progress->AddRef(), 2);
  // Undoes the AddRef used to read the count, which has no other accessor in use here.
  progress->Release();
  solver.reset();
  // Still 2 after the solver's end: its destructor does not release the context a second time.
  EXPECT_EQ(progress->AddRef(), 2);
  progress->Release();
  // The last reference, the test's own, goes here; the context must not be used afterwards.
  progress->Release();
}

TEST(ZelMathMarshSolverFailures, AContextThatLetsGoDoesNotStopTheSolve) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  PPCPtr array = PPCPtr::Adopt(ValueArray(ScatteredPoints(rng, 30, -1.0, 1.0)));
  auto solver = NewSolver();
  solver->SetMute(1);
  ZelMathProgressContext* progress = new ZelMathProgressContext(NeverStop, 0, 100);
  progress->AddRef();
  solver->SetProgressContext(progress);
  solver->Load(array.Get());
  g_Calls = 0;
  EXPECT_EQ(solver->SolveTI(2, 1e-9), 0);
  // The solve also succeeds with no context at all, so the counter is needed to show that the
  // callback was asked and its answer taken as "go on".
  EXPECT_GE(g_Calls, 1);
  solver.reset();
  progress->Release();
}

TEST(ZelMathMarshSolverFailures, CodesAndMessages) {
  ZelTraceCapture trace;
  auto solver = NewSolver();
  solver->SetMute(1);
  EXPECT_EQ(solver->SolveTI(2, 1e-9), 1);  // nothing loaded
  PPCPtr array = PPCPtr::Adopt(ValueArray({ZelMathVector(0, 0, 0), ZelMathVector(1, 0, 0),
                                           ZelMathVector(0, 1, 0), ZelMathVector(0, 0, 1),
                                           ZelMathVector(1, 1, 1)}));
  solver->Load(array.Get());
  for (int order : {0, 9, -3}) {
    // Empties the capture so that the exact comparison below sees the message of this order alone.
    trace.Take();
    EXPECT_EQ(solver->SolveTI(order, 1e-9), 1);
    EXPECT_EQ(trace.Text(), "****ERROR: Error : Bad ORDER !! rc = 1\n");
  }
  EXPECT_EQ(solver->SolveTI(nullptr, 0.0, 1e-9), 1);
  // The casts choose the overload; a bare nullptr would be ambiguous between the array types.
  EXPECT_EQ(solver->Load(static_cast<ZelIMathMarshPPCArray*>(nullptr)), 1);
  EXPECT_EQ(solver->Load(static_cast<ZelIMathMarshLXYZCArray*>(nullptr)), 1);
  EXPECT_EQ(solver->Load(static_cast<ZelIMathMarshLSCArray*>(nullptr)), 1);
  // The refused null loads have left the five constraints alone.
  EXPECT_EQ(solver->NumberOfPunctualLoad(), 5);
  // Starts as a valid pointer so that the null found after the call is known to come from Clone.
  // The solver is still owned by the unique_ptr and is not leaked.
  ZelMathMarshSolver* clone = solver.get();
  EXPECT_EQ(solver->Clone(clone), 33);
  EXPECT_EQ(clone, nullptr);
  EXPECT_TRUE(trace.Contains("****ERROR: Clone Not implemented rc = 33"));
  EXPECT_FALSE(solver->IsStreamable());
  EXPECT_FALSE(solver->IsContainLSC());
  EXPECT_EQ(solver->GetCondNumberMinorant(), 0.0);
  ZelMathVector* poly = nullptr;
  double* sol = nullptr;
  double* rhs = nullptr;
  int count = 7;
  // These three queries answer 29 with constraints loaded but no successful solve.
  EXPECT_EQ(solver->GetPolyPart(poly, count), 29);
  EXPECT_EQ(solver->GetSolAndSecMember(sol, rhs, count), 29);
  EXPECT_EQ(solver->KeepSolAndSecMember(1), 29);
  // Before any solve: no conditioner, no driver.
  trace.Take();
  // Returns a plain 0 but also writes a report, which the next check reads.
  EXPECT_EQ(solver->GetConfusion(), 0.0);
  EXPECT_TRUE(trace.Contains(
      "*** ERROR : ( 0 ) Ptr null found in MathMarsh.m\\src\\ZelMathMarshSolverPriv"));
  ZelListValZelMathPoint centres;
  EXPECT_EQ(solver->GetConfusedCenter(centres), 666);
  double* weights = nullptr;
  EXPECT_EQ(solver->GetPolyWeight(weights, count, 10.0), 666);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(solver->GetEnergy(), 0.0);
  EXPECT_EQ(solver->GetResidu(), 0.0);
  // A replacement of an array that is not loaded.
  PPCPtr other = PPCPtr::Adopt(ValueArray({ZelMathVector(3, 3, 3)}));
  // Two different refusals: 1 when the array to replace is a real one that was never loaded, 666
  // when it is null.
  EXPECT_EQ(solver->ReplaceLoad(other.Get(), array.Get()), 1);
  EXPECT_TRUE(trace.Contains("****ERROR: PPCArray to replace not find ! rc = 1"));
  EXPECT_EQ(solver->ReplaceLoad(nullptr, array.Get()), 666);
  EXPECT_EQ(solver->LoadSymPlane(nullptr), 666);
}

// An LS record cannot be solved by this solver: the three-component solve is not available.
TEST(ZelMathMarshSolverFailures, LSRecordsAreNotSolved) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const auto points = ScatteredPoints(rng, 10, -1.0, 1.0);
  PPCPtr values = PPCPtr::Adopt(ValueArray(points));
  PPCPtr lsPoints = PPCPtr::Adopt(ValueArray({ZelMathVector(2, 2, 2), ZelMathVector(2.5, 2, 2)}));
  ZelIMathMarshLSCArray* ls = CreateMarshLSCArray(1);
  ls->AddRef();
  // A vector for each of the two points: x of the first and y of the second enter the same
  // equation, so the three components can no longer be solved one by one.
  const ZelMathVector rows[2] = {ZelMathVector(1, 0, 0), ZelMathVector(0, 1, 0)};
  ASSERT_EQ(ls->SetConstraint(0, lsPoints.Get(), rows, 1), 0);
  auto solver = NewSolver();
  solver->SetMute(1);
  solver->Load(values.Get());
  // The load itself is accepted; the refusal comes only from SolveTI, with code 200.
  ASSERT_EQ(solver->Load(ls), 0);
  EXPECT_EQ(solver->SolveTI(2, 1e-9), 200);
  EXPECT_TRUE(trace.Contains("****ERROR:  Solver Is KO rc = 200"));
  solver->Init();
  ls->Release();
}

// A record without PPC array refuses the whole LXYZC array, before anything is transformed.
TEST(ZelMathMarshSolverFailures, LXYZCArrayWithAnEmptyRecordIsRefusedWhole) {
  ZelTraceCapture trace;
  PPCPtr pair = PPCPtr::Adopt(ValueArray({ZelMathVector(1, 0, 0), ZelMathVector(0, 1, 0)}));
  ZelIMathMarshLXYZCArray* records = CreateMarshLXYZCArray(2);
  records->AddRef();
  const double diff[2] = {1.0, -1.0};
  records->SetConstraint(0, pair.Get(), ZelMathMxNFullMatrix(1, 2, diff));  // record 1 stays empty
  // A shift by 10 along x makes an early rewrite visible: had record 0 been transformed before
  // record 1 was found empty, its first point would read (11, 0, 0).
  const ZelMathTransformation shift(ZelMath3x3Matrix(1.0), ZelMathVector(10, 0, 0));
  ZelMathMarshSolverPriv solver(&shift, nullptr);
  EXPECT_EQ(solver.Load(records), 1);
  EXPECT_TRUE(
      trace.Contains("*** WARNING : Ptr null found in MathMarsh.m\\src\\ZelMathMarshSolverPriv"));
  // Nothing of the refused array is counted, not even its complete first record.
  EXPECT_EQ(solver.NumberOfPunctualLoad(), 0);
  ZelMathMarshPinpointConstraint* c = nullptr;
  pair->GetConstraint(0, c);
  EXPECT_EQ(c->Pnt(), ZelMathVector(1, 0, 0));
  records->Release();
}

// ---- settings, identity, lifetime
// ---------------------------------------------------------------------------

TEST(ZelMathMarshSolverSettings, LevelsAndKernelLevels) {
  // The calls build on each other, so their order matters. At level 15 the kernel level can be
  // raised to 2, and a later 0 leaves it there; at level 10 the same 0 is obeyed; a change to
  // level 16 puts it back to 1.
  auto solver = NewSolver();
  EXPECT_EQ(solver->GetLevel(), 14);
  EXPECT_EQ(solver->GetKernelLevel(), 1);
  solver->SetLevel(15);
  EXPECT_EQ(solver->GetKernelLevel(), 1);
  solver->SetKernelLevel(1);
  EXPECT_EQ(solver->GetKernelLevel(), 2);
  solver->SetKernelLevel(0);
  EXPECT_EQ(solver->GetKernelLevel(), 2);
  solver->SetLevel(10);
  solver->SetKernelLevel(0);
  EXPECT_EQ(solver->GetKernelLevel(), 0);
  solver->SetLevel(16);
  EXPECT_EQ(solver->GetKernelLevel(), 1);
}

TEST(ZelMathMarshSolverSettings, ClassNames) {
  auto solver = NewSolver();
  // Names of the class, of its base and of the front end are accepted. The comparison is sensitive
  // to case, and the empty name and a null pointer are answered with false.
  const struct {
    const char* name;
    bool answer;
  } table[] = {{"ZelMathMarshSolverPriv", true},
               {"ZelMathMarshSolver", true},
               {"ZelMathMarshBasicSolver", true},
               {"ZelMarshFunction", false},
               {"zelmathmarshsolver", false},
               {"", false},
               {nullptr, false}};
  // The message replaces a null name by a word because streaming a null character pointer is
  // undefined.
  for (const auto& row : table)
    EXPECT_EQ(solver->IsAKindOf(row.name), row.answer) << (row.name ? row.name : "null");
}

TEST(ZelMathMarshSolverSettings, ArraysAndPositions) {
  ZelTraceCapture trace;
  PPCPtr a = PPCPtr::Adopt(ValueArray({ZelMathVector(0, 0, 0), ZelMathVector(1, 0, 0)}));
  PPCPtr b = PPCPtr::Adopt(ValueArray({ZelMathVector(0, 1, 0)}));
  PPCPtr c = PPCPtr::Adopt(
      ValueArray({ZelMathVector(0, 0, 1), ZelMathVector(1, 1, 0), ZelMathVector(1, 1, 1)}));
  auto solver = NewSolver();
  solver->Load(a.Get());
  solver->Load(b.Get());
  // Positions count from 1, which leaves 0 free to mean "not loaded". Positions 0 and 3 are just
  // outside the two loaded arrays and give null.
  EXPECT_EQ(solver->LocatePPCA(b.Get()), 2);
  EXPECT_EQ(solver->LocatePPCA(c.Get()), 0);
  EXPECT_EQ(solver->GetPPCA(1), a.Get());
  EXPECT_EQ(solver->GetPPCA(0), nullptr);
  EXPECT_EQ(solver->GetPPCA(3), nullptr);
  EXPECT_EQ(solver->NumberOfPunctualLoad(), 3);
  // The new array takes the position of the old one, and the total follows its size: 2 + 1 = 3
  // constraints become 2 + 3 = 5.
  ASSERT_EQ(solver->ReplaceLoad(b.Get(), c.Get()), 0);
  EXPECT_EQ(solver->GetPPCA(2), c.Get());
  EXPECT_EQ(solver->NumberOfPunctualLoad(), 5);
}

TEST(ZelMathMarshSolverSettings, PreFunctionIsHeldAndApplied) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const auto points = ScatteredPoints(rng, 20, -1.0, 1.0);
  PPCPtr array = PPCPtr::Adopt(ValueArray(points));
  // A first fit serves as the pre-function g of the second: phi = x + g + f.
  auto first = NewSolver();
  first->SetMute(1);
  first->Load(array.Get());
  ASSERT_EQ(first->SolveTI(2, 1e-9), 0);
  // Borrowed from the first solver, with no reference taken by the test; it is the second solver
  // that must keep g alive later.
  ZelMathMarshFunction* g = first->GetResult();
  auto second = NewSolver();
  second->SetMute(1);
  second->Load(array.Get());
  ASSERT_EQ(second->SetPreFunc(g), 0);
  EXPECT_TRUE(second->IsActivatePreFunc());
  EXPECT_EQ(second->GetPreFunc(), g);
  ASSERT_EQ(second->SolveTI(2, 1e-9), 0);
  // g already carries the points to their targets: nothing is left for f.
  for (int k = 0; k < 5; ++k) {
    ZelMathVector v;
    second->GetResult()->Evaluate(points[static_cast<std::size_t>(k)], v);
    EXPECT_LE(MaxNorm(v), 1e-8);
  }
  // Switches g off without removing it. The next full solve must then put the whole displacement
  // back into f, as the check at points[0] confirms.
  second->ActivatePreFunc(0);
  EXPECT_FALSE(second->IsActivatePreFunc());
  ASSERT_EQ(second->SolveTI(2, 1e-9), 0);
  ZelMathVector v;
  second->GetResult()->Evaluate(points[0], v);
  EXPECT_LE(MaxNorm(v - Field(points[0])), 1e-8);
  // The second solver holds its own reference: the first may go.
  first.reset();
  ASSERT_EQ(second->SolveTIAgain(1), 0);
}

TEST(ZelMathMarshSolverSettings, TheFunctionOutlivesTheSolverWithItsOwnReference) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const auto points = ScatteredPoints(rng, 15, -1.0, 1.0);
  PPCPtr array = PPCPtr::Adopt(ValueArray(points));
  auto solver = NewSolver();
  solver->SetMute(1);
  solver->Load(array.Get());
  ASSERT_EQ(solver->SolveTI(2, 1e-9), 0);
  ZelMathMarshFunction* f = solver->GetResult();
  EXPECT_EQ(f, solver->GetFunction());
  // Must come before the reset: the solver gives up its reference when it is destroyed, and
  // without this one the function would go with it.
  f->AddRef();
  solver.reset();
  ZelMathVector v;
  ASSERT_EQ(f->Evaluate(points[2], v), 0);
  EXPECT_LE(MaxNorm(v - Field(points[2])), 1e-8);
  f->Release();
}

TEST(ZelMathMarshSolverSettings, MuteSilencesTheInformativeTraces) {
  ZelTestRng rng;
  PPCPtr array = PPCPtr::Adopt(ValueArray(ScatteredPoints(rng, 10, -1.0, 1.0)));
  for (unsigned char mute : {0, 1}) {
    // Created inside the loop so that the muted pass does not find the lines written by the first
    // one.
    ZelTraceCapture trace;
    auto solver = NewSolver();
    solver->SetMute(mute);
    solver->Load(array.Get());
    ASSERT_EQ(solver->SolveTI(2, 1e-9), 0);
    // The expected answer is the negation of the flag, so one line checks both passes. Other tests
    // run muted and still find their ERROR messages: mute concerns only the informative lines.
    EXPECT_EQ(trace.Contains("ZelMathMarshSolverImp::SolveTI _NbPPC = 10 , _NbLXYZC = 0\n"), !mute);
    EXPECT_EQ(trace.Contains("ZelMathMarshSolverPriv::SolveTI : MarshMallow_Energy = "), !mute);
  }
}

// The polynomial weights of the last solve's order come from the driver.
TEST(ZelMathMarshSolverSettings, PolyWeightsOfTheLastSolve) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  PPCPtr array = PPCPtr::Adopt(ValueArray(ScatteredPoints(rng, 20, -1.0, 1.0)));
  auto solver = NewSolver();
  solver->SetMute(1);
  solver->Load(array.Get());
  ASSERT_EQ(solver->SolveTI(2, 1e-9), 0);
  double* weights = nullptr;
  int count = 0;
  // Order 2 has four polynomial terms, hence four weights. For the argument 4.0 the first is 1 / 4
  // = 0.25 and the last is 1.
  ASSERT_EQ(solver->GetPolyWeight(weights, count, 4.0), 0);
  ASSERT_EQ(count, 4);
  EXPECT_DOUBLE_EQ(weights[0], 0.25);
  EXPECT_DOUBLE_EQ(weights[3], 1.0);
  // The array is allocated by the call and belongs to the caller.
  delete[] weights;
}

// ---- display
// ---------------------------------------------------------------------------------------------------

namespace {

// Stands in for a viewer: it keeps the points with their colour and layer and only counts the
// lines. The using declarations are needed because the two overrides would otherwise hide the
// other overloads of the base class.
class RecordingFactory : public ZelMathDebugFactory {
 public:
  using ZelMathDebugFactory::CreateLine;
  using ZelMathDebugFactory::CreatePoint;
  unsigned int CreatePoint(const ZelMathPoint& p, int colour, int layer, int) override {
    points.push_back({p, colour, layer});
    return 0;
  }
  unsigned int CreateLine(const ZelMathPoint&, const ZelMathPoint&, int, int, int) override {
    return ++lines;
  }
  struct Drawn {
    ZelMathPoint point;
    int colour, layer;
  };
  std::vector<Drawn> points;
  unsigned int lines = 0;
};

}  // namespace

TEST(ZelMathMarshSolverDisplay, ColoursStayInThePalette) {
  ZelTraceCapture trace;
  std::vector<PPCPtr> arrays;
  auto solver = NewSolver();
  // Twenty arrays against sixteen colours, so that the numbering has to wrap. The vector keeps a
  // reference on each array while the solver displays them.
  for (int i = 0; i < 20; ++i) {
    arrays.push_back(PPCPtr::Adopt(ValueArray({ZelMathVector(i, 0, 0)})));
    solver->Load(arrays.back().Get());
  }
  RecordingFactory factory;
  EXPECT_EQ(solver->DisplayPPCA(&factory), 20);
  ASSERT_EQ(factory.points.size(), 20u);
  EXPECT_EQ(factory.lines, 20u);
  // Colours go up from 0 and layers go down from 15, both modulo 16. For i = 16, (15 - 16) % 16 is
  // -1 in C++; adding 16 and reducing again gives layer 15, the same as for i = 0.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(factory.points[i].colour, i % 16);
    EXPECT_EQ(factory.points[i].layer, ((15 - i) % 16 + 16) % 16);
  }
}

TEST(ZelMathMarshSolverDisplay, WithoutFactoryTheConstraintsAreWritten) {
  ZelTraceCapture trace;
  PPCPtr array = PPCPtr::Adopt(CreateMarshPPCArray(1));
  array->AddRef();
  array->SetConstraint(
      0, ZelMathMarshPinpointConstraint(ZelMathVector(1, 2, 3), ZelMathVector(4, 5, 6), 1, 0, 2));
  auto solver = NewSolver();
  solver->Load(array.Get());
  // Returns 0 because no point is drawn; the constraints go to the trace instead.
  EXPECT_EQ(solver->DisplayPPCA(nullptr), 0);
  // The whole text is compared: the derivative orders, then the point, then the value, each on its
  // own line.
  EXPECT_EQ(trace.Text(), "PPC 0, 0order derive = ( 1 ; 0 ; 2 )\n(1, 2, 3)\n(4, 5, 6)\n");
}

// ---- solvers built from a stream and by copy
// ------------------------------------------------------

namespace {

// Forwards to the base constructor that reads a stream, so that the test can build such a solver
// directly.
class StreamedSolver : public ZelMathMarshSolverPriv {
 public:
  explicit StreamedSolver(ZelMathStream& stream) : ZelMathMarshSolverPriv(stream) {}
};

// Forwards to the base copy constructor in the same way; the argument is a plain solver, not
// another CopiedSolver.
class CopiedSolver : public ZelMathMarshSolverPriv {
 public:
  explicit CopiedSolver(const ZelMathMarshSolverPriv& other) : ZelMathMarshSolverPriv(other) {}
};

}  // namespace

// A solver around a function read back from its record: streamed (no SaveTarget), not done,
// without punctual load; it can still fit new constraints.
TEST(ZelMathMarshSolverStreamed, AroundAFunctionRecord) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const auto points = ScatteredPoints(rng, 15, -1.0, 1.0);
  PPCPtr array = PPCPtr::Adopt(ValueArray(points));
  auto solver = NewSolver();
  solver->SetMute(1);
  solver->Load(array.Get());
  ASSERT_EQ(solver->SolveTI(3, 1e-9), 0);
  ZelMathMemoryStream out(1712, false);
  // What is written is the record of the function, not of the solver: neither the constraints nor
  // the done state are in it.
  ASSERT_EQ(solver->GetResult()->Stream(out), 0);

  // A second stream reads from the bytes of the first, so reading starts at the beginning of the
  // record.
  ZelMathMemoryStream in(out.GetBytes());
  StreamedSolver streamed(in);
  EXPECT_TRUE(streamed.IsStreamed());
  EXPECT_FALSE(streamed.IsTransformed());
  EXPECT_FALSE(streamed.IsDone());
  EXPECT_EQ(streamed.NumberOfPunctualLoad(), 0);
  // The order is recovered from the function's record; no SolveTI has been run on this solver yet.
  EXPECT_EQ(streamed.GetOrder(), 3);
  streamed.SetMute(1);
  streamed.Load(array.Get());
  // An array is loaded by now, so the 33 does not come from an empty solver; the message names the
  // streamed origin as the reason.
  EXPECT_EQ(streamed.SaveTarget(), 33);
  EXPECT_TRUE(trace.Contains(" this is a streamed Object, SaveTarget() is not available rc = 33"));
  streamed.SetLevel(14);
  ASSERT_EQ(streamed.SolveTI(3, 1e-9), 0);
  EXPECT_LE(RelativeResidual(*streamed.GetResult(), points, Displacements(points)), 1e-8);
}

// A record cut short leaves the empty function after a report, and nothing worse.
TEST(ZelMathMarshSolverStreamed, TruncatedRecord) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  PPCPtr array = PPCPtr::Adopt(ValueArray(ScatteredPoints(rng, 15, -1.0, 1.0)));
  auto solver = NewSolver();
  solver->SetMute(1);
  solver->Load(array.Get());
  ASSERT_EQ(solver->SolveTI(2, 1e-9), 0);
  ZelMathMemoryStream out(1712, false);
  ASSERT_EQ(solver->GetResult()->Stream(out), 0);
  std::vector<unsigned char> bytes = out.GetBytes();
  // Half of the record is enough to begin reading and not enough to finish. The constructor has to
  // come through, and the checks below find an ordinary solver, not done and without load.
  bytes.resize(bytes.size() / 2);
  ZelMathMemoryStream in(bytes);
  StreamedSolver streamed(in);
  EXPECT_TRUE(streamed.IsStreamed());
  EXPECT_FALSE(streamed.IsDone());
  EXPECT_EQ(streamed.NumberOfPunctualLoad(), 0);
}

// A copy shares the loaded arrays, clones the pre-function and copies the plane; it starts
// without conditioner and driver, not done, and fits on its own.
TEST(ZelMathMarshSolverCopy, SharesArraysAndSolvesAlone) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const auto points = ScatteredPoints(rng, 15, -1.0, 1.0);
  PPCPtr array = PPCPtr::Adopt(ValueArray(points));
  auto first = NewSolver();
  first->SetMute(1);
  first->Load(array.Get());
  ASSERT_EQ(first->SolveTI(2, 1e-9), 0);
  auto source = NewSolver();
  source->SetMute(1);
  source->Load(array.Get());
  source->SetPreFunc(first->GetResult());
  // The pre-function is held but switched off, so the copy must carry over the flag as well as the
  // function.
  source->ActivatePreFunc(0);
  const ZelMathPlane plane;
  source->LoadSymPlane(&plane);
  // Changes a setting whose effect can be read after the copy's own solve: 0.5 x 2900 = 1450.
  source->SetScaleMaxDim(0.5);
  ASSERT_EQ(source->SolveTI(2, 1e-9), 0);

  CopiedSolver copy(*source);
  EXPECT_EQ(copy.GetPPCA(1), array.Get());
  EXPECT_EQ(copy.NumberOfPunctualLoad(), source->NumberOfPunctualLoad());
  EXPECT_FALSE(copy.IsDone());
  EXPECT_EQ(copy.GetConditionner(), nullptr);
  EXPECT_EQ(copy.GetSolverDriver(), nullptr);
  ASSERT_NE(copy.GetPreFunc(), nullptr);
  // A different object from the original: the pre-function is cloned and not shared, unlike the
  // arrays.
  EXPECT_NE(copy.GetPreFunc(), first->GetResult());
  EXPECT_FALSE(copy.IsActivatePreFunc());
  EXPECT_NE(copy.GetResult(), source->GetResult());
  EXPECT_EQ(copy.GetLevel(), 14);
  EXPECT_EQ(copy.GetKernelLevel(), 1);
  // Both originals are destroyed before the copy solves. Anything the copy still borrowed from
  // them would now be gone.
  source.reset();
  first.reset();
  copy.SetMute(1);
  ASSERT_EQ(copy.SolveTI(2, 1e-9), 0);
  // The scale came over with the copy. The plane does not halve the limit here, as it does for a
  // compact kernel at level 9.
  EXPECT_EQ(copy.GetMaxDimSystem(), 1450);
  EXPECT_LE(RelativeResidual(*copy.GetResult(), points, Displacements(points)), 1e-8);
}
