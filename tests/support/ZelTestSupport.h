// Helpers shared by the whole test suite.
//
//  - ZelTraceCapture: while alive, everything written to the trace output is kept in a string.
//  - ZelTraceTest: a fixture that captures the trace output of each test.
//  - ZelNear / EXPECT_ZEL_NEAR: the one floating-point comparison of the suite (relative error,
//    absolute near zero; equal non-finite values count as equal).
//  - ZelTestRng: a seeded generator. The seed is printed; ZEL_TEST_SEED overrides it.
//  - Case structs with a `name` print as that name in parameterised tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>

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
