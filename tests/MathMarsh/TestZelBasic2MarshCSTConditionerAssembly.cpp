// Assembly of the fitting system by the conditioner: the matrix and right-hand sides against a
// system built here from kernel derivatives and monomial derivatives, a dense solve that must
// reproduce the raw constraints, the symmetric form, the metric, the LS coupling, the solution
// write-back and interruption.
#include <Eigen/Dense>

#include "TestZelBasic2MarshCSTConditionerSupport.h"
#include "ZelMathMarshExternFunction.h"
#include "ZelMathPlane.h"

namespace {

using Set = ZelConstraintSet;
using Record = ZelConstraintSet::Record;

std::array<int, 3> OrdersOf(const ZelMathMarshPinpointConstraint& c) {
  return {c.Idx(), c.Idy(), c.Idz()};
}

// Weight of constraint j of a record's rows in scaled units: R^(n - |alpha_j|), n the largest
// total order of the record, so that a row stays the caller's row (times R^n).
double RowWeight(ZelIMathMarshPPCArray* ppc, int j, double r) {
  const int n = ZelIMathMarshPPCArray::NbPCC(ppc);
  // Record order matters only through the largest total: a record pairing a value with a first
  // derivative has top = 1, so the value gets R^1 and the derivative R^0.
  int top = 0, own = 0;
  for (int q = 0; q < n; ++q) {
    ZelMathMarshPinpointConstraint* c = nullptr;
    ppc->GetConstraint(q, c);
    const int total = c->Idx() + c->Idy() + c->Idz();
    top = std::max(top, total);
    if (q == j) own = total;
  }
  return std::pow(r, top - own);
}

// The oracle system of the cooked records of `c`, with the centres scaled here.
ZelOracleSystem OracleOf(const ZelBasic2MarshCSTConditioner& c, const ZelMathMarshFunctionImp& f) {
  ZelOracleSystem sys;
  sys.Order = f.GetOrder();
  ZelMathVector centre;
  f.GetCenter(centre);
  const double s = f.GetScale();
  // Appends one scaled centre with its orders and returns its index. Equations refer to centres by
  // this index, so the order of the calls is the centre order that the matrix test later compares
  // with Points(i).
  auto add = [&](const ZelMathMarshPinpointConstraint& pc) {
    sys.U.push_back((pc.Pnt() - centre) * s);
    sys.Alpha.push_back(OrdersOf(pc));
    return static_cast<int>(sys.U.size()) - 1;
  };
  // A pinpoint equation has a single term of weight 1, so with no records the equations and the
  // centres are numbered alike.
  for (int i = 0; i < c.GetNbCookedPPC(); ++i)
    sys.Equations.push_back({{{add(*c.GetCookedPPC(i)), 1.0}}});
  for (int t = 0; t < c.GetNbCookedLXYZC(); ++t) {
    const ZelMathMarshLinearXYZConstraint* rec = c.GetCookedLXYZC(t);
    // The record's centres are added before its rows are built, and base is the first of them.
    // Term j of each row is then base + j: after 10 pinpoint centres, a record of 3 columns uses
    // centres 10, 11 and 12.
    const int base = static_cast<int>(sys.U.size());
    for (int j = 0; j < rec->GetNbColumns(); ++j) {
      ZelMathMarshPinpointConstraint* pc = nullptr;
      rec->GetPPCArray()->GetConstraint(j, pc);
      add(*pc);
    }
    for (int r = 0; r < rec->GetNbRows(); ++r) {
      ZelOracleEquation e;
      for (int j = 0; j < rec->GetNbColumns(); ++j)
        e.Terms.push_back({base + j, rec->GetMatrix().GetCoef(r, j) *
                                         RowWeight(rec->GetPPCArray(), j, c.InvScale())});
      sys.Equations.push_back(e);
    }
  }
  return sys;
}

// The order is captured by value, so the returned kernel stays usable after this call has ended.
auto BuiltinKernel(int order) {
  return [order](const ZelMathVector& d, const std::array<int, 3>& g) {
    return PolyharmonicDerivative(order, d, g);
  };
}

// A pre-function: a small Marsh function of order 3 with random coefficients.
void FillPreFunction(ZelMathMarshFunctionImp& g, ZelTestRng& rng) {
  const int n = 3, order = 3;
  g.SetOrder(order);
  g.SetKernelExponent(order);
  g.SetNumberOfSources(n);
  // Order 3 brings the 10 monomials of degree up to 2 in three variables, so 3 sources need 13
  // coefficients. The sizes are set before the resets, and the arrays are written only after them.
  g.SetNumberOfCoefficients(n + 10);
  ASSERT_EQ(0, g.ResetPointAndDer());
  ASSERT_EQ(0, g.ResetSolution());
  for (int i = 0; i < n; ++i)
    g.Points(i) = ZelMathVector(rng.Uniform(-1, 1), rng.Uniform(-1, 1), rng.Uniform(-1, 1));
  for (int i = 0; i < n + 10; ++i)
    g.Solution(i) =
        ZelMathVector(rng.Uniform(-0.2, 0.2), rng.Uniform(-0.2, 0.2), rng.Uniform(-0.2, 0.2));
  g.SetCenter(ZelMathVector(0.5, 0.5, 0.5));
  g.SetScale(0.5);
  // The coefficients are drawn and not fitted, so the function is marked usable by hand before the
  // tests evaluate its derivatives.
  g.ForceFunctionOK(true);
}

// Spreads a random total of n derivations over the axes one by one, so the three orders add up to
// n and never exceed maxOrder. With n = 2 and axes 0 and 2 drawn, the result is (1, 0, 1);
// maxOrder 0 gives a plain value constraint.
std::array<int, 3> RandomOrders(ZelTestRng& rng, int maxOrder) {
  std::array<int, 3> o{0, 0, 0};
  const int n = rng.Int(0, maxOrder);
  for (int q = 0; q < n; ++q) ++o[rng.Int(0, 2)];
  return o;
}

// Point and prescribed value are drawn independently in the same range, so the displacement to be
// fitted is as large as the cloud itself and not a small perturbation.
ZelMathMarshPinpointConstraint RandomConstraint(ZelTestRng& rng, int maxOrder) {
  const ZelMathVector p(rng.Uniform(-1, 2), rng.Uniform(-1, 2), rng.Uniform(-1, 2));
  const ZelMathVector v(rng.Uniform(-1, 2), rng.Uniform(-1, 2), rng.Uniform(-1, 2));
  const std::array<int, 3> o = RandomOrders(rng, maxOrder);
  return Ppc(p, v, o[0], o[1], o[2]);
}

// The derivative `alpha` of the deformation x + g(x) + f(x) at x.
ZelMathVector Deformation(const ZelMathMarshFunctionImp& f, const ZelMathMarshFunction* g,
                          const ZelMathVector& x, const std::array<int, 3>& alpha) {
  // Sums the derivatives of f and of the optional g, then adds that of the identity. A null g
  // means there is no pre-function.
  ZelMathVector value(0, 0, 0), part;
  EXPECT_EQ(0, f.EvaluateDerivative(x, alpha[0], alpha[1], alpha[2], value));
  if (g) {
    EXPECT_EQ(0, g->EvaluateDerivative(x, alpha[0], alpha[1], alpha[2], part));
    value += part;
  }
  const int n = alpha[0] + alpha[1] + alpha[2];
  // The identity contributes x itself at order 0, one unit component at order 1 and nothing above.
  // For alpha = (0, 1, 0) the derivative of x by y is (0, 1, 0), so component 1 grows by 1.
  if (n == 0) value += x;
  if (n == 1) value[alpha[0] ? 0 : (alpha[1] ? 1 : 2)] += 1.0;
  return value;
}

// Reads both triangles through GetCoef, which gives Eigen an ordinary full matrix without relying
// on the packed layout of the symmetric one.
Eigen::MatrixXd Dense(const ZelMathNxNFullSymMatrix& k) {
  Eigen::MatrixXd m(k.GetDim(), k.GetDim());
  for (int i = 0; i < k.GetDim(); ++i)
    for (int j = 0; j < k.GetDim(); ++j) m(i, j) = k.GetCoef(i, j);
  return m;
}

// ---- Matrix, right-hand sides and solve against the oracle --------------------------------------

struct AssemblyCase {
  // Becomes part of the generated test name, so it must be unique in the table and made of
  // letters, digits or underscores.
  const char* name;
  int order;
  // Largest total derivative order that may be drawn for a constraint, in the pinpoint list as
  // well as in the records.
  int maxDerivative;
  // Must stay large enough for the polynomial part, or the solve test finds a singular matrix.
  // Order 4 has 20 monomials, and its case uses 24 constraints.
  int nbPPC;
  // Each record joins 3 constraints in 2 rows, so it adds 3 centres but only 2 equations to the
  // system.
  int nbRecords;
  bool preFunction;
};

// The state below is empty until Build has run, so each test calls it first. The raw input is kept
// beside the conditioner because the matrix and right-hand sides are checked against cooked
// records, while the solved deformation is checked against what the caller asked for.
class ConditionerAssembly : public ZelTraceTest,
                            public ::testing::WithParamInterface<AssemblyCase> {
 protected:
  // The order of steps counts: the conditioner is built from the complete set, the pre-function is
  // attached before the right-hand sides that subtract it, and the function is prepared before the
  // matrix is filled, since the matrix size comes from that step.
  void Build() {
    const AssemblyCase& c = GetParam();
    ZelTestRng rng;
    std::vector<ZelMathMarshPinpointConstraint> cs;
    for (int i = 0; i < c.nbPPC; ++i) cs.push_back(RandomConstraint(rng, c.maxDerivative));
    _Raw = cs;
    _Set.AddPPC(cs);
    for (int t = 0; t < c.nbRecords; ++t) {
      Record r{{}, 2, {}};
      for (int j = 0; j < 3; ++j) r.Constraints.push_back(RandomConstraint(rng, c.maxDerivative));
      // Six coefficients for 2 rows of 3 columns, stored row by row: the coefficient of row 1,
      // column 2 is number 1 * 3 + 2 = 5.
      for (int q = 0; q < 6; ++q) r.Coefficients.push_back(rng.Uniform(-1, 1));
      _Records.push_back(r);
    }
    if (!_Records.empty()) _Set.AddLXYZC(_Records);
    _F = std::make_unique<ZelFittedFunction>(c.order, 0, 0);
    _Cond = BuildConditioner(_F->Get(), _Set, 1e-5);
    ASSERT_TRUE(_Cond->IsOK());
    if (c.preFunction) {
      FillPreFunction(*_G.Get(), rng);
      _Cond->SetPreFunc(_G.Get());
    }
    _Dim = PrepareFunction(*_Cond, *_F->Get());
    _K = std::make_unique<ZelMathNxNFullSymMatrix>(_Dim, 0.0);
    ASSERT_EQ(0, _Cond->FillMatrix(_K.get(), nullptr));
    // The filler -99 makes entries that BuildSecondMember leaves alone visible, so the later check
    // for zeros in the polynomial rows proves that they were written.
    _Rhs.assign(3, std::vector<double>(_Dim, -99.0));
    ASSERT_EQ(0, _Cond->BuildSecondMember(_Rhs[0].data(), _Rhs[1].data(), _Rhs[2].data()));
  }
  // The expected right-hand side of an equation term: the displacement part of the prescribed
  // derivative, times R^|alpha|.
  ZelMathVector ExpectedResidual(const ZelMathMarshPinpointConstraint& pc) const {
    const std::array<int, 3> a = OrdersOf(pc);
    const int n = a[0] + a[1] + a[2];
    ZelMathVector w = pc.Value();
    // The pre-function already delivers part of the deformation, so only the remainder is left for
    // the fit.
    if (GetParam().preFunction) {
      ZelMathVector g;
      EXPECT_EQ(0, _G->EvaluateDerivative(pc.Pnt(), a[0], a[1], a[2], g));
      w -= g;
    }
    if (n == 0) w -= pc.Pnt();
    // An X derivative prescribed as (2, 0, 0) leaves (1, 0, 0), because the identity alone already
    // gives (1, 0, 0). Orders of 2 and more have no identity part to remove.
    if (n == 1) w[a[0] ? 0 : (a[1] ? 1 : 2)] -= 1.0;
    // The unknown function lives in scaled coordinates, where one unit is R long, so each
    // derivation multiplies the value by R.
    return w * std::pow(_Cond->InvScale(), n);
  }

  Set _Set;
  std::vector<ZelMathMarshPinpointConstraint> _Raw;
  std::vector<Record> _Records;
  std::unique_ptr<ZelFittedFunction> _F;
  ZelFittedFunction _G;
  std::unique_ptr<ZelBasic2MarshCSTConditioner> _Cond;
  int _Dim = 0;
  std::unique_ptr<ZelMathNxNFullSymMatrix> _K;
  std::vector<std::vector<double>> _Rhs;
};

// Compares the matrix entry by entry with an independent construction. The centres come from the
// cooked records and not from the function, so the second half of the test can also check what was
// written into the function.
TEST_P(ConditionerAssembly, MatrixEqualsTheSystemBuiltFromKernelAndMonomialDerivatives) {
  Build();
  const ZelOracleSystem sys = OracleOf(*_Cond, *_F->Get());
  ASSERT_EQ(sys.Dimension(), _Dim);
  const auto expected = sys.Matrix(BuiltinKernel(GetParam().order));
  // The tolerance is relative to the largest entry: row entries are weighted sums in which larger
  // terms may cancel, so a bound relative to each single entry would be too strict for small
  // results.
  double largest = 0.0;
  for (const auto& row : expected)
    for (double v : row) largest = std::max(largest, std::fabs(v));
  for (int i = 0; i < _Dim; ++i)
    for (int j = 0; j < _Dim; ++j)
      ASSERT_NEAR(_K->GetCoef(i, j), expected[i][j], 1e-12 * largest) << i << ", " << j;
  // The centres are written in the order of the equations' centres.
  for (int i = 0; i < static_cast<int>(sys.U.size()); ++i) {
    ExpectVecNear(sys.U[i], _F->Get()->Points(i), 1e-14, "centre");
    EXPECT_EQ(_F->Get()->Derx(i), sys.Alpha[i][0]);
    EXPECT_EQ(_F->Get()->Dery(i), sys.Alpha[i][1]);
    EXPECT_EQ(_F->Get()->Derz(i), sys.Alpha[i][2]);
  }
}

TEST_P(ConditionerAssembly, RightHandSidesHoldTheScaledDisplacements) {
  Build();
  const int p = _Cond->GetNbCookedPPC();
  // The random points are expected to pass through cooking without being merged or dropped, so the
  // counts must agree before the values are compared.
  ASSERT_EQ(p, GetParam().nbPPC);
  // Filled in equation order, pinpoint constraints first and then the rows of each record, to
  // match the row index of the computed arrays.
  std::vector<ZelMathVector> expected;
  for (int i = 0; i < p; ++i) expected.push_back(ExpectedResidual(*_Cond->GetCookedPPC(i)));
  for (int t = 0; t < _Cond->GetNbCookedLXYZC(); ++t) {
    const ZelMathMarshLinearXYZConstraint* rec = _Cond->GetCookedLXYZC(t);
    for (int r = 0; r < rec->GetNbRows(); ++r) {
      ZelMathVector sum(0, 0, 0);
      for (int j = 0; j < rec->GetNbColumns(); ++j) {
        ZelMathMarshPinpointConstraint* pc = nullptr;
        rec->GetPPCArray()->GetConstraint(j, pc);
        // The two powers of R combine into one per row: the residual carries R^|alpha_j| and the
        // weight R^(n - |alpha_j|), giving R^n for each term. In a record with a value and a first
        // derivative both terms are multiplied by R, so the balance between them is unchanged.
        sum += ExpectedResidual(*pc) * (rec->GetMatrix().GetCoef(r, j) *
                                        RowWeight(rec->GetPPCArray(), j, _Cond->InvScale()));
      }
      expected.push_back(sum);
    }
  }
  ASSERT_EQ(static_cast<int>(expected.size()), _Cond->NbElemSecondMember3());
  for (std::size_t r = 0; r < expected.size(); ++r)
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(_Rhs[k][r], expected[r][k], 1e-12 * std::fmax(1.0, expected[r].GetNorm())) << r;
  // The remaining rows are the side conditions that make the kernel coefficients orthogonal to the
  // polynomials, and these have a zero right-hand side.
  for (int r = static_cast<int>(expected.size()); r < _Dim; ++r)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(_Rhs[k][r], 0.0) << r;
}

// Goes the whole way from matrix to deformation: solve, write back, adjust signs, evaluate, and
// compare with the caller's unscaled constraints. An error in scaling or row weights that matrix
// and right-hand sides shared would show up here.
TEST_P(ConditionerAssembly, SolvedSystemReproducesTheRawConstraints) {
  Build();
  int p, m, centres, unknowns, dim;
  ASSERT_EQ(0, _Cond->GetSizes(p, m, centres, unknowns, dim));
  // The zero block between monomials makes the matrix indefinite, which rules out a plain Cholesky
  // factorization. Full pivoting also reveals the rank, so isInvertible is a meaningful check.
  const Eigen::FullPivLU<Eigen::MatrixXd> lu(Dense(*_K));
  ASSERT_TRUE(lu.isInvertible());
  // Must come before the loop: it sizes and clears the coefficients of the three components
  // together, so calling it again between components would wipe those already stored.
  ASSERT_EQ(0, _Cond->InitSolution(unknowns));
  for (int k = 0; k < 3; ++k) {
    const Eigen::VectorXd b = Eigen::Map<const Eigen::VectorXd>(_Rhs[k].data(), _Dim);
    const Eigen::VectorXd x = lu.solve(b);
    // Checks the dense solve by itself, so that a later mismatch points to the write-back or the
    // evaluation and not to an ill-conditioned matrix.
    ASSERT_LT((Dense(*_K) * x - b).norm(), 1e-8 * std::fmax(1.0, b.norm()));
    // Components are numbered from 1 here, so k = 0 fills X.
    ASSERT_EQ(0, _Cond->FillSolution(k + 1, x.data()));
  }
  // The front end's part: the coefficient of a centre of odd order belongs to its derivative.
  ZelMathMarshFunctionImp& f = *_F->Get();
  // The matrix carries the factor (-1)^|alpha_j| in the entries of centre j, and here it moves to
  // the coefficient. Orders (1, 0, 0) add up to 1 and flip the sign, orders (1, 1, 0) add up to 2
  // and keep it. The polynomial coefficients lie after the centres and are left as they are.
  for (int i = 0; i < centres; ++i)
    if ((f.Derx(i) + f.Dery(i) + f.Derz(i)) % 2) f.Solution(i) = -f.Solution(i);
  f.ForceFunctionOK(true);
  const ZelMathMarshFunction* g = GetParam().preFunction ? _G.Get() : nullptr;
  for (const ZelMathMarshPinpointConstraint& c : _Raw)
    ExpectVecNear(c.Value(), Deformation(f, g, c.Pnt(), OrdersOf(c)), 1e-7, "pinpoint");
  // A record fixes only the weighted sums of its rows. Its single constraints need not be met, so
  // the sums are compared and not the terms.
  for (const Record& r : _Records)
    for (int row = 0; row < r.Rows; ++row) {
      ZelMathVector fitted(0, 0, 0), wanted(0, 0, 0);
      for (std::size_t j = 0; j < r.Constraints.size(); ++j) {
        // The caller's own coefficient is used, without the power of R, because fitted and wanted
        // are both in unscaled units.
        const double a = r.Coefficients[row * r.Constraints.size() + j];
        const ZelMathMarshPinpointConstraint& c = r.Constraints[j];
        fitted += Deformation(f, g, c.Pnt(), OrdersOf(c)) * a;
        wanted += c.Value() * a;
      }
      ExpectVecNear(wanted, fitted, 1e-7, "linear row");
    }
}

// In each case the pinpoint constraints alone are at least as many as the monomials. Orders 1, 2,
// 3 and 4 have 1, 4, 10 and 20 of them, against at least 8, 10, 10 and 24 constraints. Keep this
// when adding a case, since the solve needs an invertible matrix.
INSTANTIATE_TEST_SUITE_P(
    Table, ConditionerAssembly,
    ::testing::Values(AssemblyCase{"ValuesOrder1", 1, 0, 8, 0, false},
                      AssemblyCase{"ValuesOrder2", 2, 0, 10, 0, false},
                      AssemblyCase{"ValuesOrder3WithRows", 3, 0, 10, 2, false},
                      AssemblyCase{"ValuesOrder2PreFunction", 2, 0, 10, 1, true},
                      AssemblyCase{"GradientsOrder3", 3, 1, 14, 1, false},
                      AssemblyCase{"GradientsOrder3PreFunction", 3, 1, 12, 2, true},
                      AssemblyCase{"SecondOrder4PreFunction", 4, 2, 24, 1, true}),
    [](const ::testing::TestParamInfo<AssemblyCase>& i) { return i.param.name; });

// ---- Edge cases of the entries
// ----------------------------------------------------------------------

TEST(ConditionerEntries, DiagonalOfValueAndDerivativeCentres) {
  // With the multiquadric parameter c the built-in kernel is (rho^2 + c^2)^(3/2) for order 3:
  // its value at 0 is c^3, and d2/dx2 at 0 is 3 c; a centre of order (1, 0, 0) carries the sign
  // (-1)^1.
  ZelFittedFunction f(3);
  f->SetMultiQuadC(0.1);
  Set set;
  // The value centre comes first, so it owns entry (0, 0) and the derivative centre entry (1, 1).
  // On the diagonal both points coincide, so the kernel is taken at 0.
  set.AddPPC({Target({0, 0, 0}, {0, 0, 0}), Ppc({1, 1, 1}, {1, 0, 0}, 1, 0, 0)});
  ZelTraceCapture trace;
  auto cond = BuildConditioner(f.Get(), set, 1e-5);
  ASSERT_TRUE(cond->IsOK());
  const int dim = PrepareFunction(*cond, *f.Get());
  ZelMathNxNFullSymMatrix k(dim, 0.0);
  ASSERT_EQ(0, cond->FillMatrix(&k, nullptr));
  // With c = 0.1 the value is 0.1^3 = 0.001. The derivative centre counts twice on its diagonal,
  // giving orders (2, 0, 0), hence 3 * 0.1 = 0.3 with the sign turned.
  EXPECT_NEAR(k.GetCoef(0, 0), 0.001, 1e-15);
  EXPECT_NEAR(k.GetCoef(1, 1), -0.3, 1e-14);
}

TEST(ConditionerEntries, ValueEntriesAreTheFunctionsKernelForEveryKernel) {
  // Value centres mixed with derivative ones, for the built-in kernel (with and without the
  // multiquadric parameter, with an exponent outside the multiplied ones) and kernel objects.
  struct {
    const char* name;
    int order;
    // Multiquadric parameter; 0 means that the setter is not called at all.
    double c;
    int kernel;  // 0 built-in, 1 Wu, 2 Wendland
  } cases[] = {{"Builtin3", 3, 0.0, 0}, {"Builtin3Multiquadric", 3, 0.2, 0},
               {"Builtin1", 1, 0.0, 0}, {"Builtin6", 6, 0.0, 0},
               {"Wu", 2, 0.0, 1},       {"Wendland", 2, 0.0, 2}};
  for (const auto& c : cases) {
    ZelFittedFunction f(c.order);
    ZelMathMarshExternFunction* kernel = nullptr;
    if (c.kernel == 1) kernel = CreateZelMathMarshWuFunction(3, 0.8, 1);
    if (c.kernel == 2) kernel = CreateZelMathMarshWedlandFunction(3, 0.8, 2);
    if (kernel) {
      // The test holds a reference of its own while it uses the kernel, paired with the Release at
      // the end of the iteration.
      kernel->AddRef();
      f->SetExternSolEm(kernel);
    }
    if (c.c > 0.0) f->SetMultiQuadC(c.c);
    ZelTestRng rng;
    std::vector<ZelMathMarshPinpointConstraint> cs;
    // Constraints 0, 3, 6 and 9 may be first derivatives and the others are values, so pairs with
    // combined orders of 0, 1 and 2 can occur.
    for (int i = 0; i < 12; ++i) cs.push_back(RandomConstraint(rng, i % 3 == 0 ? 1 : 0));
    Set set;
    set.AddPPC(cs);
    auto cond = BuildConditioner(f.Get(), set, 1e-5);
    ASSERT_TRUE(cond->IsOK());
    const int dim = PrepareFunction(*cond, *f.Get());
    ZelMathNxNFullSymMatrix k(dim, 0.0);
    // Writes the block of the pinpoint and record equations without the polynomial part. With no
    // records here, row i is simply centre i.
    ASSERT_EQ(0, cond->FillMatrixA(&k, nullptr, 0, 0));
    for (int i = 0; i < 12; ++i)
      for (int j = 0; j <= i; ++j) {
        // The kernel is derived once for each centre of the pair, so the orders add up: (1, 0, 0)
        // with (0, 0, 1) asks for (1, 0, 1).
        const short g[3] = {static_cast<short>(f->Derx(i) + f->Derx(j)),
                            static_cast<short>(f->Dery(i) + f->Dery(j)),
                            static_cast<short>(f->Derz(i) + f->Derz(j))};
        // The kernel's argument is u_i - u_j, so each derivation by u_j brings a factor of -1.
        // Only the parity of the second centre's order matters.
        const double sign = (f->Derx(j) + f->Dery(j) + f->Derz(j)) % 2 ? -1.0 : 1.0;
        const double expected = sign * f->SolEm(f->Points(i) - f->Points(j), g);
        EXPECT_NEAR(k.GetCoef(i, j), expected, 1e-14 * std::fmax(1.0, std::fabs(expected)))
            << c.name << " " << i << " " << j;
      }
    if (kernel) kernel->Release();
  }
}

TEST(ConditionerEntries, PolynomialBlockInMonomialOrder) {
  // The expected order lists the exponents of x, y and z with z running fastest, limited to a
  // total degree below the function's order: one constant for order 1, ten monomials for order 3.
  struct {
    int order;
    std::vector<std::array<int, 3>> monomials;
  } cases[] = {{1, {{0, 0, 0}}},
               {3,
                {{0, 0, 0},
                 {0, 0, 1},
                 {0, 0, 2},
                 {0, 1, 0},
                 {0, 1, 1},
                 {0, 2, 0},
                 {1, 0, 0},
                 {1, 0, 1},
                 {1, 1, 0},
                 {2, 0, 0}}}};
  for (const auto& c : cases) {
    ZelFittedFunction f(c.order);
    Set set;
    // Three centres cannot determine ten monomials, but the system is only filled here and never
    // solved.
    set.AddPPC({Target({0, 0, 0}, {0, 0, 0}), Target({1, 2, 3}, {0, 0, 0}),
                Target({-1, 0.5, 2}, {0, 0, 0})});
    auto cond = BuildConditioner(f.Get(), set, 1e-5);
    ASSERT_TRUE(cond->IsOK());
    const int dim = PrepareFunction(*cond, *f.Get());
    ASSERT_EQ(dim, 3 + static_cast<int>(c.monomials.size()));
    // Starts with a wrong size and a nonzero filler, so FillPMatrix has to resize the matrix and
    // overwrite the 7.
    ZelMathMxNMatrix pm(1, 1, 7.0);
    ASSERT_EQ(0, cond->FillPMatrix(&pm));
    ASSERT_EQ(pm.GetNbRows(), static_cast<int>(c.monomials.size()));
    ASSERT_EQ(pm.GetNbColumns(), 3);
    ZelMathNxNFullSymMatrix k(dim, 0.0);
    ASSERT_EQ(0, cond->FillMatrix(&k, nullptr));
    for (std::size_t m = 0; m < c.monomials.size(); ++m)
      for (int i = 0; i < 3; ++i) {
        const ZelMathVector& u = f->Points(i);
        // std::pow(0, 0) is 1, so a zero coordinate does not spoil monomials that leave that axis
        // out.
        const double v = std::pow(u.GetX(), c.monomials[m][0]) *
                         std::pow(u.GetY(), c.monomials[m][1]) *
                         std::pow(u.GetZ(), c.monomials[m][2]);
        // The separate matrix has monomials as rows and centres as columns. The full matrix holds
        // the same block below the 3 centre rows, so monomial m is row 3 + m.
        EXPECT_NEAR(pm.GetCoef(static_cast<int>(m), i), v, 1e-14) << m;
        EXPECT_NEAR(k.GetCoef(3 + static_cast<int>(m), i), v, 1e-14) << m;
      }
    // The block between monomials stays 0.
    for (int a = 3; a < dim; ++a)
      for (int b = 3; b < dim; ++b) EXPECT_EQ(k.GetCoef(a, b), 0.0);
  }
}

// ---- Right-hand side edge cases
// -------------------------------------------------------------------

struct RhsCase {
  const char* name;
  ZelMathMarshPinpointConstraint constraint;
  ZelMathVector expected;  // in units of R^order: multiplied by R^|alpha| below
};

class ConditionerRhs : public ::testing::TestWithParam<RhsCase> {};

TEST_P(ConditionerRhs, DisplacementOfOneConstraint) {
  const RhsCase& c = GetParam();
  ZelFittedFunction f;
  Set set;
  // An anchor far away fixes the centre (5, 0, 0) and R = 5.
  set.AddPPC({c.constraint, Target({10, 0, 0}, {0, 0, 0})});
  auto cond = BuildConditioner(f.Get(), set, 1e-5);
  ASSERT_TRUE(cond->IsOK());
  // The points span x from 0 to 10, so the middle is 5 and half the extent is 5. The expected
  // values below depend on exactly this R.
  ASSERT_DOUBLE_EQ(cond->InvScale(), 5.0);
  double x[6], y[6], z[6];
  // Returns the number of rows written, here one for each constraint.
  ASSERT_EQ(2, cond->BuildSecondMember3(x, y, z));
  const int n = c.constraint.Idx() + c.constraint.Idy() + c.constraint.Idz();
  // For the second-order case (1, 2, 3) becomes (25, 50, 75); for the third-order case the factor
  // is 125.
  const ZelMathVector expected = c.expected * std::pow(5.0, n);
  EXPECT_NEAR(x[0], expected.GetX(), 1e-13);
  EXPECT_NEAR(y[0], expected.GetY(), 1e-13);
  EXPECT_NEAR(z[0], expected.GetZ(), 1e-13);
  EXPECT_EQ(x[1], 0.0);
}

// The constrained point is the origin, so for order 0 the value equals the displacement.
// Derivatives that match the identity, such as (1, 0, 0) by x or (0, 0, 1) by z, leave nothing to
// fit.
INSTANTIATE_TEST_SUITE_P(
    Table, ConditionerRhs,
    ::testing::Values(RhsCase{"TargetAtItself", Ppc({0, 0, 0}, {0, 0, 0}), {0, 0, 0}},
                      RhsCase{"TargetMoved", Ppc({0, 0, 0}, {1, 0, 0}), {1, 0, 0}},
                      RhsCase{"PureTranslationX", Ppc({0, 0, 0}, {1, 0, 0}, 1, 0, 0), {0, 0, 0}},
                      RhsCase{"DoubledX", Ppc({0, 0, 0}, {2, 0, 0}, 1, 0, 0), {1, 0, 0}},
                      RhsCase{"IdentityZ", Ppc({0, 0, 0}, {0, 0, 1}, 0, 0, 1), {0, 0, 0}},
                      RhsCase{"ShearZ", Ppc({0, 0, 0}, {0.5, 0, 1}, 0, 0, 1), {0.5, 0, 0}},
                      RhsCase{"SecondOrder", Ppc({0, 0, 0}, {1, 2, 3}, 1, 1, 0), {1, 2, 3}},
                      RhsCase{"ThirdOrderZ", Ppc({0, 0, 0}, {1, 0, 0}, 0, 0, 3), {1, 0, 0}}),
    [](const ::testing::TestParamInfo<RhsCase>& i) { return i.param.name; });

TEST(ConditionerRhsRows, DifferenceRowOfTwoResiduals) {
  for (int order : {0, 1}) {
    ZelFittedFunction f(3);
    Set set;
    // This single pinpoint constraint takes row 0, so the record's row is found at index 1 of the
    // arrays.
    set.AddPPC({Target({10, 0, 0}, {0, 0, 0})});
    // w1 = (1, 0, 0), w2 = (0, 2, 0): for values their displacements, for X derivatives their
    // difference from the identity's (1, 0, 0).
    const ZelMathVector a(0, 0, 0), b(0, 3, 0);
    const ZelMathMarshPinpointConstraint c1 =
        order == 0 ? Target(a, {1, 0, 0}) : Ppc(a, {2, 0, 0}, 1, 0, 0);
    const ZelMathMarshPinpointConstraint c2 =
        order == 0 ? Target(b, {0, 2, 0}) : Ppc(b, {1, 2, 0}, 1, 0, 0);
    set.AddLXYZC({{{c1, c2}, 1, {1, -1}}});
    auto cond = BuildConditioner(f.Get(), set, 1e-5);
    ASSERT_TRUE(cond->IsOK());
    ASSERT_EQ(cond->GetNbCookedLXYZC(), 1);
    // The cooked row is the unit row (1, -1) / sqrt 2 up to its sign.
    const ZelMathMarshLinearXYZConstraint* rec = cond->GetCookedLXYZC(0);
    ASSERT_EQ(rec->GetNbRows(), 1);
    // A row and its negative state the same condition, so the sign is read from the cooked matrix
    // and not assumed.
    const double sign = rec->GetMatrix().GetCoef(0, 0) > 0 ? 1.0 : -1.0;
    double x[6], y[6], z[6];
    ASSERT_EQ(2, cond->BuildSecondMember3(x, y, z));
    // Both constraints have the same order, so their row weights are R^0 = 1 and the factor comes
    // from the residuals alone: 1 for values, R for first derivatives.
    const double r = std::pow(cond->InvScale(), order);
    // The row applied to the residuals is (w1 - w2) / sqrt 2 = (1, -2, 0) / sqrt 2, times the sign
    // and R^order.
    EXPECT_NEAR(x[1], sign * r * 1.0 / std::sqrt(2.0), 1e-13) << order;
    EXPECT_NEAR(y[1], sign * r * -2.0 / std::sqrt(2.0), 1e-13) << order;
    EXPECT_NEAR(z[1], 0.0, 1e-13) << order;
  }
}

TEST(ConditionerRhsRows, MissingArraysAreReported) {
  ZelFittedFunction f;
  Set set;
  set.AddPPC({Target({0, 0, 0}, {1, 0, 0}), Target({1, 0, 0}, {0, 0, 0})});
  auto cond = BuildConditioner(f.Get(), set, 1e-5);
  ZelTraceCapture trace;
  double x[6];
  // This method returns a count, so a missing array is reported as 0 rows together with a trace,
  // while BuildSecondMember returns the error code 666.
  EXPECT_EQ(cond->BuildSecondMember3(x, nullptr, x), 0);
  EXPECT_TRUE(
      trace.Contains("*** ERROR : ( 0 ) Ptr null found in "
                     "MathMarsh.m\\src\\ZelBasic2MarshCSTConditioner"));
  EXPECT_EQ(cond->BuildSecondMember(x, x, nullptr), 666);
}

// ---- Symmetric form
// ----------------------------------------------------------------------------------

TEST(ConditionerSymmetric, EvenAndOddSystemsOfTheMirroredKernel) {
  ZelFittedFunction f(3);
  Set set;
  ZelTestRng rng;
  std::vector<ZelMathMarshPinpointConstraint> cs;
  for (int i = 0; i < 7; ++i) {
    ZelMathMarshPinpointConstraint c = RandomConstraint(rng, 1);
    // Moves the point to z of at least 0.5, strictly above the plane z = 0, because points below
    // it are reported as misplaced. The new height is then part of the constraint as cooked.
    c.ChangePnt()[2] = std::fabs(c.Pnt()[2]) + 0.5;
    cs.push_back(c);
  }
  set.AddPPC(cs);
  const ZelMathPlane plane(ZelMathPoint(0, 0, 0), ZelMathVector(1, 0, 0), ZelMathVector(0, 1, 0));
  ZelTraceCapture trace;
  auto cond = BuildConditioner(f.Get(), set, 1e-5, &plane);
  ASSERT_TRUE(cond->IsOK());
  ASSERT_TRUE(f->HasSymPlane());
  const int dim = PrepareFunction(*cond, *f.Get());
  ZelMathNxNFullSymMatrix k(dim, 0.0), k2(dim, 0.0);
  // The first matrix receives the even system and the second the odd one; both have the full
  // dimension.
  ASSERT_EQ(0, cond->FillMatrix(&k, &k2));
  EXPECT_FALSE(trace.Contains(" Contraintes mal placee..."));
  const ZelOracleSystem sys = OracleOf(*cond, *f.Get());
  const int p = 7;
  auto kernel = BuiltinKernel(3);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j <= i; ++j) {
      const std::array<int, 3> g{sys.Alpha[i][0] + sys.Alpha[j][0],
                                 sys.Alpha[i][1] + sys.Alpha[j][1],
                                 sys.Alpha[i][2] + sys.Alpha[j][2]};
      const ZelMathVector d = sys.U[i] - sys.U[j];
      const double a = kernel(d, g);
      // The second term sees the mirror image of centre j, so the z difference turns into the sum
      // of the two heights. With heights 0.2 and 0.5 the direct term uses -0.3 and the image 0.7.
      // This holds because the function's centre lies on the plane.
      const double b = kernel(ZelMathVector(d.GetX(), d.GetY(), sys.U[i][2] + sys.U[j][2]), g);
      // Mirroring reverses z, so a centre with an odd z order gets its image with the opposite
      // sign. This is separate from the sign below, which counts the orders of the three axes and
      // applies to both images.
      const double s = sys.Alpha[j][2] % 2 ? -1.0 : 1.0;
      const double sign = (sys.Alpha[j][0] + sys.Alpha[j][1] + sys.Alpha[j][2]) % 2 ? -1.0 : 1.0;
      EXPECT_NEAR(k.GetCoef(i, j), sign * (a + s * b), 1e-11) << i << " " << j;
      EXPECT_NEAR(k2.GetCoef(i, j), sign * (a - s * b), 1e-11) << i << " " << j;
    }
  // Monomials even in z go to the even system, odd ones to the odd system.
  const auto monomials = Monomials(3);
  for (std::size_t m = 0; m < monomials.size(); ++m)
    for (int i = 0; i < p; ++i) {
      const double v =
          MonomialDerivative(sys.U[i], monomials[m][0], monomials[m][1], monomials[m][2],
                             sys.Alpha[i][0], sys.Alpha[i][1], sys.Alpha[i][2]);
      // Only the exponent of z decides: 1, x and z^2 are unchanged by the mirror, while z, xz and
      // yz change sign. Each monomial fills one system and leaves zeros in the other.
      const bool odd = monomials[m][2] % 2;
      EXPECT_NEAR(k.GetCoef(p + static_cast<int>(m), i), odd ? 0.0 : v, 1e-14);
      EXPECT_NEAR(k2.GetCoef(p + static_cast<int>(m), i), odd ? v : 0.0, 1e-14);
    }
}

TEST(ConditionerSymmetric, BelowThePlaneAndLinearRowsAreReported) {
  ZelFittedFunction f(2);
  Set set;
  // The second point lies at z = -1, on the wrong side of the plane, which brings the first of the
  // two expected messages; the linear record brings the second.
  set.AddPPC({Target({0, 0, 1}, {0, 0, 0}), Target({1, 0, -1}, {0, 0, 0})});
  set.AddLXYZC({{{Target({0, 1, 1}, {0, 0, 0}), Target({0, 2, 1}, {0, 0, 0})}, 1, {1, -1}}});
  const ZelMathPlane plane(ZelMathPoint(0, 0, 0), ZelMathVector(1, 0, 0), ZelMathVector(0, 1, 0));
  ZelTraceCapture trace;
  auto cond = BuildConditioner(f.Get(), set, 1e-5, &plane);
  ASSERT_TRUE(cond->IsOK());
  const int dim = PrepareFunction(*cond, *f.Get());
  ZelMathNxNFullSymMatrix k(dim, 0.0), k2(dim, 0.0);
  EXPECT_EQ(cond->FillMatrixA(&k, &k2, 0, 0), 1);
  EXPECT_TRUE(trace.Contains(" Contraintes mal placee...\n"));
  EXPECT_TRUE(trace.Contains("****ERROR: Symetric Linear XYZ not implemented rc = 1"));
  // The row offset 3 is the number of equations above the polynomial block: two pinpoint
  // constraints and one linear row.
  EXPECT_EQ(cond->FillMatrixD(&k, &k2, 3, 0), 1);
}

TEST(ConditionerSymmetric, SymSolEmCombinesTheTwoImages) {
  ZelFittedFunction f(3);
  Set set;
  set.AddPPC({Target({0, 0, 0}, {0, 0, 0})});
  auto cond = BuildConditioner(f.Get(), set, 1e-5);
  const ZelMathVector d(0.3, -0.2, 0.1);
  const short orders[3] = {1, 0, 1};
  double even = 0, odd = 0;
  // The third argument replaces the z of d for the image, and the last one multiplies the image
  // term. Here the image is the kernel derivative at (0.3, -0.2, 0.7) times -1, as for a centre
  // with an odd z order.
  ASSERT_EQ(0, cond->SymSolEm(d, orders, 0.7, even, odd, -1.0));
  const double a = PolyharmonicDerivative(3, d, {1, 0, 1});
  const double b = -PolyharmonicDerivative(3, ZelMathVector(0.3, -0.2, 0.7), {1, 0, 1});
  EXPECT_NEAR(even, a + b, 1e-14);
  EXPECT_NEAR(odd, a - b, 1e-14);
}

// ---- Metric
// -------------------------------------------------------------------------------------------

TEST(ConditionerMetric, EuclideanMetricGivesThePlainMatrix) {
  ZelTestRng rng;
  std::vector<ZelMathMarshPinpointConstraint> cs;
  // Drawn once before the loop, so both passes fit the same constraints and differ only in the
  // metric.
  for (int i = 0; i < 9; ++i) cs.push_back(RandomConstraint(rng, 1));
  std::vector<double> packed[2];
  int accelerators = 0;
  for (int withMetric = 0; withMetric < 2; ++withMetric) {
    ZelFittedFunction f(3);
    ZelEuclideanMetric* metric = nullptr;
    if (withMetric) {
      metric = new ZelEuclideanMetric();
      ASSERT_EQ(0, f->SetMetric(metric));
    }
    Set set;
    set.AddPPC(cs);
    auto cond = BuildConditioner(f.Get(), set, 1e-5);
    ASSERT_TRUE(cond->IsOK());
    const int dim = PrepareFunction(*cond, *f.Get());
    ZelMathNxNFullSymMatrix k(dim, 0.0);
    ASSERT_EQ(0, cond->FillMatrix(&k, nullptr));
    // Copies the packed coefficients because the matrix disappears at the end of each pass.
    packed[withMetric].assign(k.GetFullMatrixCoef(), k.GetFullMatrixCoef() + k.GetNbCoefs());
    if (metric) accelerators = metric->Accelerators;
    // The LS coupling is not defined with a metric.
    ZelTraceCapture trace;
    if (metric) {
      EXPECT_EQ(cond->FillMatrixB(&k, nullptr, 0, 0), 33);
    }
  }
  // One accelerator for each of the nine centres. Without this count the test would also pass if
  // the metric were never consulted.
  EXPECT_EQ(accelerators, 9);
  ASSERT_EQ(packed[0].size(), packed[1].size());
  for (std::size_t q = 0; q < packed[0].size(); ++q)
    EXPECT_NEAR(packed[1][q], packed[0][q], 1e-13 * std::fmax(1.0, std::fabs(packed[0][q]))) << q;
}

// ---- Sizes, LS coupling, sparse form
// ------------------------------------------------------------------

class ConditionerMixed : public ZelTraceTest {
 protected:
  void SetUp() override {
    ZelTestRng rng;
    _Set.AddPPC({RandomConstraint(rng, 1), RandomConstraint(rng, 0), RandomConstraint(rng, 1)});
    Record r{{RandomConstraint(rng, 0), RandomConstraint(rng, 1), RandomConstraint(rng, 0)}, 2, {}};
    for (int q = 0; q < 6; ++q) r.Coefficients.push_back(rng.Uniform(-1, 1));
    _Set.AddLXYZC({r});
    std::vector<ZelMathVector> v;
    // One vector for each row and centre of the LS record, 3 * 2 = 6, stored row by row.
    for (int q = 0; q < 6; ++q)
      v.push_back(ZelMathVector(rng.Uniform(-1, 1), rng.Uniform(-1, 1), rng.Uniform(-1, 1)));
    _Set.AddLSC({RandomConstraint(rng, 0), RandomConstraint(rng, 1)}, 3, v);
    _Cond = BuildConditioner(_F.Get(), _Set, 1e-5);
    ASSERT_TRUE(_Cond->IsOK());
  }
  ZelFittedFunction _F{3};
  Set _Set;
  std::unique_ptr<ZelBasic2MarshCSTConditioner> _Cond;
};

TEST_F(ConditionerMixed, SizesOfEveryBlock) {
  int p, m, centres, unknowns, dim;
  ASSERT_EQ(0, _Cond->GetSizes(p, m, centres, unknowns, dim));
  EXPECT_EQ(p, 3);
  EXPECT_EQ(m, 2);
  // Six centres are 3 pinpoint ones and 3 of the linear record. Adding 10 monomials gives 16
  // unknowns, but the dimension is 3 + 2 + 10 = 15, because the record's three centres are
  // governed by only two row values.
  EXPECT_EQ(centres, 6);
  EXPECT_EQ(unknowns, 16);
  EXPECT_EQ(dim, 15);
  int ls, poly;
  ASSERT_EQ(0, _Cond->GetSizes2(p, m, ls, poly, centres, unknowns));
  EXPECT_EQ(ls, 3);
  EXPECT_EQ(poly, 10);
  // GetSizes2 counts the two LS centres as well, so centres and unknowns are each 2 larger than
  // those of GetSizes.
  EXPECT_EQ(centres, 8);
  EXPECT_EQ(unknowns, 18);
  EXPECT_EQ(_Cond->GetNbCentresWithoutLS(), 6);
  EXPECT_EQ(_Cond->NbElemSecondMember3(), 5);
  EXPECT_TRUE(_Cond->IsLSCType());
}

TEST_F(ConditionerMixed, LSRowsCoupleWithEveryComponentOfTheEquations) {
  int p, m, ls, poly, centres, unknowns;
  ASSERT_EQ(0, _Cond->GetSizes2(p, m, ls, poly, centres, unknowns));
  // FillPointsAndDer also writes the LS centres, so the room is taken from GetSizes2 and not from
  // GetSizes.
  _F->SetNumberOfSources(centres);
  _F->SetNumberOfCoefficients(unknowns);
  ASSERT_EQ(0, _F->ResetPointAndDer());
  ASSERT_EQ(0, _Cond->FillPointsAndDer());
  const int width = p + m;
  // The equations appear once for each component, side by side: with 3 + 2 = 5 equations the
  // columns 0-4 belong to X, 5-9 to Y and 10-14 to Z. The LS rows start below them at row 15.
  const int row = 3 * width, dim = row + ls;
  ZelMathNxNFullSymMatrix k(dim, 0.0);
  ASSERT_EQ(0, _Cond->FillMatrixB(&k, nullptr, row, 0));
  // The oracle: centres of the LS record after those of the other records.
  ZelOracleSystem sys = OracleOf(*_Cond, *_F.Get());
  const ZelMathMarshLSConstraint* rec = _Cond->GetCookedLSC(0);
  ASSERT_NE(rec, nullptr);
  ZelMathVector centre;
  _F->GetCenter(centre);
  // Index of the first LS centre, 6 here. The LS centres get no equation of their own, so the
  // oracle's equations remain the 5 of the other records.
  const int first = static_cast<int>(sys.U.size());
  for (int j = 0; j < 2; ++j) {
    ZelMathMarshPinpointConstraint* pc = nullptr;
    rec->GetPPCArray()->GetConstraint(j, pc);
    sys.U.push_back((pc->Pnt() - centre) * _F->GetScale());
    sys.Alpha.push_back(OrdersOf(*pc));
  }
  auto kernel = BuiltinKernel(3);
  for (int r = 0; r < rec->GetNbRows(); ++r)
    for (int e = 0; e < width; ++e) {
      ZelMathVector expected(0, 0, 0);
      // A linear row contributes one term for each of its centres, a pinpoint equation just one.
      // The vector of the LS row then distributes the scalar kernel value over the three
      // components.
      for (const auto& [a, w] : sys.Equations[e].Terms)
        for (int j = 0; j < 2; ++j)
          expected +=
              rec->GetVectors()[r * 2 + j] * (w * sys.Entry(a, first + j, kernel) *
                                              RowWeight(rec->GetPPCArray(), j, _Cond->InvScale()));
      for (int comp = 0; comp < 3; ++comp)
        EXPECT_NEAR(k.GetCoef(row + r, comp * width + e), expected[comp], 1e-11)
            << r << " " << e << " " << comp;
    }
}

TEST(ConditionerSparse, AcceptedWithoutLinearRecordsAndForLSOnlyAtLevel2) {
  // Linear records rule out the sparse form without the LS warning, even when an LS record is
  // present at the higher level, as the third case shows. The warning belongs to LS records that
  // are refused because of the level.
  struct {
    bool records;
    bool ls;
    short configLevel;
    bool expected;
    bool warning;
  } cases[] = {{false, false, 0, true, false},
               {true, false, 0, false, false},
               {true, true, ZelNuvVersionLevel_Marsh_ManyLoad, false, false},
               {false, true, 0, false, true},
               {false, true, ZelNuvVersionLevel_Marsh_ManyLoad, true, false}};
  for (const auto& c : cases) {
    ZelFittedFunction f(2, 0, c.configLevel);
    Set set;
    set.AddPPC({Target({0, 0, 0}, {0, 0, 0}), Target({1, 0, 0}, {0, 0, 0})});
    if (c.records)
      set.AddLXYZC({{{Target({0, 1, 0}, {0, 0, 0}), Target({0, 2, 0}, {0, 0, 0})}, 1, {1, 1}}});
    if (c.ls) set.AddLSC({Target({0, 0, 1}, {0, 0, 0})}, 1, {ZelMathVector(0, 0, 1)});
    auto cond = BuildConditioner(f.Get(), set, 1e-5);
    ASSERT_TRUE(cond->IsOK());
    ZelTraceCapture trace;
    EXPECT_EQ(cond->IsAbleToFillSparseMatrix(), c.expected);
    EXPECT_EQ(
        trace.Contains(" WARNING Sparse Matrix Rejected for LSC ( => performences issues) \n"),
        c.warning);
  }
}

// ---- Solution write-back
// ---------------------------------------------------------------------------------

TEST_F(ConditionerMixed, InitSolutionZeroesOrResizesWithATrace) {
  ZelMathMarshFunctionImp& f = *_F.Get();
  f.SetNumberOfCoefficients(5);
  ASSERT_EQ(0, f.ResetSolution());
  for (int i = 0; i < 5; ++i) f.Solution(i) = ZelMathVector(1, 2, 3);
  // The cases run in sequence on one function, so each starts from the size the previous one left:
  // 5 to 5 is silent, 5 to 8 traces, 8 to 8 is silent and 8 to 2 traces.
  struct {
    int n;
    bool trace;
  } cases[] = {{5, false}, {8, true}, {8, false}, {2, true}};
  for (const auto& c : cases) {
    ZelTraceCapture trace;
    ASSERT_EQ(0, _Cond->InitSolution(c.n));
    EXPECT_EQ(CountOf(trace.Text(),
                      " Dimension douteuse dans ZelBasic2MarshCSTConditioner::InitSolution !\n"),
              c.trace ? 1 : 0);
    ASSERT_EQ(f.GetNumberOfCoefficients(), c.n);
    for (int i = 0; i < c.n; ++i) EXPECT_EQ(f.Solution(i), ZelMathVector(0, 0, 0));
    // Leaves nonzero values behind, so that the next case shows whether the coefficients are
    // really cleared when the size stays the same.
    for (int i = 0; i < c.n; ++i) f.Solution(i) = ZelMathVector(4, 5, 6);
  }
  EXPECT_EQ(_Cond->InitSolution(-1), 666);
}

TEST_F(ConditionerMixed, FillSolutionCarriesRowValuesToTheRecordCentres) {
  int p, m, centres, unknowns, dim;
  ASSERT_EQ(0, _Cond->GetSizes(p, m, centres, unknowns, dim));
  ZelMathMarshFunctionImp& f = *_F.Get();
  f.SetNumberOfCoefficients(unknowns);
  ASSERT_EQ(0, _Cond->InitSolution(unknowns));
  std::vector<double> s(dim);
  for (int i = 0; i < dim; ++i) s[i] = 1.0 + i;
  // Fills Y through one entry point and Z through the other, leaving X at the zeros set before.
  // The second returns the number of centres where the first returns an error code.
  ASSERT_EQ(0, _Cond->FillSolution(2, s.data()));
  EXPECT_EQ(_Cond->FillSolution3(3, s.data()), centres);
  const ZelMathMarshLinearXYZConstraint* rec = _Cond->GetCookedLXYZC(0);
  for (int i = 0; i < p; ++i) EXPECT_EQ(f.Solution(i).GetY(), s[i]);
  // The row values spread to the centres through the transposed matrix. Here s[3] = 4 and s[4] =
  // 5, so centre j receives 4 * M(0, j) + 5 * M(1, j), times its row weight.
  for (int j = 0; j < 3; ++j) {
    double expected = 0.0;
    for (int r = 0; r < m; ++r)
      expected += rec->GetMatrix().GetCoef(r, j) * s[p + r] *
                  RowWeight(rec->GetPPCArray(), j, _Cond->InvScale());
    EXPECT_NEAR(f.Solution(p + j).GetY(), expected, 1e-14);
    EXPECT_NEAR(f.Solution(p + j).GetZ(), expected, 1e-14);
    EXPECT_EQ(f.Solution(p + j).GetX(), 0.0);
  }
  // The solved vector and the coefficients are offset differently: polynomial values start at
  // s[5], after the equations, but go to coefficient 6, after the centres.
  for (int q = 0; q < 10; ++q) EXPECT_EQ(f.Solution(centres + q).GetY(), s[p + m + q]);
  ZelTraceCapture trace;
  EXPECT_EQ(_Cond->FillSolution(0, s.data()), 666);
  EXPECT_EQ(_Cond->FillSolution(4, s.data()), 666);
  EXPECT_EQ(_Cond->FillSolution(1, nullptr), 666);
  // Leaves room for the 6 centres but not for the 10 polynomial coefficients that follow them.
  f.SetNumberOfCoefficients(centres);
  EXPECT_EQ(_Cond->FillSolution(1, s.data()), 666);
}

TEST_F(ConditionerMixed, RefusesTooSmallArraysAndMatrices) {
  int p, m, centres, unknowns, dim;
  ASSERT_EQ(0, _Cond->GetSizes(p, m, centres, unknowns, dim));
  // The function has room for fewer centres than the system has.
  _F->SetNumberOfSources(centres - 1);
  ASSERT_EQ(0, _F->ResetPointAndDer());
  EXPECT_EQ(_Cond->FillPointsAndDer(), 666);
  _F->SetNumberOfSources(centres + 2);  // LS centres included
  ASSERT_EQ(0, _F->ResetPointAndDer());
  ASSERT_EQ(0, _Cond->FillPointsAndDer());
  ZelMathNxNFullSymMatrix small(dim - 1, 0.0);
  EXPECT_EQ(_Cond->FillMatrix(&small, nullptr), 666);
  EXPECT_EQ(_Cond->FillMatrixA(nullptr, nullptr, 0, 0), 666);
  ZelMathNxNFullSymMatrix k(dim, 0.0);
  // The block has 5 rows, so starting at row 13 it would need 18, and the matrix has 15.
  EXPECT_EQ(_Cond->FillMatrixA(&k, nullptr, dim - 2, 0), 666);
  EXPECT_EQ(_Cond->FillMatrixD(&k, nullptr, -1, 0), 666);
  EXPECT_EQ(_Cond->FillPMatrix(nullptr), 666);
  // The same conditioner still fills a matrix of the right size, so the refused calls have not
  // spoiled its state.
  EXPECT_EQ(_Cond->FillMatrix(&k, nullptr), 0);
}

TEST(ConditionerOffsets, BlocksPlacedAtTheirRowAndColumn) {
  // The same kernel block written at (0, 0) and at (3, 1) of a larger matrix.
  ZelTestRng rng;
  ZelFittedFunction f(3);
  Set set;
  set.AddPPC({RandomConstraint(rng, 1), RandomConstraint(rng, 1), RandomConstraint(rng, 0),
              RandomConstraint(rng, 1)});
  set.AddLXYZC({{{RandomConstraint(rng, 0), RandomConstraint(rng, 1)}, 1, {0.5, 2.0}}});
  auto cond = BuildConditioner(f.Get(), set, 1e-5);
  ASSERT_TRUE(cond->IsOK());
  const int dim = PrepareFunction(*cond, *f.Get());
  // Four pinpoint constraints and one linear row.
  const int rows = 5;
  ZelMathNxNFullSymMatrix k0(dim, 0.0), k1(dim + 3, 0.0);
  ASSERT_EQ(0, cond->FillMatrixA(&k0, nullptr, 0, 0));
  // Entry (i, j) of the lower triangle lands at (3 + i, 1 + j), which is still below the diagonal,
  // so in the symmetric storage no two entries of the block share a place.
  ASSERT_EQ(0, cond->FillMatrixA(&k1, nullptr, 3, 1));
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_EQ(k1.GetCoef(3 + i, 1 + j), k0.GetCoef(i, j)) << i << j;
}

// ---- Interruption
// --------------------------------------------------------------------------------------------

struct StopCase {
  bool records;
  // Number of the poll that asks for the stop; 0 lets the assembly run to its end.
  int stopAt;
  int rc;
  // Polls expected until FillMatrix returns, counting the one that stops it.
  int calls;
};

// GoogleTest finds this overload by argument lookup and uses it to print the parameter, in place
// of a dump of its bytes.
void PrintTo(const StopCase& c, std::ostream* os) {
  *os << "records=" << c.records << " stopAt=" << c.stopAt;
}

class ConditionerAssemblyInterrupt : public ZelTraceTest,
                                     public ::testing::WithParamInterface<StopCase> {};

TEST_P(ConditionerAssemblyInterrupt, PollsEveryFifthOfTheRows) {
  const StopCase& c = GetParam();
  ZelTestRng rng;
  ZelFittedFunction f(2);
  Set set;
  std::vector<ZelMathMarshPinpointConstraint> cs;
  for (int i = 0; i < 30; ++i) cs.push_back(RandomConstraint(rng, 0));
  set.AddPPC(cs);
  if (c.records)
    set.AddLXYZC({{{RandomConstraint(rng, 0), RandomConstraint(rng, 0)}, 1, {1.0, 1.0}}});
  ZelMathProgressContext* progress = ZelStoppingProgress::Make(0);
  auto cond = BuildConditioner(f.Get(), set, 1e-5, nullptr, progress);
  ASSERT_TRUE(cond->IsOK());
  const int dim = PrepareFunction(*cond, *f.Get());
  // No poll may have happened before the matrix is filled, or the expected counts would be
  // shifted. The stop is armed only after this check.
  ASSERT_EQ(ZelStoppingProgress::Calls, 0);
  ZelStoppingProgress::StopAt = c.stopAt;
  ZelMathNxNFullSymMatrix k(dim, 0.0);
  EXPECT_EQ(cond->FillMatrix(&k, nullptr), c.rc);
  EXPECT_EQ(ZelStoppingProgress::Calls, c.calls);
  EXPECT_EQ(_Trace.Contains("****ERROR: Interrupt rc = 110"), c.rc == 110);
  if (c.rc == 110 && !c.records) {
    // Stopped at the poll of row 6 (h = 30 / 5): the rows before it are filled, it is not.
    const int filledRows = 6 * (c.calls - 1);
    // Row 0 is expected to be 0 in either case: its entry in column 0 is the diagonal, where the
    // kernel is taken at distance 0.
    for (int i = 0; i < 30; ++i) EXPECT_EQ(k.GetCoef(i, 0) != 0.0, i > 0 && i < filledRows) << i;
    // The polynomial block was not reached.
    EXPECT_EQ(k.GetCoef(30, 0), 0.0);
  }
  // A stop persists: later calls on the same conditioner keep returning 110.
  EXPECT_EQ(cond->IncrementProgressBar(0.5), c.rc == 110 ? 110 : 0);
  // The conditioner was given the progress context, so it is destroyed before the context is
  // released.
  cond.reset();
  progress->Release();
}

// Thirty pinpoint rows give 5 polls, and adding a linear record brings the total to 10. Stopping
// at poll 7 therefore lands beyond the count reached without records.
INSTANTIATE_TEST_SUITE_P(Table, ConditionerAssemblyInterrupt,
                         ::testing::Values(StopCase{false, 0, 0, 5}, StopCase{false, 1, 110, 1},
                                           StopCase{false, 3, 110, 3}, StopCase{true, 0, 0, 10},
                                           StopCase{true, 7, 110, 7}));

TEST(ConditionerProgressBar, WithoutContextNeverStops) {
  ZelFittedFunction f;
  Set set;
  set.AddPPC({Target({0, 0, 0}, {0, 0, 0})});
  auto cond = BuildConditioner(f.Get(), set, 1e-5);
  // The context is optional: without one there is nothing to poll, so even the full step of 1.0
  // returns 0.
  EXPECT_EQ(cond->IncrementProgressBar(1.0), 0);
}

}  // namespace
