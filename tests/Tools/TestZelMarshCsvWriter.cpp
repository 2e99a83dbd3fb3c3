// The tool's CSV writer: what it prints reads back through the CSV reader as the same numbers
// with the same meaning, on one thread or many.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ZelMarshCsvReader.h"
#include "ZelMarshCsvWriter.h"
#include "ZelTestSupport.h"

namespace {

// Checks the text that ZelMarshCsvWriter prints, first against literal strings, then by reading it
// back through ZelMarshCsvReader, and last by comparing thread counts. The points and values come
// from this helper, whose components differ hugely in size, the second lying within 1e-300 of
// zero, so that a fixed number of decimals could not keep them.
std::vector<ZelMathVector> Random(ZelTestRng& rng, std::size_t n) {
  std::vector<ZelMathVector> v(n);
  for (ZelMathVector& p : v)
    p = ZelMathVector(rng.Normal(0, 1e3), rng.Uniform(-1e-300, 1e-300), rng.Normal());
  return v;
}

TEST(ZelCsvWriter, HeadersNameWhatTheColumnsHold) {
  const int orders[3] = {0, 2, 1};
  EXPECT_EQ("x,y,z,ux,uy,uz\n", ZelMarshCsvWriter::Header(ZelMarshFieldKind::Displacement, nullptr));
  EXPECT_EQ("x,y,z,px,py,pz\n", ZelMarshCsvWriter::Header(ZelMarshFieldKind::Position, nullptr));
  EXPECT_EQ("x,y,z,value,dx,dy,dz\n", ZelMarshCsvWriter::Header(ZelMarshFieldKind::Scalar, orders));
  // The numbers are the shortest text that reads back to the same double: 0.1 gets no trailing
  // digits, negative zero keeps its sign, and 5e-324 is the smallest positive double.
  EXPECT_EQ("x,y,z,ux,uy,uz\n1,2,3,0.1,-0,5e-324\n",
            ZelMarshCsvWriter::Format(ZelMarshFieldKind::Displacement, {ZelMathVector(1, 2, 3)},
                                      {ZelMathVector(0.1, -0.0, 5e-324)}, nullptr));
  // A scalar field prints only the first component, so 7 appears while 8 and 9 are dropped. The
  // orders are repeated on each row.
  EXPECT_EQ("x,y,z,value,dx,dy,dz\n1,2,3,7,0,2,1\n",
            ZelMarshCsvWriter::Format(ZelMarshFieldKind::Scalar, {ZelMathVector(1, 2, 3)},
                                      {ZelMathVector(7, 8, 9)}, orders));
}

// An evaluation output read back as constraints: every double exactly, in each kind, and the
// deformation's value the reader derives from it.
TEST(ZelCsvWriter, OutputReadsBackExactlyWithTheSameMeaning) {
  ZelTestRng rng;
  const std::vector<ZelMathVector> points = Random(rng, 500), values = Random(rng, 500);
  const int first[3] = {1, 0, 0};
  for (ZelMarshFieldKind kind :
       {ZelMarshFieldKind::Position, ZelMarshFieldKind::Displacement, ZelMarshFieldKind::Scalar})
    for (const int* orders : {static_cast<const int*>(nullptr), first}) {
      SCOPED_TRACE(static_cast<int>(kind));
      const std::string text = ZelMarshCsvWriter::Format(kind, points, values, orders, 1);
      std::vector<ZelMarshConstraintRow> rows;
      std::string error;
      ZelMarshTableInfo info;
      ASSERT_TRUE(ZelMarshCsvReader::ReadConstraintsText(text, "out.csv", rows, error, &info))
          << error;
      EXPECT_EQ(kind, info.Kind);
      ASSERT_EQ(points.size(), rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(points[i], rows[i].Point);
        // Builds the value the reader should derive. A scalar is spread over the three axes and a
        // position is left alone. Otherwise the point is added, or, for the first x derivative, 1
        // on the first axis only, as x itself has derivative (1,0,0).
        ZelMathVector u = kind == ZelMarshFieldKind::Scalar
                              ? ZelMathVector(values[i][0], values[i][0], values[i][0])
                              : values[i];
        if (kind != ZelMarshFieldKind::Position) {
          if (orders)
            u[0] += 1.0;
          else
            u += points[i];
        }
        // The comparison is exact even though the sums round: the same doubles added once give the
        // same result. A lost digit in the text, or another order of operations in the reader,
        // would show here.
        ASSERT_EQ(u, rows[i].Value) << i;
        ASSERT_EQ(orders ? 1 : 0, rows[i].Der[0]);
      }
    }
}

TEST(ZelCsvWriter, ParallelFormattingGivesTheSameBytes) {
  ZelTestRng rng;
  // The 17 extra rows keep the count from being a multiple of the block size, so the rows cannot
  // divide into full blocks only.
  const std::size_t n = 3 * ZelMarshCsvWriter::kParallelRows + 17;
  const std::vector<ZelMathVector> points = Random(rng, n), values = Random(rng, n);
  const std::string one = ZelMarshCsvWriter::Format(ZelMarshFieldKind::Displacement, points,
                                                    values, nullptr, 1);
  for (int threads : {2, 7, 64})
    EXPECT_EQ(one, ZelMarshCsvWriter::Format(ZelMarshFieldKind::Displacement, points, values,
                                             nullptr, threads))
        << threads;
  // One line for the header and one for each row, so rows dropped on every thread count alike
  // would still be noticed.
  EXPECT_EQ(n + 1, static_cast<std::size_t>(std::count(one.begin(), one.end(), '\n')));
}

}  // namespace
