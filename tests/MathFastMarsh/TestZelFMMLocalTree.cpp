// Local-expansion evaluator: the solid harmonics against the expansion of 1/|x - s| they must
// reproduce, and the evaluator (multipole, translations, local expansions, near lists) against
// brute-force direct sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "FMMControlMultiLevelSpacePartition.h"
#include "ZelFMMDirectSum.h"
#include "ZelFMMControl.h"
#include "ZelFMMFunctionWorkshop.h"
#include "ZelFMMLocalTree.h"
#include "ZelFMMParticleCollection.h"
#include "ZelMathPoint.h"
#include "ZelTestSupport.h"

namespace {

using Complex = ZelFMMLocalTree::Complex;

struct Sources {
  std::vector<double> X, Y, Z, Q;
  double SumAbs = 0.0;
  int Size() const { return static_cast<int>(X.size()); }
};

enum class Layout { Uniform, Clustered };

// Uniform in the unit cube, or mostly in three tight balls of very different sizes (deep,
// uneven cells); charges of both signs, or all positive (no cancellation in the moments).
Sources MakeSources(int n, Layout layout, bool positive, ZelTestRng& rng) {
  Sources s;
  for (int i = 0; i < n; ++i) {
    double x = rng.Uniform(), y = rng.Uniform(), z = rng.Uniform();
    if (layout == Layout::Clustered && i % 8 != 0) {
      const int c = i % 3;
      const double w = c == 0 ? 0.002 : c == 1 ? 0.02 : 0.1;
      x = 0.2 + 0.3 * c + w * rng.Normal();
      y = 0.5 + w * rng.Normal();
      z = 0.3 * c + w * rng.Normal();
    }
    s.X.push_back(x);
    s.Y.push_back(y);
    s.Z.push_back(z);
    s.Q.push_back(positive ? rng.Uniform(0.1, 1.0) : rng.Normal());
    s.SumAbs += std::fabs(s.Q.back());
  }
  return s;
}

double Direct(const Sources& s, int nu, double x, double y, double z) {
  long double sum = 0.0;
  for (int i = 0; i < s.Size(); ++i) {
    const double dx = x - s.X[i], dy = y - s.Y[i], dz = z - s.Z[i];
    const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (r > 0.0) sum += s.Q[i] * (nu == 0 ? 1.0 / r : r);
  }
  return static_cast<double>(sum);
}

// Largest |fast - direct| over random points of the sources' bounding box and a few sources
// themselves (their own term is skipped by both sides).
double MaxError(const ZelFMMLocalTree& tree, const Sources& s, int nu, ZelTestRng& rng,
                int points = 150) {
  double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
  for (int i = 0; i < s.Size(); ++i) {
    const double p[3] = {s.X[i], s.Y[i], s.Z[i]};
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], p[a]);
      hi[a] = std::max(hi[a], p[a]);
    }
  }
  double worst = 0.0;
  for (int k = 0; k < points; ++k) {
    double p[3];
    if (k % 10 == 0) {
      const int i = rng.Int(0, s.Size() - 1);
      p[0] = s.X[i], p[1] = s.Y[i], p[2] = s.Z[i];
    } else {
      for (int a = 0; a < 3; ++a) p[a] = rng.Uniform(lo[a], hi[a]);
    }
    double v = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(tree.Evaluate(p[0], p[1], p[2], v)) << p[0] << " " << p[1] << " " << p[2];
    const double e = std::fabs(v - Direct(s, nu, p[0], p[1], p[2]));
    worst = std::isnan(e) ? std::numeric_limits<double>::infinity() : std::max(worst, e);
  }
  return worst;
}

}  // namespace

// 1 / |x - s| = sum_(n, m) conj(R_n^m(s)) I_n^m(x) for |s| < |x|: the two families and their
// normalisation together, term by term up to degree 40 (orders -m from the stored m).
TEST(ZelFMMLocalTree, HarmonicsReproduceTheInverseDistance) {
  constexpr int N = 40;
  std::vector<Complex> R((N + 1) * (N + 2) / 2), I((N + 1) * (N + 2) / 2);
  ZelTestRng rng;
  for (int trial = 0; trial < 20; ++trial) {
    const double s[3] = {rng.Uniform(-0.3, 0.3), rng.Uniform(-0.3, 0.3), rng.Uniform(-0.3, 0.3)};
    double x[3] = {rng.Normal(), rng.Normal(), rng.Normal()};
    const double len = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
    for (double& c : x) c *= 1.5 / len;
    if (trial == 0) x[0] = x[1] = 0.0, x[2] = 1.5;  // on the axis: orders m > 0 vanish
    ZelFMMLocalTree::Regular(N, s[0], s[1], s[2], R.data());
    ZelFMMLocalTree::Irregular(N, x[0], x[1], x[2], I.data());
    double sum = 0.0;
    for (int n = 0; n <= N; ++n)
      for (int m = 0; m <= n; ++m) {
        const double term = (std::conj(R[n * (n + 1) / 2 + m]) * I[n * (n + 1) / 2 + m]).real();
        sum += m == 0 ? term : 2.0 * term;  // the order -m adds the conjugate
      }
    const double d = std::sqrt((x[0] - s[0]) * (x[0] - s[0]) + (x[1] - s[1]) * (x[1] - s[1]) +
                               (x[2] - s[2]) * (x[2] - s[2]));
    EXPECT_NEAR(1.0 / d, sum, 1e-13) << "trial " << trial;
  }
}

// The products of the coordinates with the regular harmonics that split the far field of r into
// a harmonic part and |y|^2 times another, checked against the harmonics themselves up to degree
// 20, every order of either sign (w = x + i y):
//   z R_n^m = ((n + 1 + m)(n + 1 - m) R_(n+1)^m + |y|^2 R_(n-1)^m) / (2n + 1),
//   w R_n^m = (-(n + m + 2)(n + m + 1) R_(n+1)^(m+1) + |y|^2 R_(n-1)^(m+1)) / (2n + 1),
//   conj(w) R_n^m = ((n - m + 2)(n - m + 1) R_(n+1)^(m-1) - |y|^2 R_(n-1)^(m-1)) / (2n + 1).
TEST(ZelFMMLocalTree, CoordinatesTimesRegularHarmonics) {
  constexpr int N = 21;
  std::vector<Complex> R((N + 1) * (N + 2) / 2);
  // Any order; zero outside the family.
  auto at = [&](int n, int m) {
    if (n < 0 || m > n || m < -n) return Complex(0.0, 0.0);
    if (m >= 0) return R[n * (n + 1) / 2 + m];
    const Complex v = std::conj(R[n * (n + 1) / 2 - m]);
    return (m & 1) ? -v : v;
  };
  ZelTestRng rng;
  for (int trial = 0; trial < 10; ++trial) {
    const double x = rng.Uniform(-1, 1), y = rng.Uniform(-1, 1), z = rng.Uniform(-1, 1);
    const double r2 = x * x + y * y + z * z;
    const Complex w(x, y);
    ZelFMMLocalTree::Regular(N, x, y, z, R.data());
    for (int n = 0; n < N; ++n)
      for (int m = -n; m <= n; ++m) {
        const double inv = 1.0 / (2 * n + 1);
        const Complex v = at(n, m);
        // Each identity's two terms on the right and its left side, to rounding of the largest.
        auto check = [&](const char* what, Complex left, Complex a, Complex b) {
          const double scale = std::abs(left) + std::abs(a) + std::abs(b);
          EXPECT_LE(std::abs(left - (a + b)), 1e-13 * scale) << what << " " << n << " " << m;
        };
        check("z", z * v, double((n + 1 + m) * (n + 1 - m)) * inv * at(n + 1, m),
              r2 * inv * at(n - 1, m));
        check("w", w * v, -double((n + m + 2) * (n + m + 1)) * inv * at(n + 1, m + 1),
              r2 * inv * at(n - 1, m + 1));
        check("conj w", std::conj(w) * v,
              double((n - m + 2) * (n - m + 1)) * inv * at(n + 1, m - 1),
              -r2 * inv * at(n - 1, m - 1));
      }
  }
}

namespace {

// In the unnamed namespace: other test files of the same program have cases of that name.
struct AccuracyCase {
  const char* Name;
  int Nu;
  Layout Where;
  bool Positive;
  double Rel;
  int Leaf;   // 0: the default rule
  int Order;  // 0: chosen from the tolerance
};

void PrintTo(const AccuracyCase& c, std::ostream* os) { *os << c.Name; }

class ZelFMMLocalTreeAccuracy : public ::testing::TestWithParam<AccuracyCase> {};

}  // namespace

// The error at any point stays within the absolute tolerance rel * sum |q|.
TEST_P(ZelFMMLocalTreeAccuracy, WithinTheTolerance) {
  const AccuracyCase& c = GetParam();
  ZelTestRng rng;
  const Sources s = MakeSources(6000, c.Where, c.Positive, rng);
  ZelFMMLocalTree tree;
  const double tol = c.Rel * s.SumAbs;
  ASSERT_TRUE(tree.Build(s.X.data(), s.Y.data(), s.Z.data(), s.Q.data(), s.Size(), c.Nu, tol,
                         c.Order, c.Leaf));
  EXPECT_GT(tree.GetM2LCount(), 0);
  EXPECT_LE(MaxError(tree, s, c.Nu, rng), tol);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZelFMMLocalTreeAccuracy,
    ::testing::Values(
        AccuracyCase{"InverseUniform6", 0, Layout::Uniform, false, 1e-6, 0, 0},
        AccuracyCase{"InverseUniform9", 0, Layout::Uniform, false, 1e-9, 0, 0},
        AccuracyCase{"InverseClusteredPositive6", 0, Layout::Clustered, true, 1e-6, 0, 0},
        AccuracyCase{"InverseClusteredPositive9", 0, Layout::Clustered, true, 1e-9, 0, 0},
        AccuracyCase{"InverseClustered6", 0, Layout::Clustered, false, 1e-6, 0, 0},
        AccuracyCase{"InverseUniformPositive4", 0, Layout::Uniform, true, 1e-4, 0, 0},
        AccuracyCase{"InverseSmallLeavesLowOrder", 0, Layout::Uniform, true, 1e-5, 8, 4},
        AccuracyCase{"InverseHighOrder", 0, Layout::Clustered, false, 1e-7, 16, 14},
        AccuracyCase{"DistanceUniform6", 1, Layout::Uniform, false, 1e-6, 0, 0},
        AccuracyCase{"DistanceUniform9", 1, Layout::Uniform, false, 1e-9, 0, 0},
        AccuracyCase{"DistanceClusteredPositive6", 1, Layout::Clustered, true, 1e-6, 0, 0},
        AccuracyCase{"DistanceClustered9", 1, Layout::Clustered, false, 1e-9, 0, 0},
        AccuracyCase{"DistanceSmallLeavesLowOrder", 1, Layout::Uniform, true, 1e-5, 8, 4},
        AccuracyCase{"DistanceHighOrder", 1, Layout::Clustered, false, 1e-7, 48, 14},
        AccuracyCase{"DistanceTopOrder", 1, Layout::Uniform, true, 1e-12, 400, 20}),
    [](const ::testing::TestParamInfo<AccuracyCase>& info) { return info.param.Name; });

// A smaller tolerance gives a smaller error (more pairs summed directly, a higher order).
TEST(ZelFMMLocalTree, ErrorFallsWithTheTolerance) {
  ZelTestRng rng;
  const Sources s = MakeSources(5000, Layout::Uniform, true, rng);
  double previous = std::numeric_limits<double>::infinity();
  for (double rel : {1e-3, 1e-6, 1e-9}) {
    ZelFMMLocalTree tree;
    ASSERT_TRUE(tree.Build(s.X.data(), s.Y.data(), s.Z.data(), s.Q.data(), s.Size(), 0,
                           rel * s.SumAbs));
    ZelTestRng points(7);
    const double e = MaxError(tree, s, 0, points);
    EXPECT_LT(e, previous) << rel;
    previous = e;
  }
}

// Coincident sources (cells stop splitting at a minimum size) and a single source.
TEST(ZelFMMLocalTree, CoincidentAndSingleSources) {
  Sources s;
  for (int i = 0; i < 300; ++i) {
    s.X.push_back(i < 200 ? 0.25 : 0.75);
    s.Y.push_back(0.5);
    s.Z.push_back(0.5);
    s.Q.push_back(1.0);
    s.SumAbs += 1.0;
  }
  ZelFMMLocalTree tree;
  ASSERT_TRUE(tree.Build(s.X.data(), s.Y.data(), s.Z.data(), s.Q.data(), s.Size(), 0,
                         1e-9 * s.SumAbs, 0, 16));
  double v = 0.0;
  ASSERT_TRUE(tree.Evaluate(0.5, 0.5, 0.5, v));
  EXPECT_NEAR(200.0 / 0.25 + 100.0 / 0.25, v, 1e-9 * s.SumAbs);
  // At a source: its own terms are skipped, the others seen at distance 0.5.
  ASSERT_TRUE(tree.Evaluate(0.25, 0.5, 0.5, v));
  EXPECT_NEAR(100.0 / 0.5, v, 1e-9 * s.SumAbs);

  const double x = 0.1, y = 0.2, z = 0.3, q = -2.0;
  ZelFMMLocalTree one;
  ASSERT_TRUE(one.Build(&x, &y, &z, &q, 1, 1, 1e-6));
  EXPECT_TRUE(one.Evaluate(x, y, z, v));
  EXPECT_EQ(0.0, v);
  EXPECT_FALSE(one.Evaluate(x + 1.0, y, z, v));
}

// Points outside the cube are left to the caller; refused input builds nothing.
TEST(ZelFMMLocalTree, OutsideAndRefused) {
  ZelTestRng rng;
  const Sources s = MakeSources(500, Layout::Uniform, false, rng);
  ZelFMMLocalTree tree;
  ASSERT_TRUE(tree.Build(s.X.data(), s.Y.data(), s.Z.data(), s.Q.data(), s.Size(), 0, 1e-6));
  double v = 12.0;
  EXPECT_FALSE(tree.Evaluate(1.5, 0.5, 0.5, v));
  EXPECT_FALSE(tree.Evaluate(0.5, std::numeric_limits<double>::quiet_NaN(), 0.5, v));
  EXPECT_EQ(12.0, v);

  const int n = s.Size();
  EXPECT_FALSE(tree.Build(s.X.data(), s.Y.data(), s.Z.data(), s.Q.data(), n, 2, 1e-6));
  EXPECT_FALSE(tree.IsBuilt());
  EXPECT_FALSE(tree.Build(s.X.data(), s.Y.data(), s.Z.data(), s.Q.data(), 0, 0, 1e-6));
  EXPECT_FALSE(tree.Build(s.X.data(), s.Y.data(), s.Z.data(), s.Q.data(), n, 0, 0.0));
  EXPECT_FALSE(tree.Build(s.X.data(), s.Y.data(), s.Z.data(), nullptr, n, 0, 1e-6));
  std::vector<double> bad = s.X;
  bad[17] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(tree.Build(bad.data(), s.Y.data(), s.Z.data(), s.Q.data(), n, 0, 1e-6));
  EXPECT_FALSE(tree.Evaluate(0.5, 0.5, 0.5, v));
}

// The multi-level partition serves the points inside the sources' cube from local expansions
// (large collections only) and the others from its tree; both within the tolerance, and
// UpdateQ rebuilds the local expansions for the new charges.
TEST(ZelFMMLocalTree, PartitionUsesLocalExpansions) {
  ZelTestRng rng;
  for (int nu : {0, 1}) {
    Sources s = MakeSources(FMMControlMultiLevelSpacePartition::kLocalMinSources + 500,
                            Layout::Clustered, false, rng);
    auto* c = new ZelFMMParticleCollection(s.Size());
    for (int i = 0; i < s.Size(); ++i) c->SetParticle(i, s.X[i], s.Y[i], s.Z[i], s.Q[i]);
    ZelFMMFunctionWorkshop* w = ZelFMMFunctionWorkshop::CreatePolyHarmonicsSymWorkshop(nu, 11);
    const double tol = 1e-6 * s.SumAbs;
    std::unique_ptr<ZelFMMControl> control(
        ZelFMMControl::CreateMultiLevelSpacePartition(c, w, 150, 0.0, tol, nullptr));
    w->Release();
    ASSERT_TRUE(control);
    auto* multi = dynamic_cast<FMMControlMultiLevelSpacePartition*>(control.get());
    ASSERT_TRUE(multi && multi->GetLocalTree()) << nu;
    for (int k = 0; k < 60; ++k) {
      const bool outside = k % 4 == 0;
      const ZelMathPoint x(rng.Uniform(), rng.Uniform(), outside ? 1.5 + rng.Uniform() : 0.5);
      EXPECT_NEAR(Direct(s, nu, x.GetX(), x.GetY(), x.GetZ()), control->Evaluate(x), tol)
          << nu << " " << k;
    }
    // New charges: the collection (reordered by the partition) gets them in place.
    s.SumAbs = 0.0;
    for (int i = 0; i < s.Size(); ++i) {
      c->SetQ(i, 1.0 + 0.5 * std::sin(3.0 * c->GetX(i)));
      s.X[i] = c->GetX(i), s.Y[i] = c->GetY(i), s.Z[i] = c->GetZ(i), s.Q[i] = c->GetQ(i);
      s.SumAbs += std::fabs(s.Q[i]);
    }
    c->Release();
    ASSERT_EQ(0, control->UpdateQ(0.0));
    for (int k = 0; k < 20; ++k) {
      const ZelMathPoint x(rng.Uniform(), rng.Uniform(), rng.Uniform());
      EXPECT_NEAR(Direct(s, nu, x.GetX(), x.GetY(), x.GetZ()), control->Evaluate(x), tol)
          << nu << " " << k;
    }
  }
}

// The near sums without division or square root agree with the exact range sum to rounding,
// over several ranges (with remainders), a source at the point itself (skipped) and distances
// outside the single-precision range (summed exactly).
TEST(ZelFMMLocalTree, NearSumsAgreeWithTheExactSum) {
  ZelTestRng rng;
  std::vector<double> X, Y, Z, Q;
  for (int i = 0; i < 203; ++i) {
    X.push_back(rng.Uniform());
    Y.push_back(rng.Uniform());
    Z.push_back(rng.Uniform());
    Q.push_back(rng.Normal());
  }
  const double px = X[50], py = Y[50], pz = Z[50];
  X[90] = px + 1e-20;  // r^2 = 1e-40
  Y[90] = py, Z[90] = pz;
  X[120] = 1e19;  // r^2 = 1e38
  const int ranges[] = {0, 37, 40, 133, 150, 203};
  for (int nu : {0, 1}) {
    double exact = 0.0, scale = 0.0;
    for (int r = 0; r < 3; ++r) {
      exact += ZelFMMRangeSum(X.data(), Y.data(), Z.data(), Q.data(), ranges[2 * r],
                              ranges[2 * r + 1], px, py, pz, nu);
      for (int i = ranges[2 * r]; i < ranges[2 * r + 1]; ++i) {
        const double d = std::sqrt((X[i] - px) * (X[i] - px) + (Y[i] - py) * (Y[i] - py) +
                                   (Z[i] - pz) * (Z[i] - pz));
        if (d > 0.0) scale += std::fabs(Q[i]) * (nu == 0 ? 1.0 / d : d);
      }
    }
    const double fast = ZelFMMRangeListSumNear(X.data(), Y.data(), Z.data(), Q.data(), ranges, 3,
                                               px, py, pz, nu);
    EXPECT_TRUE(std::isfinite(fast)) << nu;
    EXPECT_NEAR(exact, fast, 1e-14 * scale) << nu;
  }
}

// The near sums over sources in blocks of four agree with the exact sum of the same sources to
// rounding: several block ranges, a source at the point itself and a padding source of charge 0
// there too (both skipped), and blocks with distances outside the single-precision range
// (summed exactly).
TEST(ZelFMMLocalTree, BlockNearSumsAgreeWithTheExactSum) {
  ZelTestRng rng;
  constexpr int kBlocks = 51, kCount = kBlocks * kZelFMMBlock;
  std::vector<double> X(kCount), Y(kCount), Z(kCount), Q(kCount);
  for (int i = 0; i < kCount; ++i) {
    X[i] = rng.Uniform();
    Y[i] = rng.Uniform();
    Z[i] = rng.Uniform();
    Q[i] = rng.Normal();
  }
  const double px = X[50], py = Y[50], pz = Z[50];
  X[51] = px, Y[51] = py, Z[51] = pz, Q[51] = 0.0;  // padding at the point
  X[90] = px + 1e-20;                               // r^2 = 1e-40
  Y[90] = py, Z[90] = pz;
  X[120] = 1e19;  // r^2 = 1e38
  std::vector<double> blocks(static_cast<std::size_t>(kBlocks) * kZelFMMBlockDoubles);
  for (int i = 0; i < kCount; ++i) {
    double* b = &blocks[(i / kZelFMMBlock) * kZelFMMBlockDoubles + i % kZelFMMBlock];
    b[0] = X[i];
    b[kZelFMMBlock] = Y[i];
    b[2 * kZelFMMBlock] = Z[i];
    b[3 * kZelFMMBlock] = Q[i];
  }
  const int ranges[] = {0, 9, 10, 33, 37, 51};
  for (int nu : {0, 1}) {
    double exact = 0.0, scale = 0.0;
    for (int r = 0; r < 3; ++r) {
      const int first = ranges[2 * r] * kZelFMMBlock, last = ranges[2 * r + 1] * kZelFMMBlock;
      exact += ZelFMMRangeSum(X.data(), Y.data(), Z.data(), Q.data(), first, last, px, py, pz, nu);
      for (int i = first; i < last; ++i) {
        const double d = std::sqrt((X[i] - px) * (X[i] - px) + (Y[i] - py) * (Y[i] - py) +
                                   (Z[i] - pz) * (Z[i] - pz));
        if (d > 0.0) scale += std::fabs(Q[i]) * (nu == 0 ? 1.0 / d : d);
      }
    }
    const double fast = ZelFMMBlockListSumNear(blocks.data(), ranges, 3, px, py, pz, nu);
    EXPECT_TRUE(std::isfinite(fast)) << nu;
    EXPECT_NEAR(exact, fast, 1e-14 * scale) << nu;
    // An empty list sums to 0.
    EXPECT_EQ(0.0, ZelFMMBlockListSumNear(blocks.data(), ranges, 0, px, py, pz, nu));
    // Single blocks (the vector sums take a range's blocks two at a time and its last odd one
    // alone): the point itself with the padding, the tiny and the huge distance, each alone.
    for (const int b : {12, 22, 30}) {
      const int one[] = {b, b + 1};
      const double ex = ZelFMMRangeSum(X.data(), Y.data(), Z.data(), Q.data(), b * kZelFMMBlock,
                                       (b + 1) * kZelFMMBlock, px, py, pz, nu);
      const double got = ZelFMMBlockListSumNear(blocks.data(), one, 1, px, py, pz, nu);
      EXPECT_TRUE(std::isfinite(got)) << nu << " block " << b;
      EXPECT_NEAR(ex, got, 1e-14 * scale) << nu << " block " << b;
    }
  }
}
