// Implicit models on several threads: the field at many points and the surfaces' meshes are the
// same for every thread count (the workers evaluate their own copies of the function, the
// levels are contoured one per worker).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestZelMathImplicitSupport.h"
#include "ZelMathImplicitExamples.h"
#include "ZelMathImplicitModel.h"
#include "ZelMathIsoSurface.h"

namespace {

std::unique_ptr<ZelMathImplicitModel> FoldModel() {
  ZelImplicitExample e;
  EXPECT_TRUE(ZelImplicitExample::Get("fold", e));
  return FitExample(e);
}

TEST(ImplicitModelThreads, ValuesDoNotDependOnTheThreadCount) {
  const auto model = FoldModel();
  ASSERT_TRUE(model);
  std::vector<ZelMathVector> points;
  for (int i = 0; i < 5000; ++i)
    points.emplace_back(0.0008 * i, 4.0 - 0.0007 * i, -1.0 + 0.0009 * i);
  const int n = static_cast<int>(points.size());
  std::vector<double> one(points.size());
  ASSERT_EQ(model->EvaluateMany(points.data(), one.data(), n, 1), 0);
  for (int threads : {3, 8, 2, 8}) {  // fewer, then more workers than copies made so far
    std::vector<double> many(points.size());
    ASSERT_EQ(model->EvaluateMany(points.data(), many.data(), n, threads), 0);
    EXPECT_EQ(many, one) << threads;
  }
}

TEST(ImplicitModelThreads, MeshesDoNotDependOnTheThreadCount) {
  const auto model = FoldModel();
  ASSERT_TRUE(model);
  double box[6];
  model->GetDataBox(box);
  const ZelMathIsoGrid grid = ZelMathIsoGrid::Around(box, 24);
  std::vector<ZelMathTriangleMesh> serial, parallel;
  ASSERT_EQ(model->ExtractSurfaces(grid, serial, 1), 0);
  ASSERT_EQ(model->ExtractSurfaces(grid, parallel, 4), 0);
  ASSERT_EQ(serial.size(), parallel.size());
  for (std::size_t s = 0; s < serial.size(); ++s) {
    EXPECT_EQ(serial[s].Name, parallel[s].Name);
    EXPECT_EQ(serial[s].Vertices, parallel[s].Vertices);
    EXPECT_EQ(serial[s].Triangles, parallel[s].Triangles);
  }
}

}  // namespace
