// The basic solver driver: factorisation and rescue paths, kept polynomial counts, polynomial
// weights, residual and energy, rebuild rules and failure codes.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "CondPositiveChol2.h"
#include "TestZelMathMarshSolverSupport.h"
#include "ZelBasic2MarshCSTConditioner.h"
#include "ZelBasicMarshSolverImp.h"
#include "ZelIMathMarshLSCArray.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathPlane.h"
#include "ZelMathProgressContext.h"
#include "ZelTestSupport.h"

using namespace zel_solver_test;

// Reaches the parts of the driver that no operation of the library sets.
class ZelBasicMarshSolverImpTestPeer {
 public:
  static void SetDirectMode(ZelBasicMarshSolverImp& d, bool on) { d._DirectMode = on; }
  static void DropFactorisation(ZelBasicMarshSolverImp& d) { d._Factorisation.reset(); }
  static int Rescue(ZelBasicMarshSolverImp& d, int rankDeficit) { return d.Rescue(rankDeficit); }
};

namespace {

using Peer = ZelBasicMarshSolverImpTestPeer;

unsigned char StopAtOnce(int, int) {
  return 1;
}

// A function, one PPC array (and optionally an LS record) and a conditioner over them, counted
// the way the solver front end counts them, then a driver.
class ZelBasicMarshSolverImpTest : public ZelTraceTest {
 protected:
  void TearDown() override {
    _Driver.reset();
    _Conditioner.reset();
    if (_Function) _Function->Release();
    for (ZelIMathMarshPPCArray* a : _Arrays) a->Release();
    if (_LS) _LS->Release();
  }

  void Build(const std::vector<ZelMathVector>& points, int order, short level = 14,
             short kernelLevel = 1, const ZelMathPlane* plane = nullptr, bool withLS = false) {
    if (!_Function) {
      _Function = new ZelMathMarshFunctionImp(nullptr);
      _Function->AddRef();
    }
    _Function->Init();
    _Function->SetCodeLevel(level);
    _Function->SetOrder(order);
    _Function->SetKernelExponent(order);
    _Function->SetMute(true);
    ZelIMathMarshPPCArray* array = ValueArray(points);
    _Arrays.push_back(array);
    _PPC.RemoveAll();
    _PPC.Append(array);
    if (withLS) {
      ZelIMathMarshPPCArray* lsPoints =
          ValueArray({ZelMathVector(3, 3, 3), ZelMathVector(3.5, 3, 3)});
      _Arrays.push_back(lsPoints);
      _LS = CreateMarshLSCArray(1);
      _LS->AddRef();
      const ZelMathVector rows[2] = {ZelMathVector(1, 0, 0), ZelMathVector(0, 1, 0)};
      _LS->SetConstraint(0, lsPoints, rows, 1);
      _LSC.Append(_LS);
    }
    _Function->SetNumberOfSources(static_cast<int>(points.size()));
    if (_Driver) _Driver->SetConditionner(nullptr);
    _Conditioner.reset(new ZelBasic2MarshCSTConditioner(_Function, 1.0, 1e-9, &_PPC, &_LXYZC, &_LSC,
                                                        plane, true, nullptr));
    ASSERT_TRUE(_Conditioner->IsOK());
    int p = 0, m = 0, centres = 0, unknowns = 0, D = 0;
    if (withLS) {
      int ls = 0, poly = 0;
      _Conditioner->GetSizes2(p, m, ls, poly, centres, unknowns);
    } else {
      _Conditioner->GetSizes(p, m, centres, unknowns, D);
    }
    _Function->SetNumberOfSources(centres);
    _Function->SetNumberOfCoefficients(unknowns);
    ASSERT_EQ(_Function->ResetPointAndDer(), 0);
    if (!_Driver) {
      _Driver.reset(new ZelBasicMarshSolverImp(_Conditioner.get(), static_cast<short>(order), level,
                                               kernelLevel));
      _Driver->SetMute(true);
    } else {
      _Driver->SetConditionner(_Conditioner.get());
      _Driver->SetOrder(static_cast<short>(order));
    }
    // The residual of a solve is the largest one above this start (the front end starts at 0).
    _Driver->ForceResidu(0.0);
  }

  std::vector<ZelMathVector> Points(int n, double gap = 0.1) {
    return ScatteredPoints(_Rng, n, -1.0, 1.0, gap);
  }

  ZelTestRng _Rng;
  ZelMathMarshFunctionImp* _Function = nullptr;
  std::vector<ZelIMathMarshPPCArray*> _Arrays;
  ZelIMathMarshLSCArray* _LS = nullptr;
  ZelListPtrZelIMathMarshPPCArray _PPC;
  ZelListPtrZelIMathMarshLXYZCArray _LXYZC;
  ZelListPtrZelIMathMarshLSCArray _LSC;
  std::unique_ptr<ZelBasic2MarshCSTConditioner> _Conditioner;
  std::unique_ptr<ZelBasicMarshSolverImp> _Driver;
};

}  // namespace

// ---- polynomial weights -------------------------------------------------------------------------

TEST(ZelBasicMarshSolverImpWeights, OrderThreeBaseTen) {
  ZelBasicMarshSolverImp driver(nullptr, 3, 14, 1);
  double* weights = new double[2];  // the previous array is freed by the call
  int count = 0;
  ASSERT_EQ(driver.GetPolyWeight(weights, count, 10.0), 0);
  ASSERT_EQ(count, 10);
  // (0,0,0) (0,0,1) (0,0,2) (0,1,0) (0,1,1) (0,2,0) (1,0,0) (1,0,1) (1,1,0) (2,0,0)
  const double expected[10] = {0.1, 1, 10, 1, 20, 10, 1, 20, 20, 10};
  for (int m = 0; m < 10; ++m) EXPECT_DOUBLE_EQ(weights[m], expected[m]) << m;
  delete[] weights;
}

// The weight of x^a y^b z^c is the multinomial coefficient times base^(n - 1) for n = 2, 3
// and base^(n - 1) from degree 4 on.
TEST(ZelBasicMarshSolverImpWeights, HigherDegrees) {
  const struct {
    int a, b, c;
    double weight;
  } table[] = {{1, 1, 1, 6 * 9.0}, {2, 1, 0, 3 * 9.0}, {0, 0, 3, 9.0},  {0, 1, 2, 3 * 9.0},
               {2, 2, 0, 27.0},    {1, 1, 2, 27.0},    {4, 0, 1, 81.0}, {2, 0, 0, 3.0}};
  for (const auto& row : table)
    EXPECT_DOUBLE_EQ(ZelBasicMarshSolverImp::PolyWeight(row.a, row.b, row.c, 3.0), row.weight)
        << row.a << row.b << row.c;
  ZelBasicMarshSolverImp driver(nullptr, 5, 14, 1);
  double* weights = nullptr;
  int count = 0;
  ASSERT_EQ(driver.GetPolyWeight(weights, count, 3.0), 0);
  EXPECT_EQ(count, 35);
  delete[] weights;
}

TEST(ZelBasicMarshSolverImpWeights, NoPolynomial) {
  ZelBasicMarshSolverImp driver(nullptr, 0, 14, 1);
  double* weights = new double[4];
  int count = 9;
  EXPECT_EQ(driver.GetPolyWeight(weights, count, 10.0), 1);
  EXPECT_EQ(weights, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(driver.BuildMatrixOfEnergy(), nullptr);
}

TEST(ZelBasicMarshSolverImpWeights, EnergyMatrixIsDiagonalOfWeightsAtThousand) {
  ZelBasicMarshSolverImp driver(nullptr, 2, 14, 1);
  std::unique_ptr<ZelMathMxNMatrix> e(driver.BuildMatrixOfEnergy());
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->GetNbRows(), 4);
  ASSERT_EQ(e->GetNbColumns(), 4);
  const double diagonal[4] = {0.001, 1, 1, 1};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_EQ(e->GetCoef(i, j), i == j ? diagonal[i] : 0.0);
}

// ---- state without a conditioner
// -----------------------------------------------------------------

TEST(ZelBasicMarshSolverImpState, ConstructionValuesAndMissingConditioner) {
  ZelTraceCapture trace;
  ZelBasicMarshSolverImp driver(nullptr, 2, 14, 1);
  EXPECT_EQ(driver.GetResidu(), 1234567.0);
  EXPECT_EQ(driver.GetEnergy(), -1234567.0);
  EXPECT_EQ(driver.GetCondNumberMinorant(), -666.66);
  EXPECT_EQ(driver.GetMaxDimSystem(), 2900);
  EXPECT_FALSE(driver.IsDone());
  EXPECT_TRUE(driver.IsRadial());
  EXPECT_FALSE(driver.IsUnderConstrained());
  EXPECT_FALSE(driver.IsInterrupted());
  EXPECT_EQ(driver.SolveTI3(), 29);
  EXPECT_EQ(driver.EvalCond(), 29);
  EXPECT_EQ(driver.KeepSolAndSecMember(5), 0);
  EXPECT_EQ(driver.SolveTI2(), 666);
  EXPECT_TRUE(trace.Contains(
      "*** ERROR : ( 666 ) Ptr null found in MathMarsh.m\\src\\ZelBasicMarshSolverImp"));
  EXPECT_EQ(driver.BuildMatrix(), 666);
  EXPECT_EQ(driver.FillMatrix1(), 666);
  int f = 0;
  EXPECT_EQ(driver.BuildAlgoChol1(f), 666);
  double in[2] = {1, 2}, out[2];
  EXPECT_EQ(driver.Multiply(in, out, 1), 666);
  // No system matrix: nothing to measure, the residual stays.
  driver.ForceResidu(3.0);
  EXPECT_EQ(driver.CorrectSolve(in, in, 0, 1), 0);
  EXPECT_EQ(driver.GetResidu(), 3.0);
  trace.Take();
  EXPECT_EQ(driver.EvalEnergy(nullptr, in, 0), 0.0);
  EXPECT_TRUE(trace.Contains("*** ERROR : ( 0 ) Ptr null found in"));
  driver.SetNewFirstMember(false);
  EXPECT_EQ(driver.GetCondNumberMinorant(), -666.66);
  driver.SetNewFirstMember(true);
  EXPECT_EQ(driver.GetCondNumberMinorant(), -666.0);
}

TEST(ZelBasicMarshSolverImpState, ProgressContextReferences) {
  ZelMathProgressContext* progress = new ZelMathProgressContext(StopAtOnce, 0, 100);
  progress->AddRef();
  {
    ZelBasicMarshSolverImp driver(nullptr, 2, 14, 1);
    driver.SetProgressContext(progress);
    driver.SetProgressContext(progress);
    EXPECT_EQ(progress->AddRef(), 3);  // the test's, the driver's, this one
    progress->Release();
    EXPECT_TRUE(driver.IsInterrupted());
    driver.SetProgressContext(nullptr);
    EXPECT_FALSE(driver.IsInterrupted());
    driver.SetProgressContext(progress);
  }
  EXPECT_EQ(progress->AddRef(), 2);  // the driver let its reference go
  progress->Release();
  progress->Release();
}

// ---- the factorisation path
// ----------------------------------------------------------------------

// The solution solves the assembled system: checked by a dense Eigen solve of the driver's own
// matrix and right-hand sides; residual and energy follow from it.
TEST_F(ZelBasicMarshSolverImpTest, FactorisationSolvesTheAssembledSystem) {
  Build(Points(30), 2);
  ASSERT_EQ(_Driver->SolveTI2(), 0) << _Trace.Text();
  ASSERT_TRUE(_Driver->IsDone());
  ASSERT_NE(_Driver->GetFactorisation(), nullptr);
  EXPECT_TRUE(_Trace.Contains("ZelBasicMarshSolverImp::BuildMatrix3 : taille du systeme = 34\n"));
  const int D = _Driver->GetDimension();
  ASSERT_EQ(D, 34);
  EXPECT_EQ(_Driver->GetPolynomialSize(), 4);
  int ppc = 0, lxyzc = 0, lsc = -1;
  _Driver->GetNbConstraints(ppc, lxyzc, lsc);
  EXPECT_EQ(ppc, 30);
  EXPECT_EQ(lxyzc, 0);
  EXPECT_EQ(lsc, 0);

  const ZelMathNxNFullSymMatrix* K = _Driver->GetSystemMatrix();
  Eigen::MatrixXd A(D, D);
  for (int i = 0; i < D; ++i)
    for (int j = 0; j < D; ++j) A(i, j) = K->GetCoef(i, j);
  std::vector<double> rhs(3 * static_cast<std::size_t>(D));
  ASSERT_EQ(_Conditioner->BuildSecondMember(rhs.data(), rhs.data() + D, rhs.data() + 2 * D), 0);
  const double* x = _Driver->GetSolution();
  double energy = 0.0;
  for (int k = 0; k < 3; ++k) {
    const Eigen::VectorXd b = Eigen::Map<const Eigen::VectorXd>(rhs.data() + k * D, D);
    const Eigen::VectorXd expected = A.fullPivLu().solve(b);
    // Within what the conditioning of the system allows (kappa is about 250 here).
    EXPECT_ZEL_SOLVED(Eigen::Map<const Eigen::VectorXd>(x + k * D, D), expected, A) << k;
    for (int i = 0; i < D - 4; ++i) energy += b(i) * x[k * D + i];
  }
  EXPECT_NEAR(_Driver->GetEnergy(), energy, 1e-12 * energy);
  EXPECT_GT(energy, 0.0);
  EXPECT_LE(_Driver->GetResidu(), 1e-10);
  EXPECT_EQ(_Driver->GetKeptPolyCount(0), 4);
  EXPECT_FALSE(_Driver->IsUnderConstrained());
  // The function received the three components.
  for (int i = 0; i < D; ++i)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(_Function->GetSolution()[i][k], x[k * D + i]);
}

// A second solve without SetNewFirstMember reuses the factorisation; with it, rebuilds.
TEST_F(ZelBasicMarshSolverImpTest, RebuildOnlyWhenAsked) {
  Build(Points(20), 2);
  ASSERT_EQ(_Driver->SolveTI2(), 0);
  const CondPositiveChol2* first = _Driver->GetFactorisation();
  _Trace.Take();
  _Driver->ForceResidu(0.0);
  ASSERT_EQ(_Driver->SolveTI2(), 0);
  EXPECT_EQ(_Driver->GetFactorisation(), first);
  EXPECT_FALSE(_Trace.Contains("BuildMatrix3"));
  EXPECT_TRUE(_Driver->IsDone());
  _Driver->SetNewFirstMember(true);
  EXPECT_EQ(_Driver->GetFactorisation(), nullptr);
  EXPECT_EQ(_Driver->GetSystemMatrix(), nullptr);
  EXPECT_EQ(_Driver->GetSolution(), nullptr);
  ASSERT_EQ(_Driver->SolveTI2(), 0);
  EXPECT_TRUE(_Trace.Contains("BuildMatrix3"));
}

// A factorisation of another size than the current system is not used: the system is rebuilt
// (a new conditioner with more constraints, without SetNewFirstMember).
TEST_F(ZelBasicMarshSolverImpTest, AnotherDimensionRebuilds) {
  Build(Points(12), 2);
  ASSERT_EQ(_Driver->SolveTI2(), 0);
  ASSERT_EQ(_Driver->GetDimension(), 16);
  Build(Points(25), 2);
  _Trace.Take();
  ASSERT_EQ(_Driver->SolveTI2(), 0);
  EXPECT_TRUE(_Trace.Contains("taille du systeme = 29\n"));
  EXPECT_EQ(const_cast<CondPositiveChol2*>(_Driver->GetFactorisation())->GetDim(), 29);
  EXPECT_LE(_Driver->GetResidu(), 1e-10);
}

// Points on the plane z = 0 do not determine the z monomial: one direction is dropped, and
// the kept count is handed over to the next factorisation while the polynomial size stays.
TEST_F(ZelBasicMarshSolverImpTest, KeptPolynomialCountCarriesOver) {
  std::vector<ZelMathVector> flat;
  for (const ZelMathVector& p : Points(20)) flat.emplace_back(p.GetX(), p.GetY(), 0.0);
  Build(flat, 2);
  ASSERT_EQ(_Driver->SolveTI2(), 0);
  EXPECT_TRUE(_Driver->IsUnderConstrained());
  EXPECT_EQ(_Driver->GetKeptPolyCount(0), 3);
  Build(Points(20), 2);
  _Driver->SetNewFirstMember(true);
  ASSERT_EQ(_Driver->SolveTI2(), 0);
  EXPECT_EQ(_Driver->GetFactorisation()->GetMinimumKept(), 3);
  EXPECT_EQ(_Driver->GetKeptPolyCount(0), 4);
  EXPECT_FALSE(_Driver->IsUnderConstrained());
  // A new polynomial size starts again from 0 (level 12 and above).
  Build(Points(30), 3);
  _Driver->SetNewFirstMember(true);
  ASSERT_EQ(_Driver->SolveTI2(), 0);
  EXPECT_EQ(_Driver->GetFactorisation()->GetMinimumKept(), 0);
  EXPECT_EQ(_Driver->GetKeptPolyCount(0), 10);
}

// The reduction mode of the factorisation comes from the level and the kernel level.
struct ModeCase {
  short level;
  short kernelLevel;
  int mode;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << "level=" << c.level << " kernelLevel=" << c.kernelLevel;
}

class ZelBasicMarshSolverImpMode : public ZelBasicMarshSolverImpTest,
                                   public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ZelBasicMarshSolverImpMode, FromLevels) {
  const ModeCase& c = GetParam();
  Build(Points(15), 2, c.level, c.kernelLevel);
  ASSERT_EQ(_Driver->SolveTI2(), 0) << _Trace.Text();
  ASSERT_NE(_Driver->GetFactorisation(), nullptr);
  EXPECT_EQ(_Driver->GetFactorisation()->GetLevel(), c.mode);
}

INSTANTIATE_TEST_SUITE_P(Levels, ZelBasicMarshSolverImpMode,
                         ::testing::Values(ModeCase{0, 5, 0}, ModeCase{5, 5, 1}, ModeCase{11, 0, 1},
                                           ModeCase{12, 0, 2}, ModeCase{14, 1, 2},
                                           ModeCase{14, 3, 3}));

// ---- the rescue path ---------------------------------------------------------------------------

// Above order 6 no factorisation is attempted; the regularised inverse solves the system.
TEST_F(ZelBasicMarshSolverImpTest, OrderSevenUsesTheRescueInverse) {
  Build(Points(100), 7);
  ASSERT_EQ(_Driver->SolveTI2(), 0) << _Trace.Text();
  EXPECT_TRUE(_Driver->IsDone());
  EXPECT_EQ(_Driver->GetFactorisation(), nullptr);
  ASSERT_NE(_Driver->GetRescueInverse(), nullptr);
  EXPECT_TRUE(_Trace.Contains("SolveTI2 : Echec d'algo Chol\n"));
  // Degree 0, 1 and 2 entries of the regularised diagonal (100 centres >= 84 monomials).
  const ZelMathNxNFullSymMatrix* K = _Driver->GetSystemMatrix();
  EXPECT_EQ(K->GetCoef(100, 100), 0.0);   // 1
  EXPECT_EQ(K->GetCoef(101, 101), 1e-8);  // z
  EXPECT_EQ(K->GetCoef(102, 102), 0.01);  // z^2
  EXPECT_LE(_Driver->GetResidu(), 1e-6);
  // The next solve uses the inverse again, without rebuilding.
  _Trace.Take();
  ASSERT_EQ(_Driver->SolveTI2(), 0);
  EXPECT_FALSE(_Trace.Contains("BuildMatrix3"));
  EXPECT_TRUE(_Driver->IsDone());
}

TEST_F(ZelBasicMarshSolverImpTest, RefusedRescue) {
  Build(Points(100), 7);
  _Driver->SetRatrapMode(true);
  EXPECT_EQ(_Driver->SolveTI2(), 33);
  EXPECT_TRUE(_Trace.Contains("****ERROR: Rattrapage non implemente rc = 33\n"));
  EXPECT_FALSE(_Driver->IsDone());
}

// The regularised diagonal of the polynomial block: 0 for the constant, 1e-8 for the linear
// monomials, and 0.01 above, or 1.0 when directions were dropped or the centres are fewer than
// the monomials.
struct RegularisationCase {
  const char* name;
  int nbPoints;
  int order;
  int rankDeficit;
  double linear;
  double quadratic;  // unused for order 2
};

void PrintTo(const RegularisationCase& c, std::ostream* os) { *os << c.name; }

class ZelBasicMarshSolverImpRegularisation
    : public ZelBasicMarshSolverImpTest,
      public ::testing::WithParamInterface<RegularisationCase> {};

TEST_P(ZelBasicMarshSolverImpRegularisation, Diagonal) {
  const RegularisationCase& c = GetParam();
  Build(Points(c.nbPoints), c.order);
  _Driver->SolveTI2();
  Peer::DropFactorisation(*_Driver);
  ASSERT_EQ(Peer::Rescue(*_Driver, c.rankDeficit), 0);
  const ZelMathNxNFullSymMatrix* K = _Driver->GetSystemMatrix();
  const int first = c.nbPoints;
  const auto monomials = Monomials(c.order);
  for (std::size_t m = 0; m < monomials.size(); ++m) {
    const int degree = monomials[m][0] + monomials[m][1] + monomials[m][2];
    const double expected = degree == 0 ? 0.0 : degree == 1 ? c.linear : c.quadratic;
    const int row = first + static_cast<int>(m);
    EXPECT_EQ(K->GetCoef(row, row), expected) << m;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZelBasicMarshSolverImpRegularisation,
    ::testing::Values(RegularisationCase{"OneCentreOrderTwo", 1, 2, 0, 1e-8, 0.0},
                      RegularisationCase{"Determined", 20, 3, 0, 1e-8, 0.01},
                      RegularisationCase{"RankDeficit", 20, 3, 1, 1e-8, 1.0},
                      RegularisationCase{"FewCentres", 8, 3, 0, 1e-8, 1.0}),
    [](const ::testing::TestParamInfo<RegularisationCase>& info) { return info.param.name; });

// ---- other modes and failures
// ---------------------------------------------------------------------

TEST_F(ZelBasicMarshSolverImpTest, DirectModeCopiesTheRightHandSides) {
  Build(Points(10), 2);
  ASSERT_EQ(_Driver->SolveTI2(), 0);
  Peer::SetDirectMode(*_Driver, true);
  _Trace.Take();
  ASSERT_EQ(_Driver->SolveTI2(), 0);
  const std::string text = _Trace.Text();
  int count = 0;
  for (std::size_t at = text.find(" On est en mode Direct !! \n"); at != std::string::npos;
       at = text.find(" On est en mode Direct !! \n", at + 1))
    ++count;
  EXPECT_EQ(count, 3);
  const int D = _Driver->GetDimension();
  std::vector<double> rhs(3 * static_cast<std::size_t>(D));
  _Conditioner->BuildSecondMember(rhs.data(), rhs.data() + D, rhs.data() + 2 * D);
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < D - 4; ++i) EXPECT_EQ(_Driver->GetSolution()[k * D + i], rhs[k * D + i]);
}

TEST_F(ZelBasicMarshSolverImpTest, LSRecordsAreRefused) {
  Build(Points(10), 2, 14, 1, nullptr, true);
  EXPECT_EQ(_Driver->SolveTI2(), 101);
  EXPECT_TRUE(_Trace.Contains("****ERROR: bad call To SolveTI2 rc = 101"));
  EXPECT_FALSE(_Driver->IsDone());
}

// A function with a symmetry plane needs the odd factorisation, which this driver never builds.
TEST_F(ZelBasicMarshSolverImpTest, SymmetricProblemHasNoOddFactorisation) {
  std::vector<ZelMathVector> above;
  for (const ZelMathVector& p : Points(12)) above.emplace_back(p.GetX(), p.GetY(), 1.5 + p.GetZ());
  const ZelMathPlane plane;
  Build(above, 2, 14, 1, &plane);
  ASSERT_FALSE(_Driver->IsRadial());
  EXPECT_EQ(_Driver->SolveTI2(), 666);
  EXPECT_FALSE(_Driver->IsDone());
}

TEST_F(ZelBasicMarshSolverImpTest, InterruptedFactorisation) {
  Build(Points(20), 2);
  ZelMathProgressContext* progress = new ZelMathProgressContext(StopAtOnce, 0, 100);
  _Driver->SetProgressContext(progress);
  EXPECT_EQ(_Driver->SolveTI2(), 110);
  EXPECT_FALSE(_Driver->IsDone());
  // The first poll comes from the assembly, which reports on the first sub-range.
  EXPECT_TRUE(_Trace.Contains("****ERROR: Interrupt rc = 110"));
  EXPECT_EQ(_Driver->GetRescueInverse(), nullptr);
  _Driver->SetProgressContext(nullptr);
}

// A solve that fails after a successful one is not done (nothing of the old solve remains
// marked as the result).
TEST_F(ZelBasicMarshSolverImpTest, AFailedSolveIsNeverDone) {
  Build(Points(20), 2);
  ASSERT_EQ(_Driver->SolveTI2(), 0);
  ASSERT_TRUE(_Driver->IsDone());
  _Driver->SetConditionner(nullptr);
  EXPECT_EQ(_Driver->SolveTI2(), 666);
  EXPECT_FALSE(_Driver->IsDone());
}

TEST_F(ZelBasicMarshSolverImpTest, NegativeEnergyIsReportedAsZero) {
  Build(Points(10), 2);
  ASSERT_EQ(_Driver->SolveTI2(), 0);
  const int D = _Driver->GetDimension();
  std::vector<double> rhs(static_cast<std::size_t>(D), 1.0), x(static_cast<std::size_t>(D), -1.0);
  EXPECT_EQ(_Driver->EvalEnergy(rhs.data(), x.data(), 4), 0.0);
  EXPECT_TRUE(
      _Trace.Contains("ZelBasicMarshSolverImp::EvalEnergy : @@@ Energy negative !!! : -10\n"));
  x.assign(x.size(), 0.5);
  EXPECT_DOUBLE_EQ(_Driver->EvalEnergy(rhs.data(), x.data(), 4), 5.0);
  // No odd matrix: Multiply refuses the odd product.
  EXPECT_EQ(_Driver->Multiply(rhs.data(), x.data(), 0), 666);
}

TEST_F(ZelBasicMarshSolverImpTest, CopyStartsEmpty) {
  Build(Points(10), 2, 14, 3);
  _Driver->SetRatrapMode(true);
  _Driver->SetUpdate(true);
  _Driver->SetMaxDimSystem(77);
  _Driver->ForceKeepResidu(0.5);
  ASSERT_EQ(_Driver->SolveTI2(), 0);
  const ZelBasicMarshSolverImp copy(*_Driver);
  EXPECT_EQ(copy.GetConditionner(), nullptr);
  EXPECT_EQ(copy.GetSystemMatrix(), nullptr);
  EXPECT_EQ(copy.GetFactorisation(), nullptr);
  EXPECT_EQ(copy.GetSolution(), nullptr);
  EXPECT_FALSE(copy.IsDone());
  EXPECT_EQ(copy.GetOrder(), 2);
  EXPECT_EQ(copy.GetLevel(), 14);
  EXPECT_EQ(copy.GetKernelLevel(), 3);
  EXPECT_EQ(copy.GetMaxDimSystem(), 77);
  EXPECT_EQ(copy.GetDimension(), 14);
  EXPECT_EQ(copy.GetKeptPolyCount(0), 4);
  EXPECT_TRUE(copy.IsRatrapRefused());
  EXPECT_TRUE(copy.IsUpdate());
  EXPECT_TRUE(copy.IsMute());
  EXPECT_EQ(copy.GetKeptResidu(), 0.5);
  EXPECT_EQ(copy.GetResidu(), 1234567.0);
  EXPECT_EQ(copy.GetEnergy(), -1234567.0);
}
