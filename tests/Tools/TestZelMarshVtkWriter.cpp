// Legacy VTK images: the header a reader needs and the values in grid order, read back.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ZelMarshVtkWriter.h"

namespace {

TEST(ZelMarshVtkWriter, ImageReadsBackInGridOrder) {
  ZelMarshGrid grid;
  grid.Count[0] = 3;
  grid.Count[1] = 2;
  grid.Count[2] = 1;
  grid.Origin = ZelMathVector(-1.0, 0.5, 2.0);
  grid.Spacing = ZelMathVector(0.5, 0.25, 1.0);
  std::vector<ZelMathVector> vectors;
  std::vector<double> scalars;
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 3; ++i) {
      const ZelMathVector p = grid.Point(i, j, 0);
      vectors.push_back(p * 0.1 + ZelMathVector(1.0 / 3.0, 0.0, 0.0));
      scalars.push_back(vectors.back().GetNorm());
    }
  const std::string text =
      ZelMarshVtkWriter::Image(grid, vectors, "displacement", scalars, "length", "t\nitle");
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ("# vtk DataFile Version 3.0", line);
  std::getline(in, line);
  EXPECT_EQ("t itle", line) << "the title stays on one line";
  std::getline(in, line);
  EXPECT_EQ("ASCII", line);
  std::getline(in, line);
  EXPECT_EQ("DATASET STRUCTURED_POINTS", line);
  std::string word;
  int nx, ny, nz;
  double ox, oy, oz, sx, sy, sz;
  long long n;
  in >> word >> nx >> ny >> nz;
  EXPECT_EQ("DIMENSIONS", word);
  EXPECT_EQ(3, nx);
  EXPECT_EQ(2, ny);
  EXPECT_EQ(1, nz);
  in >> word >> ox >> oy >> oz;
  EXPECT_EQ("ORIGIN", word);
  EXPECT_EQ(ZelMathVector(ox, oy, oz), grid.Origin);
  in >> word >> sx >> sy >> sz;
  EXPECT_EQ("SPACING", word);
  EXPECT_EQ(ZelMathVector(sx, sy, sz), grid.Spacing);
  in >> word >> n;
  EXPECT_EQ("POINT_DATA", word);
  EXPECT_EQ(6, n);
  std::string name, type;
  in >> word >> name >> type;
  EXPECT_EQ("VECTORS displacement double", word + " " + name + " " + type);
  for (const ZelMathVector& v : vectors) {
    double x, y, z;
    in >> x >> y >> z;
    EXPECT_EQ(v, ZelMathVector(x, y, z)) << "values read back exactly";
  }
  int components;
  in >> word >> name >> type >> components;
  EXPECT_EQ("SCALARS length double 1",
            word + " " + name + " " + type + " " + std::to_string(components));
  in >> word >> name;
  EXPECT_EQ("LOOKUP_TABLE default", word + " " + name);
  for (double s : scalars) {
    double v;
    in >> v;
    EXPECT_EQ(s, v);
  }
  in >> word;
  EXPECT_TRUE(in.eof()) << "nothing after the scalars";
}

TEST(ZelMarshVtkWriter, SizesMustMatchTheGrid) {
  ZelMarshGrid grid;
  grid.Count[0] = 2;
  const std::vector<ZelMathVector> two(2), one(1);
  const std::vector<double> s2(2), s1(1);
  EXPECT_TRUE(ZelMarshVtkWriter::Image(grid, one, "v", s2, "s", "").empty());
  EXPECT_TRUE(ZelMarshVtkWriter::Image(grid, two, "v", s1, "s", "").empty());
  EXPECT_FALSE(ZelMarshVtkWriter::Image(grid, two, "v", s2, "s", "").empty());
  grid.Count[1] = 0;
  EXPECT_TRUE(ZelMarshVtkWriter::Image(grid, {}, "v", {}, "s", "").empty());
}

}  // namespace
