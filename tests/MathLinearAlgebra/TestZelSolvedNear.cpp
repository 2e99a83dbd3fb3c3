// The suite's comparison of a solution with an oracle's (ZelTestSupport.h): the condition number
// it derives its bound from, a backward-stable solve inside the bound at every conditioning, and
// the faults it must catch: a perturbed solution, a solve in single precision, a NaN, a singular
// system.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <string>

#include "ZelTestSupport.h"

namespace {

using Dense = Eigen::MatrixXd;

// An n x n matrix with singular values from 1 down to 10^-logCondition (random orthogonal
// factors), so that its condition number is known.
Dense WithCondition(ZelTestRng& rng, int n, double logCondition) {
  const Dense g1 = Dense::NullaryExpr(n, n, [&] { return rng.Normal(); });
  const Dense g2 = Dense::NullaryExpr(n, n, [&] { return rng.Normal(); });
  const Dense q1 = Eigen::HouseholderQR<Dense>(g1).householderQ();
  const Dense q2 = Eigen::HouseholderQR<Dense>(g2).householderQ();
  Eigen::VectorXd sigma(n);
  for (int i = 0; i < n; ++i) sigma(i) = std::pow(10.0, -logCondition * i / std::max(1, n - 1));
  return q1 * sigma.asDiagonal() * q2.transpose();
}

TEST(ZelConditionNumber, RatioOfTheExtremeSingularValues) {
  Eigen::Matrix3d diagonal = Eigen::Vector3d(-1e3, 1.0, 1e-2).asDiagonal();
  EXPECT_ZEL_NEAR(ZelConditionNumber(diagonal), 1e5, 1e-12);
  ZelTestRng rng;
  const Dense q = Eigen::HouseholderQR<Dense>(Dense::Random(6, 6)).householderQ();
  EXPECT_ZEL_NEAR(ZelConditionNumber(q), 1.0, 1e-12);
  EXPECT_ZEL_NEAR(ZelConditionNumber(WithCondition(rng, 12, 9)), 1e9, 1e-5);
  // A repeated row: singular.
  Eigen::Matrix3d singular;
  singular << 1, 2, 3, 4, 5, 6, 1, 2, 3;
  EXPECT_EQ(ZelConditionNumber(Eigen::Matrix3d::Zero()), std::numeric_limits<double>::infinity());
  EXPECT_GT(ZelConditionNumber(singular), 1e15);
}

struct SolveCase {
  const char* name;
  int n;
  double logCondition;
};

class ZelSolvedNearTest : public ::testing::TestWithParam<SolveCase> {
 protected:
  void SetUp() override {
    const SolveCase& c = GetParam();
    ZelTestRng rng(20261225 + c.n);
    _A = WithCondition(rng, c.n, c.logCondition);
    _B = Dense::NullaryExpr(c.n, 3, [&] { return rng.Normal(); });
    _Reference = _A.fullPivLu().solve(_B);
    _Kappa = ZelConditionNumber(_A);
  }
  Dense _A, _B, _Reference;
  double _Kappa = 0.0;
};

TEST_P(ZelSolvedNearTest, BackwardStableSolveIsInsideTheBound) {
  // Another backward-stable method than the oracle's.
  const Dense x = _A.partialPivLu().solve(_B);
  EXPECT_ZEL_SOLVED(x, _Reference, _A);
  EXPECT_ZEL_SOLVED(x.col(1), _Reference.col(1), _A);
  EXPECT_TRUE(ZelSolvedNear(x, _Reference, _Kappa, GetParam().n));
}

TEST_P(ZelSolvedNearTest, PerturbationBeyondTheBoundIsCaught) {
  const int n = GetParam().n;
  const double bound = ZelSolveTolerance(_Kappa, n) * _Reference.norm();
  ZelTestRng rng(7);
  Dense direction = Dense::NullaryExpr(n, 3, [&] { return rng.Normal(); });
  direction /= direction.norm();
  EXPECT_TRUE(ZelSolvedNear(_Reference + 0.5 * bound * direction, _Reference, _Kappa, n));
  EXPECT_FALSE(ZelSolvedNear(_Reference + 2.0 * bound * direction, _Reference, _Kappa, n));
  // One entry off by the bound's double.
  Dense one = _Reference;
  one(n - 1, 2) += 2.0 * bound;
  EXPECT_FALSE(ZelSolvedNear(one, _Reference, _Kappa, n));
}

TEST_P(ZelSolvedNearTest, SolveInSinglePrecisionIsCaught) {
  // What a solver that lost precision on the way gives: single precision's epsilon is 2^29 times
  // double's, far beyond the constant of the bound.
  const Eigen::MatrixXf a = _A.cast<float>();
  const Dense x = a.partialPivLu().solve(_B.cast<float>()).cast<double>();
  EXPECT_FALSE(ZelSolvedNear(x, _Reference, _A));
}

INSTANTIATE_TEST_SUITE_P(Conditionings, ZelSolvedNearTest,
                         ::testing::Values(SolveCase{"n1", 1, 0}, SolveCase{"n30Cond1", 30, 0},
                                           SolveCase{"n20Cond1e4", 20, 4},
                                           SolveCase{"n40Cond1e8", 40, 8},
                                           SolveCase{"n15Cond1e12", 15, 12}),
                         [](const ::testing::TestParamInfo<SolveCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ZelSolvedNear, NotANumberAndVacuousBoundsFail) {
  const Eigen::Vector3d reference(1, 2, 3);
  Eigen::Vector3d x = reference;
  EXPECT_TRUE(ZelSolvedNear(x, reference, 1.0, 3));
  x(1) = std::nan("");
  EXPECT_FALSE(ZelSolvedNear(x, reference, 1.0, 3));
  // A singular system bounds nothing, not even the oracle's own solution.
  EXPECT_FALSE(ZelSolvedNear(reference, reference, std::numeric_limits<double>::infinity(), 3));
  EXPECT_FALSE(ZelSolvedNear(reference, reference, std::nan(""), 3));
  EXPECT_FALSE(ZelSolvedNear(reference, reference, Eigen::Matrix3d::Zero().eval()));
  // The report names the parts of the bound.
  const std::string report =
      ZelSolvedNear(reference + Eigen::Vector3d(0, 0, 1), reference, 1.0, 3).message();
  EXPECT_NE(report.find("kappa = 1"), std::string::npos) << report;
  EXPECT_NE(report.find("n = 3"), std::string::npos) << report;
}

}  // namespace
