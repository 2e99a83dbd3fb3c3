// Helpers shared by the whole test suite.
//
//  - ZelTraceCapture: while alive, everything written to the trace output is kept in a string.
//  - ZelTraceTest: a fixture that captures the trace output of each test.
//  - ZelNear / EXPECT_ZEL_NEAR: the comparison of two numbers of the suite (relative error,
//    absolute near zero; equal non-finite values count as equal).
//  - ZelTestRng: a seeded generator. The seed is printed; ZEL_TEST_SEED overrides it.
//  - ZelConditionNumber / ZelSolvedNear / EXPECT_ZEL_SOLVED: a solution against an oracle's,
//    within the error the conditioning of the system allows.
//  - Case structs with a `name` print as that name in parameterised tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "ZelNuvOutput.h"

class ZelTraceCapture {
 public:
  ZelTraceCapture();
  ~ZelTraceCapture();
  ZelTraceCapture(const ZelTraceCapture&) = delete;
  ZelTraceCapture& operator=(const ZelTraceCapture&) = delete;

  std::string Text() const { return _Sink.Peek(); }
  std::string Take() { return _Sink.Take(); }
  bool Contains(const std::string& part) const { return Text().find(part) != std::string::npos; }

 private:
  ZelNuvStringSink _Sink;
  ZelNuvOutputSink* _Previous;
};

class ZelTraceTest : public ::testing::Test {
 protected:
  ZelTraceCapture _Trace;
};

// |a - b| <= max(rel * max(|a|, |b|), abs); equal infinities and two NaNs compare equal.
::testing::AssertionResult ZelNear(double a, double b, double rel = 1e-12, double abs = 1e-14);

#define EXPECT_ZEL_NEAR(a, b, rel) EXPECT_TRUE(ZelNear((a), (b), (rel), (rel)))
#define ASSERT_ZEL_NEAR(a, b, rel) ASSERT_TRUE(ZelNear((a), (b), (rel), (rel)))

class ZelTestRng {
 public:
  // Seed: ZEL_TEST_SEED when set, else `defaultSeed`. The seed is printed with the test name.
  explicit ZelTestRng(std::uint64_t defaultSeed = 20261222);

  std::uint64_t Seed() const { return _Seed; }
  double Uniform(double lo = 0.0, double hi = 1.0);
  double Normal(double mean = 0.0, double sigma = 1.0);
  int Int(int lo, int hi);  // inclusive bounds
  std::mt19937_64& Engine() { return _Engine; }

 private:
  std::uint64_t _Seed;
  std::mt19937_64 _Engine;
};

// ---- Solutions against an oracle ----------------------------------------------------------------
// A backward-stable solve of the n x n system A x = b gives the exact solution of a system within
// about n eps ||A|| of it, so to first order its forward error is
//   ||x - x*|| <= c n kappa(A) eps ||x*||        (2-norms; kappa = sigma_max / sigma_min)
// with x* the exact solution and c a modest constant. An oracle (a dense Eigen solve in double)
// makes an error of the same kind, so a computed solution and the oracle's agree within that
// bound with c = 10, the constant of Gaussian elimination with partial pivoting on random systems.
// The tolerance of a test then says where it comes from, and grows with the conditioning of the
// system instead of standing at a number fitted to one case.
// The templates take Eigen matrices, vectors and expressions (several right-hand sides as columns:
// the Frobenius norms obey the same bound); the caller includes <Eigen/Dense>, this header does
// not.
constexpr double kZelSolveFactor = 10.0;

// The relative forward error allowed for a solve of dimension n and condition number kappa.
inline double ZelSolveTolerance(double kappa, int n) {
  return kZelSolveFactor * n * kappa * std::numeric_limits<double>::epsilon();
}

// kappa in the 2-norm of the rows x cols column-major matrix at `a`, from its singular values;
// infinity when it is singular, 1 when it is empty. Compiled once in the support library: the
// singular value decomposition is the costliest of Eigen's templates to build, and each test
// file that instantiated it took minutes to compile.
double ZelConditionNumberOf(const double* a, int rows, int cols);

// The singular values of the same matrix, in decreasing order (min(rows, cols) of them).
std::vector<double> ZelSingularValuesOf(const double* a, int rows, int cols);

// The right singular vectors of the same matrix: cols x cols, column-major, column k belonging to
// the k-th largest singular value (the columns past min(rows, cols) span the null space).
std::vector<double> ZelRightSingularVectorsOf(const double* a, int rows, int cols);

// kappa(A) of an Eigen matrix or expression (a row-major one is passed as its transpose, which
// has the same singular values).
template <class Matrix>
double ZelConditionNumber(const Matrix& a) {
  const auto m = a.template cast<double>().eval();
  const bool rowMajor = decltype(m)::IsRowMajor;
  const int rows = static_cast<int>(rowMajor ? m.cols() : m.rows());
  const int cols = static_cast<int>(rowMajor ? m.rows() : m.cols());
  return ZelConditionNumberOf(m.data(), rows, cols);
}

// ||x - reference|| <= ZelSolveTolerance(kappa, n) ||reference||. An infinite or not-a-number
// kappa bounds nothing and fails, so that a test never passes on a vacuous bound.
template <class X, class Reference>
::testing::AssertionResult ZelSolvedNear(const X& x, const Reference& reference, double kappa,
                                         int n) {
  const double tolerance = ZelSolveTolerance(kappa, n);
  const double error = (x - reference).norm();
  const double scale = reference.norm();
  if (std::isfinite(tolerance) && error <= tolerance * scale) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "||x - x*|| = " << error << " above " << kZelSolveFactor
         << " n kappa eps ||x*|| = " << tolerance * scale << " (n = " << n << ", kappa = " << kappa
         << ", ||x*|| = " << scale << ")";
}

// The same with the dimension and the condition number of the system matrix `a`.
template <class X, class Reference, class Matrix>
::testing::AssertionResult ZelSolvedNear(const X& x, const Reference& reference, const Matrix& a) {
  return ZelSolvedNear(x, reference, ZelConditionNumber(a), static_cast<int>(a.rows()));
}

// The singular values of an Eigen matrix or expression, in decreasing order.
template <class Matrix>
std::vector<double> ZelSingularValues(const Matrix& a) {
  const auto m = a.template cast<double>().eval();
  const bool rowMajor = decltype(m)::IsRowMajor;
  return ZelSingularValuesOf(m.data(), static_cast<int>(rowMajor ? m.cols() : m.rows()),
                             static_cast<int>(rowMajor ? m.rows() : m.cols()));
}

#define EXPECT_ZEL_SOLVED(x, reference, a) EXPECT_TRUE(ZelSolvedNear((x), (reference), (a)))

// Path of a file of tests/data.
std::string ZelTestDataPath(const std::string& name);

// A parameterised case prints as its `name` (CTest then lists "GetParam() = diagonal" instead of
// a byte dump of the struct). The operator sits in the unnamed namespace so that lookup by
// argument finds it for the case structs that each test file declares in its own unnamed
// namespace; a struct without a `name`, or with its own printer, is printed as before.
namespace {
template <class Case>
auto operator<<(std::ostream& os, const Case& c) -> decltype(os << c.name) {
  return os << c.name;
}
}  // namespace
