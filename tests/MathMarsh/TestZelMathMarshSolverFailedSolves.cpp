// What a caller of the solver front end sees when a fit cannot be made: non-finite numbers
// refused with nothing changed, coincident constraints named, a failed solve that leaves no
// half-changed function behind (run under AddressSanitizer too), and progress that only grows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "TestZelMathMarshSolverSupport.h"
#include "ZelIMathMarshLSCArray.h"
#include "ZelIMathMarshLXYZCArray.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshSolverPriv.h"
#include "ZelMathProgressContext.h"
#include "ZelMathStream.h"
#include "ZelTestSupport.h"
#include "ZelRefPtr.h"

using namespace zel_solver_test;

namespace {

using PPCPtr = ZelRefPtr<ZelIMathMarshPPCArray>;

std::unique_ptr<ZelMathMarshSolverPriv> NewSolver() {
  ZelMathMarshSolver* s = ZelCreateMathMarshBasicSolver(nullptr);
  auto solver = std::unique_ptr<ZelMathMarshSolverPriv>(static_cast<ZelMathMarshSolverPriv*>(s));
  solver->SetMute(1);
  return solver;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The values of the fitted function at a few points, to compare a function before and after.
std::vector<ZelMathVector> Probe(const ZelMathMarshFunction& f) {
  std::vector<ZelMathVector> values;
  for (int k = 0; k < 5; ++k) {
    ZelMathVector v;
    EXPECT_EQ(f.Evaluate(ZelMathVector(0.1 * k, -0.2 * k, 0.3), v), 0);
    values.push_back(v);
  }
  return values;
}

// Everything a caller can do with a function must be safe after any solve: evaluation answers
// a code or a defined value, a copy and a record never read past an array.
void UseTheFunction(ZelMathMarshSolverPriv& solver) {
  ZelMathMarshFunction* f = solver.GetResult();
  ZelMathVector v;
  const int rc = f->Evaluate(ZelMathVector(0.2, 0.1, -0.3), v);
  if (solver.IsDone()) {
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(std::isfinite(v.GetX()) && std::isfinite(v.GetY()) && std::isfinite(v.GetZ()));
  } else {
    EXPECT_NE(rc, 0);
  }
  ZelMathMarshFunction* copy = nullptr;
  f->Clone(copy, false);
  if (copy) {
    copy->AddRef();
    copy->Evaluate(ZelMathVector(0.2, 0.1, -0.3), v);
    copy->Release();
  }
  ZelMathMemoryStream stream(1, false);
  f->Stream(stream);
}

}  // namespace

// ---- non-finite numbers
// --------------------------------------------------------------------------

struct NonFiniteCase {
  const char* name;
  // Loads one array with a bad number into the solver; returns Load's result.
  std::function<int(ZelMathMarshSolverPriv&, ZelIMathMarshPPCArray* pair)> load;
  const char* message;
};

void PrintTo(const NonFiniteCase& c, std::ostream* os) {
  *os << c.name;
}

class ZelMathMarshSolverNonFiniteLoad : public ::testing::TestWithParam<NonFiniteCase> {};

// Every kind of number the caller hands in is refused at Load, with the array and the record,
// and nothing is loaded or rewritten.
TEST_P(ZelMathMarshSolverNonFiniteLoad, RefusedWithItsPlace) {
  const NonFiniteCase& c = GetParam();
  ZelTraceCapture trace;
  PPCPtr good = PPCPtr::Adopt(ValueArray({ZelMathVector(0, 0, 0), ZelMathVector(1, 0, 0),
                                          ZelMathVector(0, 1, 0), ZelMathVector(0, 0, 1),
                                          ZelMathVector(1, 1, 1)}));
  PPCPtr pair = PPCPtr::Adopt(ValueArray({ZelMathVector(2, 0, 0), ZelMathVector(0, 2, 0)}));
  const ZelMathTransformation shift(ZelMath3x3Matrix(1.0), ZelMathVector(10, 0, 0));
  ZelMathMarshSolverPriv solver(&shift, nullptr);
  solver.SetMute(1);
  ASSERT_EQ(solver.Load(good.Get()), 0);
  const int loads = solver.NumberOfPunctualLoad();
  ZelMathMarshPinpointConstraint* first = nullptr;
  pair->GetConstraint(0, first);
  const ZelMathVector before = first->Pnt();
  trace.Take();
  EXPECT_EQ(c.load(solver, pair.Get()), 2);
  const std::string expected = std::string("****ERROR: Non-finite number refused: ") + c.message +
                               " rc = 2 in file :MathMarsh.m\\src\\ZelMathMarshSolverPriv (";
  const std::string text = trace.Text();
  EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(solver.NumberOfPunctualLoad(), loads);
  EXPECT_EQ(solver.GetPPCA(2), nullptr);
  EXPECT_EQ(first->Pnt(), before);  // not moved into the solver's frame
}

INSTANTIATE_TEST_SUITE_P(
    Arrays, ZelMathMarshSolverNonFiniteLoad,
    ::testing::Values(NonFiniteCase{"PPCPoint",
                                    [](ZelMathMarshSolverPriv& s, ZelIMathMarshPPCArray* pair) {
                                      ZelMathMarshPinpointConstraint* c = nullptr;
                                      pair->GetConstraint(1, c);
                                      c->ChangePnt().SetCoord(0.0, kNaN, 0.0);
                                      return s.Load(pair);
                                    },
                                    "PPC array 2, record 1 (point)"},
                      NonFiniteCase{"PPCTarget",
                                    [](ZelMathMarshSolverPriv& s, ZelIMathMarshPPCArray* pair) {
                                      pair->SetValue(0, ZelMathVector(kInf, 0.0, 0.0));
                                      return s.Load(pair);
                                    },
                                    "PPC array 2, record 0 (target)"},
                      NonFiniteCase{"PPCDerivative",
                                    [](ZelMathMarshSolverPriv& s, ZelIMathMarshPPCArray* pair) {
                                      pair->SetConstraint(
                                          1, ZelMathMarshPinpointConstraint(
                                                 ZelMathVector(0, 2, 0),
                                                 ZelMathVector(1.0, 0.0, -kInf), 1, 0, 0));
                                      return s.Load(pair);
                                    },
                                    "PPC array 2, record 1 (derivative value)"},
                      NonFiniteCase{"LXYZCCoefficient",
                                    [](ZelMathMarshSolverPriv& s, ZelIMathMarshPPCArray* pair) {
                                      ZelIMathMarshLXYZCArray* records = CreateMarshLXYZCArray(1);
                                      records->AddRef();
                                      const double row[2] = {1.0, kNaN};
                                      records->SetConstraint(0, pair,
                                                             ZelMathMxNFullMatrix(1, 2, row));
                                      const int rc = s.Load(records);
                                      records->Release();
                                      return rc;
                                    },
                                    "LXYZC array 1, record 0 (coefficient 0, 1)"},
                      NonFiniteCase{"LXYZCPoint",
                                    [](ZelMathMarshSolverPriv& s, ZelIMathMarshPPCArray* pair) {
                                      ZelIMathMarshLXYZCArray* records = CreateMarshLXYZCArray(1);
                                      records->AddRef();
                                      const double row[2] = {1.0, -1.0};
                                      records->SetConstraint(0, pair,
                                                             ZelMathMxNFullMatrix(1, 2, row));
                                      pair->SetValue(1, ZelMathVector(0.0, kNaN, 0.0));
                                      const int rc = s.Load(records);
                                      records->Release();
                                      return rc;
                                    },
                                    "LXYZC array 1, record 0, PPC record 1 (target)"},
                      NonFiniteCase{"LSCVector",
                                    [](ZelMathMarshSolverPriv& s, ZelIMathMarshPPCArray* pair) {
                                      ZelIMathMarshLSCArray* ls = CreateMarshLSCArray(1);
                                      ls->AddRef();
                                      const ZelMathVector rows[4] = {
                                          ZelMathVector(1, 0, 0), ZelMathVector(0, 1, 0),
                                          ZelMathVector(0, 0, 1), ZelMathVector(0, kNaN, 0)};
                                      ls->SetConstraint(0, pair, rows, 2);
                                      const int rc = s.Load(ls);
                                      ls->Release();
                                      return rc;
                                    },
                                    "LSC array 1, record 0 (row 1, vector 1)"}),
    [](const ::testing::TestParamInfo<NonFiniteCase>& info) { return info.param.name; });

// Arrays may change after Load: the solve checks them again and refuses before anything
// changes, so that the earlier fit stays as it was, valid and bit for bit.
TEST(ZelMathMarshSolverNonFiniteSolve, RefusedWithNothingChanged) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  PPCPtr array = PPCPtr::Adopt(ValueArray(ScatteredPoints(rng, 30, -1.0, 1.0)));
  auto solver = NewSolver();
  ASSERT_EQ(solver->Load(array.Get()), 0);
  ASSERT_EQ(solver->SolveTI(2, 1e-9), 0) << trace.Text();
  const std::vector<ZelMathVector> before = Probe(*solver->GetResult());
  const int sources = solver->GetResult()->GetNumberOfSources();
  array->SetValue(7, ZelMathVector(0.0, kNaN, 0.0));
  trace.Take();
  EXPECT_EQ(solver->SolveTI(3, 1e-9), 2);
  EXPECT_TRUE(trace.Contains(
      "****ERROR: Non-finite number refused: PPC array 1, record 7 (target) rc = 2"));
  EXPECT_EQ(solver->GetOrder(), 2);  // not raised to the order asked
  EXPECT_EQ(solver->SolveTIAgain(1), 2);
  ZelMathMarshExternFunction* kernel = CreateZelMathMarshWuFunction(3, 0.9, 1);
  kernel->AddRef();
  EXPECT_EQ(solver->SolveTI(kernel, 0.0, 1e-9), 2);
  EXPECT_EQ(ZelMathMarshFunctionImp::DownCast(solver->GetResult())->GetExternRadial(), nullptr);
  kernel->Release();
  EXPECT_TRUE(solver->IsDone());
  EXPECT_EQ(solver->GetResult()->GetNumberOfSources(), sources);
  const std::vector<ZelMathVector> after = Probe(*solver->GetResult());
  for (std::size_t k = 0; k < before.size(); ++k) EXPECT_EQ(after[k], before[k]);
  // A finite value again: the solver solves as before.
  array->SetValue(7, ZelMathVector(0.0, 0.0, 0.0));
  EXPECT_EQ(solver->SolveTI(2, 1e-9), 0);
  // A frozen frame is a number of the caller's too.
  solver->FreezeScale(ZelMathPoint(0.0, kInf, 0.0), 2.0);
  trace.Take();
  EXPECT_EQ(solver->SolveTI(2, 1e-9), 2);
  EXPECT_TRUE(trace.Contains("Non-finite number refused: frozen centre and scale (FreezeScale)"));
  EXPECT_TRUE(solver->IsDone());
}

// ---- coincident constraints -------------------------------------------------------------------

// With a confusion tolerance of 0 two constraints at exactly the same point stay two centres:
// the solve fails as before, and the report names both in the caller's terms.
TEST(ZelMathMarshSolverCoincident, TheTwoRecordsAreNamed) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const auto points = ScatteredPoints(rng, 20, -1.0, 1.0, 0.1);
  PPCPtr first = PPCPtr::Adopt(ValueArray(points));
  PPCPtr second =
      PPCPtr::Adopt(ValueArray({ZelMathVector(3.0, 3.0, 3.0), points[4], ZelMathVector(-3, 2, 1)}));
  auto solver = NewSolver();
  solver->Load(first.Get());
  solver->Load(second.Get());
  EXPECT_EQ(solver->SolveTI(2, 0.0), 200);
  EXPECT_TRUE(trace.Contains(
      "****ERROR: Coincident constraints: PPC array 1 record 4 and PPC array 2 record 1 have the "
      "same point and derivative orders; a positive confusion tolerance merges them rc = 200"))
      << trace.Text();
  EXPECT_TRUE(trace.Contains("****ERROR:  Solver Is KO rc = 200"));
  EXPECT_FALSE(solver->IsDone());
  UseTheFunction(*solver);
  // A positive tolerance merges them and the fit goes through.
  trace.Take();
  EXPECT_EQ(solver->SolveTI(2, 1e-9), 0) << trace.Text();
  EXPECT_FALSE(trace.Contains("Coincident"));
}

// ---- failed solves after a successful one ------------------------------------------------------

namespace {

int g_CallsLeft = 0;
unsigned char StopWhenCounted(int, int) {
  return --g_CallsLeft < 0 ? 1 : 0;
}

// The arrays a case creates, alive until the solver that holds their pointers is gone.
struct Arrays {
  std::vector<PPCPtr> ppc;
  std::vector<ZelIMathMarshLSCArray*> ls;
  ~Arrays() {
    for (ZelIMathMarshLSCArray* a : ls) a->Release();
  }
};

struct FailureCase {
  const char* name;
  // Makes the next SolveTI(2, ...) fail; returns the code that solve must give.
  std::function<int(ZelMathMarshSolverPriv&, Arrays& keep)> arrange;
  bool stillDone;  // a refusal before anything changed keeps the earlier fit
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class ZelMathMarshSolverFailedSolve : public ::testing::TestWithParam<FailureCase> {};

}  // namespace

// A successful solve, then a solve that fails in each way a solve can fail, then every use of
// the function: no read outside an array (AddressSanitizer), a code or a defined value.
TEST_P(ZelMathMarshSolverFailedSolve, LeavesNoHalfChangedFunction) {
  const FailureCase& c = GetParam();
  ZelTraceCapture trace;
  ZelTestRng rng;
  Arrays keep;
  keep.ppc.push_back(PPCPtr::Adopt(ValueArray(ScatteredPoints(rng, 25, -1.0, 1.0))));
  auto solver = NewSolver();
  solver->Load(keep.ppc.back().Get());
  ASSERT_EQ(solver->SolveTI(2, 1e-9), 0) << trace.Text();
  UseTheFunction(*solver);
  const int expected = c.arrange(*solver, keep);
  EXPECT_EQ(solver->SolveTI(2, 1e-9), expected) << trace.Text();
  EXPECT_EQ(solver->IsDone(), c.stillDone);
  UseTheFunction(*solver);
  solver->SetProgressContext(nullptr);
  solver->Init();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ZelMathMarshSolverFailedSolve,
    ::testing::Values(FailureCase{"LSRecords",
                                  [](ZelMathMarshSolverPriv& s, Arrays& keep) {
                                    keep.ppc.push_back(PPCPtr::Adopt(ValueArray(
                                        {ZelMathVector(2, 2, 2), ZelMathVector(2.5, 2, 2),
                                         ZelMathVector(2, 2.5, 2)})));
                                    ZelIMathMarshLSCArray* ls = CreateMarshLSCArray(1);
                                    ls->AddRef();
                                    keep.ls.push_back(ls);
                                    const ZelMathVector rows[3] = {ZelMathVector(1, 0, 0),
                                                                   ZelMathVector(0, 1, 0),
                                                                   ZelMathVector(0, 0, 1)};
                                    ls->SetConstraint(0, keep.ppc.back().Get(), rows, 1);
                                    s.Load(ls);
                                    return 200;
                                  },
                                  false},
                      FailureCase{"Interruption",
                                  [](ZelMathMarshSolverPriv& s, Arrays& keep) {
                                    keep.ppc.push_back(
                                        PPCPtr::Adopt(ValueArray({ZelMathVector(3, 3, 3)})));
                                    s.Load(keep.ppc.back().Get());
                                    g_CallsLeft = 1;  // stops in the middle of the solve
                                    ZelMathProgressContext* p =
                                        new ZelMathProgressContext(StopWhenCounted, 0, 100);
                                    s.SetProgressContext(p);
                                    return 110;
                                  },
                                  false},
                      FailureCase{"TooManyConstraints",
                                  [](ZelMathMarshSolverPriv& s, Arrays& keep) {
                                    keep.ppc.push_back(
                                        PPCPtr::Adopt(ValueArray({ZelMathVector(3, 3, 3)})));
                                    s.Load(keep.ppc.back().Get());
                                    s.SetScaleMaxDim(0.01);
                                    return 1;
                                  },
                                  false},
                      FailureCase{"RefusedInput",
                                  [](ZelMathMarshSolverPriv& s, Arrays& keep) {
                                    keep.ppc.front()->SetValue(3, ZelMathVector(kNaN, 0, 0));
                                    (void)s;
                                    return 2;
                                  },
                                  true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// The driver's "not available" answer to LS records fails the solve even after a successful
// solve left the driver done.
TEST(ZelMathMarshSolverFailedSolve, LSRecordsAfterASuccessfulSolve) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  PPCPtr values = PPCPtr::Adopt(ValueArray(ScatteredPoints(rng, 10, -1.0, 1.0)));
  PPCPtr lsPoints = PPCPtr::Adopt(ValueArray({ZelMathVector(2, 2, 2), ZelMathVector(2.5, 2, 2)}));
  ZelIMathMarshLSCArray* ls = CreateMarshLSCArray(1);
  ls->AddRef();
  const ZelMathVector rows[2] = {ZelMathVector(1, 0, 0), ZelMathVector(0, 1, 0)};
  ASSERT_EQ(ls->SetConstraint(0, lsPoints.Get(), rows, 1), 0);
  auto solver = NewSolver();
  solver->Load(values.Get());
  ASSERT_EQ(solver->SolveTI(2, 1e-9), 0);
  ASSERT_EQ(solver->Load(ls), 0);
  trace.Take();
  EXPECT_EQ(solver->SolveTI(2, 1e-9), 200);
  EXPECT_TRUE(trace.Contains("****ERROR:  Solver Is KO rc = 200"));
  EXPECT_FALSE(solver->IsDone());
  EXPECT_EQ(solver->SolveTIAgain(1), 1);  // nothing done to solve again
  ZelMathMarshFunctionImp* f = ZelMathMarshFunctionImp::DownCast(solver->GetResult());
  EXPECT_GE(f->GetNumberOfCoefficients(), 0);
  UseTheFunction(*solver);
  solver->Init();
  ls->Release();
}

// ---- progress ---------------------------------------------------------------------------------

namespace {

std::vector<int> g_Values;
int g_StopAt = -1;  // index of the report that asks to stop, -1 never
unsigned char Record(int value, int) {
  g_Values.push_back(value);
  return static_cast<int>(g_Values.size()) - 1 == g_StopAt ? 1 : 0;
}

bool NonDecreasing(const std::vector<int>& v) {
  return std::is_sorted(v.begin(), v.end());
}

std::string Show(const std::vector<int>& v) {
  std::string s;
  for (int x : v) s += std::to_string(x) + " ";
  return s;
}

}  // namespace

// A real fit (assembly, reduced basis, factorisation by blocks of 200 columns, substitutions):
// the callback sees values that only grow and one 100, at the end; the same for a solve again.
TEST(ZelMathMarshSolverProgress, OnlyGrowsAndEndsOnceAtTheTop) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  PPCPtr array = PPCPtr::Adopt(ValueArray(ScatteredPoints(rng, 700, -1.0, 1.0, 0.01)));
  auto solver = NewSolver();
  ZelMathProgressContext* progress = new ZelMathProgressContext(Record, 0, 100);
  progress->AddRef();
  solver->SetProgressContext(progress);
  solver->Load(array.Get());
  for (int pass = 0; pass < 2; ++pass) {
    g_Values.clear();
    g_StopAt = -1;
    ASSERT_EQ(pass == 0 ? solver->SolveTI(3, 1e-9) : solver->SolveTIAgain(1), 0) << trace.Text();
    EXPECT_GE(g_Values.size(), pass == 0 ? 8u : 3u) << Show(g_Values);
    EXPECT_TRUE(NonDecreasing(g_Values)) << Show(g_Values);
    ASSERT_FALSE(g_Values.empty());
    EXPECT_EQ(g_Values.back(), 100) << Show(g_Values);
    EXPECT_EQ(std::count(g_Values.begin(), g_Values.end(), 100), 1) << Show(g_Values);
  }
  solver.reset();
  progress->Release();
}

// A stop asked at any report of the fit: 110, never a 100, the values up to it growing.
TEST(ZelMathMarshSolverProgress, InterruptionAtAnyReport) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  PPCPtr array = PPCPtr::Adopt(ValueArray(ScatteredPoints(rng, 450, -1.0, 1.0, 0.01)));
  // How many reports a whole fit makes.
  int reports = 0;
  {
    auto solver = NewSolver();
    ZelMathProgressContext* progress = new ZelMathProgressContext(Record, 0, 100);
    solver->SetProgressContext(progress);
    solver->Load(array.Get());
    g_Values.clear();
    g_StopAt = -1;
    ASSERT_EQ(solver->SolveTI(3, 1e-9), 0);
    reports = static_cast<int>(g_Values.size());
  }
  ASSERT_GE(reports, 4);
  for (int stop = 0; stop < reports - 1; ++stop) {
    auto solver = NewSolver();
    ZelMathProgressContext* progress = new ZelMathProgressContext(Record, 0, 100);
    solver->SetProgressContext(progress);
    solver->Load(array.Get());
    g_Values.clear();
    g_StopAt = stop;
    EXPECT_EQ(solver->SolveTI(3, 1e-9), 110) << "stop at report " << stop;
    EXPECT_FALSE(solver->IsDone());
    EXPECT_TRUE(NonDecreasing(g_Values)) << Show(g_Values);
    EXPECT_EQ(std::count(g_Values.begin(), g_Values.end(), 100), 0) << Show(g_Values);
    EXPECT_EQ(static_cast<int>(g_Values.size()), stop + 1) << Show(g_Values);
    UseTheFunction(*solver);
  }
}
