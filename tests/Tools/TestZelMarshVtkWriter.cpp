// Legacy VTK images: the header a reader needs and the values in grid order, read back.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ZelMarshVtkWriter.h"

namespace {

// Count holds numbers of points, not of cells, so an axis with a single point is valid.
ZelMarshGrid MakeGrid(int nx, int ny, int nz, const ZelMathVector& origin,
                      const ZelMathVector& spacing) {
  ZelMarshGrid grid;
  grid.Count[0] = nx;
  grid.Count[1] = ny;
  grid.Count[2] = nz;
  grid.Origin = origin;
  grid.Spacing = spacing;
  return grid;
}

TEST(ZelMarshVtkWriter, ImageReadsBackInGridOrder) {
  // Three different counts, origins and spacings make any mix-up of axes visible in the header.
  const ZelMarshGrid grid =
      MakeGrid(3, 2, 1, ZelMathVector(-1.0, 0.5, 2.0), ZelMathVector(0.5, 0.25, 1.0));
  std::vector<ZelMathVector> vectors;
  std::vector<double> scalars;
  // x runs fastest, which is the order VTK expects for the points of an image. The arrays must be
  // filled the same way, as they carry no coordinates.
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 3; ++i) {
      const ZelMathVector p = grid.Point(i, j, 0);
      // Thirds and tenths have no exact binary form, so these values return equal only if the
      // writer prints enough digits.
      vectors.push_back(p * 0.1 + ZelMathVector(1.0 / 3.0, 0.0, 0.0));
      scalars.push_back(vectors.back().GetNorm());
    }
  const std::string text =
      ZelMarshVtkWriter::Image(grid, vectors, "displacement", scalars, "length", "t\nitle");
  // The first four lines are read whole because the title contains a blank. From DIMENSIONS on,
  // words and numbers are extracted one by one, and line breaks count as blanks.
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
  // The comparison is exact and not within a tolerance, because the text is meant to give back the
  // same doubles.
  for (double s : scalars) {
    double v;
    in >> v;
    EXPECT_EQ(s, v);
  }
  in >> word;
  EXPECT_TRUE(in.eof()) << "nothing after the scalars";
}

TEST(ZelMarshVtkWriter, SizesMustMatchTheGrid) {
  // Only the first count is set. The other two stay at their defaults, and the accepted call below
  // shows that the grid then has two points.
  ZelMarshGrid grid;
  grid.Count[0] = 2;
  const std::vector<ZelMathVector> two(2), one(1);
  const std::vector<double> s2(2), s1(1);
  // An empty string is how the writer reports a refusal. Vectors and scalars are each made too
  // short in turn, so both sizes are checked.
  EXPECT_TRUE(ZelMarshVtkWriter::Image(grid, one, "v", s2, "s", "").empty());
  EXPECT_TRUE(ZelMarshVtkWriter::Image(grid, two, "v", s1, "s", "").empty());
  EXPECT_FALSE(ZelMarshVtkWriter::Image(grid, two, "v", s2, "s", "").empty());
  // With a count of 0 the empty arrays do match the number of points, yet a grid without points is
  // still refused.
  grid.Count[1] = 0;
  EXPECT_TRUE(ZelMarshVtkWriter::Image(grid, {}, "v", {}, "s", "").empty());
  // The XML image takes the same sizes.
  grid.Count[1] = 1;
  EXPECT_TRUE(ZelMarshVtkWriter::ImageXml(grid, one, "v", s2, "s", "").empty());
  EXPECT_TRUE(ZelMarshVtkWriter::ImageXml(grid, two, "v", s1, "s", "").empty());
  EXPECT_FALSE(ZelMarshVtkWriter::ImageXml(grid, two, "v", s2, "s", "").empty());
  grid.Count[1] = 0;
  EXPECT_TRUE(ZelMarshVtkWriter::ImageXml(grid, {}, "v", {}, "s", "").empty());
}

// The .vti file read back by a small reader of its own: the header's grid, the arrays' offsets
// and every double bit for bit.
TEST(ZelMarshVtkWriter, XmlImageReadsBackInGridOrder) {
  // The middle axis has one point, so the loops below run over k and i only and give 4 * 3 = 12
  // points.
  const ZelMarshGrid grid =
      MakeGrid(4, 1, 3, ZelMathVector(-1.0, 0.5, 2.0), ZelMathVector(0.5, 1.0, 0.1));
  std::vector<ZelMathVector> vectors;
  std::vector<double> scalars;
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 4; ++i) {
      const ZelMathVector p = grid.Point(i, 0, k);
      // The 1e300 gives the z components a very large exponent, so the comparison of bits is not
      // limited to ordinary numbers.
      vectors.push_back(p * (1.0 / 3.0) + ZelMathVector(0.0, -2e-300, 1e300));
      scalars.push_back(p.GetX() * 7.0 - p.GetZ());
    }
  const std::string bytes = ZelMarshVtkWriter::ImageXml(grid, vectors, "displacement", scalars,
                                                        "length", "model <a> -- b");
  // Returns the text between the quotes of the first such attribute after the element's start. The
  // blank in front of the name keeps "type" from matching inside "header_type", and the 3 covers
  // that blank, the equals sign and the opening quote.
  auto attribute = [&](const std::string& element, const std::string& name) {
    const std::size_t at = bytes.find("<" + element);
    const std::size_t key = bytes.find(" " + name + "=\"", at);
    const std::size_t begin = key + name.size() + 3;
    return bytes.substr(begin, bytes.find('"', begin) - begin);
  };
  EXPECT_EQ(0u, bytes.find("<?xml version=\"1.0\"?>\n"));
  EXPECT_EQ(std::string::npos, bytes.find("-- b")) << "no '--' inside the comment";
  EXPECT_EQ("ImageData", attribute("VTKFile", "type"));
  EXPECT_EQ("LittleEndian", attribute("VTKFile", "byte_order"));
  EXPECT_EQ("UInt64", attribute("VTKFile", "header_type"));
  EXPECT_EQ("0 3 0 0 0 2", attribute("ImageData", "WholeExtent"));
  EXPECT_EQ("-1 0.5 2", attribute("ImageData", "Origin"));
  EXPECT_EQ("0.5 1 0.1", attribute("ImageData", "Spacing"));
  EXPECT_EQ("displacement", attribute("PointData", "Vectors"));
  // Raw data begins right after the underscore, and the offsets in the header count from there.
  const std::size_t data = bytes.find('_', bytes.find("<AppendedData encoding=\"raw\">")) + 1;
  auto u64 = [&](std::size_t at) {
    unsigned long long v = 0;
    // Builds the number from its highest byte down, as the file is little-endian, so the result
    // does not depend on the machine. The cast to unsigned char keeps bytes from 0x80 up from
    // being sign-extended.
    for (int b = 7; b >= 0; --b) v = (v << 8) | static_cast<unsigned char>(bytes[at + b]);
    return v;
  };
  auto number = [&](std::size_t at) {
    const unsigned long long bits = u64(at);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  };
  // The second array's offset is read from its DataArray element.
  const std::size_t second = bytes.find("Name=\"length\"");
  // The 8 is the length of the text searched for; std::stoull then stops at the closing quote.
  const std::size_t offsetAt = bytes.find("offset=\"", second) + 8;
  const unsigned long long offset = std::stoull(bytes.substr(offsetAt));
  // Each array is preceded by its size in bytes as a 64-bit number. Twelve vectors of three
  // doubles take 12 * 24 = 288 bytes, so the scalars' block starts at 8 + 288 = 296 and announces
  // 12 * 8 = 96.
  ASSERT_EQ(12u * 24, u64(data));
  ASSERT_EQ(8 + 12u * 24, offset);
  ASSERT_EQ(12u * 8, u64(data + offset));
  for (std::size_t n = 0; n < 12; ++n) {
    // The 8 skips the size in front of the array. Component 1 of vector 2, for example, lies at 8
    // + 2 * 24 + 8 = 64 bytes after the start of the data.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(vectors[n][c], number(data + 8 + n * 24 + c * 8));
    EXPECT_EQ(scalars[n], number(data + offset + 8 + n * 8));
  }
  // The closing tags must follow the last scalar directly, at 296 + 8 + 96 = 400 bytes, so no
  // stray byte fits between.
  EXPECT_EQ("\n  </AppendedData>\n</VTKFile>\n", bytes.substr(data + offset + 8 + 12 * 8));
  EXPECT_TRUE(ZelMarshVtkWriter::ImageXml(grid, vectors, "v", {1.0}, "s", "").empty());
}

}  // namespace
