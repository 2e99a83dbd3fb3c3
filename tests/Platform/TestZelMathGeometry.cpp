// Geometry of the platform: axis-aligned and oriented boxes, planes and lines, point sets,
// affine transformations and 3x3 matrices, checked against Eigen (rotations, inverses,
// eigenvalues), brute force over the inputs and round trips.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ZelMath3x3Matrix.h"
#include "ZelMathBox.h"
#include "ZelMathOBB.h"
#include "ZelMathPlane.h"
#include "ZelMathSetOfPoints.h"
#include "ZelMathTransformation.h"
#include "ZelTestSupport.h"

namespace {

// Checks the geometry classes against independent answers: Eigen for rotations, inverses and
// eigenvalues, plain loops over the inputs for bounds and distances, and round trips for changes
// of coordinates. Small converters carry values between the two libraries, and random helpers draw
// the inputs from a generator that each test makes for itself. Exact comparison is used where the
// arithmetic has no rounding or both sides round alike; elsewhere the tolerance follows the size
// of the data. Degenerate input, such as empty boxes, parallel directions, NaN and singular
// matrices, has a defined result that is tested next to the regular cases.
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;

// The converters copy coordinates without arithmetic, so a comparison made through them adds no
// rounding of its own.
Eigen::Vector3d E(const ZelMathVector& v) {
  return {v.GetX(), v.GetY(), v.GetZ()};
}
Eigen::Vector3d E(const ZelMathPoint& p) {
  return {p.GetX(), p.GetY(), p.GetZ()};
}
ZelMathVector V(const Eigen::Vector3d& e) {
  return {e[0], e[1], e[2]};
}
ZelMathPoint P(const Eigen::Vector3d& e) {
  return {e[0], e[1], e[2]};
}

// Both sides are addressed by row and column, so the different storage orders of the two libraries
// cannot transpose the result.
Eigen::Matrix3d E(const ZelMath3x3Matrix& m) {
  Eigen::Matrix3d e;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) e(i, j) = m.GetCoef(i, j);
  return e;
}

ZelMath3x3Matrix M(const Eigen::Matrix3d& e) {
  ZelMath3x3Matrix m;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m.SetCoef(i, j, e(i, j));
  return m;
}

// A braced list is evaluated from left to right, so x, y and z take their draws in a fixed order.
Eigen::Vector3d RandomVector(ZelTestRng& rng, double scale = 1.0) {
  return {scale * rng.Normal(), scale * rng.Normal(), scale * rng.Normal()};
}

// Normalising four independent normal draws gives a unit quaternion with no preferred direction,
// and its matrix is a proper rotation with determinant 1.
Eigen::Matrix3d RandomRotation(ZelTestRng& rng) {
  Eigen::Quaterniond q(rng.Normal(), rng.Normal(), rng.Normal(), rng.Normal());
  return q.normalized().toRotationMatrix();
}

// Entries stay within -1 and 1, which is why the algebra tests can use absolute tolerances near
// 1e-15: an entry of a product of two such matrices is at most 3 in size.
Eigen::Matrix3d RandomMatrix(ZelTestRng& rng) {
  Eigen::Matrix3d m;
  for (int i = 0; i < 9; ++i) m(i) = rng.Uniform(-1, 1);
  return m;
}

// ---------------------------------------------------------------------------------------------
// Axis-aligned boxes

TEST(Box, ExtremitiesAreXLowXHighYLowYHighZLowZHigh) {
  ZelMathBox box;
  box.SetExtremities(-1, 2, -3, 4, -5, 6);
  EXPECT_EQ(box.GetLow(), ZelMathPoint(-1, -3, -5));
  EXPECT_EQ(box.GetHigh(), ZelMathPoint(2, 4, 6));
  double b[6];
  box.GetExtremities(b);
  const double expected[6] = {-1, 2, -3, 4, -5, 6};
  EXPECT_TRUE(std::equal(b, b + 6, expected));
  // The centre is the mean of the two corners: (-1 + 2) / 2, (-3 + 4) / 2 and (-5 + 6) / 2 are
  // each 0.5.
  EXPECT_EQ(box.GetBoxCenter(), ZelMathPoint(0.5, 0.5, 0.5));
  ZelMathBox fromArray;
  fromArray.SetExtremities(expected);
  EXPECT_EQ(fromArray, box);
  EXPECT_EQ(box.GetVolume(), 3.0 * 7.0 * 11.0);
  EXPECT_EQ(box.GetLargestLength(), 11.0);

  // Setting one corner must leave the other where it is; the box is resized, not moved.
  box.SetLow(ZelMathPoint(0, 0, 0));
  EXPECT_EQ(box.GetHigh(), ZelMathPoint(2, 4, 6));
  box.SetHigh(ZelMathPoint(1, 1, 1));
  EXPECT_EQ(box.GetLow(), ZelMathPoint(0, 0, 0));
}

// Emptiness is stored as inverted infinite bounds, low at +infinity and high at -infinity. Taking
// the minimum and maximum with a first point then lands on that point, with no special case for
// the caller.
TEST(Box, DefaultIsEmptyAndGrowsOverPoints) {
  ZelMathBox box;
  EXPECT_TRUE(box.IsEmpty());
  double b[6];
  box.GetExtremities(b);
  EXPECT_EQ(b[0], kInf);
  EXPECT_EQ(b[1], -kInf);
  // Even a tolerance of 1e30 must not let an empty box contain a point, because infinite bounds
  // cannot be reached by a finite growth.
  EXPECT_FALSE(box.IsContaining(ZelMathPoint(0, 0, 0), 1e30));
  EXPECT_EQ(box.SquareDistanceTo(ZelMathPoint(0, 0, 0)), kInf);
  EXPECT_EQ(box.GetVolume(), 0.0);
  box.Inflate(1.0);
  EXPECT_TRUE(box.IsEmpty());

  // Growing over random points gives the brute-force bounds.
  ZelTestRng rng;
  std::vector<ZelMathPoint> points;
  for (int i = 0; i < 50; ++i) points.push_back(P(RandomVector(rng, 10.0)));
  // A single point makes both corners equal, and such a box is no longer empty. The loop below
  // adds this point a second time, which must change nothing.
  box.AddInside(points[0]);
  EXPECT_FALSE(box.IsEmpty());
  EXPECT_EQ(box.GetLow(), points[0]);
  EXPECT_EQ(box.GetHigh(), points[0]);
  for (const ZelMathPoint& p : points) box.AddInside(p);
  // Minimum and maximum only pick existing values and never round, so the bounds are compared
  // exactly.
  for (int k = 0; k < 3; ++k) {
    double lo = kInf, hi = -kInf;
    for (const ZelMathPoint& p : points) {
      lo = std::min(lo, p[k]);
      hi = std::max(hi, p[k]);
    }
    EXPECT_EQ(box.GetLow()[k], lo);
    EXPECT_EQ(box.GetHigh()[k], hi);
  }
  for (const ZelMathPoint& p : points) EXPECT_TRUE(box.IsContaining(p));

  // Adding boxes: an empty one changes nothing.
  ZelMathBox merged(0, 1, 0, 1, 0, 1);
  merged.AddInside(ZelMathBox());
  EXPECT_EQ(merged, ZelMathBox(0, 1, 0, 1, 0, 1));
  // On x, 0..1 and 2..3 join to 0..3 with the gap filled; on y the low side drops to -1; on z the
  // added range lies inside and has no effect.
  merged.AddInside(ZelMathBox(2, 3, -1, 0.5, 0.25, 0.75));
  EXPECT_EQ(merged, ZelMathBox(0, 3, -1, 1, 0, 1));
}

TEST(Box, NaNCoordinatesLeaveTheirAxisUnchanged) {
  // A NaN coordinate is skipped on its axis, first point or not; the other axes still count.
  ZelMathBox box;
  box.AddInside(ZelMathPoint(1, kNaN, 3));
  box.AddInside(ZelMathPoint(2, 5, kNaN));
  EXPECT_FALSE(box.IsEmpty());
  // x saw 1 and 2, y only the 5 of the second point and z only the 3 of the first, so the box is
  // flat on y and z yet not empty.
  EXPECT_EQ(box, ZelMathBox(1, 2, 5, 5, 3, 3));
  box.AddInside(ZelMathPoint(kNaN, kNaN, kNaN));
  EXPECT_EQ(box, ZelMathBox(1, 2, 5, 5, 3, 3));
}

TEST(Box, InflateMovesEverySide) {
  ZelMathBox box(0, 1, 2, 4, -1, 1);
  box.Inflate(0.5);
  EXPECT_EQ(box, ZelMathBox(-0.5, 1.5, 1.5, 4.5, -1.5, 1.5));
  // On x the sides go from -0.5 and 1.5 to 0.5 and 0.5. Equal bounds still count as a box;
  // emptiness begins when low exceeds high.
  box.Inflate(-1.0);  // the thinnest side shrinks to a single value: still a box
  EXPECT_EQ(box, ZelMathBox(0.5, 0.5, 2.5, 3.5, -0.5, 0.5));
  // x would become 0.75..0.25 while y and z remain proper ranges: one inverted axis is enough to
  // make the whole box empty.
  box.Inflate(-0.25);  // past it: empty
  EXPECT_TRUE(box.IsEmpty());
}

// The limits are closed: a point exactly on a face, or on the face moved out by the tolerance, is
// inside. A NaN coordinate is outside whatever the tolerance. The last case has z just below -4
// with tolerance 8, which is accepted because the low side then reaches -8.
TEST(Box, IsContainingIncludesTheGrownBoundary) {
  const ZelMathBox box(0, 1, 0, 2, 0, 4);
  const double t = 0.25;
  // The smallest double above the grown face 1 + 0.25. That sum is exact in binary, so the case
  // shows the limit is sharp to one step.
  const double above = std::nextafter(1.25, 2.0);
  const struct {
    ZelMathPoint p;
    double tolerance;
    bool inside;
  } cases[] = {
      {{0.5, 1, 2}, 0.0, true},
      {{0, 0, 0}, 0.0, true},
      {{1, 2, 4}, 0.0, true},
      {{1.25, 1, 2}, 0.0, false},
      {{1.25, 1, 2}, t, true},
      {{-0.25, -0.25, -0.25}, t, true},
      {{above, 1, 2}, t, false},
      {{0.5, 2.25, 4.25}, t, true},
      {{0.5, 2.5, 2}, t, false},
      {{0.5, 1, kNaN}, 1.0, false},
      {{0.5, 1, -4.0 - 1e-9}, 8.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.p.GetX() << " " << c.p.GetY() << " " << c.p.GetZ() << " tol " << c.tolerance);
    EXPECT_EQ(box.IsContaining(c.p, c.tolerance), c.inside);
  }
}

TEST(Box, SquareDistanceIsZeroInsideAndToTheNearestFeatureOutside) {
  const ZelMathBox box(0, 1, 0, 1, 0, 1);
  const struct {
    ZelMathPoint p;
    double expected;
  } cases[] = {
      {{0.5, 0.5, 0.5}, 0.0}, {{1, 0, 1}, 0.0},       // inside, on a corner
      {{3, 0.5, 0.5}, 4.0},   {{0.5, -2, 0.5}, 4.0},  // facing a face
      {{3, 3, 0.5}, 8.0},                             // facing an edge
      {{-1, -2, 3}, 9.0},                             // facing a corner
  };
  // Each axis adds the square of its overshoot, and an axis within range adds 0. For (-1, -2, 3)
  // this is 1 + 4 + 4 = 9.
  for (const auto& c : cases) EXPECT_EQ(box.SquareDistanceTo(c.p), c.expected);

  // Brute force: no point of a fine grid of the box is closer than the distance found.
  ZelTestRng rng;
  // The distance is bracketed from both sides, because a grid gives only an approximation of the
  // nearest point.
  for (int trial = 0; trial < 20; ++trial) {
    const ZelMathPoint p = P(RandomVector(rng, 2.0));
    const double d2 = box.SquareDistanceTo(p);
    double best = kInf;
    for (int i = 0; i <= 20; ++i)
      for (int j = 0; j <= 20; ++j)
        for (int k = 0; k <= 20; ++k)
          best = std::min(best, p.SquareDistanceTo(ZelMathPoint(i / 20.0, j / 20.0, k / 20.0)));
    // Grid points belong to the box, so the true distance cannot exceed the best one found among
    // them.
    EXPECT_LE(d2, best + 1e-15);
    // With a step of 1/20, the nearest grid point is at most half a cell diagonal away, sqrt(3)/40
    // or about 0.043, so the true distance is at least the best minus that. The clamp to 0 keeps a
    // negative difference from turning into a positive bound when squared.
    EXPECT_GE(d2, std::pow(std::max(0.0, std::sqrt(best) - std::sqrt(3.0) / 40.0), 2) - 1e-15);
  }
}

TEST(AdvancedBox, CornersIntersectionsAndIntersect) {
  const ZelMathAdvancedBox box(0, 1, 0, 2, 0, 3);
  // The bits of the index choose low or high: bit 0 for x, bit 1 for y, bit 2 for z. Index 6 is
  // binary 110, so low x, high y and high z give (0, 2, 3).
  EXPECT_EQ(box.GetCorner(0), ZelMathPoint(0, 0, 0));
  EXPECT_EQ(box.GetCorner(1), ZelMathPoint(1, 0, 0));
  EXPECT_EQ(box.GetCorner(6), ZelMathPoint(0, 2, 3));
  EXPECT_EQ(box.GetCorner(7), ZelMathPoint(1, 2, 3));

  // Touching counts as intersecting, and separation on one axis is enough to refuse. The gap from
  // 1 to 1.5 closes with a tolerance of 0.25, half its width, so the tolerance counts for both
  // boxes: 1 + 0.25 meets 1.5 - 0.25. An empty box intersects nothing, even with tolerance 10.
  const struct {
    const char* name;
    ZelMathBox other;
    double tolerance;
    bool intersecting;
  } cases[] = {
      {"overlap", ZelMathBox(0.5, 2, 1, 3, -1, 1), 0.0, true},
      {"inside", ZelMathBox(0.25, 0.5, 0.25, 0.5, 0.25, 0.5), 0.0, true},
      {"touchingFace", ZelMathBox(1, 2, 0, 2, 0, 3), 0.0, true},
      {"gap", ZelMathBox(1.5, 2, 0, 2, 0, 3), 0.0, false},
      {"gapClosedByTolerance", ZelMathBox(1.5, 2, 0, 2, 0, 3), 0.25, true},
      {"gapOnZOnly", ZelMathBox(0, 1, 0, 2, 3.5, 4), 0.0, false},
      {"empty", ZelMathBox(), 10.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(box.IsIntersecting(c.other, c.tolerance), c.intersecting);
  }

  ZelMathAdvancedBox cut = box;
  cut.IntersectWith(ZelMathBox(0.5, 2, 1, 3, -1, 1));
  // Each axis keeps the larger low and the smaller high: x is max(0, 0.5)..min(1, 2), or 0.5..1.
  EXPECT_EQ(cut, ZelMathBox(0.5, 1, 1, 2, 0, 1));
  // Disjoint ranges leave a low above its high, which is the empty state, so no separate failure
  // result is needed.
  cut.IntersectWith(ZelMathBox(5, 6, 5, 6, 5, 6));
  EXPECT_TRUE(cut.IsEmpty());
}

TEST_F(ZelTraceTest, BoxesPrintTheirCorners) {
  ZelNuvOutput::GetOut() << ZelMathBox(0, 1, -2, 2.5, 0, 1e-20) << " " << ZelMathBox();
  // The small value 1e-20 must appear as such and not be rounded to 0, and an empty box prints
  // words in place of its infinite bounds.
  EXPECT_EQ(_Trace.Text(), "[(0, -2, 0), (1, 2.5, 1e-20)] [empty box]");
}

// ---------------------------------------------------------------------------------------------
// Oriented boxes

ZelMathOBBBase RandomOBB(ZelTestRng& rng, const double h[3]) {
  // The columns of a rotation are orthonormal and right-handed, so they can serve as box axes
  // directly. The values in h are half lengths, not full sides.
  const Eigen::Matrix3d r = RandomRotation(rng);
  const ZelMathVector axes[3] = {V(r.col(0)), V(r.col(1)), V(r.col(2))};
  return ZelMathOBBBase(axes, h, P(RandomVector(rng, 5.0)));
}

TEST(OrientedBox, UVWIsTheProjectionOnTheAxesAndRoundTrips) {
  ZelTestRng rng;
  const double h[3] = {3, 2, 0.5};
  for (int trial = 0; trial < 10; ++trial) {
    const ZelMathOBBBase box = RandomOBB(rng, h);
    Eigen::Matrix3d a;
    // With the axes as rows, a * (p - c) is the three dot products that define the box's own
    // coordinates.
    for (int k = 0; k < 3; ++k) a.row(k) = E(box.GetAxis(k)).transpose();
    const Eigen::Vector3d c = E(box.GetCenter());
    for (int i = 0; i < 5; ++i) {
      const Eigen::Vector3d p = RandomVector(rng, 10.0);
      const ZelMathPoint q = box.XYZtoUVW(P(p));
      EXPECT_LE((E(q) - a * (p - c)).norm(), 1e-13);
      EXPECT_LE((E(box.UVWtoXYZ(q)) - p).norm(), 1e-13);
      // The opposite round trip reads the same three numbers as box coordinates first, so both
      // orders of the two conversions are covered.
      EXPECT_LE((E(box.XYZtoUVW(box.UVWtoXYZ(P(p)))) - p).norm(), 1e-13);
      // The vector forms agree with the point forms.
      EXPECT_LE((E(box.XYZtoUVW(V(p))) - E(q)).norm(), 0.0);
      // A limit of 0.0 demands identical doubles. The vector overloads therefore apply the shift
      // by the centre just as the point overloads do; they do not treat their argument as a free
      // direction.
      EXPECT_LE((E(box.UVWtoXYZ(V(p))) - E(box.UVWtoXYZ(P(p)))).norm(), 0.0);
    }
    // Containment follows the own coordinates.
    for (int i = 0; i < 20; ++i) {
      // The ranges go past the half lengths 3, 2 and 0.5, so points fall on both sides of the
      // faces. About a quarter are inside: 3/4 * 2/3 * 1/2.
      const Eigen::Vector3d q(rng.Uniform(-4, 4), rng.Uniform(-3, 3), rng.Uniform(-1, 1));
      const bool inside = std::abs(q[0]) <= 3 && std::abs(q[1]) <= 2 && std::abs(q[2]) <= 0.5;
      // The smallest remaining distance to a face limit: positive inside, negative when some axis
      // is past its limit.
      const double margin =
          std::min({3 - std::abs(q[0]), 2 - std::abs(q[1]), 0.5 - std::abs(q[2])});
      if (std::abs(margin) < 1e-9) continue;  // too close to a face to decide after rounding
      EXPECT_EQ(box.IsContaining(box.UVWtoXYZ(P(q))), inside);
    }
    EXPECT_DOUBLE_EQ(box.Volume(), 8.0 * 3 * 2 * 0.5);
  }
}

TEST(OrientedBox, ContainmentBoundaryWithTolerance) {
  // Axes that permute the world axes keep every coordinate exact.
  const ZelMathOBBBase box(ZelMathVector(0, 1, 0), ZelMathVector(0, 0, 1), ZelMathVector(1, 0, 0),
                           1.0, 2.0, 4.0, ZelMathPoint(10, 20, 30));
  // The first axis is world y, the second z and the third x. The offset from the centre is (1, 2,
  // 3), which reads (2, 3, 1) in box coordinates.
  EXPECT_EQ(box.XYZtoUVW(ZelMathPoint(11, 22, 33)), ZelMathPoint(2, 3, 1));
  const struct {
    ZelMathPoint uvw;
    double tolerance;
    bool inside;
  } cases[] = {
      {{1, 2, 4}, 0.0, true},   {{-1, -2, -4}, 0.0, true},   {{1.5, 0, 0}, 0.0, false},
      {{1.5, 0, 0}, 0.5, true}, {{0, -2.5, 4.5}, 0.5, true}, {{0, 0, kNaN}, 100.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.uvw.GetX() << " " << c.uvw.GetY() << " " << c.uvw.GetZ()
                                      << " tol " << c.tolerance);
    EXPECT_EQ(box.IsContaining(box.UVWtoXYZ(c.uvw), c.tolerance), c.inside);
  }
  // One representable step beyond the grown face (built in world coordinates, where the step
  // is exact) is outside.
  EXPECT_FALSE(box.IsContaining(ZelMathPoint(std::nextafter(14.5, 15.0), 20, 30), 0.5));
  EXPECT_TRUE(box.IsContaining(ZelMathPoint(14.5, 20, 30), 0.5));
  ZelMathOBBBase inflated = box;
  inflated.Inflate(0.5);
  // Inflate adds to each half length, so every full side grows by twice the amount: 1, 2 and 4
  // become 1.5, 2.5 and 4.5.
  EXPECT_EQ(inflated.Volume(), 8.0 * 1.5 * 2.5 * 4.5);
  EXPECT_TRUE(inflated.IsContaining(box.UVWtoXYZ(ZelMathPoint(1.5, 0, 0))));
  // Each half length lands on the world axis its box axis follows: x is 10 ± 4, y is 20 ± 1 and z
  // is 30 ± 2.
  EXPECT_EQ(box.GetBoundingBox(), ZelMathBox(6, 14, 19, 21, 28, 32));
  // The local box is expressed in the box's own coordinates, so it is centred on the origin and
  // keeps the axis order.
  EXPECT_EQ(box.GetLocalBox(), ZelMathBox(-1, 1, -2, 2, -4, 4));

  const ZelMathOBBBase empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty.Volume(), 0.0);
  EXPECT_FALSE(empty.IsContaining(ZelMathPoint(0, 0, 0), 1e30));
  ZelMathOBBBase stillEmpty = empty;
  // Growth cannot bring an empty box to life, however large the amount; only a box built from real
  // extents can contain something.
  stillEmpty.Inflate(1e30);
  EXPECT_TRUE(stillEmpty.IsEmpty());
}

// The fitted frame is orthonormal and right-handed, holds every point and touches the point
// cloud on each of its six faces.
void ExpectTightFrame(const ZelMathOBB& box, const std::vector<ZelMathPoint>& points, double tol) {
  Eigen::Matrix3d a;
  for (int k = 0; k < 3; ++k) a.col(k) = E(box.GetAxis(k));
  // The product of the transposed axes with the axes is the identity only if they are unit length
  // and mutually perpendicular. The determinant below then separates right-handed frames (1) from
  // mirrored ones (-1).
  EXPECT_LE((a.transpose() * a - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-13);
  EXPECT_NEAR(a.determinant(), 1.0, 1e-13);
  double lo[3] = {kInf, kInf, kInf}, hi[3] = {-kInf, -kInf, -kInf};
  for (const ZelMathPoint& p : points) {
    EXPECT_TRUE(box.IsContaining(p, tol));
    const ZelMathPoint q = box.XYZtoUVW(p);
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], q[k]);
      hi[k] = std::max(hi[k], q[k]);
    }
  }
  for (int k = 0; k < 3; ++k) {
    // Checking both ends proves more than a tight size: the centre must also lie midway between
    // the extreme points on every axis.
    EXPECT_NEAR(lo[k], -box.GetHalfExtent(k), tol) << k;
    EXPECT_NEAR(hi[k], box.GetHalfExtent(k), tol) << k;
  }
}

TEST(OrientedBoxFit, RecoversTheBoxOfItsCorners) {
  ZelTestRng rng;
  const double h[3] = {3, 2, 0.5};
  for (int trial = 0; trial < 5; ++trial) {
    const ZelMathOBBBase truth = RandomOBB(rng, h);
    std::vector<ZelMathPoint> corners;
    // The three low bits of i select the sign on each axis, which gives the eight corners once
    // each.
    for (int i = 0; i < 8; ++i)
      corners.push_back(truth.UVWtoXYZ(
          ZelMathPoint(i & 1 ? h[0] : -h[0], i & 2 ? h[1] : -h[1], i & 4 ? h[2] : -h[2])));
    const ZelMathOBB fitted(corners);
    ExpectTightFrame(fitted, corners, 1e-12);
    EXPECT_LE(fitted.GetCenter().DistanceTo(truth.GetCenter()), 1e-12);
    for (int k = 0; k < 3; ++k) {
      // The corners spread most along the longest side: same axes, same order, up to sign.
      EXPECT_NEAR(std::abs(fitted.GetAxis(k) * truth.GetAxis(k)), 1.0, 1e-12) << k;
      EXPECT_NEAR(fitted.GetHalfExtent(k), h[k], 1e-12) << k;
      const ZelMathVector a = fitted.GetAxis(k);
      // Index of the component largest in size, with ties going to the lower index.
      const int lead = std::abs(a[0]) >= std::abs(a[1]) && std::abs(a[0]) >= std::abs(a[2])
                           ? 0
                           : (std::abs(a[1]) >= std::abs(a[2]) ? 1 : 2);
      // The first two axes have their largest component positive. The third has no such rule,
      // because its sign is already fixed by the frame being right-handed.
      if (k < 2) {
        EXPECT_GT(a[lead], 0.0);
      }
    }
    EXPECT_NEAR(fitted.Volume(), 8 * h[0] * h[1] * h[2], 1e-11);
  }
}

TEST(OrientedBoxFit, FirstAxisCarriesTheLargestSpread) {
  ZelTestRng rng;
  std::vector<ZelMathPoint> points;
  const Eigen::Matrix3d r = RandomRotation(rng);
  const Eigen::Vector3d c = RandomVector(rng, 100.0);
  for (int i = 0; i < 200; ++i) {
    // Spreads of 5, 2 and 0.3 are far enough apart that the three principal directions are well
    // separated and their order is not in doubt.
    const Eigen::Vector3d local(rng.Normal(0, 5), rng.Normal(0, 2), rng.Normal(0, 0.3));
    points.push_back(P(c + r * local));
  }
  const ZelMathOBB box(points);
  ExpectTightFrame(box, points, 1e-10);
  // Variance along A1 beats every other direction, variance along A3 is beaten by all.
  auto spread = [&](const Eigen::Vector3d& u) {
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (const ZelMathPoint& p : points) mean += E(p);
    mean /= points.size();
    // The sum is not divided by the number of points: that factor is common to every direction and
    // cancels when spreads are compared.
    double s = 0;
    for (const ZelMathPoint& p : points) s += std::pow((E(p) - mean).dot(u), 2);
    return s;
  };
  const double s1 = spread(E(box.GetAxis(0))), s3 = spread(E(box.GetAxis(2)));
  for (int i = 0; i < 100; ++i) {
    const Eigen::Vector3d u = RandomVector(rng).normalized();
    // The fit claims an extreme over all directions. Random ones cannot prove it but would expose
    // a wrong axis; the relative slack covers only rounding.
    EXPECT_LE(spread(u), s1 * (1 + 1e-12));
    EXPECT_GE(spread(u), s3 * (1 - 1e-12));
  }
}

TEST(OrientedBoxFit, DegenerateAndUnusableInputs) {
  // Rectangle corners and their middle, all at z = 5: the third axis must be the world z
  // direction, up to sign, with zero extent.
  const std::vector<ZelMathPoint> flat = {{0, 0, 5}, {4, 0, 5}, {4, 1, 5}, {0, 1, 5}, {2, 0.5, 5}};
  const ZelMathOBB plane(flat);
  ExpectTightFrame(plane, flat, 1e-12);
  EXPECT_NEAR(std::abs(plane.GetAxis(2).GetZ()), 1.0, 1e-12);
  EXPECT_NEAR(plane.GetHalfExtent(2), 0.0, 1e-12);
  EXPECT_NEAR(plane.Volume(), 0.0, 1e-12);

  const std::vector<ZelMathPoint> single = {{1, 2, 3}, {1, 2, 3}};
  const ZelMathOBB point(single);
  // Coincident points give a box of zero size, which is different from an empty one: it still has
  // a centre and contains that point.
  EXPECT_FALSE(point.IsEmpty());
  EXPECT_EQ(point.GetCenter(), ZelMathPoint(1, 2, 3));
  EXPECT_EQ(point.Volume(), 0.0);
  EXPECT_TRUE(point.IsContaining(ZelMathPoint(1, 2, 3)));

  // Non-finite points are ignored; nothing usable gives the empty box.
  const std::vector<ZelMathPoint> mixed = {{kNaN, 0, 0}, {0, 0, 0}, {2, 0, 0}, {0, kInf, 0}};
  // Only (0, 0, 0) and (2, 0, 0) are usable, which leaves a segment with centre 1 and half length
  // 1 on x.
  const ZelMathOBB line(mixed);
  EXPECT_LE(line.GetCenter().DistanceTo(ZelMathPoint(1, 0, 0)), 1e-15);
  EXPECT_NEAR(line.GetHalfExtent(0), 1.0, 1e-15);
  // Three ways to have nothing usable: a count of zero, a null array with a positive count, and
  // points that are all non-finite.
  for (const ZelMathOBB& empty : {ZelMathOBB(0, flat.data()), ZelMathOBB(3, nullptr),
                                  ZelMathOBB(std::vector<ZelMathPoint>{{kNaN, 0, 0}})}) {
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(empty.Volume(), 0.0);
  }
}

// ---------------------------------------------------------------------------------------------
// Planes, lines and point sets

TEST(Plane, NormalAndProjectionAgreeWithALeastSquaresSolve) {
  ZelTestRng rng;
  for (int trial = 0; trial < 10; ++trial) {
    const Eigen::Vector3d o = RandomVector(rng, 3.0), d1 = RandomVector(rng),
                          d2 = RandomVector(rng);
    const ZelMathPlane plane(P(o), V(d1), V(d2));
    const Eigen::Vector3d n = E(plane.GetNormal());
    EXPECT_NEAR(n.norm(), 1.0, 1e-14);
    // The error of a dot product grows with the length of the direction, so the tolerance is
    // scaled by it.
    EXPECT_NEAR(n.dot(d1), 0.0, 1e-14 * d1.norm());
    EXPECT_NEAR(n.dot(d2), 0.0, 1e-14 * d2.norm());
    EXPECT_GT(n.dot(d1.cross(d2)), 0.0);  // first x second orientation
    ZelMathVector f, s;
    plane.GetDirections(f, s);
    // The directions come back exactly as given, neither normalised nor made perpendicular,
    // although the normal is a unit vector.
    EXPECT_EQ(f, V(d1));
    EXPECT_EQ(s, V(d2));
    EXPECT_EQ(plane.GetOrigin(), P(o));

    Eigen::Matrix<double, 3, 2> basis;
    basis << d1, d2;
    for (int i = 0; i < 5; ++i) {
      const Eigen::Vector3d p = RandomVector(rng, 5.0);
      // The closest point of the plane: o + basis x with x the least-squares solution.
      const Eigen::Vector2d x = basis.colPivHouseholderQr().solve(p - o);
      const Eigen::Vector3d expected = o + basis * x;
      EXPECT_LE((E(plane.Project(P(p))) - expected).norm(), 1e-12);
      // The sign is positive on the side the normal points to, so swapping the two directions
      // would turn it round.
      EXPECT_NEAR(plane.SignedDistanceTo(P(p)), (p - expected).dot(n), 1e-12);
    }
  }
}

TEST(Plane, DegenerateDirectionsHaveNoNormal) {
  // The parallel pair differs by the factor -2, so its cross product is zero and no normal can be
  // derived from it.
  const struct {
    const char* name;
    ZelMathVector first, second;
  } cases[] = {
      {"parallel", {1, 2, 3}, {-2, -4, -6}},
      {"null", {0, 0, 0}, {0, 1, 0}},
      {"notFinite", {kNaN, 0, 0}, {0, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ZelMathPlane plane(ZelMathPoint(1, 1, 1), c.first, c.second);
    EXPECT_TRUE(plane.IsDegenerate());
    EXPECT_EQ(plane.GetNormal(), ZelMathVector(0, 0, 0));
    // Without a normal there is nothing to project along, so the point is returned unchanged. The
    // default plane below is not degenerate: it is the xy plane through the origin.
    EXPECT_EQ(plane.Project(ZelMathPoint(3, 4, 5)), ZelMathPoint(3, 4, 5));
  }
  const ZelMathPlane xy;
  EXPECT_EQ(xy.GetNormal(), ZelMathVector(0, 0, 1));
  EXPECT_EQ(xy.Project(ZelMathPoint(3, 4, 5)), ZelMathPoint(3, 4, 0));
}

TEST(Line, ProjectionIsTheClosestPoint) {
  ZelTestRng rng;
  const Eigen::Vector3d o = RandomVector(rng), d = RandomVector(rng, 4.0);
  const ZelMathLine line(P(o), V(d));
  EXPECT_NEAR(line.GetUnitDirection().GetNorm(), 1.0, 1e-15);
  for (int i = 0; i < 10; ++i) {
    const Eigen::Vector3d p = RandomVector(rng, 3.0);
    // The direction is not of unit length, so the dot product is divided by its squared length to
    // get the parameter of the closest point.
    const double t = (p - o).dot(d) / d.squaredNorm();
    EXPECT_LE((E(line.Project(P(p))) - (o + t * d)).norm(), 1e-13);
    EXPECT_NEAR(line.SquareDistanceTo(P(p)), (p - o - t * d).squaredNorm(), 1e-12);
  }
  const ZelMathLine degenerate(ZelMathPoint(1, 2, 3), ZelMathVector(0, 0, 0));
  EXPECT_TRUE(degenerate.IsDegenerate());
  // A line with no direction shrinks to its origin, so every point projects there. This differs
  // from a degenerate plane, which leaves the point alone.
  EXPECT_EQ(degenerate.Project(ZelMathPoint(5, 5, 5)), ZelMathPoint(1, 2, 3));
}

TEST(SetOfPoints, CountPointsAndBoundingBox) {
  const ZelMathPoint points[3] = {{1, 5, -1}, {-2, 0, 4}, {3, 1, 0}};
  ZelMathSetOfPoints set(3, points);
  EXPECT_EQ(set.GetNbPoints(), 3);
  EXPECT_EQ(set.GetPoint(1), points[1]);
  EXPECT_EQ(set.GetBoundingBox(), ZelMathBox(-2, 3, 0, 5, -1, 4));
  // A negative count is treated as no points, even though the array is valid.
  EXPECT_TRUE(ZelMathSetOfPoints(-1, points).IsEmpty());
  EXPECT_TRUE(ZelMathSetOfPoints().GetBoundingBox().IsEmpty());
  // Index 3 is one past the last point. The pattern is a regular expression, so the parentheses of
  // the expected message are escaped.
  EXPECT_DEATH(set.GetPoint(3), "AssertionFailed:i >= 0 && i < GetNbPoints\\(\\)");
}

// ---------------------------------------------------------------------------------------------
// Transformations

TEST(Transformation, DefaultIsTheIdentity) {
  const ZelMathTransformation identity;
  EXPECT_TRUE(identity.IsIdentity());
  EXPECT_EQ(identity.GetMatrix(), ZelMath3x3Matrix::Identity());
  EXPECT_EQ(identity.Apply(ZelMathPoint(1, 2, 3)), ZelMathPoint(1, 2, 3));
  // The matrix built from the single number 1.0 is the identity, so only the shift of 1e-9
  // differs. The default comparison sees it, while a tolerance of 1e-8 accepts it.
  const ZelMathTransformation shifted(ZelMath3x3Matrix(1.0), ZelMathVector(0, 1e-9, 0));
  EXPECT_FALSE(shifted.IsIdentity());
  EXPECT_TRUE(shifted.IsIdentity(1e-8));
}

TEST(Transformation, PlaneGivesTheMirrorSymmetry) {
  ZelTestRng rng;
  for (int trial = 0; trial < 10; ++trial) {
    const Eigen::Vector3d o = RandomVector(rng, 3.0), d1 = RandomVector(rng),
                          d2 = RandomVector(rng);
    const ZelMathTransformation mirror(ZelMathPlane(P(o), V(d1), V(d2)));
    const Eigen::Vector3d n = d1.cross(d2).normalized();
    // Householder reflection about the plane through o.
    const Eigen::Matrix3d h = Eigen::Matrix3d::Identity() - 2 * n * n.transpose();
    EXPECT_LE((E(mirror.GetMatrix()) - h).cwiseAbs().maxCoeff(), 1e-14);
    // A reflection reverses orientation, so its determinant is -1 where a rotation has 1.
    EXPECT_NEAR(mirror.GetMatrix().Determinant(), -1.0, 1e-14);
    for (int i = 0; i < 5; ++i) {
      const Eigen::Vector3d p = RandomVector(rng, 5.0), v = RandomVector(rng);
      // Points are reflected about the plane through o, so its offset matters. Vectors, tested
      // next, take only the linear part and ignore where the plane lies.
      EXPECT_LE((E(mirror.Apply(P(p))) - (o + h * (p - o))).norm(), 1e-13);
      EXPECT_LE((E(mirror.Apply(V(v))) - h * v).norm(), 1e-14);
      EXPECT_LE((E(mirror.Apply(mirror.Apply(P(p)))) - p).norm(), 1e-13);
    }
    // Points of the plane stay, its normal turns round.
    const Eigen::Vector3d onPlane = o + 0.3 * d1 - 1.7 * d2;
    EXPECT_LE((E(mirror * P(onPlane)) - onPlane).norm(), 1e-13);
    EXPECT_LE((E(mirror * V(n)) + n).norm(), 1e-14);
    EXPECT_TRUE((mirror * mirror).IsIdentity(1e-13));
  }
  // Both directions run along x, so the plane has no normal and the mirror falls back to the
  // identity.
  EXPECT_TRUE(ZelMathTransformation(ZelMathPlane(ZelMathPoint(1, 2, 3), ZelMathVector(1, 0, 0),
                                                 ZelMathVector(2, 0, 0)))
                  .IsIdentity());
}

TEST(Transformation, AngleAndLineGiveTheRotationAboutTheLine) {
  ZelTestRng rng;
  // The angles include a negative one, a half turn and 2.5 pi, which is more than a full turn and
  // must act like pi / 2.
  const double angles[] = {0.3, -1.2, kPi / 2, kPi, 2.5 * kPi};
  for (double angle : angles) {
    SCOPED_TRACE(angle);
    const Eigen::Vector3d o = RandomVector(rng, 3.0), d = RandomVector(rng, 2.0);
    const ZelMathTransformation rotation(angle, ZelMathLine(P(o), V(d)));
    const Eigen::Matrix3d r = Eigen::AngleAxisd(angle, d.normalized()).toRotationMatrix();
    EXPECT_LE((E(rotation.GetMatrix()) - r).cwiseAbs().maxCoeff(), 1e-14);
    for (int i = 0; i < 5; ++i) {
      const Eigen::Vector3d p = RandomVector(rng, 5.0), v = RandomVector(rng);
      EXPECT_LE((E(rotation.Apply(P(p))) - (o + r * (p - o))).norm(), 1e-13);
      EXPECT_LE((E(rotation.Apply(V(v))) - r * v).norm(), 1e-14);
    }
    EXPECT_LE((E(rotation * P(o + 0.7 * d)) - (o + 0.7 * d)).norm(), 1e-13);  // axis fixed
    ZelMathTransformation inverse;
    // The inverse is used right after, so a refusal has to stop the test here.
    ASSERT_TRUE(rotation.Inverse(inverse));
    EXPECT_TRUE((rotation * inverse).IsIdentity(1e-13));
    EXPECT_TRUE((inverse * rotation).IsIdentity(1e-13));
  }
  // Right-hand rule: a quarter turn about +z takes x to y.
  const ZelMathTransformation quarter(kPi / 2, ZelMathLine());
  EXPECT_LE((E(quarter * ZelMathVector(1, 0, 0)) - Eigen::Vector3d(0, 1, 0)).norm(), 1e-15);
  EXPECT_TRUE(ZelMathTransformation(0.0, ZelMathLine(ZelMathPoint(4, 5, 6), ZelMathVector(1, 1, 0)))
                  .IsIdentity());
  // A line with no direction defines no axis, so the result is the identity even though the angle
  // is 1.0.
  EXPECT_TRUE(ZelMathTransformation(1.0, ZelMathLine(ZelMathPoint(4, 5, 6), ZelMathVector(0, 0, 0)))
                  .IsIdentity());
}

TEST(Transformation, CompositionReadsLikeFunctionComposition) {
  const ZelMathTransformation turn(kPi / 2, ZelMathLine());
  const ZelMathTransformation shift(ZelMath3x3Matrix(1.0), ZelMathVector(1, 0, 0));
  // (turn * shift)(x) = turn(shift(x)): (0,0,0) -> (1,0,0) -> (0,1,0).
  EXPECT_LE((E((turn * shift) * ZelMathPoint(0, 0, 0)) - Eigen::Vector3d(0, 1, 0)).norm(), 1e-15);
  // In the other order the turn acts first and leaves the origin alone, then the shift moves it to
  // (1, 0, 0). The two results differ, so a swapped product cannot pass.
  EXPECT_LE((E((shift * turn) * ZelMathPoint(0, 0, 0)) - Eigen::Vector3d(1, 0, 0)).norm(), 1e-15);
  ZelMathTransformation untouched = shift;
  // The default matrix is all zeros and has no inverse. The call must report that and leave its
  // output argument as it was.
  EXPECT_FALSE(ZelMathTransformation(ZelMath3x3Matrix(), ZelMathVector()).Inverse(untouched));
  EXPECT_EQ(untouched.GetTranslation(), ZelMathVector(1, 0, 0));
}

// ---------------------------------------------------------------------------------------------
// 3x3 matrices

TEST(Matrix3x3, AlgebraAgreesWithEigen) {
  ZelTestRng rng;
  for (int trial = 0; trial < 10; ++trial) {
    const Eigen::Matrix3d a = RandomMatrix(rng), b = RandomMatrix(rng);
    const Eigen::Vector3d v = RandomVector(rng);
    const ZelMath3x3Matrix A = M(a), B = M(b);
    EXPECT_LE((E(A * B) - a * b).cwiseAbs().maxCoeff(), 1e-15);
    // Sums, differences and scalings do one operation per coefficient, which both libraries round
    // identically, so a limit of 0.0 is fair. Products add several rounded terms and need a small
    // tolerance.
    EXPECT_LE((E(A + B) - (a + b)).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_LE((E(A - B) - (a - b)).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_LE((E(A * 2.5) - 2.5 * a).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_LE((E(2.5 * A) - 2.5 * a).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_LE((E(A / 4.0) - a / 4.0).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_LE((E(A * V(v)) - a * v).norm(), 1e-15);
    EXPECT_EQ(E(A.Transpose()), a.transpose());
    EXPECT_NEAR(A.Determinant(), a.determinant(), 1e-14);
    EXPECT_DOUBLE_EQ(A.Trace(), a.trace());
    // This norm is the largest sum of absolute values along a row, not the largest coefficient.
    EXPECT_DOUBLE_EQ(A.InfiniteNorm(), a.cwiseAbs().rowwise().sum().maxCoeff());
    EXPECT_DOUBLE_EQ(A.FrobeniusNorm(), a.norm());
  }
  ZelMath3x3Matrix columns;
  // SetMatrix takes the three columns, while the constructor with nine numbers reads them row by
  // row; mixing them up gives the transpose.
  columns.SetMatrix(ZelMathVector(1, 2, 3), ZelMathVector(4, 5, 6), ZelMathVector(7, 8, 9));
  EXPECT_EQ(columns, ZelMath3x3Matrix(1, 4, 7, 2, 5, 8, 3, 6, 9));
  EXPECT_EQ(columns.GetColumn(1), ZelMathVector(4, 5, 6));
  EXPECT_EQ(columns.GetRow(2), ZelMathVector(3, 6, 9));
  EXPECT_DEATH(columns.GetCoef(3, 0), "AssertionFailed:i >= 0 && i < 3");
}

TEST(Matrix3x3, InverseOfRegularMatricesAndRefusalOfSingularOnes) {
  ZelTestRng rng;
  for (int trial = 0; trial < 20; ++trial) {
    const Eigen::Matrix3d a = RandomMatrix(rng);
    ZelMath3x3Matrix inverse;
    ASSERT_TRUE(M(a).Inverse(inverse));
    // The error of an inverse grows with how badly conditioned the matrix is, so the tolerance is
    // scaled by the product of the two norms and not fixed.
    const double condition = a.norm() * a.inverse().norm();
    EXPECT_LE((a * E(inverse) - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(),
              1e-15 * condition * 10);
  }
  // Singular, non-finite and overflowing cases are all refused alike. In the rank-two matrix the
  // first and third rows add up to twice the second. The inverse of 1e-310 would be 1e310, beyond
  // the largest double.
  const struct {
    const char* name;
    ZelMath3x3Matrix a;
  } singular[] = {
      {"zero", ZelMath3x3Matrix()},
      {"rankTwo", ZelMath3x3Matrix(1, 2, 3, 4, 5, 6, 7, 8, 9)},
      {"rankOne", ZelMath3x3Matrix(1, 2, 3, 2, 4, 6, -1, -2, -3)},
      {"nan", ZelMath3x3Matrix(1, 0, 0, 0, kNaN, 0, 0, 0, 1)},
      {"infinite", ZelMath3x3Matrix(1, 0, 0, 0, kInf, 0, 0, 0, 1)},
      {"inverseOverflows", ZelMath3x3Matrix(1e-310)},
  };
  for (const auto& c : singular) {
    SCOPED_TRACE(c.name);
    // The recognisable value 7.0 reveals any partial write by a refused inversion.
    ZelMath3x3Matrix result(7.0);
    EXPECT_FALSE(c.a.Inverse(result));
    EXPECT_EQ(result, ZelMath3x3Matrix(7.0));
  }
  ZelMath3x3Matrix tiny;
  // The determinant would be 1e-600, which underflows to 0, so comparing the raw determinant with
  // zero would wrongly refuse this matrix.
  EXPECT_TRUE(ZelMath3x3Matrix(1e-200).Inverse(tiny));  // scale alone does not make singular
  EXPECT_DOUBLE_EQ(tiny.GetCoef(1, 1), 1e200);
}

// Checks what EigenVectors promises for every value it reports.
void ExpectEigenPairs(const Eigen::Matrix3d& a, int count, const double values[3],
                      const int flags[3], const ZelMathVector vectors[3], double tol) {
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Values are reported in descending order, and repeated ones may be equal.
    if (i > 0 && i < count) {
      EXPECT_LE(values[i], values[i - 1]);
    }
    // Slots without an eigenvector hold a null vector. A slot below count can still carry a valid
    // value with a flag other than 1, as for a repeated value that lacks a second vector; slots
    // from count on must be cleared entirely.
    if (i >= count || flags[i] != 1) {
      EXPECT_EQ(E(vectors[i]).norm(), 0.0);
      if (i >= count) {
        EXPECT_EQ(values[i], 0.0);
        EXPECT_EQ(flags[i], 0);
      }
      continue;
    }
    const Eigen::Vector3d v = E(vectors[i]);
    EXPECT_NEAR(v.norm(), 1.0, 1e-13);
    EXPECT_LE((a * v - values[i] * v).norm(), tol);
    Eigen::Index lead;
    v.cwiseAbs().maxCoeff(&lead);
    // An eigenvector is defined only up to sign. Making its largest component positive fixes the
    // choice, so results are repeatable.
    EXPECT_GT(v[lead], 0.0);
  }
}

TEST(Matrix3x3Eigen, SymmetricMatricesHaveThreeRealPairs) {
  ZelTestRng rng;
  for (int trial = 0; trial < 20; ++trial) {
    const Eigen::Matrix3d b = RandomMatrix(rng), a = b + b.transpose();
    double values[3];
    int flags[3];
    ZelMathVector vectors[3];
    ASSERT_EQ(M(a).EigenVectors(values, flags, vectors), 3);
    ExpectEigenPairs(a, 3, values, flags, vectors, 1e-13);
    const Eigen::Vector3d expected =
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(a).eigenvalues();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(flags[i], 1);
      // Eigen lists the eigenvalues of a symmetric matrix in ascending order, the reverse of the
      // order tested here, so index 2 - i pairs them.
      EXPECT_NEAR(values[i], expected[2 - i], 1e-13);
    }
  }
}

// Expected results for one kind of spectrum: the number of real eigenvalues counted with
// repetition, then the values in descending order, each with a flag that says whether it has a
// vector of its own.
struct GeneralEigenCase {
  const char* name;
  Eigen::Matrix3d core;  // similar to the tested matrix through a random change of basis
  int count;
  std::vector<double> values;
  std::vector<int> flags;
};

class Matrix3x3GeneralEigen : public ::testing::TestWithParam<GeneralEigenCase> {};

TEST_P(Matrix3x3GeneralEigen, CountsValuesAndFlagsOfASimilarMatrix) {
  const GeneralEigenCase& c = GetParam();
  ZelTestRng rng;
  for (int trial = 0; trial < 5; ++trial) {
    // The added 2 moves the diagonal into 1..3, which makes a nearly singular change of basis
    // unlikely.
    Eigen::Matrix3d p = RandomMatrix(rng) + 2.0 * Eigen::Matrix3d::Identity();
    // Similar matrices share their eigenvalues and the number of independent eigenvectors, so the
    // expectations for the core hold for this full matrix too.
    const Eigen::Matrix3d a = p * c.core * p.inverse();
    double values[3];
    int flags[3];
    ZelMathVector vectors[3];
    ASSERT_EQ(M(a).EigenVectors(values, flags, vectors), c.count) << c.name;
    ExpectEigenPairs(a, c.count, values, flags, vectors, 1e-8 * a.norm());
    for (int i = 0; i < c.count; ++i) {
      // The tolerance is loose because a repeated eigenvalue is sensitive: in the defective case a
      // rounding error near 1e-16 can move it by about its square root, 1e-8.
      EXPECT_NEAR(values[i], c.values[i], 1e-6) << c.name << " value " << i;
      EXPECT_EQ(flags[i], c.flags[i]) << c.name << " flag " << i;
    }
    // Repeated, non-defective values get independent vectors: together with the others they
    // span the space.
    if (c.count == 3 && c.flags == std::vector<int>{1, 1, 1}) {
      // A determinant clearly away from zero shows that the unit vectors are independent, which
      // the check of each pair alone would not reveal if two were the same.
      Eigen::Matrix3d w;
      for (int i = 0; i < 3; ++i) w.col(i) = E(vectors[i]);
      EXPECT_GT(std::abs(w.determinant()), 1e-3) << c.name;
    }
  }
}

Eigen::Matrix3d Core(double a00, double a01, double a02, double a10, double a11, double a12,
                     double a20, double a21, double a22) {
  return (Eigen::Matrix3d() << a00, a01, a02, a10, a11, a12, a20, a21, a22).finished();
}

// In the complex case the upper block has eigenvalues 2 ± 3i, so only -1.5 is counted. In the
// defective case the block with 1 above the diagonal has the value 2 twice but a single
// eigenvector, hence count 3 with a last flag of 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Matrix3x3GeneralEigen,
    ::testing::Values(
        GeneralEigenCase{
            "distinct", Core(3, 0, 0, 0, -1, 0, 0, 0, 0.5), 3, {3, 0.5, -1}, {1, 1, 1}},
        GeneralEigenCase{"complexPair", Core(2, -3, 0, 3, 2, 0, 0, 0, -1.5), 1, {-1.5}, {1}},
        GeneralEigenCase{"repeated", Core(2, 0, 0, 0, 2, 0, 0, 0, 5), 3, {5, 2, 2}, {1, 1, 1}},
        GeneralEigenCase{"defective", Core(2, 1, 0, 0, 2, 0, 0, 0, 5), 3, {5, 2, 2}, {1, 1, 0}},
        GeneralEigenCase{"singular", Core(0, 0, 0, 0, 1, 0, 0, 0, 4), 3, {4, 1, 0}, {1, 1, 1}},
        GeneralEigenCase{
            "scaledIdentity", Core(3, 0, 0, 0, 3, 0, 0, 0, 3), 3, {3, 3, 3}, {1, 1, 1}}),
    [](const ::testing::TestParamInfo<GeneralEigenCase>& info) {
      // Test names may hold only letters, digits and underscores and must be unique within the
      // suite; the case names already keep to that.
      return std::string(info.param.name);
    });

TEST(Matrix3x3Eigen, RotationsAndUnusableMatrices) {
  ZelTestRng rng;
  const Eigen::Vector3d axis = RandomVector(rng).normalized();
  double values[3];
  int flags[3];
  ZelMathVector vectors[3];
  // A proper rotation has the single real eigenvalue 1, along its axis.
  const Eigen::Matrix3d quarter = Eigen::AngleAxisd(1.1, axis).toRotationMatrix();
  // The angle is 1.1 radians, so the other two eigenvalues are cos(1.1) ± i sin(1.1), which are
  // not real and are not counted.
  ASSERT_EQ(M(quarter).EigenVectors(values, flags, vectors), 1);
  EXPECT_NEAR(values[0], 1.0, 1e-13);
  EXPECT_EQ(flags[0], 1);
  EXPECT_NEAR(std::abs(E(vectors[0]).dot(axis)), 1.0, 1e-13);
  ExpectEigenPairs(quarter, 1, values, flags, vectors, 1e-13);
  // A half turn is symmetric: 1 along the axis, -1 twice across it.
  const Eigen::Matrix3d half = Eigen::AngleAxisd(kPi, axis).toRotationMatrix();
  ASSERT_EQ(M(half).EigenVectors(values, flags, vectors), 3);
  ExpectEigenPairs(half, 3, values, flags, vectors, 1e-12);
  EXPECT_NEAR(values[0], 1.0, 1e-13);
  EXPECT_NEAR(values[2], -1.0, 1e-13);
  EXPECT_NEAR(std::abs(E(vectors[0]).dot(axis)), 1.0, 1e-13);
  // The two vectors for -1 could be any pair in the plane across the axis; for this symmetric
  // matrix they must also be perpendicular to each other.
  EXPECT_NEAR(E(vectors[1]).dot(E(vectors[2])), 0.0, 1e-12);

  // The zero matrix: eigenvalue 0 three times, any orthonormal basis.
  ASSERT_EQ(ZelMath3x3Matrix().EigenVectors(values, flags, vectors), 3);
  ExpectEigenPairs(Eigen::Matrix3d::Zero(), 3, values, flags, vectors, 0.0);
  // NaN: nothing real, every output cleared.
  ASSERT_EQ(ZelMath3x3Matrix(kNaN).EigenVectors(values, flags, vectors), 0);
  // With a count of 0 the helper never uses the matrix passed here. The arrays still held results
  // of the previous call, so finding zeros and null vectors proves that they were cleared.
  ExpectEigenPairs(Eigen::Matrix3d::Zero(), 0, values, flags, vectors, 0.0);
}

}  // namespace
