// Implicit models: fits of the embedded examples against their true surfaces, the field against
// a dense solve of the same constraints, the gradient at the orientations, refused input and
// the record's round trip.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "TestZelMathImplicitSupport.h"
#include "ZelMathImplicitExamples.h"
#include "ZelMathImplicitModel.h"
#include "ZelMathIsoSurface.h"
#include "ZelMathStream.h"
#include "ZelNuvOutput.h"

namespace {

// ---- The examples against their true surfaces -------------------------------------------------

struct SurfaceCase {
  const char* Example;
  int Resolution;
  double Tolerance;  // largest |z - true height| of a mesh vertex above the data's footprint
  double Rms;        // root mean square of the same
};

void PrintTo(const SurfaceCase& c, std::ostream* os) {
  *os << c.Example << " resolution=" << c.Resolution;
}

class ImplicitExampleSurfaces : public ::testing::TestWithParam<SurfaceCase> {};

TEST_P(ImplicitExampleSurfaces, VerticesLieOnTheTrueSurfacesAndGradientsFollowTheNormals) {
  const SurfaceCase& c = GetParam();
  ZelImplicitExample e;
  ASSERT_TRUE(ZelImplicitExample::Get(c.Example, e));
  const auto model = FitExample(e);
  ASSERT_TRUE(model);
  ASSERT_EQ(model->GetNbSurfaces(), static_cast<int>(e.Stratigraphy.size()));
  EXPECT_TRUE(model->IsOrderRespected());
  for (int s = 0; s < model->GetNbSurfaces(); ++s)
    EXPECT_EQ(model->GetSurfaceName(s), e.Stratigraphy[static_cast<std::size_t>(s)]);

  // The gradient at every orientation: the unit normal asked for (an exact constraint).
  for (const ZelImplicitOrientation& o : e.Orientations) {
    ZelMathVector g;
    ASSERT_EQ(model->EvaluateGradient(o.Point, g), 0);
    EXPECT_NEAR((g - o.Normal).GetNorm(), 0.0, 1e-7);
  }
  // Every interface point on its surface's level.
  for (const ZelImplicitInterface& in : e.Interfaces) {
    double v = 0.0;
    ASSERT_EQ(model->Evaluate(in.Point, v), 0);
    EXPECT_NEAR(v, model->GetLevel(model->FindSurface(in.Surface)), 1e-8);
  }

  const ZelMathIsoGrid grid = ZelMathIsoGrid::Around(e.Box, c.Resolution);
  std::vector<ZelMathTriangleMesh> meshes;
  ASSERT_EQ(model->ExtractSurfaces(grid, meshes, 2), 0);
  ASSERT_EQ(meshes.size(), e.Stratigraphy.size());
  double data[6];
  model->GetDataBox(data);
  for (std::size_t s = 0; s < meshes.size(); ++s) {
    ASSERT_GT(meshes[s].GetNbTriangles(), 0) << meshes[s].Name;
    double worst = 0.0, squares = 0.0, offLevel = 0.0;
    int checked = 0;
    for (int i = 0; i < meshes[s].GetNbVertices(); ++i) {
      const ZelMathVector p = meshes[s].GetVertex(i);
      // The vertex is on the fitted level set up to the grid's linear interpolation.
      double v = 0.0;
      ASSERT_EQ(model->Evaluate(p, v), 0);
      offLevel = std::max(offLevel, std::fabs(v - meshes[s].Level));
      if (p.GetX() < data[0] || p.GetX() > data[1] || p.GetY() < data[2] || p.GetY() > data[3])
        continue;
      const double miss = std::fabs(p.GetZ() - e.Height(static_cast<int>(s), p.GetX(), p.GetY()));
      worst = std::max(worst, miss);
      squares += miss * miss;
      ++checked;
    }
    EXPECT_GT(checked, 100) << meshes[s].Name;
    EXPECT_LT(worst, c.Tolerance) << meshes[s].Name;
    EXPECT_LT(std::sqrt(squares / checked), c.Rms) << meshes[s].Name;
    // Linear interpolation along a grid edge (at most a cell diagonal, sqrt(3) h long) misses
    // by at most 3 h^2 / 8 times the field's second derivative, about 1.5 in the fold.
    EXPECT_LT(offLevel, 0.6 * grid.Step(0) * grid.Step(0) + 1e-9) << meshes[s].Name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Examples, ImplicitExampleSurfaces,
    // Flat layers are reproduced exactly (the drift holds the linear field); the fold's surfaces
    // are interpolated from 40 points and 14 normals each, within a quarter of its amplitude 0.6
    // at worst (near the footprint's corners) and a twentieth on average.
    ::testing::Values(SurfaceCase{"layercake", 24, 1e-6, 1e-6}, SurfaceCase{"fold", 40, 0.15, 0.03},
                      SurfaceCase{"fault-west", 24, 1e-6, 1e-6},
                      SurfaceCase{"fault-east", 24, 1e-6, 1e-6}));

// ---- The field against a dense solve of the same constraints ---------------------------------

// phi(d) = |d|^3, the kernel of order 3, with its gradient and Hessian.
double Phi(const Eigen::Vector3d& d) {
  return std::pow(d.norm(), 3);
}
Eigen::Vector3d GradPhi(const Eigen::Vector3d& d) {
  return 3.0 * d.norm() * d;
}
Eigen::Matrix3d HessPhi(const Eigen::Vector3d& d) {
  const double r = d.norm();
  if (r == 0.0) return Eigen::Matrix3d::Zero();
  return 3.0 * (r * Eigen::Matrix3d::Identity() + d * d.transpose() / r);
}

// One term of a functional: weight times the value (axis -1) or a first derivative at a point.
struct Term {
  double Weight;
  Eigen::Vector3d Point;
  int Axis;
};
using Functional = std::vector<Term>;

// L_x M_y phi(x - y) for two single terms.
double KernelPair(const Term& a, const Term& b) {
  const Eigen::Vector3d d = a.Point - b.Point;
  double v;
  if (a.Axis < 0 && b.Axis < 0)
    v = Phi(d);
  else if (b.Axis < 0)
    v = GradPhi(d)[a.Axis];
  else if (a.Axis < 0)
    v = -GradPhi(d)[b.Axis];
  else
    v = -HessPhi(d)(a.Axis, b.Axis);
  return a.Weight * b.Weight * v;
}

// Monomials of degree <= 2 in x - c, and their first derivatives.
double Monomial(int m, const Eigen::Vector3d& x, int axis) {
  static const int kPowers[10][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {2, 0, 0},
                                     {0, 2, 0}, {0, 0, 2}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}};
  int p[3] = {kPowers[m][0], kPowers[m][1], kPowers[m][2]};
  double factor = 1.0;
  if (axis >= 0) {
    if (p[axis] == 0) return 0.0;
    factor = p[axis];
    --p[axis];
  }
  return factor * std::pow(x[0], p[0]) * std::pow(x[1], p[1]) * std::pow(x[2], p[2]);
}

// The interpolant of the functionals and values: s(x) = sum c_j L_j phi(x - .) + poly(x).
class DenseOracle {
 public:
  DenseOracle(std::vector<Functional> rows, const Eigen::VectorXd& values, Eigen::Vector3d centre)
      : _Rows(std::move(rows)), _Centre(centre) {
    const int n = static_cast<int>(_Rows.size()), m = 10;
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(n + m, n + m);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j)
        for (const Term& s : _Rows[i])
          for (const Term& t : _Rows[j]) a(i, j) += KernelPair(s, t);
      for (int k = 0; k < m; ++k) {
        double p = 0.0;
        for (const Term& s : _Rows[i]) p += s.Weight * Monomial(k, s.Point - _Centre, s.Axis);
        a(i, n + k) = a(n + k, i) = p;
      }
    }
    Eigen::VectorXd b = Eigen::VectorXd::Zero(n + m);
    b.head(n) = values;
    _Solution = a.fullPivLu().solve(b);
  }

  double operator()(const Eigen::Vector3d& x) const {
    const int n = static_cast<int>(_Rows.size());
    double v = 0.0;
    for (int j = 0; j < n; ++j)
      for (const Term& t : _Rows[j]) v += _Solution[j] * KernelPair(Term{1.0, x, -1}, t);
    for (int k = 0; k < 10; ++k) v += _Solution[n + k] * Monomial(k, x - _Centre, -1);
    return v;
  }

 private:
  std::vector<Functional> _Rows;
  Eigen::Vector3d _Centre;
  Eigen::VectorXd _Solution;
};

Eigen::Vector3d E(const ZelMathVector& v) {
  return Eigen::Vector3d(v.GetX(), v.GetY(), v.GetZ());
}

TEST(ImplicitModel, FieldEqualsADenseSolveOfTheSameConstraintsAtHeldOutPoints) {
  ZelImplicitExample e;
  ASSERT_TRUE(ZelImplicitExample::Get("fold", e));
  ZelImplicitSettings settings;
  settings.GradientNorm = 0.5;
  settings.LevelStep = 1.5;
  const auto model = FitExample(e, settings);
  ASSERT_TRUE(model);

  // The constraints written out: each surface's points against its first point, the steps
  // between consecutive reference points, the gradients, and s = 0 at the first reference.
  std::vector<Functional> rows;
  std::vector<double> values;
  std::vector<Eigen::Vector3d> refs;
  for (const std::string& name : e.Stratigraphy) {
    bool first = true;
    Eigen::Vector3d ref;
    for (const ZelImplicitInterface& in : e.Interfaces) {
      if (in.Surface != name) continue;
      if (first) {
        ref = E(in.Point);
        refs.push_back(ref);
        first = false;
        continue;
      }
      rows.push_back({{1.0, E(in.Point), -1}, {-1.0, ref, -1}});
      values.push_back(0.0);
    }
  }
  for (std::size_t s = 0; s + 1 < refs.size(); ++s) {
    rows.push_back({{1.0, refs[s + 1], -1}, {-1.0, refs[s], -1}});
    values.push_back(settings.LevelStep);
  }
  for (const ZelImplicitOrientation& o : e.Orientations)
    for (int a = 0; a < 3; ++a) {
      rows.push_back({{1.0, E(o.Point), a}});
      values.push_back(settings.GradientNorm * o.Normal[a]);
    }
  rows.push_back({{1.0, refs[0], -1}});
  values.push_back(0.0);
  const DenseOracle oracle(rows, Eigen::Map<Eigen::VectorXd>(values.data(), values.size()),
                           Eigen::Vector3d(2, 2, 1.2));

  // Levels: the steps asked for.
  for (int s = 1; s < model->GetNbSurfaces(); ++s)
    EXPECT_NEAR(model->GetLevel(s) - model->GetLevel(s - 1), settings.LevelStep, 1e-8);
  // Held-out points over the box and a little beyond.
  double worst = 0.0;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j)
      for (int k = 0; k < 5; ++k) {
        const ZelMathVector x(-0.3 + 1.13 * i, -0.2 + 1.07 * j, -1.1 + 1.17 * k);
        double v = 0.0;
        ASSERT_EQ(model->Evaluate(x, v), 0);
        worst = std::max(worst, std::fabs(v - oracle(E(x))));
      }
  EXPECT_LT(worst, 1e-7);
}

TEST(ImplicitModel, ManyPointsOnSeveralThreadsGiveTheSingleThreadValues) {
  ZelImplicitExample e;
  ASSERT_TRUE(ZelImplicitExample::Get("layercake", e));
  const auto model = FitExample(e);
  ASSERT_TRUE(model);
  std::vector<ZelMathVector> points;
  for (int i = 0; i < 3000; ++i) points.emplace_back(0.001 * i, 4.0 - 0.0013 * i, -1.0 + 0.001 * i);
  std::vector<double> one(points.size()), many(points.size());
  ASSERT_EQ(model->EvaluateMany(points.data(), one.data(), static_cast<int>(points.size()), 1), 0);
  ASSERT_EQ(model->EvaluateMany(points.data(), many.data(), static_cast<int>(points.size()), 4), 0);
  EXPECT_EQ(one, many);
  double direct = 0.0;
  ASSERT_EQ(model->Evaluate(points[1234], direct), 0);
  EXPECT_EQ(direct, one[1234]);
}

TEST(ImplicitModel, DipAndAzimuthGiveTheNormal) {
  struct Case {
    double Dip, Azimuth;
    int Polarity;
    ZelMathVector Expected;
  };
  const double h = std::sqrt(0.5);
  const Case cases[] = {{0, 123, 1, {0, 0, 1}},
                        {90, 90, 1, {1, 0, 0}},
                        {90, 0, 1, {0, 1, 0}},
                        {45, 180, 1, {0, -h, h}},
                        {30, 270, -1, {0.5, 0, -std::sqrt(0.75)}}};
  for (const Case& c : cases)
    EXPECT_NEAR((ZelImplicitOrientation::NormalFromDip(c.Dip, c.Azimuth, c.Polarity) - c.Expected)
                    .GetNorm(),
                0.0, 1e-12)
        << c.Dip << " " << c.Azimuth;
}

TEST(ImplicitModel, ContradictedOrderIsReportedWithoutAStep) {
  ZelImplicitExample e;
  ASSERT_TRUE(ZelImplicitExample::Get("layercake", e));
  ZelImplicitSettings settings;
  settings.Stratigraphy = {"top", "middle", "base"};  // upside down
  std::unique_ptr<ZelMathImplicitModel> model;
  std::string reason;
  ZelNuvStringSink sink;
  ZelNuvOutputSink* previous = ZelNuvOutput::SetSink(&sink);
  ASSERT_EQ(ZelMathImplicitModel::Fit(e.Interfaces, e.Orientations, settings, model, reason), 0);
  ZelNuvOutput::SetSink(previous);
  EXPECT_FALSE(model->IsOrderRespected());
  EXPECT_NE(sink.Peek().find("do not grow along the order"), std::string::npos);
  EXPECT_EQ(model->GetSurfaceName(0), "top");
}

// ---- Refused input ----------------------------------------------------------------------------

struct BadInput {
  const char* Name;
  std::function<void(ZelImplicitExample&, ZelImplicitSettings&)> Spoil;
  const char* Reason;
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.Name; }

class ImplicitRefusals : public ::testing::TestWithParam<BadInput> {};

TEST_P(ImplicitRefusals, RefusedWithAClearReason) {
  ZelImplicitExample e;
  ASSERT_TRUE(ZelImplicitExample::Get("layercake", e));
  ZelImplicitSettings settings;
  settings.Stratigraphy = e.Stratigraphy;
  GetParam().Spoil(e, settings);
  std::unique_ptr<ZelMathImplicitModel> model;
  std::string reason;
  ZelNuvStringSink sink;
  ZelNuvOutputSink* previous = ZelNuvOutput::SetSink(&sink);
  const int rc = ZelMathImplicitModel::Fit(e.Interfaces, e.Orientations, settings, model, reason);
  ZelNuvOutput::SetSink(previous);
  EXPECT_EQ(rc, 2);
  EXPECT_FALSE(model);
  EXPECT_NE(reason.find(GetParam().Reason), std::string::npos) << reason;
  EXPECT_NE(sink.Peek().find(GetParam().Reason), std::string::npos) << sink.Peek();
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Input, ImplicitRefusals,
    ::testing::Values(
        BadInput{"SinglePoint",
                 [](ZelImplicitExample& e, ZelImplicitSettings& s) {
                   e.Interfaces.push_back({"lonely", ZelMathVector(1, 1, 5)});
                   s.Stratigraphy.push_back("lonely");
                 },
                 "surface 'lonely' has a single interface point"},
        BadInput{"RepeatedPointIsStillASinglePoint",
                 [](ZelImplicitExample& e, ZelImplicitSettings& s) {
                   e.Interfaces.push_back({"lonely", ZelMathVector(1, 1, 5)});
                   e.Interfaces.push_back({"lonely", ZelMathVector(1, 1, 5)});
                   s.Stratigraphy.push_back("lonely");
                 },
                 "surface 'lonely' has a single interface point"},
        BadInput{"NoOrientation",
                 [](ZelImplicitExample& e, ZelImplicitSettings&) { e.Orientations.clear(); },
                 "no orientation"},
        BadInput{"ConflictingOrientations",
                 [](ZelImplicitExample& e, ZelImplicitSettings&) {
                   e.Orientations.push_back({e.Orientations[1].Point, ZelMathVector(0, 0.1, 1)});
                 },
                 "at the same point"},
        BadInput{"NaNPoint",
                 [](ZelImplicitExample& e, ZelImplicitSettings&) {
                   e.Interfaces[5].Point = ZelMathVector(1, kNaN, 0);
                 },
                 "interface 5 (surface 'base'): the point is not finite"},
        BadInput{"NaNNormal",
                 [](ZelImplicitExample& e, ZelImplicitSettings&) {
                   e.Orientations[2].Normal = ZelMathVector(kNaN, 0, 1);
                 },
                 "orientation 2: a number is not finite"},
        BadInput{"ZeroNormal",
                 [](ZelImplicitExample& e, ZelImplicitSettings&) {
                   e.Orientations[0].Normal = ZelMathVector(0, 0, 0);
                 },
                 "orientation 0: the normal is zero"},
        BadInput{"UnknownNameInOrder",
                 [](ZelImplicitExample&, ZelImplicitSettings& s) { s.Stratigraphy[1] = "midle"; },
                 "the order names 'midle', which no interface belongs to"},
        BadInput{"NameTwiceInOrder",
                 [](ZelImplicitExample&, ZelImplicitSettings& s) { s.Stratigraphy[2] = "base"; },
                 "the order names 'base' twice"},
        BadInput{"SurfaceMissingFromOrder",
                 [](ZelImplicitExample&, ZelImplicitSettings& s) { s.Stratigraphy.pop_back(); },
                 "surface 'top' is missing from the order"},
        BadInput{"StepWithoutOrder",
                 [](ZelImplicitExample&, ZelImplicitSettings& s) {
                   s.Stratigraphy.clear();
                   s.LevelStep = 1.0;
                 },
                 "needs their order"},
        BadInput{"EmptyName",
                 [](ZelImplicitExample& e, ZelImplicitSettings&) { e.Interfaces[3].Surface = ""; },
                 "interface 3 has no surface name"},
        BadInput{"NoInterface",
                 [](ZelImplicitExample& e, ZelImplicitSettings& s) {
                   e.Interfaces.clear();
                   s.Stratigraphy.clear();
                 },
                 "no interface point"}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.Name); });

TEST(ImplicitModel, RepeatedEqualOrientationsAndPointsAreKeptOnce) {
  ZelImplicitExample e;
  ASSERT_TRUE(ZelImplicitExample::Get("layercake", e));
  const auto reference = FitExample(e);
  e.Orientations.push_back({e.Orientations[0].Point, e.Orientations[0].Normal * 3.0});
  e.Interfaces.push_back(e.Interfaces[4]);
  const auto repeated = FitExample(e);
  ASSERT_TRUE(reference && repeated);
  double a = 0.0, b = 0.0;
  ASSERT_EQ(reference->Evaluate(ZelMathVector(1.3, 2.1, 0.4), a), 0);
  ASSERT_EQ(repeated->Evaluate(ZelMathVector(1.3, 2.1, 0.4), b), 0);
  EXPECT_NEAR(a, b, 1e-9);
}

// ---- Record ---------------------------------------------------------------------------------

TEST(ImplicitModel, RecordRoundTripAndDamagedRecordsAreRefused) {
  ZelImplicitExample e;
  ASSERT_TRUE(ZelImplicitExample::Get("fold", e));
  const auto model = FitExample(e);
  ASSERT_TRUE(model);
  ZelMathMemoryStream out(1712, false);
  ASSERT_EQ(model->Stream(out), 0);
  const std::vector<unsigned char> bytes = out.GetBytes();

  ZelMathMemoryStream in(bytes);
  std::string reason;
  const auto back = ZelMathImplicitModel::Read(in, reason);
  ASSERT_TRUE(back) << reason;
  ASSERT_EQ(back->GetNbSurfaces(), model->GetNbSurfaces());
  for (int s = 0; s < model->GetNbSurfaces(); ++s) {
    EXPECT_EQ(back->GetSurfaceName(s), model->GetSurfaceName(s));
    EXPECT_EQ(back->GetLevel(s), model->GetLevel(s));
  }
  EXPECT_TRUE(back->HasStratigraphy());
  double a = 0.0, b = 0.0;
  ASSERT_EQ(model->Evaluate(ZelMathVector(0.7, 3.1, 1.9), a), 0);
  ASSERT_EQ(back->Evaluate(ZelMathVector(0.7, 3.1, 1.9), b), 0);
  EXPECT_EQ(a, b);

  // Truncated records, and one whose count of surfaces is huge: refused, never a crash.
  ZelNuvNullSink quiet;
  ZelNuvOutputSink* previous = ZelNuvOutput::SetSink(&quiet);
  for (std::size_t cut : {std::size_t(12), std::size_t(40), bytes.size() / 2, bytes.size() - 3}) {
    ZelMathMemoryStream truncated(bytes.data(), cut);
    EXPECT_FALSE(ZelMathImplicitModel::Read(truncated, reason)) << cut;
    EXPECT_FALSE(reason.empty());
  }
  std::vector<unsigned char> huge = bytes;
  // The count follows the header (9), the tag (4 + 20) and the level (2).
  const std::size_t count = ZelMathStream::kHeaderSize + 4 + 20 + 2;
  huge[count + 3] = 0x7f;
  ZelMathMemoryStream damaged(huge);
  EXPECT_FALSE(ZelMathImplicitModel::Read(damaged, reason));
  EXPECT_NE(reason.find("number of surfaces"), std::string::npos) << reason;
  ZelNuvOutput::SetSink(previous);
}

}  // namespace
