// Objects shared between threads:
//  - reference counts taken and dropped by several threads at once, for every counted class,
//    and the last Release coming from any thread;
//  - one software configuration shared by solvers created, used and deleted in several threads;
//  - functions evaluated by several threads at once without cache mode: the first evaluation
//    of a compact function, which builds the box cache, and every kernel family by the direct
//    sum and the box layouts, compared bit for bit with one thread in cache mode;
//  - failure codes of one call that do not leak into another thread's call;
//  - per-thread clones of a function in cache mode.
// Kept short: the suite runs under ThreadSanitizer on small machines.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "TestZelMathMarshFunctionSupport.h"
#include "TestZelMathMarshSolverSupport.h"
#include "ZelBaseUnknown.h"
#include "ZelIMathMarshLSCArray.h"
#include "ZelIMathMarshLXYZCArray.h"
#include "ZelIMathMarshPPCArray.h"
#include "ZelMathFaultEllipse.h"
#include "ZelMathMarshExternAsymptoticFunction.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathMarshExternSolElem.h"
#include "ZelMathMarshExternSolElemPWP.h"
#include "ZelMathMarshExternWuFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshMetric.h"
#include "ZelMathMarshSolver.h"
#include "ZelMathPlane.h"
#include "ZelMathProgressContext.h"
#include "ZelSoftwareConfiguration.h"
#include "ZelTestSupport.h"

namespace {

constexpr int kThreads = 8;

// Runs body(t) on kThreads threads that start together.
void RunTogether(const std::function<void(int)>& body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      body(t);
    });
  for (std::thread& thread : threads) thread.join();
}

// Bitwise equality of two vectors (NaN included).
bool SameBits(const ZelMathVector& a, const ZelMathVector& b) {
  for (int k = 0; k < 3; ++k) {
    const double x = a[k], y = b[k];
    if (std::memcmp(&x, &y, sizeof(double)) != 0) return false;
  }
  return true;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// ---- Reference counts -------------------------------------------------------------------------

// A counted object as the storm sees it: take and drop one reference, read the count, and let
// the test's own reference go at the end.
struct Counted {
  const char* Name;
  std::function<int()> AddRef;
  std::function<int()> Release;
  std::function<int()> Count;
  std::function<void()> Drop;
};

class CountingMetric : public ZelMathMarshMetric {
 public:
  static std::atomic<int> Destroyed;

 protected:
  ~CountingMetric() override { Destroyed.fetch_add(1); }
  int ComputeMetric(const ZelMathPoint& p, const ZelMathPoint& source, ZelMathVector& difference,
                    const Accelerator*, int, bool) override {
    difference = source - p;
    return 0;
  }
};
std::atomic<int> CountingMetric::Destroyed{0};

class CountingUnknown : public ZelBaseUnknown {
 public:
  static std::atomic<int> Destroyed;

 protected:
  ~CountingUnknown() override { Destroyed.fetch_add(1); }
};
std::atomic<int> CountingUnknown::Destroyed{0};

ZelMathMarshExternSolElem* MakeElement(int degree = 3, int intervals = 12) {
  ZelMathMarshExternSolElem* element = CreateZelMathMarshExternSolElemPWP(degree, intervals, 1);
  double* knots = GetKnotsZelMathMarshExternSolElemPWP(element);
  double* coefs = GetCoefPolZelMathMarshExternSolElemPWP(element);
  double* shifts = GetShiftPolZelMathMarshExternSolElemPWP(element);
  for (int i = 0; i <= intervals; ++i) knots[i] = 0.25 * i;
  for (int l = 0; l < intervals; ++l) {
    shifts[l] = knots[l];
    for (int j = 0; j <= degree; ++j) coefs[l * (degree + 1) + j] = std::cos(0.7 * l + j) / (j + 1);
  }
  return element;
}

// Every counted class: 8 threads take and drop references 2000 times each while the test holds
// one; the count must come back to 1 exactly (a lost update leaves another value, or destroys
// the object under the threads' feet).
TEST(ReferenceCountThreads, ConcurrentAddRefAndReleaseKeepTheCount) {
  ZelTraceCapture trace;  // the asymptotic kernel writes its coefficients
  std::vector<Counted> objects;
  {
    auto* c = new ZelSoftwareConfiguration(14);
    objects.push_back({"configuration", [c] { return c->AddRef(); }, [c] { return c->Release(); },
                       [c] { return c->GetRefCount(); }, [c] { c->Release(); }});
  }
  {
    auto* k = ZelMathMarshExternWuFunction::DownCast(CreateZelMathMarshWuFunction(3, 0.5, 2));
    objects.push_back({"Wu kernel (16-bit count)", [k] { return k->AddRef(); },
                       [k] { return k->Release(); }, [k] { return k->GetRefCount(); },
                       [k] { k->Release(); }});
  }
  {
    auto* k = dynamic_cast<ZelMathMarshExternAsymptoticFunction*>(
        CreateZelMathMarshAsymptoticFunction(2.0));
    objects.push_back({"asymptotic kernel", [k] { return k->AddRef(); },
                       [k] { return k->Release(); }, [k] { return k->GetRefCount(); },
                       [k] { k->Release(); }});
  }
  {
    auto* e = static_cast<ZelMathMarshExternSolElemPWP*>(MakeElement());
    objects.push_back({"element", [e] { return e->AddRef(); }, [e] { return e->Release(); },
                       [e] { return e->GetRefCount(); }, [e] { e->Release(); }});
  }
  {
    auto* f = new ZelMathMarshFunctionImp();
    // The function's own count is not readable: AddRef tells it.
    objects.push_back({"function", [f] { return f->AddRef(); }, [f] { return f->Release(); },
                       [f] {
                         const int n = f->AddRef() - 1;
                         f->Release();
                         return n;
                       },
                       [f] { f->Release(); }});
  }
  {
    ZelIMathMarshPPCArray* a = CreateMarshPPCArray(3);
    objects.push_back({"PPC array", [a] { return a->AddRef(); }, [a] { return a->Release(); },
                       [a] { return a->GetRefCount(); }, [a] { a->Release(); }});
  }
  {
    ZelIMathMarshLXYZCArray* a = CreateMarshLXYZCArray(2);
    objects.push_back({"LXYZ array", [a] { return a->AddRef(); }, [a] { return a->Release(); },
                       [a] { return a->GetRefCount(); }, [a] { a->Release(); }});
  }
  {
    ZelIMathMarshLSCArray* a = CreateMarshLSCArray(2);
    objects.push_back({"LS array", [a] { return a->AddRef(); }, [a] { return a->Release(); },
                       [a] { return a->GetRefCount(); }, [a] { a->Release(); }});
  }
  {
    auto* p = new ZelMathProgressContext(nullptr, 0.0, 100.0);
    objects.push_back({"progress context", [p] { return p->AddRef(); },
                       [p] { return p->Release(); },
                       [p] {
                         const int n = p->AddRef() - 1;
                         p->Release();
                         return n;
                       },
                       [p] { p->Release(); }});
  }
  {
    auto* m = new CountingMetric();
    objects.push_back({"metric", [m] { return m->AddRef(); }, [m] { return m->Release(); },
                       [m] { return m->GetRefCount(); }, [m] { m->Release(); }});
  }
  {
    auto* e = new ZelMathFaultEllipse(ZelMathPoint(0, 0, 0), 0.1, 0.2, 0.3, ZelMathVector(0, 1, 0),
                                      ZelMathVector(0, 0, 1), ZelMathVector(0, 1, 1));
    objects.push_back({"fault ellipse", [e] { return e->AddRef(); }, [e] { return e->Release(); },
                       [e] { return e->GetRefCount(); }, [e] { e->Release(); }});
  }

  for (Counted& o : objects) {
    ASSERT_EQ(1, o.AddRef()) << o.Name;
    std::atomic<int> bad{0};
    RunTogether([&](int) {
      for (int r = 0; r < 2000; ++r) {
        if (o.AddRef() < 2) bad.fetch_add(1);
        o.Release();
      }
    });
    EXPECT_EQ(0, bad.load()) << o.Name;
    EXPECT_EQ(1, o.Count()) << o.Name;
    o.Drop();
  }
}

// Eight holders release one object at the same moment: it is destroyed once, by whichever
// Release came last.
TEST(ReferenceCountThreads, LastReleaseFromAnyThreadDestroysOnce) {
  CountingMetric::Destroyed = 0;
  CountingUnknown::Destroyed = 0;
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    ZelMathMarshMetric* metric = new CountingMetric();
    ZelBaseUnknown* unknown = new CountingUnknown();
    for (int t = 0; t < kThreads; ++t) {
      metric->AddRef();
      unknown->AddRef();
    }
    RunTogether([&](int) {
      metric->Release();
      unknown->Release();
    });
  }
  EXPECT_EQ(kRounds, CountingMetric::Destroyed.load());
  EXPECT_EQ(kRounds, CountingUnknown::Destroyed.load());
}

// ---- One configuration, solvers in eight threads ----------------------------------------------

// Fits 30 value constraints with a solver built on `config` and returns the fitted function's
// values at the probes.
std::vector<ZelMathVector> FitAndEvaluate(const ZelSoftwareConfiguration* config,
                                          const std::vector<ZelMathVector>& points,
                                          const std::vector<ZelMathVector>& probes, int& rc) {
  std::vector<ZelMathVector> values(probes.size());
  ZelMathMarshSolver* solver = ZelCreateMathMarshBasicSolver(config);
  ZelIMathMarshPPCArray* array = zel_solver_test::ValueArray(points);
  rc = solver->Load(array);
  if (rc == 0) rc = solver->SolveTI(2, 1e-6);
  ZelMathMarshFunction* f = rc == 0 ? solver->GetResult() : nullptr;
  for (std::size_t i = 0; f && i < probes.size() && rc == 0; ++i)
    rc = f->Evaluate(probes[i], values[i]);
  delete solver;
  array->Release();
  return values;
}

TEST(SharedConfigurationThreads, SolversOfEightThreadsShareOneConfiguration) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  auto* config = new ZelSoftwareConfiguration(14);
  config->AddRef();
  const std::vector<ZelMathVector> points = zel_solver_test::ScatteredPoints(rng, 30, -1.0, 1.0);
  std::vector<ZelMathVector> probes;
  for (int i = 0; i < 10; ++i) probes.push_back(RandomVector(rng, -1.0, 1.0));
  int rc = -1;
  const std::vector<ZelMathVector> expected = FitAndEvaluate(config, points, probes, rc);
  ASSERT_EQ(0, rc) << trace.Text();

  constexpr int kRounds = 3;
  std::vector<int> mismatches(kThreads, 0), failures(kThreads, 0);
  RunTogether([&](int t) {
    for (int r = 0; r < kRounds; ++r) {
      int code = -1;
      const std::vector<ZelMathVector> values = FitAndEvaluate(config, points, probes, code);
      if (code != 0) ++failures[t];
      for (std::size_t i = 0; i < probes.size(); ++i)
        mismatches[t] += !SameBits(expected[i], values[i]);
    }
  });
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(0, failures[t]) << "thread " << t;
    EXPECT_EQ(0, mismatches[t]) << "thread " << t;
  }
  // Every solver and function took and gave back its reference: only the test's is left.
  EXPECT_EQ(1, config->GetRefCount());
  config->Release();
}

// ---- Functions evaluated by several threads without cache mode --------------------------------

enum class Kernel { Builtin, Wu, Wendland, Asymptotic, Element };

struct SharedCase {
  const char* Name;
  Kernel Kind;
  int Order;       // order of the polynomial part (and exponent of the built-in kernel)
  double Radius;   // support radius of the Wu / Wendland kernels (normalised)
  short Level;     // code level: 7 or more builds a box cache when R2Max <= 1
  bool Symmetric;  // mirror about z' = 0
  bool DerivativeSources;
  double MultiQuadC;  // built-in kernel only
  int MaxOrder;       // derivatives asked: all patterns up to this total order (at most 6)
};

// Test names in listings: the case's name rather than its bytes.
void PrintTo(const SharedCase& c, std::ostream* os) {
  *os << c.Name;
}

ZelMathMarshExternFunction* MakeKernel(const SharedCase& c) {
  switch (c.Kind) {
    case Kernel::Wu:
      return CreateZelMathMarshWuFunction(3, c.Radius, 2);
    case Kernel::Wendland:
      return CreateZelMathMarshWedlandFunction(3, c.Radius, 1);
    case Kernel::Asymptotic:
      return CreateZelMathMarshAsymptoticFunction(2.0);
    case Kernel::Element:
      return MakeElement();
    default:
      return nullptr;
  }
}

// A function of `data` with the case's kernel, symmetry and modes.
void MakeFunction(ZelMathMarshFunctionImp& f, const ZelFunctionData& data, const SharedCase& c,
                  bool cacheMode) {
  FillFunction(f, data);
  if (ZelMathMarshExternFunction* kernel = MakeKernel(c)) f.SetExternSolEm(kernel);
  if (c.MultiQuadC > 0.0) {
    ASSERT_EQ(0, f.SetMultiQuadC(c.MultiQuadC));
  }
  if (c.Symmetric) {
    ZelMathPlane horizontal;
    ASSERT_EQ(0, f.SetSymPlane(&horizontal));
  }
  f.SetHasCache(cacheMode);
}

// The derivative requests of a case: the value first, then patterns up to MaxOrder, at most 6
// per call.
void Requests(const SharedCase& c, std::vector<int>& dx, std::vector<int>& dy,
              std::vector<int>& dz) {
  dx.assign(1, 0);
  dy.assign(1, 0);
  dz.assign(1, 0);
  for (const std::array<int, 3>& p : DerivativePatterns(c.MaxOrder)) {
    if (dx.size() == ZelMathMarshFunctionImp::kMaxDerivatives) break;
    dx.push_back(p[0]);
    dy.push_back(p[1]);
    dz.push_back(p[2]);
  }
}

class SharedEvaluationThreads : public ::testing::TestWithParam<SharedCase> {};

// A fresh function (no box cache yet) without cache mode, evaluated first by eight threads at
// once: every thread gets, bit for bit, what one thread gets from the same function in cache
// mode; a compact function builds its box cache exactly once ("Nb boxes = " is written once).
TEST_P(SharedEvaluationThreads, EightThreadsGiveTheSingleThreadValues) {
  const SharedCase& c = GetParam();
  ZelTraceCapture trace;
  ZelTestRng rng;
  ZelFunctionData data = RandomData(rng, 150, c.Order, 1.0, c.DerivativeSources, c.Symmetric);
  data.Level = c.Level;
  data.Centre = ZelMathVector(0.5, -0.25, 1.0);
  data.Scale = 0.8;
  std::vector<ZelMathVector> points;
  for (int i = 0; i < 40; ++i)
    points.push_back(data.Centre + RandomVector(rng, -1.3, 1.3) * (1.0 / data.Scale));
  std::vector<int> dx, dy, dz;
  Requests(c, dx, dy, dz);
  const int count = static_cast<int>(dx.size());

  const auto reference = ZelNewFunction();
  MakeFunction(*reference, data, c, true);
  std::vector<ZelMathVector> expected(points.size() * count);
  for (std::size_t i = 0; i < points.size(); ++i)
    ASSERT_EQ(0, reference->EvaluateDerivatives(points[i], count, dx.data(), dy.data(), dz.data(),
                                               &expected[i * count]))
        << trace.Text();
  const bool boxed = reference->GetBoxes() != nullptr;

  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    const auto f = ZelNewFunction();
    MakeFunction(*f, data, c, false);
    f->SetMute(false);  // so that every build of the box cache leaves its line
    trace.Take();
    std::vector<int> mismatches(kThreads, 0), failures(kThreads, 0);
    RunTogether([&](int t) {
      std::vector<ZelMathVector> values(count);
      // Each thread walks the points from its own start.
      for (std::size_t n = 0; n < points.size(); ++n) {
        const std::size_t i = (n + 5 * t) % points.size();
        if (f->EvaluateDerivatives(points[i], count, dx.data(), dy.data(), dz.data(),
                                  values.data()) != 0)
          ++failures[t];
        for (int k = 0; k < count; ++k)
          mismatches[t] += !SameBits(expected[i * count + k], values[k]);
      }
    });
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(0, failures[t]) << "round " << round << " thread " << t;
      EXPECT_EQ(0, mismatches[t]) << "round " << round << " thread " << t;
    }
    const std::string text = trace.Take();
    EXPECT_EQ(boxed ? 1u : 0u, Occurrences(text, "Nb boxes = ")) << text;
    EXPECT_EQ(std::string::npos, text.find("ERROR")) << text;
    EXPECT_EQ(boxed, f->GetBoxes() != nullptr);
    if (boxed) {
      EXPECT_EQ(reference->GetBoxes()->Size(), f->GetBoxes()->Size());
    }
  }
}

// Values and derivatives of the built-in kernel; values of the kernel objects (their
// derivatives need cache mode). Levels 14 and 9 with small radii give the new box layout
// (symmetric functions always take it), level 0 the direct sum.
const SharedCase kSharedCases[] = {
    {"BuiltinValueAndGradient", Kernel::Builtin, 2, 0, 14, false, false, 0.0, 1},
    {"BuiltinSecondOrderDerivativeSources", Kernel::Builtin, 3, 0, 14, false, true, 0.0, 2},
    {"BuiltinMultiquadric", Kernel::Builtin, 3, 0, 14, false, false, 0.3, 2},
    {"BuiltinSymmetric", Kernel::Builtin, 2, 0, 14, true, true, 0.0, 2},
    {"WuDirectSum", Kernel::Wu, 0, 0.6, 0, false, false, 0.0, 0},
    {"WuNewBoxLayout", Kernel::Wu, 0, 0.25, 14, false, false, 0.0, 0},
    {"WuSymmetricNewBoxLayout", Kernel::Wu, 0, 0.45, 9, true, false, 0.0, 0},
    {"WendlandDirectSum", Kernel::Wendland, 0, 1.5, 14, false, false, 0.0, 0},
    {"WendlandNewBoxLayout", Kernel::Wendland, 0, 0.28, 9, false, false, 0.0, 0},
    {"Asymptotic", Kernel::Asymptotic, 1, 0, 14, false, false, 0.0, 0},
    {"AsymptoticSymmetric", Kernel::Asymptotic, 1, 0, 14, true, false, 0.0, 0},
    {"Element", Kernel::Element, 1, 0, 14, false, false, 0.0, 0},
};

INSTANTIATE_TEST_SUITE_P(Kernels, SharedEvaluationThreads, ::testing::ValuesIn(kSharedCases),
                         [](const ::testing::TestParamInfo<SharedCase>& info) {
                           return std::string(info.param.Name);
                         });

// The old box layout needs cache mode. A fresh function of that layout without cache mode,
// evaluated first by eight threads: every call is refused with the message and code 1, and the
// box cache (which the first call builds before the refusal) is built once and not lost.
TEST(SharedEvaluationThreadsOldLayout, RefusedByEveryThreadAndBuiltOnce) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  ZelFunctionData data = RandomData(rng, 200, 0, 1.0);
  data.Level = 9;
  const SharedCase c{"Old", Kernel::Wu, 0, 0.5, 9, false, false, 0.0, 0};
  for (int round = 0; round < 4; ++round) {
    const auto f = ZelNewFunction();
    MakeFunction(*f, data, c, false);
    f->SetMute(false);
    trace.Take();
    std::vector<int> refused(kThreads, 0);
    RunTogether([&](int t) {
      ZelMathVector v;
      for (int i = 0; i < 10; ++i)
        refused[t] += f->Evaluate(ZelMathVector(0.1 * i - 0.5, 0.05 * t, 0.2), v) == 1;
    });
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(10, refused[t]) << "thread " << t;
    const std::string text = trace.Take();
    EXPECT_EQ(1u, Occurrences(text, "Nb boxes = ")) << text;
    // The trace output keeps each piece of a line whole, not each line: count the messages.
    EXPECT_EQ(10u * kThreads, Occurrences(text, "EvalBox Forbidden in no cache Mode"));
    ASSERT_NE(nullptr, f->GetBoxes());
    EXPECT_FALSE(f->IsNewBoxEvaluation());
  }
}

// The once-only build does not stand in the way of the operations that replace or drop the
// cache (one thread, nobody evaluating): a new radius rebuilds it at once, new sources drop it
// and the next evaluations, from eight threads again, build it once more.
TEST(SharedEvaluationThreadsRebuild, NewRadiusAndNewSourcesBetweenThreadedRounds) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  const SharedCase c{"Wu", Kernel::Wu, 0, 0.25, 14, false, false, 0.0, 0};
  ZelFunctionData first = RandomData(rng, 200, 0, 1.0), second = RandomData(rng, 120, 0, 1.0);
  first.Level = second.Level = 14;
  std::vector<ZelMathVector> points;
  for (int i = 0; i < 30; ++i) points.push_back(RandomVector(rng, -1.0, 1.0));
  // What one thread gets in cache mode from a function of `data` with support `radius`.
  auto expectedValues = [&](const ZelFunctionData& data, double radius) {
    const auto twin = ZelNewFunction();
    MakeFunction(*twin, data, c, true);
    EXPECT_EQ(0, twin->SetCompactRadius(radius, true));
    std::vector<ZelMathVector> values(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
      EXPECT_EQ(0, twin->Evaluate(points[i], values[i]));
    return values;
  };
  // Eight threads evaluate `f`; the number of box builds they caused.
  auto threadedRound = [&](ZelMathMarshFunctionImp& f, const std::vector<ZelMathVector>& expected) {
    trace.Take();
    std::vector<int> wrong(kThreads, 0);
    RunTogether([&](int t) {
      ZelMathVector v;
      for (std::size_t i = 0; i < points.size(); ++i)
        wrong[t] += f.Evaluate(points[i], v) != 0 || !SameBits(expected[i], v);
    });
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, wrong[t]) << "thread " << t;
    return Occurrences(trace.Take(), "Nb boxes = ");
  };

  const auto f = ZelNewFunction();
  MakeFunction(*f, first, c, false);
  f->SetMute(false);
  EXPECT_EQ(1u, threadedRound(*f, expectedValues(first, 0.25)));
  // A smaller support: the cache is rebuilt by the setter, the threads find it ready.
  ASSERT_EQ(0, f->SetCompactRadius(0.2, true));
  EXPECT_EQ(0u, threadedRound(*f, expectedValues(first, 0.2)));
  // New sources drop the cache; the threads build the new one once.
  f->SetNumberOfSources(second.NbSources());
  f->SetNumberOfCoefficients(static_cast<int>(second.Coefficients.size()));
  ASSERT_EQ(0, f->ResetPointAndDer());
  ASSERT_EQ(0, f->ResetSolution());
  for (int i = 0; i < second.NbSources(); ++i) f->Points(i) = second.Sources[i];
  for (std::size_t j = 0; j < second.Coefficients.size(); ++j)
    f->Solution(static_cast<int>(j)) = second.Coefficients[j];
  EXPECT_EQ(1u, threadedRound(*f, expectedValues(second, 0.2)));
}

// Without cache mode a derivative of a kernel object is refused (code 1). Threads asking for
// derivatives must not make the value calls of other threads fail: each call has its own
// failure flag.
TEST(SharedEvaluationThreadsFailures, ARefusedCallDoesNotFailAnotherThreadsCall) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  for (const bool boxed : {false, true}) {
    ZelFunctionData data = RandomData(rng, 150, 0, 1.0);
    data.Level = boxed ? 14 : 0;
    const SharedCase c{"Wu", Kernel::Wu, 0, 0.25, data.Level, false, false, 0.0, 0};
    // One thread, cache mode: the values; one thread, no cache mode: the derivative's code at
    // each point (1 when a source is within reach, 0 when none is).
    const auto reference = ZelNewFunction();
    const auto alone = ZelNewFunction();
    const auto f = ZelNewFunction();
    MakeFunction(*reference, data, c, true);
    MakeFunction(*alone, data, c, false);
    MakeFunction(*f, data, c, false);
    std::vector<ZelMathVector> points, expected;
    std::vector<int> derivativeCodes;
    int refusals = 0;
    for (int i = 0; i < 30; ++i) {
      points.push_back(RandomVector(rng, -1.0, 1.0));
      expected.emplace_back();
      ASSERT_EQ(0, reference->Evaluate(points.back(), expected.back()));
      ZelMathVector w;
      derivativeCodes.push_back(alone->EvaluateDerivative(points.back(), 1, 0, 0, w));
      refusals += derivativeCodes.back() == 1;
    }
    ASSERT_GT(refusals, 20);
    std::vector<int> wrongCodes(kThreads, 0), mismatches(kThreads, 0);
    RunTogether([&](int t) {
      ZelMathVector v;
      for (std::size_t i = 0; i < points.size(); ++i) {
        if (t % 2 == 0) {
          wrongCodes[t] += f->Evaluate(points[i], v) != 0;
          mismatches[t] += !SameBits(expected[i], v);
        } else {
          wrongCodes[t] += f->EvaluateDerivative(points[i], 1, 0, 0, v) != derivativeCodes[i];
        }
      }
    });
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(0, wrongCodes[t]) << "boxed " << boxed << " thread " << t;
      EXPECT_EQ(0, mismatches[t]) << "boxed " << boxed << " thread " << t;
    }
    EXPECT_TRUE(trace.Contains("EvalBox Forbidden in no cache Mode"));
    EXPECT_FALSE(f->TakeKernelFailure()) << "the evaluations keep their failures to themselves";
  }
}

// ---- Cache mode: one clone per thread ---------------------------------------------------------

// A function in cache mode belongs to one thread at a time: threads that evaluate it each take
// a Clone (here taken by the threads themselves, at once, from the shared source, which nobody
// evaluates meanwhile). Shallow clones share the kernel, whose evaluation writes nothing; the
// old box layout, which needs cache mode, gives the single-thread values.
TEST(CacheModeCloneThreads, EachThreadEvaluatesItsOwnClone) {
  ZelTraceCapture trace;
  ZelTestRng rng;
  ZelFunctionData data = RandomData(rng, 200, 0, 1.0, true);
  data.Level = 9;
  const SharedCase c{"Old", Kernel::Wu, 0, 0.5, 9, false, true, 0.0, 0};
  const auto source = ZelNewFunction();
  const auto reference = ZelNewFunction();
  MakeFunction(*source, data, c, true);
  MakeFunction(*reference, data, c, true);
  ASSERT_NE(nullptr, source->GetBoxes());
  ASSERT_FALSE(source->IsNewBoxEvaluation());
  const int dx[4] = {0, 1, 0, 0}, dy[4] = {0, 0, 1, 0}, dz[4] = {0, 0, 0, 1};
  std::vector<ZelMathVector> points, expected(4 * 30);
  for (int i = 0; i < 30; ++i) {
    points.push_back(RandomVector(rng, -1.0, 1.0));
    ASSERT_EQ(0, reference->EvaluateDerivatives(points[i], 4, dx, dy, dz, &expected[4 * i]));
  }
  std::vector<int> mismatches(kThreads, 0), failures(kThreads, 0);
  RunTogether([&](int t) {
    ZelMathMarshFunction* clone = nullptr;
    if (source->Clone(clone, t % 2 == 1) != 0 || !clone) {
      ++failures[t];
      return;
    }
    clone->AddRef();
    ZelMathVector v[4];
    for (std::size_t i = 0; i < points.size(); ++i) {
      failures[t] += clone->EvaluateDerivatives(points[i], 4, dx, dy, dz, v) != 0;
      for (int k = 0; k < 4; ++k) mismatches[t] += !SameBits(expected[4 * i + k], v[k]);
    }
    clone->Release();
  });
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(0, failures[t]) << "thread " << t;
    EXPECT_EQ(0, mismatches[t]) << "thread " << t;
  }
}

}  // namespace
