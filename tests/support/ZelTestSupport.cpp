/*
 * Swaps the trace sink for the lifetime of a capture, compares numbers, and draws seeded random
 * values. The singular value routines view the caller's column-major array through an Eigen map,
 * and the condition number divides the first value of their list by the last. A generator settles
 * its seed on construction and then shares one engine among its draws, so repeating a run takes
 * the same seed and the same order of calls.
 */
#include "ZelTestSupport.h"

#include <Eigen/Dense>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>

// Relies on _Sink being declared before _Previous: the sink is already built when its address is
// installed.
ZelTraceCapture::ZelTraceCapture() : _Previous(ZelNuvOutput::SetSink(&_Sink)) {}

// Nested captures must end in reverse order, or a dead sink is put back.
ZelTraceCapture::~ZelTraceCapture() { ZelNuvOutput::SetSink(_Previous); }

std::vector<double> ZelSingularValuesOf(const double* a, int rows, int cols) {
  const Eigen::Map<const Eigen::MatrixXd> m(a, rows, cols);
  const Eigen::VectorXd sv = m.bdcSvd().singularValues();
  return std::vector<double>(sv.data(), sv.data() + sv.size());
}

std::vector<double> ZelRightSingularVectorsOf(const double* a, int rows, int cols) {
  const Eigen::Map<const Eigen::MatrixXd> m(a, rows, cols);
  const Eigen::MatrixXd v = Eigen::BDCSVD<Eigen::MatrixXd>(m, Eigen::ComputeFullV).matrixV();
  return std::vector<double>(v.data(), v.data() + v.size());
}

double ZelConditionNumberOf(const double* a, int rows, int cols) {
  const std::vector<double> sv = ZelSingularValuesOf(a, rows, cols);
  if (sv.empty()) return 1.0;
  const double smallest = sv.back();
  // A zero or NaN smallest value fails the comparison and gives infinity, with no division.
  return smallest > 0.0 ? sv.front() / smallest : std::numeric_limits<double>::infinity();
}

::testing::AssertionResult ZelNear(double a, double b, double rel, double abs) {
  if (std::isnan(a) && std::isnan(b)) return ::testing::AssertionSuccess();
  // Infinities are settled by equality, since inf - inf is NaN.
  if (std::isinf(a) || std::isinf(b)) {
    if (a == b) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a << " and " << b << " differ";
  }
  const double diff = std::fabs(a - b);
  const double scale = std::fmax(std::fabs(a), std::fabs(b));
  // With the default limits, values near 1000 may differ by 1e-9; below 0.01 the absolute 1e-14
  // takes over.
  const double limit = std::fmax(rel * scale, abs);
  if (diff <= limit) return ::testing::AssertionSuccess();
  std::ostringstream s;
  s.precision(17);
  s << a << " and " << b << " differ by " << diff << " (limit " << limit << ")";
  return ::testing::AssertionFailure() << s.str();
}

ZelTestRng::ZelTestRng(std::uint64_t defaultSeed) : _Seed(defaultSeed) {
  if (const char* env = std::getenv("ZEL_TEST_SEED")) _Seed = std::strtoull(env, nullptr, 10);
  _Engine.seed(_Seed);
  // Null when no test is running, hence the checks below.
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::cout << "[ seed     ] " << (info ? info->test_suite_name() : "") << "."
            << (info ? info->name() : "") << " ZEL_TEST_SEED=" << _Seed << std::endl;
}

double ZelTestRng::Uniform(double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(_Engine);
}

double ZelTestRng::Normal(double mean, double sigma) {
  return std::normal_distribution<double>(mean, sigma)(_Engine);
}

int ZelTestRng::Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(_Engine); }

std::string ZelTestDataPath(const std::string& name) {
  return std::string(ZEL_TEST_DATA_DIR) + "/" + name;
}
