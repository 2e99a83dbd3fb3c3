// Dense matrices of the platform: storage conventions, products, SVD, inverses and the eigen
// decomposition of packed symmetric matrices, checked against dense Eigen computations and
// against the defining identities (A = U W V^T, A inv(A) = I, S v = lambda v).
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ZelMathMatrix.h"
#include "ZelSystem.h"
#include "ZelTestSupport.h"

namespace {

// About 2.2e-16. The tolerances built from it scale with matrix size, and with condition or
// magnitude where those amplify rounding.
constexpr double kEps = std::numeric_limits<double>::epsilon();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Copies through GetCoef(i, j) rather than from the raw array, because MatrixXd is column-major by
// default while the platform array is read row by row. An empty matrix skips the loops and keeps
// its shape, such as 0x3.
Eigen::MatrixXd ToEigen(const ZelMathMxNMatrix& a) {
  Eigen::MatrixXd e(a.GetNbRows(), a.GetNbColumns());
  for (int i = 0; i < a.GetNbRows(); ++i)
    for (int j = 0; j < a.GetNbColumns(); ++j) e(i, j) = a.GetCoef(i, j);
  return e;
}

// Inverse of ToEigen, again by index pair so that storage order does not matter. The values are
// copied without arithmetic, so a round trip is exact and tests may compare with 0.0.
ZelMathMxNMatrix FromEigen(const Eigen::MatrixXd& e) {
  ZelMathMxNMatrix a(static_cast<int>(e.rows()), static_cast<int>(e.cols()), 0.0);
  for (int i = 0; i < e.rows(); ++i)
    for (int j = 0; j < e.cols(); ++j) a.SetCoef(i, j, e(i, j));
  return a;
}

// Draws row by row in a fixed order, so the result depends only on the shape and the state of rng.
// Each call advances rng, and reordering calls in a test changes its matrices.
Eigen::MatrixXd RandomGaussian(ZelTestRng& rng, int m, int n) {
  Eigen::MatrixXd e(m, n);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) e(i, j) = rng.Normal();
  return e;
}

// A random matrix with orthonormal columns (m x k, k <= m).
Eigen::MatrixXd RandomOrthonormal(ZelTestRng& rng, int m, int k) {
  // The Q factor of a square Gaussian matrix is orthogonal. Multiplying it by the m x k identity
  // keeps its first k columns, which is why k may not exceed m.
  Eigen::HouseholderQR<Eigen::MatrixXd> qr(RandomGaussian(rng, m, m));
  return qr.householderQ() * Eigen::MatrixXd::Identity(m, k);
}

// An m x n matrix of exact rank `rank` (at most min(m, n)) whose non-zero singular values are
// spread geometrically from 1 down to 1/condition.
Eigen::MatrixXd RandomOfRank(ZelTestRng& rng, int m, int n, int rank, double condition) {
  // Rank 0 has no singular values to spread. The early return also keeps the 0x3 and 3x0 cases
  // away from a QR of an empty matrix.
  if (rank == 0) return Eigen::MatrixXd::Zero(m, n);
  Eigen::VectorXd sigma(rank);
  // Rank 3 with condition 1e3 gives 1, 0.0316 and 0.001. Rank 1 is handled apart because the
  // exponent would divide by zero.
  for (int k = 0; k < rank; ++k)
    sigma(k) = rank == 1 ? 1.0 : std::pow(condition, -double(k) / (rank - 1));
  return RandomOrthonormal(rng, m, rank) * sigma.asDiagonal() *
         RandomOrthonormal(rng, n, rank).transpose();
}

// Eigen's maxCoeff needs at least one coefficient, so an empty difference counts as 0 and the
// zero-sized cases can share the same checks.
double MaxAbs(const Eigen::MatrixXd& e) {
  return e.size() ? e.cwiseAbs().maxCoeff() : 0.0;
}

// ---------------------------------------------------------------------------------------------
// Storage and construction

TEST(MatrixStorage, RowByRowFromArrayAndFillValue) {
  const double data[6] = {1, 2, 3, 4, 5, 6};
  ZelMathMxNMatrix a(2, 3, data);
  int m = -1, n = -1;
  a.GetSizeOfMatrix(m, n);
  EXPECT_EQ(m, 2);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(a.GetCoef(0, 2), 3.0);
  EXPECT_EQ(a.GetCoef(1, 0), 4.0);
  const double* raw = a.GetFullMatrixCoef();
  ASSERT_NE(raw, nullptr);
  EXPECT_TRUE(std::equal(data, data + 6, raw));

  a.SetCoef(1, 2, -7.0);
  // Row 1, column 2 of a matrix with 3 columns is element 1 * 3 + 2 = 5, the last one. The write
  // through SetCoef must show in the raw array.
  EXPECT_EQ(a.GetFullMatrixCoef()[1 * 3 + 2], -7.0);

  const ZelMathMxNFullMatrix filled(3, 2, 2.5);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j) EXPECT_EQ(filled.GetCoef(i, j), 2.5);
  // A null source array is accepted, and the coefficient read back is 0.
  const ZelMathMxNMatrix zeros(2, 2, static_cast<const double*>(nullptr));
  EXPECT_EQ(zeros.GetCoef(1, 1), 0.0);
}

TEST(MatrixStorage, EmptyAndNegativeSizesHaveNoCoefficients) {
  // A negative dimension is clamped to 0 on its own while the other one is kept: -2x3 becomes 0x3,
  // not 0x0.
  const struct {
    int m, n, rows, columns;
  } cases[] = {{0, 0, 0, 0}, {0, 4, 0, 4}, {3, 0, 3, 0}, {-2, 3, 0, 3}, {-1, -1, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.n));
    const ZelMathMxNMatrix a(c.m, c.n, 1.0);
    EXPECT_EQ(a.GetNbRows(), c.rows);
    EXPECT_EQ(a.GetNbColumns(), c.columns);
    // The pointer is null even when one dimension is non-zero, so callers must not take a 3x0
    // matrix to have storage.
    EXPECT_EQ(a.GetFullMatrixCoef(), nullptr);
    EXPECT_TRUE(a.IsEmpty());
  }
  EXPECT_EQ(ZelMathNxNFullSymMatrix(0).GetFullMatrixCoef(), nullptr);
}

// A square matrix must stay square whichever route is used to change it: assignment through the
// base class, Resize, or being the output of another operation. A refusal leaves the old contents
// in place.
TEST(MatrixStorage, SquareTypesRefuseNonSquareShapes) {
  ZelMathNxNMatrix square(2, 1.0);
  const ZelMathMxNMatrix wide(2, 3, 5.0);
  // Assigned through its general base, a square matrix refuses the shape and keeps its values.
  static_cast<ZelMathMxNMatrix&>(square) = wide;
  EXPECT_EQ(square.GetNbRows(), 2);
  EXPECT_EQ(square.GetNbColumns(), 2);
  EXPECT_EQ(square.GetCoef(1, 1), 1.0);
  // The refused 2x3 comes first and the valid 4x4 second, so the later checks also show that a
  // refusal does not block further use.
  EXPECT_EQ(square.Resize(2, 3), ZelMathDiagnostic_SizeMismatch);
  EXPECT_EQ(square.Resize(4, 4, 3.0), ZelMathDiagnostic_OK);
  EXPECT_EQ(square.GetDim(), 4);
  EXPECT_EQ(square.GetCoef(3, 3), 3.0);

  ZelMathNxNFullMatrix full(3, 0.0);
  // The transpose of a 2x3 matrix is 3x2. It has as many rows as the output, but still cannot be
  // held by a square type.
  EXPECT_EQ(wide.Transpose(full), ZelMathDiagnostic_SizeMismatch);
  EXPECT_EQ(full.GetDim(), 3);
}

TEST(MatrixStorage, SizesBeyondTheAddressSpaceThrowMemoryError) {
  // With 8-byte doubles the dense size is nearly 2^65 bytes and would wrap a 64-bit byte count.
  // The packed one below needs 2^64 - 2^33 bytes, which fits the count but cannot be allocated.
  // Both must end in the same exception.
  EXPECT_THROW(ZelMathMxNMatrix(INT_MAX, INT_MAX, 0.0), ZelMemoryError);
  EXPECT_THROW(ZelMathNxNFullSymMatrix(INT_MAX, 0.0), ZelMemoryError);
  ZelMathMxNMatrix a(2, 2, 1.0);
  // The throw must come before the old storage is given up, since the size and values are read
  // again afterwards.
  EXPECT_THROW(a.Resize(INT_MAX, INT_MAX), ZelMemoryError);
  EXPECT_EQ(a.GetNbRows(), 2);
  EXPECT_EQ(a.GetCoef(1, 1), 1.0);
}

// EXPECT_DEATH runs its statement in a child process and matches the message on stderr, so the
// test itself carries on. A bad index ends the process instead of returning a diagnostic, in both
// the dense and the packed types.
TEST(MatrixStorageDeathTest, IndexOutOfRangeIsAFatalStop) {
  const ZelMathMxNMatrix a(2, 3, 0.0);
  EXPECT_DEATH(a.GetCoef(2, 0), "ZelMathMatrix: coefficient index out of range");
  EXPECT_DEATH(a.GetCoef(0, -1), "ZelMathMatrix: coefficient index out of range");
  ZelMathNxNFullSymMatrix s(3, 0.0);
  EXPECT_DEATH(s.SetCoef(3, 0, 1.0), "ZelMathMatrix: coefficient index out of range");
}

// ---------------------------------------------------------------------------------------------
// Packed symmetric storage

TEST(SymmetricStorage, LowerTrianglePackedAtTriangularIndex) {
  const int n = 5;
  ZelMathNxNFullSymMatrix s(n, 0.0);
  // Set from the upper triangle: each value must land at i(i+1)/2 + j of the lower one.
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j) s.SetCoef(i, j, 100.0 * j + i);
  // Asserted rather than expected, because the loops below read through the raw pointer up to this
  // count.
  ASSERT_EQ(s.GetNbCoefs(), static_cast<std::size_t>(n * (n + 1) / 2));
  const double* packed = s.GetFullMatrixCoef();
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j <= i; ++j) {
      // Traced for one entry: SetCoef(1, 4, 401) stores at 4 * 5 / 2 + 1 = 11, and the loop reads
      // 100 * 4 + 1 = 401 there for i = 4, j = 1.
      EXPECT_EQ(packed[i * (i + 1) / 2 + j], 100.0 * i + j) << i << "," << j;
      EXPECT_EQ(s.GetCoef(i, j), s.GetCoef(j, i));
      // The indices are passed in upper-triangle order, so GetPackedIndex has to swap them before
      // applying the formula.
      EXPECT_EQ(ZelMathNxNFullSymMatrix::GetPackedIndex(j, i),
                static_cast<std::size_t>(i * (i + 1) / 2 + j));
    }
  }
  // Writing the packed array in place is seen by GetCoef on both mirror entries.
  s.GetFullMatrixCoef()[4 * 5 / 2 + 1] = -1.0;
  EXPECT_EQ(s.GetCoef(4, 1), -1.0);
  EXPECT_EQ(s.GetCoef(1, 4), -1.0);
}

TEST(SymmetricStorage, FullMatrixAndProductAgreeWithDenseExpansion) {
  ZelTestRng rng;
  const int n = 7;
  // 28 coefficients for n = 7, against 49 in the dense expansion.
  std::vector<double> packed(n * (n + 1) / 2);
  for (double& v : packed) v = rng.Uniform(-1, 1);
  const ZelMathNxNFullSymMatrix s(n, packed.data());
  Eigen::MatrixXd dense(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) dense(i, j) = dense(j, i) = packed[i * (i + 1) / 2 + j];

  ZelMathNxNMatrix full;
  ASSERT_EQ(s.GetFullMatrix(full), ZelMathDiagnostic_OK);
  // Expansion only moves values, so the match must be exact.
  EXPECT_EQ(MaxAbs(ToEigen(full) - dense), 0.0);

  Eigen::VectorXd x = Eigen::VectorXd::Random(n);
  std::vector<double> y(x.data(), x.data() + n);  // also checks that x and y may alias
  ASSERT_EQ(s.Multiply(y.data(), y.data()), ZelMathDiagnostic_OK);
  // Computed from x, which still holds the input after y has been overwritten in place.
  const Eigen::VectorXd expected = dense * x;
  for (int i = 0; i < n; ++i) EXPECT_ZEL_NEAR(y[i], expected(i), 1e-14);
}

// ---------------------------------------------------------------------------------------------
// Products and transposition

struct ProductCase {
  // GoogleTest finds this by argument-dependent lookup and prints the shapes in test listings and
  // failures instead of the raw bytes of the struct.
  friend void PrintTo(const ProductCase& c, std::ostream* os) {
    *os << c.m << "x" << c.k << " times " << c.k << "x" << c.p;
  }
  // The left operand is m x k and the right one k x p. Sharing k makes the inner dimensions agree
  // by construction.
  int m, k, p;
};

class MatrixProduct : public ::testing::TestWithParam<ProductCase> {};

TEST_P(MatrixProduct, AgreesWithEigen) {
  const ProductCase c = GetParam();
  ZelTestRng rng;
  const Eigen::MatrixXd a = RandomGaussian(rng, c.m, c.k);
  const Eigen::MatrixXd b = RandomGaussian(rng, c.k, c.p);
  const ZelMathMxNMatrix A = FromEigen(a), B = FromEigen(b);
  // Starts with the wrong shape and a stale 9, so Multiply must both resize and overwrite. This
  // matters most for 4x0 times 0x3, where no term is ever added and the 4x3 result must still be
  // zeros.
  ZelMathMxNMatrix C(1, 1, 9.0);
  ASSERT_EQ(A.Multiply(B, C), ZelMathDiagnostic_OK);
  ASSERT_EQ(C.GetNbRows(), c.m);
  ASSERT_EQ(C.GetNbColumns(), c.p);
  const Eigen::MatrixXd expected = a * b;
  // The 1.0 keeps the bound usable when the product is zero or empty, while the maximum makes it
  // relative for larger entries.
  EXPECT_LE(MaxAbs(ToEigen(C) - expected), 1e-13 * (1.0 + MaxAbs(expected)));

  // Lengths swap between the two directions: A takes k values to m, its transpose takes m values
  // to k.
  std::vector<double> x(c.k), y(c.m), xt(c.m), yt(c.k);
  for (double& v : x) v = rng.Normal();
  for (double& v : xt) v = rng.Normal();
  ASSERT_EQ(A.Multiply(x.data(), y.data()), ZelMathDiagnostic_OK);
  ASSERT_EQ(A.TransposeMultiply(xt.data(), yt.data()), ZelMathDiagnostic_OK);
  const Eigen::VectorXd ey = a * Eigen::Map<Eigen::VectorXd>(x.data(), c.k);
  const Eigen::VectorXd eyt = a.transpose() * Eigen::Map<Eigen::VectorXd>(xt.data(), c.m);
  for (int i = 0; i < c.m; ++i) EXPECT_ZEL_NEAR(y[i], ey(i), 1e-12);
  for (int j = 0; j < c.k; ++j) EXPECT_ZEL_NEAR(yt[j], eyt(j), 1e-12);

  ZelMathMxNMatrix T;
  ASSERT_EQ(A.Transpose(T), ZelMathDiagnostic_OK);
  // Transposition does no arithmetic, so both the output form and the returning form must match
  // exactly.
  EXPECT_EQ(MaxAbs(ToEigen(T) - a.transpose()), 0.0);
  EXPECT_EQ(MaxAbs(ToEigen(A.Transpose()) - a.transpose()), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, MatrixProduct,
                         ::testing::Values(ProductCase{3, 4, 5}, ProductCase{1, 7, 1},
                                           ProductCase{6, 1, 6}, ProductCase{4, 0, 3},
                                           ProductCase{0, 3, 2}, ProductCase{5, 5, 5}));

// A plain TEST can reuse the fixture's name because the parameterised suite is registered under
// the Shapes/ prefix.
TEST(MatrixProduct, OutputMayBeAnOperandAndShapesAreChecked) {
  ZelTestRng rng;
  const Eigen::MatrixXd a = RandomGaussian(rng, 3, 3), b = RandomGaussian(rng, 3, 3);
  ZelMathMxNMatrix A = FromEigen(a);
  const ZelMathMxNMatrix B = FromEigen(b);
  // A is read and written by the same call. Storing entries straight into it would corrupt rows
  // still needed, so the result is compared with the product of the untouched Eigen copies.
  ASSERT_EQ(A.Multiply(B, A), ZelMathDiagnostic_OK);
  EXPECT_LE(MaxAbs(ToEigen(A) - a * b), 1e-13);
  ZelMathMxNMatrix T = FromEigen(a);
  ASSERT_EQ(T.Transpose(T), ZelMathDiagnostic_OK);
  EXPECT_EQ(MaxAbs(ToEigen(T) - a.transpose()), 0.0);

  const ZelMathMxNMatrix wrong(2, 3, 1.0);
  ZelMathMxNMatrix C(1, 1, 4.0);
  // B is 3x3 and the other operand 2x3, so the inner dimensions 3 and 2 disagree. The output must
  // keep its old value.
  EXPECT_EQ(B.Multiply(wrong, C), ZelMathDiagnostic_SizeMismatch);
  EXPECT_EQ(C.GetCoef(0, 0), 4.0);
  // A 3x2 product does not fit a square output.
  ZelMathNxNMatrix square(3, 4.0);
  // Here the operands do fit, 3x3 times 3x2, and it is the output type that forces the refusal.
  EXPECT_EQ(B.Multiply(wrong.Transpose(), square), ZelMathDiagnostic_SizeMismatch);
  EXPECT_EQ(square.GetCoef(2, 2), 4.0);
}

// ---------------------------------------------------------------------------------------------
// Singular value decomposition

struct SvdCase {
  // Also becomes the suffix of the test name, so it must be unique and hold just letters, digits
  // or underscores.
  const char* name;
  int m, n, rank;
  // Ratio of the largest singular value to the smallest non-zero one.
  double condition;
};

class MatrixSVD : public ::testing::TestWithParam<SvdCase> {};

TEST_P(MatrixSVD, ReconstructsWithOrthonormalFactorsAndDecreasingValues) {
  const SvdCase c = GetParam();
  ZelTestRng rng;
  const Eigen::MatrixXd a = RandomOfRank(rng, c.m, c.n, c.rank, c.condition);
  const ZelMathMxNMatrix A = FromEigen(a);
  ZelMathMxNMatrix U, W, V;
  ASSERT_EQ(A.SVD(U, W, V), ZelMathDiagnostic_OK);
  // The shapes follow n even for wide input: 3x10 gives a 3x10 U, a 10x1 W and a 10x10 V.
  ASSERT_EQ(U.GetNbRows(), c.m);
  ASSERT_EQ(U.GetNbColumns(), c.n);
  ASSERT_EQ(W.GetNbRows(), c.n);
  ASSERT_EQ(W.GetNbColumns(), 1);
  ASSERT_EQ(V.GetNbRows(), c.n);
  ASSERT_EQ(V.GetNbColumns(), c.n);

  const Eigen::MatrixXd u = ToEigen(U), v = ToEigen(V);
  const Eigen::VectorXd w = ToEigen(W).col(0);
  const int k = std::min(c.m, c.n);
  // An absolute bound is enough because RandomOfRank makes the largest singular value 1, or 0 for
  // the zero matrix. For 10x3 it is about 1.1e-13.
  const double tol = 50 * kEps * std::max(c.m, c.n);
  // Reconstruction A = U diag(W) V^T.
  EXPECT_LE(MaxAbs(u * w.asDiagonal() * v.transpose() - a), tol) << c.name;
  // U has orthonormal leading columns and zero columns past min(m, n); V is orthogonal.
  Eigen::MatrixXd gram = Eigen::MatrixXd::Zero(c.n, c.n);
  // For the 3x10 case this is a 10x10 matrix with ones in its first three diagonal places and
  // zeros elsewhere.
  gram.topLeftCorner(k, k).setIdentity();
  EXPECT_LE(MaxAbs(u.transpose() * u - gram), tol) << c.name;
  EXPECT_LE(MaxAbs(v.transpose() * v - Eigen::MatrixXd::Identity(c.n, c.n)), tol) << c.name;
  // Non-negative, decreasing, zero past min(m, n), and the values a divide-and-conquer SVD
  // finds.
  for (int i = 0; i < c.n; ++i) {
    EXPECT_GE(w(i), 0.0);
    if (i > 0) {
      EXPECT_LE(w(i), w(i - 1));
    }
    // Values past min(m, n) must be exactly 0, whereas those lost to rank deficiency inside the
    // range may carry rounding and are checked against tol further down.
    if (i >= k) {
      EXPECT_EQ(w(i), 0.0);
    }
  }
  // With no rows or no columns there are no reference values to compare.
  if (k > 0) {
    const std::vector<double> reference = ZelSingularValues(a);
    for (int i = 0; i < k; ++i) EXPECT_LE(std::fabs(w(i) - reference[i]), tol) << c.name;
  }
  // Rank: values past it vanish and their right vectors span the null space of A.
  for (int i = c.rank; i < c.n; ++i) {
    // The loop runs to n, not to min(m, n). For a 3x10 matrix of rank 3 it therefore covers the
    // seven columns of V that have no counterpart among the rows.
    EXPECT_LE(w(i), tol) << c.name << " value " << i;
    EXPECT_LE((a * v.col(i)).norm(), tol) << c.name << " null vector " << i;
  }
  // The array form gives the same decomposition.
  std::vector<double> values(static_cast<std::size_t>(c.n), -1.0);
  ZelMathMxNMatrix U2, V2;
  ASSERT_EQ(A.SVD(U2, values.data(), V2), ZelMathDiagnostic_OK);
  // Exact equality, since both overloads must run the same computation and differ just in where
  // the values go. The initial -1 would expose an entry that was not written.
  for (int i = 0; i < c.n; ++i) EXPECT_EQ(values[i], w(i));
  EXPECT_EQ(MaxAbs(ToEigen(U2) - u), 0.0);
  EXPECT_EQ(MaxAbs(ToEigen(V2) - v), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, MatrixSVD,
    ::testing::Values(SvdCase{"tall", 10, 3, 3, 1e3}, SvdCase{"wide", 3, 10, 3, 1e3},
                      SvdCase{"square", 6, 6, 6, 1e8}, SvdCase{"tallRankDeficient", 12, 5, 3, 10},
                      SvdCase{"wideRankDeficient", 4, 9, 2, 10},
                      SvdCase{"squareRankOne", 5, 5, 1, 1}, SvdCase{"zero", 4, 3, 0, 1},
                      SvdCase{"row", 1, 4, 1, 1}, SvdCase{"column", 4, 1, 1, 1},
                      SvdCase{"noRow", 0, 3, 0, 1}, SvdCase{"noColumn", 3, 0, 0, 1}),
    [](const ::testing::TestParamInfo<SvdCase>& info) { return std::string(info.param.name); });

TEST(MatrixSVD, OutputsMayBeTheMatrixItself) {
  ZelTestRng rng;
  const Eigen::MatrixXd a = RandomGaussian(rng, 6, 4);
  ZelMathMxNMatrix A = FromEigen(a), W, V;
  // U replaces the matrix being decomposed, so the input must be fully consumed first. The
  // reconstruction uses the Eigen copy a as reference.
  ASSERT_EQ(A.SVD(A, W, V), ZelMathDiagnostic_OK);
  const Eigen::MatrixXd u = ToEigen(A);
  EXPECT_LE(MaxAbs(u * ToEigen(W).col(0).asDiagonal() * ToEigen(V).transpose() - a), 1e-13);
}

TEST(MatrixSVD, FailuresLeaveTheOutputsUntouched) {
  ZelMathMxNMatrix A(4, 3, 1.0);
  const ZelMathMxNMatrix sentinel(2, 2, 7.0);
  ZelMathMxNMatrix U = sentinel, W = sentinel, V = sentinel;
  ZelMathNxNMatrix squareU(2, 7.0);
  // U would be 4x3, which a square type cannot take. W and V must stay unchanged too, although
  // they could have held their results.
  EXPECT_EQ(A.SVD(squareU, W, V), ZelMathDiagnostic_SizeMismatch);
  EXPECT_EQ(A.SVD(U, static_cast<double*>(nullptr), V), ZelMathDiagnostic_NullArgument);
  A.SetCoef(2, 1, kNaN);
  EXPECT_EQ(A.SVD(U, W, V), ZelMathDiagnostic_NotFinite);
  // Replaces the NaN at the same place, so infinity is tested alone, this time through the array
  // form.
  A.SetCoef(2, 1, std::numeric_limits<double>::infinity());
  double values[3] = {7.0, 7.0, 7.0};
  EXPECT_EQ(A.SVD(U, values, V), ZelMathDiagnostic_NotFinite);
  // The cast gives the list elements one common pointer type, which the braced list needs for
  // deduction. Checking after the four failed calls covers them together.
  for (const ZelMathMxNMatrix* out : {&U, &W, &V, static_cast<ZelMathMxNMatrix*>(&squareU)}) {
    EXPECT_EQ(out->GetNbRows(), 2);
    EXPECT_EQ(out->GetCoef(1, 1), 7.0);
  }
  EXPECT_EQ(values[0], 7.0);
}

// ---------------------------------------------------------------------------------------------
// Inverses and determinants

class MatrixInverse : public ::testing::TestWithParam<int> {};

TEST_P(MatrixInverse, ProductWithTheInverseIsTheIdentity) {
  const int n = GetParam();
  ZelTestRng rng;
  const Eigen::MatrixXd a = RandomOfRank(rng, n, n, n, 1e4);
  // The pointer belongs to a temporary that is destroyed at the end of this declaration, so the
  // test relies on the constructor having taken the values by then.
  const ZelMathNxNMatrix A(n, FromEigen(a).GetFullMatrixCoef());
  ZelMathNxNMatrix inverse;
  ASSERT_EQ(A.Inverse(inverse), ZelMathDiagnostic_OK);
  ASSERT_EQ(inverse.GetDim(), n);
  const Eigen::MatrixXd identity = Eigen::MatrixXd::Identity(n, n);
  // The error of an inverse grows with the condition number, here 1e4. For n = 25 the bound is
  // about 1.1e-9.
  EXPECT_LE(MaxAbs(a * ToEigen(inverse) - identity), 1e4 * 20 * n * kEps);

  // Symmetric packed form: A + A^T shifted to be well conditioned.
  const Eigen::MatrixXd s = a + a.transpose() + 3.0 * identity;
  // Since a has norm 1, the eigenvalues of a + a^T lie in [-2, 2], and the shift by 3 moves them
  // into [1, 5]. The matrix is thus invertible with a condition number of at most 5.
  ZelMathNxNFullSymMatrix S(n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) S.SetCoef(i, j, s(i, j));
  ZelMathNxNFullSymMatrix sinv;
  ASSERT_EQ(S.Inverse(sinv), ZelMathDiagnostic_OK);
  ZelMathNxNMatrix sinvFull;
  ASSERT_EQ(sinv.GetFullMatrix(sinvFull), ZelMathDiagnostic_OK);
  const double condition = ZelConditionNumber(s);
  EXPECT_LE(MaxAbs(s * ToEigen(sinvFull) - identity), condition * 20 * n * kEps);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MatrixInverse, ::testing::Values(1, 2, 3, 8, 25));

TEST(MatrixInverse, SingularAndNonFiniteMatricesAreReportedAndLeaveTheResult) {
  ZelTestRng rng;
  // The random rank-deficient matrices are singular only up to rounding, so a test for an exactly
  // zero pivot would not be enough. In the last case the matrix has full rank, but its inverse
  // would hold 1e310, beyond the largest double of about 1.8e308.
  const struct {
    const char* name;
    Eigen::MatrixXd a;
    ZelMathDiagnostic expected;
  } cases[] = {
      {"zero", Eigen::MatrixXd::Zero(3, 3), ZelMathDiagnostic_Singular},
      {"rank2of4", RandomOfRank(rng, 4, 4, 2, 1.0), ZelMathDiagnostic_Singular},
      {"rank5of6", RandomOfRank(rng, 6, 6, 5, 10.0), ZelMathDiagnostic_Singular},
      {"repeatedRow", (Eigen::MatrixXd(2, 2) << 1, 2, 1, 2).finished(), ZelMathDiagnostic_Singular},
      {"nan", (Eigen::MatrixXd(2, 2) << 1, kNaN, 0, 1).finished(), ZelMathDiagnostic_NotFinite},
      {"inverseOverflows", 1e-310 * Eigen::MatrixXd::Identity(3, 3), ZelMathDiagnostic_Singular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.a.rows());
    const ZelMathNxNMatrix A(n, FromEigen(c.a).GetFullMatrixCoef());
    // Size 1 and value 42 differ from what a successful inverse would leave, so a resize or a
    // partial write shows.
    ZelMathNxNMatrix result(1, 42.0);
    EXPECT_EQ(A.Inverse(result), c.expected);
    EXPECT_EQ(result.GetDim(), 1);
    EXPECT_EQ(result.GetCoef(0, 0), 42.0);

    ZelMathNxNFullSymMatrix S(n, 0.0);
    // For the last case the squares, about 1e-620, underflow to zero and S becomes the zero
    // matrix, still singular. For the NaN case the lower triangle that is copied does contain NaN.
    const Eigen::MatrixXd s = c.a.transpose() * c.a;  // symmetric, same rank (or NaN)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) S.SetCoef(i, j, s(i, j));
    ZelMathNxNFullSymMatrix symResult(1, 42.0);
    EXPECT_EQ(S.Inverse(symResult), c.expected);
    EXPECT_EQ(symResult.GetCoef(0, 0), 42.0);
  }
}

TEST(MatrixInverse, OutputMayBeTheMatrixAndEmptyInvertsToEmpty) {
  // The inverse is 1/10 times {6, -7, -2, 4}, which gives the four values below.
  const double data[4] = {4, 7, 2, 6};  // det 10
  ZelMathNxNMatrix A(2, data);
  ASSERT_EQ(A.Inverse(A), ZelMathDiagnostic_OK);
  EXPECT_ZEL_NEAR(A.GetCoef(0, 0), 0.6, 1e-15);
  EXPECT_ZEL_NEAR(A.GetCoef(0, 1), -0.7, 1e-15);
  EXPECT_ZEL_NEAR(A.GetCoef(1, 0), -0.2, 1e-15);
  EXPECT_ZEL_NEAR(A.GetCoef(1, 1), 0.4, 1e-15);
  // The result starts as 2x2 and must shrink to 0x0, as inverting an empty matrix is a success and
  // not an error.
  ZelMathNxNMatrix empty, result(2, 1.0);
  EXPECT_EQ(empty.Inverse(result), ZelMathDiagnostic_OK);
  EXPECT_EQ(result.GetDim(), 0);
}

TEST(MatrixDeterminant, EqualsTheProductOfTriangularFactors) {
  ZelTestRng rng;
  for (int n : {1, 2, 4, 9}) {
    // det(L U) = prod diag(L) * prod diag(U), computed without any factorisation.
    Eigen::MatrixXd l = Eigen::MatrixXd::Identity(n, n), u = Eigen::MatrixXd::Zero(n, n);
    double expected = 1.0;
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < i; ++j) l(i, j) = rng.Uniform(-1, 1);
      for (int j = i; j < n; ++j) u(i, j) = rng.Uniform(-1, 1);
      // Overwrites the diagonal value just drawn, keeping its magnitude between 0.5 and 2 so the
      // determinant stays well away from zero. It must precede the update of expected. L has a
      // unit diagonal and contributes a factor of 1.
      u(i, i) = rng.Uniform(0.5, 2.0) * (rng.Int(0, 1) ? 1 : -1);
      expected *= u(i, i);
    }
    const Eigen::MatrixXd a = l * u;
    const ZelMathNxNMatrix A(n, FromEigen(a).GetFullMatrixCoef());
    EXPECT_ZEL_NEAR(A.Determinant(), expected, 1e-11) << n;
  }
  // The empty product, 1, is the determinant of a 0x0 matrix.
  EXPECT_EQ(ZelMathNxNMatrix().Determinant(), 1.0);
  EXPECT_TRUE(std::isnan(ZelMathNxNMatrix(2, kNaN).Determinant()));
}

// ---------------------------------------------------------------------------------------------
// Eigen decomposition of packed symmetric matrices

ZelMathNxNFullSymMatrix ToPacked(const Eigen::MatrixXd& s) {
  const int n = static_cast<int>(s.rows());
  ZelMathNxNFullSymMatrix S(n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) S.SetCoef(i, j, s(i, j));
  return S;
}

struct EigenCase {
  const char* name;
  int n;
  int rank;  // number of non-zero eigenvalues
  // Bit flags from the ZelMathEigen_ constants; 0 asks for vectors and decreasing values.
  int option;
};

class SymmetricEigen : public ::testing::TestWithParam<EigenCase> {};

TEST_P(SymmetricEigen, VectorsSatisfyTheEigenEquation) {
  const EigenCase c = GetParam();
  ZelTestRng rng;
  // S = Q diag(lambda) Q^T with signed, distinct eigenvalues, `rank` of them non-zero.
  const Eigen::MatrixXd q = RandomOrthonormal(rng, c.n, c.n);
  Eigen::VectorXd lambda = Eigen::VectorXd::Zero(c.n);
  // Rank 4 gives 1, -2, 3, -4, then zeros up to n. The magnitudes differ, so no two non-zero
  // eigenvalues coincide.
  for (int k = 0; k < c.rank; ++k) lambda(k) = (k % 2 ? -1.0 : 1.0) * (1.0 + k);
  const Eigen::MatrixXd s = q * lambda.asDiagonal() * q.transpose();
  const ZelMathNxNFullSymMatrix S = ToPacked(s);

  ZelMathNxNMatrix V;
  std::vector<double> values(static_cast<std::size_t>(c.n), -99.0);
  // The 1e-10 passed here lies far above rounding noise and far below 1, the smallest non-zero
  // magnitude in these cases.
  ASSERT_EQ(S.EvalEigenVal(V, values.data(), 1e-10, c.option), ZelMathDiagnostic_OK);
  ASSERT_EQ(V.GetDim(), c.n);
  const Eigen::MatrixXd v = ToEigen(V);
  // The largest eigenvalue magnitude equals rank, so rank + 1 scales the bound and keeps it above
  // zero for the zero matrix. With n = 12 and rank 9 it is about 2.7e-12.
  const double tol = 100 * c.n * kEps * (c.rank + 1);
  const bool increasing = (c.option & ZelMathEigen_Increasing) != 0;
  double sum = 0.0;
  for (int k = 0; k < c.n; ++k) {
    SCOPED_TRACE(k);
    sum += values[k];
    // S v = lambda v for every column.
    EXPECT_LE((s * v.col(k) - values[k] * v.col(k)).norm(), tol);
    // Largest component positive.
    Eigen::Index lead;
    // An eigenvector and its negative satisfy the same equation. Requiring a positive largest
    // component fixes the sign and makes results reproducible.
    v.col(k).cwiseAbs().maxCoeff(&lead);
    EXPECT_GT(v(lead, k), 0.0);
    // The order is by signed value, not magnitude: the rank 4 case of size 6 gives 3, 1, 0, 0, -2,
    // -4. Equality is allowed because zeros repeat.
    if (k > 0) {
      if (increasing)
        EXPECT_GE(values[k], values[k - 1]);
      else
        EXPECT_LE(values[k], values[k - 1]);
    }
  }
  EXPECT_LE(MaxAbs(v.transpose() * v - Eigen::MatrixXd::Identity(c.n, c.n)), tol);
  // The trace equals the sum of the eigenvalues, so this catches a lost or duplicated one
  // independently of the vectors.
  EXPECT_NEAR(sum, s.trace(), tol);
  // The eigenvalues the matrix was built with; the zero ones come back exactly 0.
  std::vector<double> expected(lambda.data(), lambda.data() + c.n);
  std::sort(expected.begin(), expected.end());
  if (!increasing) std::reverse(expected.begin(), expected.end());
  for (int k = 0; k < c.n; ++k) {
    EXPECT_NEAR(values[k], expected[k], tol);
    if (expected[k] == 0.0) {
      EXPECT_EQ(values[k], 0.0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SymmetricEigen,
    ::testing::Values(EigenCase{"one", 1, 1, 0}, EigenCase{"three", 3, 3, 0},
                      EigenCase{"threeIncreasing", 3, 3, ZelMathEigen_Increasing},
                      EigenCase{"sixRankFour", 6, 4, 0},
                      EigenCase{"twelveRankNineIncreasing", 12, 9, ZelMathEigen_Increasing},
                      EigenCase{"zero", 4, 0, 0}),
    [](const ::testing::TestParamInfo<EigenCase>& info) { return std::string(info.param.name); });

TEST(SymmetricEigen, RepeatedEigenvaluesGetAnOrthonormalBasis) {
  ZelTestRng rng;
  const Eigen::MatrixXd q = RandomOrthonormal(rng, 5, 5);
  // Within a repeated eigenvalue's subspace the orthonormal basis is not unique, so the vectors
  // cannot be compared with q. Orthonormality and reconstruction of s are what can be checked.
  const Eigen::VectorXd lambda = (Eigen::VectorXd(5) << 2, 2, 2, -1, -1).finished();
  const Eigen::MatrixXd s = q * lambda.asDiagonal() * q.transpose();
  ZelMathNxNMatrix V;
  double values[5];
  ASSERT_EQ(ToPacked(s).EvalEigenVal(V, values, 0.0, 0), ZelMathDiagnostic_OK);
  const Eigen::MatrixXd v = ToEigen(V);
  EXPECT_LE(MaxAbs(v.transpose() * v - Eigen::MatrixXd::Identity(5, 5)), 1e-13);
  EXPECT_LE(MaxAbs(v * Eigen::Map<Eigen::VectorXd>(values, 5).asDiagonal() * v.transpose() - s),
            1e-13);
}

TEST(SymmetricEigen, OptionsAndFailures) {
  // Rows of the lower triangle: {2}, {1, 3}, {0, 1, 4}. The trace is 2 + 3 + 4 = 9, the sum
  // expected of the eigenvalues below.
  const double packed[6] = {2, 1, 3, 0, 1, 4};
  const ZelMathNxNFullSymMatrix S(3, packed);
  // Deliberately the wrong size for a 3x3 problem, so any write of vectors or resize would be
  // noticed.
  ZelMathNxNMatrix V(2, 5.0);
  double values[3] = {-1, -1, -1};
  // Values only: the vector matrix keeps what it held.
  ASSERT_EQ(S.EvalEigenVal(V, values, 0.0, ZelMathEigen_ValuesOnly), ZelMathDiagnostic_OK);
  EXPECT_EQ(V.GetDim(), 2);
  EXPECT_EQ(V.GetCoef(0, 0), 5.0);
  EXPECT_NEAR(values[0] + values[1] + values[2], 9.0, 1e-13);
  EXPECT_GE(values[0], values[1]);

  const struct {
    const char* name;
    ZelMathNxNFullSymMatrix matrix;
    double* values;
    int option;
    ZelMathDiagnostic expected;
  } cases[] = {
      {"optionNegative", S, values, -1, ZelMathDiagnostic_BadOption},
      {"optionTooLarge", S, values, 4, ZelMathDiagnostic_BadOption},
      {"nullValues", S, nullptr, 0, ZelMathDiagnostic_NullArgument},
      {"nan", ZelMathNxNFullSymMatrix(2, kNaN), values, 0, ZelMathDiagnostic_NotFinite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset before each call, since the cases share one array. In the null case the check below
    // still holds, as the call has no access to it.
    values[0] = 77.0;
    EXPECT_EQ(c.matrix.EvalEigenVal(V, c.values, 0.0, c.option), c.expected);
    EXPECT_EQ(V.GetDim(), 2);
    EXPECT_EQ(values[0], 77.0);
  }
}

}  // namespace
