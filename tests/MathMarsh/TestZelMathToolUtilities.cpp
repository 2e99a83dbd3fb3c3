// The tool utilities against independent oracles: Eigen for principal axes, Gram products and
// closest rotations (polar decomposition by SVD), a brute-force angle scan for the smallest
// rectangle.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ZelMathToolUtilities.h"
#include "ZelTestSupport.h"

namespace {

const double kPi = 3.14159265358979323846;
// Source path as the library prints it in its reports, with single backslashes once the escapes
// are read. PtrNullReport and the failure-count check of EmptySetReportsTheFailureCount match on
// it.
const char* const kSource = "MathMarsh.m\\src\\ZelMathToolUtilities";

// The helpers that the public operations are built from.
struct ToolAccess : ZelMathToolUtilities {
  using ZelMathToolUtilities::AddComponent;
  using ZelMathToolUtilities::EvalBoxArea;
  using ZelMathToolUtilities::ProjectMatrixOnSimilitude2;
  using ZelMathToolUtilities::ScalarProduct;
};

Eigen::Vector3d ToEigen(const ZelMathVector& v) {
  return {v.GetX(), v.GetY(), v.GetZ()};
}
Eigen::Vector3d ToEigen(const ZelMathPoint& p) {
  return {p.GetX(), p.GetY(), p.GetZ()};
}
ZelMathVector ToVector(const Eigen::Vector3d& v) {
  return {v.x(), v.y(), v.z()};
}
ZelMathPoint ToPoint(const Eigen::Vector3d& v) {
  return {v.x(), v.y(), v.z()};
}

// Copies coefficient by coefficient through (row, column) access, so the result does not depend on
// how either type lays out its storage; Eigen stores columns first by default.
Eigen::Matrix3d ToEigen(const ZelMath3x3Matrix& m) {
  Eigen::Matrix3d e;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) e(i, j) = m.GetCoef(i, j);
  return e;
}

ZelMath3x3Matrix ToMatrix(const Eigen::Matrix3d& e) {
  ZelMath3x3Matrix m;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m.SetCoef(i, j, e(i, j));
  return m;
}

// Four independent normal draws, once normalised, give a quaternion with no preferred direction,
// hence a rotation with no preferred axis or angle range around the coordinate axes.
Eigen::Matrix3d RandomRotation(ZelTestRng& rng) {
  Eigen::Quaterniond q(rng.Normal(), rng.Normal(), rng.Normal(), rng.Normal());
  return q.normalized().toRotationMatrix();
}

Eigen::Matrix3d RandomMatrix(ZelTestRng& rng, double sigma) {
  Eigen::Matrix3d m;
  // Writing through data() fills the matrix in storage order. The draws all come from the same
  // distribution, so which entry gets which draw does not matter.
  for (int i = 0; i < 9; ++i) m.data()[i] = rng.Normal(0.0, sigma);
  return m;
}

// Closest rotation to A in the Frobenius norm: the orthogonal factor of the polar
// decomposition, with the last singular direction flipped when A reverses orientation.
Eigen::Matrix3d ClosestRotation(const Eigen::Matrix3d& A) {
  // Eigen sorts singular values in decreasing order, so the last direction is the cheapest to
  // flip. For A = diag(1, 1, -0.1) the flip gives the identity, at distance 1.1; flipping another
  // direction ends farther away.
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(A, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d D = Eigen::Matrix3d::Identity();
  // The product of two orthogonal matrices has determinant +1 or -1, so its sign is clear even
  // when det(A) itself is close to 0.
  D(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1.0 : 1.0;
  return svd.matrixU() * D * svd.matrixV().transpose();
}

double MaxDifference(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  return (a - b).cwiseAbs().maxCoeff();
}

// Both conditions are needed: a mirror also satisfies R^T R = I, and only the determinant tells it
// from a rotation.
void ExpectRotation(const Eigen::Matrix3d& R, double tol) {
  EXPECT_LT(MaxDifference(R.transpose() * R, Eigen::Matrix3d::Identity()), tol);
  EXPECT_NEAR(R.determinant(), 1.0, tol);
}

// Stops after "at line " because the number that follows changes with every edit of the library
// source; callers search for this text as a part of the trace.
std::string PtrNullReport(int code) {
  return std::string("*** ERROR : ( ") + std::to_string(code) + " ) Ptr null found in " + kSource +
         " at line ";
}

// ---- principal axes ---------------------------------------------------------------------------

struct CloudCase {
  // Becomes the suffix of the test's name through the generator below, so it must be unique and
  // hold only letters, digits and underscores. The other case structs with a name follow the same
  // rule.
  const char* name;
  double spread[3];  // standard deviations along the cloud's own axes, largest first
};

class ComputeInertiaCloud : public ::testing::TestWithParam<CloudCase> {};

// The axes are compared with those of the sampled points, not with the columns of frame: 400
// random points have principal axes slightly off the directions they were drawn along.
TEST_P(ComputeInertiaCloud, MatchesPrincipalComponents) {
  const CloudCase& c = GetParam();
  ZelTestRng rng;
  const Eigen::Matrix3d frame = RandomRotation(rng);
  // The cloud sits far from the origin compared with its size. Squares of about 1e8 stand against
  // variances of 0.25 or less along the thinnest axis, so moments taken without centring first
  // would lose many digits.
  const Eigen::Vector3d offset(rng.Uniform(-100, 100), rng.Uniform(-100, 100), 1e4);
  const int n = 400;
  std::vector<ZelMathPoint> points;
  Eigen::MatrixXd cloud(n, 3);
  for (int k = 0; k < n; ++k) {
    const Eigen::Vector3d local(rng.Normal(0, c.spread[0]), rng.Normal(0, c.spread[1]),
                                rng.Normal(0, c.spread[2]));
    const Eigen::Vector3d p = offset + frame * local;
    cloud.row(k) = p.transpose();
    points.push_back(ToPoint(p));
  }
  // Oracle: eigenvectors of the covariance of the centred cloud.
  const Eigen::Vector3d mean = cloud.colwise().mean().transpose();
  const Eigen::MatrixXd centred = cloud.rowwise() - mean.transpose();
  // The sum is not divided by n: a common factor scales the eigenvalues but leaves the
  // eigenvectors and their order as they are.
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> pca(centred.transpose() * centred);
  const Eigen::Vector3d major = pca.eigenvectors().col(2);  // increasing eigenvalues
  const Eigen::Vector3d middle = pca.eigenvectors().col(1);

  ZelMathVector first, second;
  ZelMathPoint centre;
  ASSERT_EQ(ZelMathToolUtilities::ComputeInertia(n, points.data(), first, second, centre, 0.0), 0);
  EXPECT_LT((ToEigen(centre) - mean).norm(), 1e-9);
  EXPECT_NEAR(ToEigen(first).norm(), 1.0, 1e-12);
  // The sign of an eigenvector is arbitrary, hence the absolute value. A cosine within 1e-9 of 1
  // allows an angle of about 4.5e-5 radians, since cos t is near 1 - t^2 / 2.
  EXPECT_NEAR(std::fabs(ToEigen(first).dot(major)), 1.0, 1e-9);
  EXPECT_NEAR(ToEigen(second).norm(), 1.0, 1e-12);
  EXPECT_NEAR(std::fabs(ToEigen(second).dot(middle)), 1.0, 1e-9);
  EXPECT_LT(std::fabs(ToEigen(second).dot(ToEigen(first))), 1e-9);
  // The exact comparison is fine because the value is the literal 0.0 of the "flat" case and is
  // never computed.
  if (c.spread[2] == 0.0) {
    // A plane cloud: both axes lie in the plane.
    const Eigen::Vector3d normal = frame.col(2);
    EXPECT_LT(std::fabs(ToEigen(first).dot(normal)), 1e-9);
    EXPECT_LT(std::fabs(ToEigen(second).dot(normal)), 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(Clouds, ComputeInertiaCloud,
                         ::testing::Values(CloudCase{"elongated", {5.0, 2.0, 0.5}},
                                           CloudCase{"flat", {3.0, 1.0, 0.0}},
                                           CloudCase{"nearly_round", {1.3, 1.0, 0.7}}),
                         [](const ::testing::TestParamInfo<CloudCase>& info) {
                           return info.param.name;
                         });

TEST(ComputeInertia, SegmentGivesItsDirection) {
  const Eigen::Vector3d dir = Eigen::Vector3d(1, 2, -2).normalized();
  std::vector<ZelMathPoint> points;
  for (int k = 0; k < 11; ++k) points.push_back(ToPoint(Eigen::Vector3d(3, 1, 4) + dir * k));
  ZelMathVector first, second;
  ZelMathPoint centre;
  ASSERT_EQ(ZelMathToolUtilities::ComputeInertia(11, points.data(), first, second, centre, 0.0), 0);
  EXPECT_NEAR(std::fabs(ToEigen(first).dot(dir)), 1.0, 1e-12);
  // The steps k run from 0 to 10, so their mean is 5 and the centre is the sixth point.
  EXPECT_LT((ToEigen(centre) - (Eigen::Vector3d(3, 1, 4) + dir * 5)).norm(), 1e-12);
  // Nothing spreads across the segment: the second axis is then only some unit eigenvector of
  // a null matrix (one replacement does not make it orthogonal to the first).
  EXPECT_NEAR(ToEigen(second).norm(), 1.0, 1e-12);
}

TEST(ComputeInertia, SecondAxisAlongTheFirstGivesWayToTheNext) {
  // Points on a coordinate axis: nothing is left across it, every coordinate axis is an
  // eigenvector of the null matrix, and whichever comes first, the chosen second axis is
  // orthogonal to the first once an eigenvector along the first has given way to the next.
  for (int axis = 0; axis < 3; ++axis) {
    std::vector<ZelMathPoint> points;
    for (int k = 0; k < 5; ++k) {
      ZelMathPoint p;
      // Gives -3, -1, 1, 3, 5 along the axis and 0 across it, so the mean is exactly 1 and the
      // other two coordinates add no rounding.
      p[axis] = 2.0 * k - 3.0;
      points.push_back(p);
    }
    ZelMathVector first, second;
    ZelMathPoint centre;
    ASSERT_EQ(ZelMathToolUtilities::ComputeInertia(5, points.data(), first, second, centre, 0.0),
              0);
    EXPECT_EQ(std::fabs(first[axis]), 1.0);
    EXPECT_EQ(centre[axis], 1.0);
    EXPECT_NEAR(ToEigen(second).norm(), 1.0, 1e-15);
    // A loose bound: it accepts a second axis up to about 5.7 degrees from perpendicular, but
    // rejects one lying along the first, whose product would be 1.
    EXPECT_LE(std::fabs(second * first), 0.1) << "axis " << axis;
  }
}

TEST(ComputeInertia, CompensatedMeanOfLargeCoordinates) {
  // The points 1e16 + 2k are exact doubles, their sum is not: a plain running sum gives a mean
  // 2 below the exact 1e16 + 1000 (the spacing of doubles there), the compensated one is exact.
  std::vector<ZelMathPoint> points;
  const int n = 1001;
  for (int k = 0; k < n; ++k) points.emplace_back(1.0, 1e16 + 2.0 * k, -0.1 * k);
  ZelMathVector first, second;
  ZelMathPoint centre;
  ASSERT_EQ(ZelMathToolUtilities::ComputeInertia(n, points.data(), first, second, centre, 0.0), 0);
  // Neighbouring doubles are 2 apart here, so a tolerance of 1 accepts just the exact mean.
  EXPECT_NEAR(centre.GetY(), 1e16 + 1000.0, 1.0);
  // The mean of k over 0 .. 1000 is 500, which gives -0.1 * 500 = -50.
  EXPECT_NEAR(centre.GetZ(), -50.0, 1e-12);
  EXPECT_EQ(centre.GetX(), 1.0);
}

struct InertiaErrorCase {
  const char* name;
  int n;
  bool nullArray;
  int code;
  const char* report;
};

// ZelTraceTest is already a test fixture and supplies _Trace, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second testing::Test base.
class ComputeInertiaError : public ZelTraceTest,
                            public ::testing::WithParamInterface<InertiaErrorCase> {};

TEST_P(ComputeInertiaError, ReportsAndWritesNothing) {
  const InertiaErrorCase& c = GetParam();
  // The NaN in the second point drives the "not_finite" case, the one case that passes this array
  // with a positive count.
  ZelMathPoint points[2] = {{0, 0, 0}, {std::nan(""), 1, 1}};
  const ZelMathVector sentinel(7, 7, 7);
  ZelMathVector first = sentinel, second = sentinel;
  ZelMathPoint centre(7, 7, 7);
  EXPECT_EQ(ZelMathToolUtilities::ComputeInertia(c.n, c.nullArray ? nullptr : points, first, second,
                                                 centre, 0.0),
            c.code);
  EXPECT_TRUE(_Trace.Contains(c.report)) << _Trace.Text();
  EXPECT_EQ(first, sentinel);
  EXPECT_EQ(second, sentinel);
  // For code 666 the test holds just the two axes to their sentinels and makes no demand on the
  // centre.
  if (c.code == 1) {
    EXPECT_EQ(centre, ZelMathPoint(7, 7, 7));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComputeInertiaError,
    ::testing::Values(
        InertiaErrorCase{"null_array", 5, true, 1,
                         "*** ERROR : ( 1 ) Ptr null found in "
                         "MathMarsh.m\\src\\ZelMathToolUtilities"},
        InertiaErrorCase{"no_point", 0, false, 1, "*** ERROR : ( 1 ) Ptr null found in "},
        InertiaErrorCase{"negative_count", -3, false, 1, "*** ERROR : ( 1 ) Ptr null found in "},
        InertiaErrorCase{"not_finite", 2, false, 666, "no eigen decomposition rc = 666"}),
    [](const ::testing::TestParamInfo<InertiaErrorCase>& info) { return info.param.name; });

// ---- Gram product -----------------------------------------------------------------------------

TEST(TransGramProduct, MatchesTransposeTimesMatrix) {
  ZelTestRng rng;
  // Covers square, tall and wide matrices. With fewer rows than columns, as in 2 x 7, the 7 x 7
  // product has rank 2 at most, so the operation must not rely on an invertible result.
  const int shapes[][2] = {{1, 1}, {5, 3}, {3, 5}, {40, 4}, {2, 7}};
  for (const auto& shape : shapes) {
    const int r = shape[0], c = shape[1];
    Eigen::MatrixXd a(r, c);
    ZelMathMxNMatrix A(r, c, 0.0);
    // The inner assignment stores one draw in both matrices, so the oracle and the library work on
    // identical coefficients.
    for (int i = 0; i < r; ++i)
      for (int j = 0; j < c; ++j) A.SetCoef(i, j, a(i, j) = rng.Uniform(-2, 2));
    const Eigen::MatrixXd expected = a.transpose() * a;
    ZelMathNxNFullSymMatrix G(2, 9.0);  // another size: resized
    ASSERT_EQ(ZelMathToolUtilities::TransGramProduct(A, G), 0);
    ASSERT_EQ(G.GetDim(), c);
    for (int i = 0; i < c; ++i)
      for (int j = 0; j < c; ++j)
        EXPECT_ZEL_NEAR(G.GetCoef(i, j), expected(i, j), 1e-13) << r << "x" << c;
  }
}

TEST(TransGramProduct, CompensatedSumKeepsSmallProducts) {
  // One product 1 and 10000 products 1e-16: a plain sum stays at 1, the exact value is 1 + 1e-12.
  const int rows = 10001;
  // Every coefficient starts at 1e-8 and the first row is then set to 1, which leaves 10000 rows
  // whose products are 1e-16.
  ZelMathMxNMatrix A(rows, 2, 1e-8);
  A.SetCoef(0, 0, 1.0);
  A.SetCoef(0, 1, 1.0);
  ZelMathNxNFullSymMatrix G(2, 0.0);
  ASSERT_EQ(ZelMathToolUtilities::TransGramProduct(A, G), 0);
  // Half the spacing of doubles just above 1 is about 1.1e-16, so adding 1e-16 to 1 rounds back to
  // 1 each time. The tolerance of 1e-15 is far below the 1e-12 that a plain sum would miss.
  EXPECT_ZEL_NEAR(G.GetCoef(0, 0), 1.0 + 1e-12, 1e-15);
  EXPECT_ZEL_NEAR(G.GetCoef(1, 0), 1.0 + 1e-12, 1e-15);
}

TEST(TransGramProduct, EmptyMatrixLeavesTheResult) {
  const ZelMathMxNMatrix empty;
  ZelMathNxNFullSymMatrix G(2, 4.0);
  // An empty input is an error, not a 0 x 0 product: the code is 666, and the result keeps both
  // its size and its coefficients.
  EXPECT_EQ(ZelMathToolUtilities::TransGramProduct(empty, G), 666);
  EXPECT_EQ(G.GetDim(), 2);
  EXPECT_EQ(G.GetCoef(1, 0), 4.0);
}

// ---- rectangle area at an angle ---------------------------------------------------------------

// Bounds of the points along the two directions turned by `degrees` in their own plane.
std::vector<double> ReferenceBox(const std::vector<Eigen::Vector3d>& points,
                                 const Eigen::Vector3d& origin, const Eigen::Vector3d& d1,
                                 const Eigen::Vector3d& d2, double degrees) {
  // AngleAxis needs a unit axis, so the normal is normalised. Taking it as d1 x d2 makes a
  // positive angle turn d1 towards d2, the sense EvalBoxArea is checked against.
  const Eigen::AngleAxisd turn(degrees * kPi / 180.0, d1.cross(d2).normalized());
  const Eigen::Vector3d e1 = turn * d1, e2 = turn * d2;
  // The bounds start inverted, in the order min, max along e1 then min, max along e2, so the first
  // point replaces all four. With no points they would stay inverted.
  std::vector<double> box = {1e300, -1e300, 1e300, -1e300};
  for (const Eigen::Vector3d& p : points) {
    const double a = (p - origin).dot(e1), b = (p - origin).dot(e2);
    box[0] = std::min(box[0], a);
    box[1] = std::max(box[1], a);
    box[2] = std::min(box[2], b);
    box[3] = std::max(box[3], b);
  }
  return box;
}

// Takes the four bounds in the order min, max, min, max: {0, 5, 0, 2} gives 5 * 2 = 10.
double BoxArea(const double* box) {
  return (box[1] - box[0]) * (box[3] - box[2]);
}

// Points of a tilted plane: origin, two unit directions, and a cloud in that plane.
struct PlaneCloud {
  // Requires d1 and d2 to be orthonormal; MakePlaneCloud takes them from two columns of a
  // rotation.
  Eigen::Vector3d origin, d1, d2;
  std::vector<Eigen::Vector3d> points;
  // The same points as in the vector above, in the library's type. MakePlaneCloud fills both
  // together, so the oracle and the library see one cloud.
  ZelMathSetOfPoints set;
  ZelMathPlane Plane() const { return ZelMathPlane(ToPoint(origin), ToVector(d1), ToVector(d2)); }
};

// The local coordinates are combined with the first two columns of the frame alone, so the points
// lie in the plane up to rounding and the third column is its normal.
PlaneCloud MakePlaneCloud(ZelTestRng& rng, const std::vector<Eigen::Vector2d>& local) {
  PlaneCloud c;
  const Eigen::Matrix3d frame = RandomRotation(rng);
  c.origin = Eigen::Vector3d(rng.Uniform(-3, 3), rng.Uniform(-3, 3), rng.Uniform(-3, 3));
  c.d1 = frame.col(0);
  c.d2 = frame.col(1);
  for (const Eigen::Vector2d& q : local) {
    c.points.push_back(c.origin + c.d1 * q.x() + c.d2 * q.y());
    c.set.AddPoint(ToPoint(c.points.back()));
  }
  return c;
}

TEST(EvalBoxArea, MatchesTheTurnedBounds) {
  ZelTestRng rng;
  std::vector<Eigen::Vector2d> local;
  for (int k = 0; k < 30; ++k) local.emplace_back(rng.Uniform(-4, 4), rng.Uniform(-1, 2));
  const PlaneCloud c = MakePlaneCloud(rng, local);
  // Angles of both signs are needed: a turn in the wrong sense would still pass at 0 but give
  // other bounds at -12.5 or 30.
  for (double degrees : {-45.0, -12.5, 0.0, 0.5, 30.0, 45.0}) {
    double area = 0.0;
    double box[4];
    ZelMathPlane turned;
    ASSERT_EQ(ToolAccess::EvalBoxArea(&c.set, degrees, ToPoint(c.origin), ToVector(c.d1),
                                      ToVector(c.d2), area, &turned, box),
              0);
    const std::vector<double> expected = ReferenceBox(c.points, c.origin, c.d1, c.d2, degrees);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(box[i], expected[i], 1e-12) << degrees;
    EXPECT_ZEL_NEAR(area, BoxArea(expected.data()), 1e-12);
    ZelMathVector t1, t2;
    turned.GetDirections(t1, t2);
    // No normalisation is needed here, unlike in ReferenceBox, because d1 and d2 are orthonormal
    // and their cross product already has length 1 up to rounding.
    const Eigen::AngleAxisd turn(degrees * kPi / 180.0, c.d1.cross(c.d2));
    EXPECT_LT((ToEigen(t1) - turn * c.d1).norm(), 1e-14);
    EXPECT_LT((ToEigen(t2) - turn * c.d2).norm(), 1e-14);
    // The turn is about the origin itself, so the origin must come back bit for bit.
    EXPECT_EQ(turned.GetOrigin(), ToPoint(c.origin));
    // Plane and box are optional.
    double bare = 0.0;
    EXPECT_EQ(ToolAccess::EvalBoxArea(&c.set, degrees, ToPoint(c.origin), ToVector(c.d1),
                                      ToVector(c.d2), bare, nullptr, nullptr),
              0);
    // Exact equality: asking for the plane and the box must not change how the area is computed.
    EXPECT_EQ(bare, area);
  }
}

TEST(EvalBoxArea, EmptySetHasNoRectangle) {
  const ZelMathSetOfPoints empty;
  double area = 0.0;
  double box[4] = {1, 2, 3, 4};
  EXPECT_EQ(ToolAccess::EvalBoxArea(&empty, 10.0, ZelMathPoint(), ZelMathVector(1, 0, 0),
                                    ZelMathVector(0, 1, 0), area, nullptr, box),
            1);
  // A failed evaluation still overwrites the area, with a huge value in place of the 0 it had, so
  // a caller that keeps the smallest area does not prefer it. The box is left alone.
  EXPECT_EQ(area, 1e25);
  EXPECT_EQ(box[0], 1.0);
  EXPECT_EQ(ToolAccess::EvalBoxArea(nullptr, 10.0, ZelMathPoint(), ZelMathVector(1, 0, 0),
                                    ZelMathVector(0, 1, 0), area, nullptr, nullptr),
            1);
}

// ---- smallest rectangle -----------------------------------------------------------------------

// A w x h rectangle turned by `degrees` in the plane, its corners and points inside.
std::vector<Eigen::Vector2d> TurnedRectangle(ZelTestRng& rng, double w, double h, double degrees) {
  const Eigen::Rotation2Dd turn(degrees * kPi / 180.0);
  std::vector<Eigen::Vector2d> local;
  // The corners fix the smallest enclosing rectangle as w x h at this very angle. The 40 inner
  // points add work for the search but cannot move that optimum.
  const double corners[4][2] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
  for (const auto& q : corners) local.push_back(turn * Eigen::Vector2d(q[0], q[1]));
  for (int k = 0; k < 40; ++k)
    local.push_back(turn * Eigen::Vector2d(rng.Uniform(0, w), rng.Uniform(0, h)));
  return local;
}

struct UVBoxCase {
  const char* name;
  // Nonzero selects the scan of the 0.5 degree grid, 0 the golden section search. The two modes
  // are held to different accuracies in the test.
  int exhaustive;
  double turn;  // degrees of the rectangle in the plane's frame
  // The iteration count the trace must print. The grid from -44.5 to 45 in steps of 0.5 has 180
  // angles, which is the figure for the scan.
  int nbIter;
};

class MinimizeUVBOXSearch : public ZelTraceTest, public ::testing::WithParamInterface<UVBoxCase> {};

TEST_P(MinimizeUVBOXSearch, FindsTheScannedMinimum) {
  const UVBoxCase& c = GetParam();
  ZelTestRng rng;
  // The arguments are evaluated before the body of MakePlaneCloud runs, so the rectangle takes its
  // random draws first and the plane's frame and origin come after.
  const PlaneCloud cloud = MakePlaneCloud(rng, TurnedRectangle(rng, 5.0, 2.0, c.turn));

  // Brute-force scan: the area at every 0.01 degree, and on the search's own 0.5 degree grid.
  double scanBest = 1e300, scanAngle = 0.0, gridBest = 1e300;
  // Ninety degrees of angles are enough: turning a rectangle by 90 degrees just swaps its sides,
  // so the area repeats with that period.
  for (int i = -4500; i <= 4500; ++i) {
    const double degrees = 0.01 * i;
    const double area =
        BoxArea(ReferenceBox(cloud.points, cloud.origin, cloud.d1, cloud.d2, degrees).data());
    if (area < scanBest) {
      scanBest = area;
      scanAngle = degrees;
    }
    // Leaves out -45 degrees, whose area equals that at 45, and so keeps the 180 angles of the
    // library's grid. The integer test on i avoids comparing rounded angles.
    if (i > -4500 && i % 50 == 0) gridBest = std::min(gridBest, area);
  }
  // The area before any turn, which the trace prints as are0. For the 5 x 2 rectangle at 23.3
  // degrees it is about 5.38 * 3.81 = 20.5, against 10 once aligned.
  const double area0 =
      BoxArea(ReferenceBox(cloud.points, cloud.origin, cloud.d1, cloud.d2, 0.0).data());

  ZelMathPlane plane = cloud.Plane();
  double box[4] = {0, 0, 0, 0};
  unsigned char improved = 0;
  ASSERT_EQ(ZelMathToolUtilities::MinimizeUVBOX(&cloud.set, plane, box, improved, 0.99,
                                                ZelGetDefaultTolerance(), 1, c.exhaustive),
            0);
  ASSERT_EQ(improved, 1);
  const double found = BoxArea(box);
  // The rectangle's angles are multiples of 0.01 degree, so the scan meets the true minimum and a
  // smaller area would mean that the box misses some points.
  EXPECT_GE(found, scanBest * (1 - 1e-12));
  if (c.exhaustive) {
    // The scan is compared with the best grid angle, not with the true minimum: 23.3 lies 0.2
    // degree from 23.5, where the area is about 10 + 29 * sin(0.2 deg) = 10.10.
    EXPECT_ZEL_NEAR(found, gridBest, 1e-12);
  } else {
    // An angle error d adds about 29 d to the area of 10, with d in radians, so the 1 percent
    // margin asks the golden search to end within about 0.2 degree.
    EXPECT_LT(found, scanBest * 1.01);
  }
  // The plane took the turned directions: they follow the rectangle's sides.
  ZelMathVector t1, t2;
  plane.GetDirections(t1, t2);
  const Eigen::AngleAxisd best(scanAngle * kPi / 180.0, cloud.d1.cross(cloud.d2));
  // The 0.6 degree allowance is a little more than one grid step. The absolute value also accepts
  // a direction that points the opposite way along the side.
  EXPECT_GT(std::fabs(ToEigen(t1).dot(best * cloud.d1)), std::cos(0.6 * kPi / 180.0));
  EXPECT_LT(ToEigen(t1).dot(cloud.d1.cross(cloud.d2)), 1e-12);  // still in the plane
  // The box is that of the turned plane.
  const ZelMathPoint o = plane.GetOrigin();
  // Measures each point from the returned origin along the returned directions, so a box computed
  // for one angle and a plane turned by another would fail here.
  for (const Eigen::Vector3d& p : cloud.points) {
    const double a = (ToPoint(p) - o) * t1, b = (ToPoint(p) - o) * t2;
    EXPECT_GE(a, box[0] - 1e-12);
    EXPECT_LE(a, box[1] + 1e-12);
    EXPECT_GE(b, box[2] - 1e-12);
    EXPECT_LE(b, box[3] + 1e-12);
  }
  // The trace tells the story of the search.
  EXPECT_TRUE(
      _Trace.Contains(" =========================== Opt box ===================== \n"
                      " ==> are  0 : "))
      << _Trace.Text();
  // Matched as text: the oracle's area0 must print exactly like the library's, so a change in
  // number format or in the order of these trace lines breaks the test.
  EXPECT_TRUE(
      _Trace.Contains(" =============   Resume   ================\n"
                      "   ==> nbIter : " +
                      std::to_string(c.nbIter) + "\n   ==>      are0 : " + ZelFormatDouble(area0) +
                      "\n   ==>         c : "));
  EXPECT_TRUE(_Trace.Contains("   ==>        ac : " + ZelFormatDouble(found) + " : soit : "));
  EXPECT_TRUE(
      _Trace.Contains("   ==> OptimBoxArea_STATUS    : ok \n"
                      " =========================================\n"
                      " ======================= fin Opt box ===================== \n"));
}

INSTANTIATE_TEST_SUITE_P(Modes, MinimizeUVBOXSearch,
                         ::testing::Values(UVBoxCase{"scan_positive", 1, 23.3, 180},
                                           UVBoxCase{"scan_negative", 1, -31.7, 180},
                                           UVBoxCase{"golden_positive", 0, 23.3, 11},
                                           UVBoxCase{"golden_negative", 0, -31.7, 11}),
                         [](const ::testing::TestParamInfo<UVBoxCase>& info) {
                           return info.param.name;
                         });

class MinimizeUVBOXMode : public ZelTraceTest, public ::testing::WithParamInterface<int> {};

// A square of side 2 aligned with the axes has area 4, and a turn by d gives 4 (1 + sin 2|d|), up
// to 8 at 45 degrees, so no angle can improve it.
TEST_P(MinimizeUVBOXMode, AlignedSquareIsNotImproved) {
  ZelMathSetOfPoints square;
  for (const auto& q :
       {ZelMathPoint(0, 0, 1), ZelMathPoint(2, 0, 1), ZelMathPoint(2, 2, 1), ZelMathPoint(0, 2, 1)})
    square.AddPoint(q);
  const ZelMathPlane start(ZelMathPoint(0, 0, 1), ZelMathVector(1, 0, 0), ZelMathVector(0, 1, 0));
  ZelMathPlane plane = start;
  double box[4] = {-7, -7, -7, -7};
  // Starts at a value the function does not return, so a 0 afterwards shows that the call wrote
  // the flag. The -7 in the box serves the opposite purpose: it must survive.
  unsigned char improved = 9;
  for (double ratio : {1.0, 0.5}) {
    // Finding no better angle is a normal outcome with return code 0, and the caller has to read
    // the flag to know whether plane and box were updated.
    EXPECT_EQ(ZelMathToolUtilities::MinimizeUVBOX(&square, plane, box, improved, ratio,
                                                  ZelGetDefaultTolerance(), 1, GetParam()),
              0);
    EXPECT_EQ(improved, 0);
    EXPECT_EQ(box[0], -7.0);
    EXPECT_EQ(box[3], -7.0);
    ZelMathVector d1, d2;
    plane.GetDirections(d1, d2);
    EXPECT_EQ(d1, ZelMathVector(1, 0, 0));
    EXPECT_EQ(d2, ZelMathVector(0, 1, 0));
    EXPECT_EQ(plane.GetOrigin(), start.GetOrigin());
  }
  EXPECT_TRUE(_Trace.Contains("   ==> OptimBoxArea_STATUS    : KO \n"));
  EXPECT_TRUE(_Trace.Contains(" ==> are  0 : 4\n"));
}

TEST_P(MinimizeUVBOXMode, QuietWithoutTrace) {
  ZelTestRng rng;
  const PlaneCloud cloud = MakePlaneCloud(rng, TurnedRectangle(rng, 3.0, 1.0, 17.0));
  ZelMathPlane plane = cloud.Plane();
  double box[4];
  unsigned char improved = 0;
  // The trace argument is 0, so even a successful search must print nothing, in either mode.
  EXPECT_EQ(ZelMathToolUtilities::MinimizeUVBOX(&cloud.set, plane, box, improved, 1.0,
                                                ZelGetDefaultTolerance(), 0, GetParam()),
            0);
  EXPECT_EQ(improved, 1);
  EXPECT_EQ(_Trace.Text(), "");
}

// An empty set reaches any ratio (its starting bounds stay at +-1e25) but every evaluation
// fails: the failure count is reported and returned, the plane is kept.
TEST_P(MinimizeUVBOXMode, EmptySetReportsTheFailureCount) {
  const ZelMathSetOfPoints empty;
  ZelMathPlane plane(ZelMathPoint(1, 2, 3), ZelMathVector(0, 1, 0), ZelMathVector(0, 0, 1));
  double box[4];
  unsigned char improved = 5;
  const int expected = GetParam() ? 181 : 3;  // 180 scanned angles or 2 golden points, + 1
  EXPECT_EQ(ZelMathToolUtilities::MinimizeUVBOX(&empty, plane, box, improved, 1.0,
                                                ZelGetDefaultTolerance(), 0, GetParam()),
            expected);
  EXPECT_EQ(improved, 0);
  // The trace argument is 0 in this call too, yet the failure is reported: that switch silences
  // the story of the search, not its errors.
  EXPECT_TRUE(_Trace.Contains("****ERROR:  erreur  minminzeuvbox  rc = " +
                              std::to_string(expected) + " in file :" + kSource))
      << _Trace.Text();
  ZelMathVector d1, d2;
  plane.GetDirections(d1, d2);
  EXPECT_EQ(d1, ZelMathVector(0, 1, 0));
  EXPECT_EQ(plane.GetOrigin(), ZelMathPoint(1, 2, 3));
}

INSTANTIATE_TEST_SUITE_P(Modes, MinimizeUVBOXMode, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param ? "scan" : "golden";
                         });

TEST_F(ZelTraceTest, MinimizeUVBOXRejectsNullSetAndTinyAreas) {
  ZelMathPlane plane;
  double box[4] = {-7, -7, -7, -7};
  unsigned char improved = 3;
  EXPECT_EQ(ZelMathToolUtilities::MinimizeUVBOX(nullptr, plane, box, improved, 1.0,
                                                ZelGetDefaultTolerance(), 1, 1),
            1);
  EXPECT_EQ(improved, 0);
  EXPECT_TRUE(_Trace.Contains(PtrNullReport(1))) << _Trace.Text();
  // Empties the capture, because the next call is required to leave no text at all.
  _Trace.Take();

  // Below the area threshold: nothing to improve, nothing traced.
  ZelMathSetOfPoints points;
  // Along the x and y axes the pair spans a 1 x 1 box. Its area of 1 is below the threshold of 2
  // set next.
  points.AddPoint(ZelMathPoint(0, 0, 0));
  points.AddPoint(ZelMathPoint(1, 1, 0));
  ZelTolerance strict = ZelGetDefaultTolerance();
  strict.SetAreaThreshold(2.0);
  improved = 3;
  // Returns 1 like the null set but without a report, so the code alone does not tell the two
  // cases apart.
  EXPECT_EQ(ZelMathToolUtilities::MinimizeUVBOX(&points, plane, box, improved, 1.0, strict, 1, 0),
            1);
  EXPECT_EQ(improved, 0);
  EXPECT_EQ(box[0], -7.0);
  EXPECT_EQ(_Trace.Text(), "");

  // A tolerance with its check flag set is reported, and the search goes on.
  ZelTolerance checked = ZelGetDefaultTolerance();
  checked.SetCheckFlag(1);
  // Uses the scan, whose grid contains 45 degrees, the angle at which the box of the diagonal pair
  // shrinks to almost no width. This call has the default area threshold again.
  EXPECT_EQ(ZelMathToolUtilities::MinimizeUVBOX(&points, plane, box, improved, 1.0, checked, 0, 1),
            0);
  EXPECT_TRUE(_Trace.Contains("*** WARNING : tolerance object checked")) << _Trace.Text();
  EXPECT_EQ(improved, 1);  // the diagonal pair fits a thin rectangle at 45 degrees
  EXPECT_LT(BoxArea(box), 1e-12);
}

// ---- norms ------------------------------------------------------------------------------------

TEST_F(ZelTraceTest, ComputeNormWithAndWithoutMetric) {
  ZelTestRng rng;
  const Eigen::Matrix3d a = RandomMatrix(rng, 1.0);
  const Eigen::Matrix3d b = RandomMatrix(rng, 1.0);
  const Eigen::Matrix3d root = RandomMatrix(rng, 1.0);
  // root * root^T has no negative eigenvalue, so adding the identity makes the metric positive
  // definite and the square root in the norm well defined.
  const Eigen::Matrix3d metric = root * root.transpose() + Eigen::Matrix3d::Identity();
  const ZelMath3x3Matrix A = ToMatrix(a), B = ToMatrix(b), M = ToMatrix(metric);

  EXPECT_ZEL_NEAR(ZelMathToolUtilities::ComputeNorm(A, nullptr), a.norm(), 1e-14);
  // The metric stands between A and A^T, so it weighs the entries within each row of A. With the
  // identity as metric this is the Frobenius norm of the call above.
  EXPECT_ZEL_NEAR(ZelMathToolUtilities::ComputeNorm(A, &M),
                  std::sqrt((a * metric * a.transpose()).trace()), 1e-14);
  EXPECT_ZEL_NEAR(ToolAccess::ScalarProduct(A, B, nullptr), (a.array() * b.array()).sum(), 1e-13);
  EXPECT_ZEL_NEAR(ToolAccess::ScalarProduct(A, B, &M), (a * metric * b.transpose()).trace(), 1e-13);
  EXPECT_EQ(_Trace.Text(), "");

  // The one-argument constructor gives a multiple of the identity, here -I. The squared norm is
  // then -|A|^2, and the function traces it and returns 0 where a square root would give NaN.
  const ZelMath3x3Matrix negative(-1.0);
  EXPECT_EQ(ZelMathToolUtilities::ComputeNorm(A, &negative), 0.0);
  EXPECT_EQ(_Trace.Text(), "Norme2 Negative !! " + ZelFormatDouble(-a.squaredNorm()) + "\n");
}

TEST(AddComponent, AddsTheComponentAlongTheNormalisedDirection) {
  // E = 2 I is normalised to I / sqrt(3); <3 I, E> E = 3 I.
  ZelMath3x3Matrix E(2.0), P(1.0);
  ToolAccess::AddComponent(ZelMath3x3Matrix(3.0), E, P, nullptr);
  EXPECT_LT(MaxDifference(ToEigen(P), 4.0 * Eigen::Matrix3d::Identity()), 1e-14);
  EXPECT_LT(MaxDifference(ToEigen(E), Eigen::Matrix3d::Identity() / std::sqrt(3.0)), 1e-15);

  // A direction of norm below 1e-6 is used as it is.
  ZelMath3x3Matrix tiny(1e-7), Q;
  ToolAccess::AddComponent(ZelMath3x3Matrix(1.0), tiny, Q, nullptr);
  EXPECT_EQ(tiny, ZelMath3x3Matrix(1e-7));
  EXPECT_LT(MaxDifference(ToEigen(Q), 3e-14 * Eigen::Matrix3d::Identity()), 1e-27);
}

// ---- closest similitude -----------------------------------------------------------------------

struct SimilitudeCase {
  const char* name;
  double scale;  // of the similitude before perturbation
  double noise;  // standard deviation of the perturbation, relative to the scale
};

class ProjectOnSimilitude : public ZelTraceTest,
                            public ::testing::WithParamInterface<SimilitudeCase> {};

// Oracle: the polar rotation Q of A and the least-squares scale trace(A Q^T) / 3.
TEST_P(ProjectOnSimilitude, MatchesThePolarDecomposition) {
  const SimilitudeCase& c = GetParam();
  ZelTestRng rng;
  for (int trial = 0; trial < 25; ++trial) {
    // Nine entries of deviation noise / sqrt(3) have a norm of about sqrt(3) * noise, and a
    // rotation has norm sqrt(3), so the noise is relative to the rotation. For 0.15 the norms are
    // about 0.26 and 1.73.
    const Eigen::Matrix3d a =
        c.scale * (RandomRotation(rng) + RandomMatrix(rng, c.noise / std::sqrt(3.0)));
    const Eigen::Matrix3d q = ClosestRotation(a);
    // Minimising |A - s Q|^2 over s gives trace(A Q^T) / |Q|^2, and |Q|^2 is 3 for a rotation.
    const double s = (a * q.transpose()).trace() / 3.0;

    ZelMath3x3Matrix R;
    // The second argument selects the result: nonzero asks for the rotation alone, 0 for the
    // rotation times its best scale, which is the call for S below.
    ASSERT_EQ(ZelMathToolUtilities::ProjectMatrixOnSimilitude(ToMatrix(a), 1, R, nullptr), 0);
    // Orthogonal to the resolution at which the orthogonalisation stops.
    ExpectRotation(ToEigen(R), 1e-10);
    EXPECT_LT(MaxDifference(ToEigen(R), q), 1e-9) << "trial " << trial;

    ZelMath3x3Matrix S;
    ASSERT_EQ(ZelMathToolUtilities::ProjectMatrixOnSimilitude(ToMatrix(a), 0, S, nullptr), 0);
    EXPECT_LT(MaxDifference(ToEigen(S), s * q), 1e-9 * c.scale) << "trial " << trial;

    // A metric that is a multiple of the identity changes nothing.
    const ZelMath3x3Matrix metric(2.5);
    ZelMath3x3Matrix Rm;
    ASSERT_EQ(ZelMathToolUtilities::ProjectMatrixOnSimilitude(ToMatrix(a), 1, Rm, &metric), 0);
    EXPECT_LT(MaxDifference(ToEigen(Rm), q), 1e-9) << "trial " << trial;
  }
  // The refinement reports a pass that moved away from A. With no metric, or a uniform one, the
  // starting point is already the closest, so no such report may appear.
  EXPECT_FALSE(_Trace.Contains("Regression")) << _Trace.Text();
}

INSTANTIATE_TEST_SUITE_P(Perturbed, ProjectOnSimilitude,
                         ::testing::Values(SimilitudeCase{"exact_rotation", 1.0, 0.0},
                                           SimilitudeCase{"rotation_small_noise", 1.0, 0.01},
                                           SimilitudeCase{"rotation_noise", 1.0, 0.15},
                                           SimilitudeCase{"scaled_up", 3.5, 0.05},
                                           SimilitudeCase{"scaled_down", 0.6, 0.05}),
                         [](const ::testing::TestParamInfo<SimilitudeCase>& info) {
                           return info.param.name;
                         });

struct ExactCase {
  const char* name;
  double scale;
  bool reflect;  // compose with a mirror, so that orientation is reversed
};

class ProjectExact : public ZelTraceTest, public ::testing::WithParamInterface<ExactCase> {};

// Exact similitudes come back unchanged from both routes: the orthogonalisation for a scale
// whose det/s exceeds 0.1, the eigenvector frame below (s^2 <= 0.1) and for reflections.
TEST_P(ProjectExact, ExactSimilitudesAreFixed) {
  const ExactCase& c = GetParam();
  ZelTestRng rng;
  for (int trial = 0; trial < 20; ++trial) {
    const Eigen::Matrix3d r0 = RandomRotation(rng);
    Eigen::Matrix3d a = c.scale * r0;
    // Negates the third column, so the determinant changes from scale^3 to -scale^3.
    if (c.reflect) a = a * Eigen::Vector3d(1, 1, -1).asDiagonal();
    ZelMath3x3Matrix R, S;
    ASSERT_EQ(ToolAccess::ProjectMatrixOnSimilitude2(ToMatrix(a), 1, R, nullptr), 0);
    ASSERT_EQ(ToolAccess::ProjectMatrixOnSimilitude2(ToMatrix(a), 0, S, nullptr), 0);
    ExpectRotation(ToEigen(R), 1e-10);
    // A mirrored similitude has three equal singular values, so flipping any direction costs the
    // same and the closest rotation is not unique. For these cases the test asks just for a proper
    // rotation.
    if (!c.reflect) {
      EXPECT_LT(MaxDifference(ToEigen(R), r0), 1e-10) << "trial " << trial;
      EXPECT_LT(MaxDifference(ToEigen(S), a), 1e-10 * c.scale) << "trial " << trial;
    }
    // The refinement keeps what cannot be improved.
    ZelMath3x3Matrix Rr;
    ASSERT_EQ(ZelMathToolUtilities::ProjectMatrixOnSimilitude(ToMatrix(a), 1, Rr, nullptr), 0);
    ExpectRotation(ToEigen(Rr), 1e-10);
    if (!c.reflect) {
      EXPECT_LT(MaxDifference(ToEigen(Rr), r0), 1e-10);
    }
  }
}

// The scales straddle the switch: s^2 is 4 and 1 for the first two cases, above 0.1, and 0.04 for
// the third, below it. The mirrored cases have a negative determinant and take the eigenvector
// route at either scale.
INSTANTIATE_TEST_SUITE_P(Routes, ProjectExact,
                         ::testing::Values(ExactCase{"orthogonalisation", 2.0, false},
                                           ExactCase{"unit", 1.0, false},
                                           ExactCase{"eigen_small_scale", 0.2, false},
                                           ExactCase{"eigen_reflection", 1.0, true},
                                           ExactCase{"eigen_small_reflection", 0.1, true}),
                         [](const ::testing::TestParamInfo<ExactCase>& info) {
                           return info.param.name;
                         });

TEST(ProjectMatrixOnSimilitude, ExactRotationNeedsNoIteration) {
  // A rotation by a quarter turn about z has exact coefficients: A / s is taken as it is.
  const ZelMath3x3Matrix quarter(0, -1, 0, 1, 0, 0, 0, 0, 1);
  ZelMath3x3Matrix R;
  ASSERT_EQ(ToolAccess::ProjectMatrixOnSimilitude2(quarter, 1, R, nullptr), 0);
  // The norm sqrt(3) times 1 / sqrt(3) may differ from 1 in the last bit. Writing the scale as
  // this product keeps that rounding, which the exact comparison below needs.
  const double s = std::sqrt(3.0) * (1.0 / std::sqrt(3.0));
  EXPECT_EQ(R, quarter / s);
}

TEST(ProjectMatrixOnSimilitude, ZeroMatrixTakesTheEigenvectorRoute) {
  const ZelMath3x3Matrix zero;
  ZelMath3x3Matrix R(5.0), S(5.0);
  ASSERT_EQ(ZelMathToolUtilities::ProjectMatrixOnSimilitude(zero, 1, R, nullptr), 0);
  EXPECT_LT(MaxDifference(ToEigen(R), Eigen::Matrix3d::Identity()), 1e-15);
  ASSERT_EQ(ZelMathToolUtilities::ProjectMatrixOnSimilitude(zero, 0, S, nullptr), 0);
  EXPECT_LT(ToEigen(S).cwiseAbs().maxCoeff(), 1e-15);
}

TEST(ProjectMatrixOnSimilitude, ScaledRotationKeepsItsScale) {
  ZelTestRng rng;
  const Eigen::Matrix3d r0 = RandomRotation(rng);
  ZelMath3x3Matrix R, S;
  ASSERT_EQ(ZelMathToolUtilities::ProjectMatrixOnSimilitude(ToMatrix(2.0 * r0), 0, S, nullptr), 0);
  EXPECT_LT(MaxDifference(ToEigen(S), 2.0 * r0), 1e-12);
  ASSERT_EQ(ZelMathToolUtilities::ProjectMatrixOnSimilitude(ToMatrix(2.0 * r0), 1, R, nullptr), 0);
  EXPECT_LT(MaxDifference(ToEigen(R), r0), 1e-12);
}

TEST_F(ZelTraceTest, ProjectWithoutRealEigenvectorFails) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const ZelMath3x3Matrix broken(nan, 0, 0, 0, 1, 0, 0, 0, 1);
  ZelMath3x3Matrix R(4.0);
  // A NaN coefficient leaves no usable eigenvector: the call returns 1 and R keeps its 4 I.
  EXPECT_EQ(ZelMathToolUtilities::ProjectMatrixOnSimilitude(broken, 1, R, nullptr), 1);
  EXPECT_EQ(R, ZelMath3x3Matrix(4.0));
  // The whole trace must be this one sentence. \xF4 is a single byte, not a UTF-8 sequence, and
  // the escape ends before the m because that is not a hexadecimal digit.
  EXPECT_EQ(_Trace.Text(),
            "Etrange pour un polyn\xF4me de degree 3 de ne pas avoir de racines reelles...\n");
}

// Under a general metric the closest rotation is no longer the polar one; the refinement moves
// from it and never ends farther from A than the one-shot projection.
TEST_F(ZelTraceTest, MetricRefinementNeverMovesAway) {
  ZelTestRng rng;
  int nbCloser = 0;  // trials where the refinement got strictly closer than the one-shot result
  for (int trial = 0; trial < 30; ++trial) {
    const Eigen::Matrix3d a = RandomRotation(rng) + RandomMatrix(rng, 0.2);
    const Eigen::Matrix3d root = RandomMatrix(rng, 1.0);
    const Eigen::Matrix3d metric = root * root.transpose() + 0.1 * Eigen::Matrix3d::Identity();
    const ZelMath3x3Matrix A = ToMatrix(a), M = ToMatrix(metric);
    for (unsigned char rotationOnly : {1, 0}) {
      ZelMath3x3Matrix oneShot, refined;
      ASSERT_EQ(ToolAccess::ProjectMatrixOnSimilitude2(A, rotationOnly, oneShot, &M), 0);
      ASSERT_EQ(ZelMathToolUtilities::ProjectMatrixOnSimilitude(A, rotationOnly, refined, &M), 0);
      // Both distances are taken in the metric passed to the projection; in the plain norm the
      // refined result may well be the farther one.
      const double refinedDistance = ZelMathToolUtilities::ComputeNorm(refined - A, &M);
      const double oneShotDistance = ZelMathToolUtilities::ComputeNorm(oneShot - A, &M);
      EXPECT_LE(refinedDistance, oneShotDistance * (1 + 1e-12));
      // The margin of 1e-9 counts real gains alone, while the 1e-12 above merely forgives
      // rounding.
      if (refinedDistance < oneShotDistance * (1 - 1e-9)) ++nbCloser;
      // With rotationOnly at 0 the result carries a scale, so its determinant need not be 1 and
      // the check does not apply.
      if (rotationOnly) ExpectRotation(ToEigen(refined), 1e-9);
    }
  }
  EXPECT_GT(nbCloser, 0);  // the passes do move R under a metric
  // Some pass overshoots under so uneven metrics: it is undone and traced with the excess.
  const std::string regression = " Regression en cours de projection diff distance = ";
  const std::string text = _Trace.Text();
  const std::size_t at = text.find(regression);
  ASSERT_NE(at, std::string::npos);
  // Parses the number printed after the first such message. atof returns 0 when no number follows,
  // so a missing figure fails the check as well.
  EXPECT_GT(std::atof(text.c_str() + at + regression.size()), 0.0);
}

// ---- rounding and allocation ------------------------------------------------------------------

struct RoundCase {
  double x;
  // Significant digits to keep. The cases with 0, -1 and 16 expect x back unchanged, so such
  // counts mean no rounding.
  short digits;
  double expected;
};

// The table also fixes the edges: halves go away from zero (2.5 to 3, -2.5 to -3), a carry may
// reach the next power of ten (9.96 to 10), and zero, infinities and a denormal number return as
// they are.
TEST(Round, SignificantDigits) {
  const double inf = std::numeric_limits<double>::infinity();
  const RoundCase cases[] = {
      {123.456, 2, 120.0},
      {0.01234, 2, 0.012},
      {-123.456, 2, -120.0},
      {123.456, 0, 123.456},
      {123.456, 16, 123.456},
      {123.456, -1, 123.456},
      {0.0, 3, 0.0},
      {2.5, 1, 3.0},
      {-2.5, 1, -3.0},
      {9.96, 2, 10.0},
      {1.0, 3, 1.0},
      {0.5, 1, 0.5},
      {3.14159265, 4, 3.142},
      {6.02214076e23, 3, 6.02e23},
      {-1.23456e-7, 3, -1.23e-7},
      {inf, 3, inf},
      {-inf, 3, -inf},
      {4.9e-320, 2, 4.9e-320},
  };
  for (const RoundCase& c : cases) {
    // Compares within a few units in the last place, because a rounded decimal such as 0.012 has
    // no exact double; equal infinities pass too.
    EXPECT_DOUBLE_EQ(ZelMathToolUtilities::Round(c.x, c.digits), c.expected)
        << c.x << " to " << c.digits << " digits";
  }
  // NaN differs from itself, so it cannot be a row of the table and is tested apart.
  EXPECT_TRUE(std::isnan(ZelMathToolUtilities::Round(std::nan(""), 3)));
}

TEST_F(ZelTraceTest, NewZelMathMxNMatrixGuardsTheAllocation) {
  // The returned matrix belongs to the caller, so a unique_ptr takes it at once and frees it even
  // if an assertion ends the test early.
  std::unique_ptr<ZelMathMxNMatrix> m(ZelMathToolUtilities::NewZelMathMxNMatrix(3, 4));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->GetNbRows(), 3);
  EXPECT_EQ(m->GetNbColumns(), 4);
  EXPECT_EQ(m->GetCoef(2, 3), 0.0);
  EXPECT_EQ(_Trace.Text(), "");

  // Asks for 2^60 coefficients, 2^63 bytes as doubles, which no allocation can meet. The failure
  // must come back as a null pointer with a report, not as an exception.
  EXPECT_EQ(ZelMathToolUtilities::NewZelMathMxNMatrix(1 << 30, 1 << 30), nullptr);
  EXPECT_TRUE(_Trace.Contains("ZelMemoryError")) << _Trace.Text();
}

}  // namespace
