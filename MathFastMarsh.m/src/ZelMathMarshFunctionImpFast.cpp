// Fast evaluation mode of ZelMathMarshFunctionImp: the radial part of the value taken from
// multipole partitions (ZelFMMControl) of the normalised sources instead of the direct sum.
//
// The built-in kernel of exponent k is s r^(2k - 3) (s = -1 for an even order, +1 for an odd
// one): a polyharmonic kernel of degree nu = k - 1, so the radial part is s V(x'), V the
// partition's potential sum_i C_i r^(2 nu - 1). With an asymptotic kernel object phi the
// partition sums -phi (nu = 0, far form A + B/r), and the radial part is -V(x').
//
// Each component of the value has its own charges: a partition is built for every component
// whose radial coefficients are not all zero (the first one always), over the same sources, so
// that the three have the same tree; a component whose charges equal those of an earlier one
// shares its partition. In symmetric mode every source also acts through its mirror image
// (x, y, -z), with the z charge negated, as in the direct sum.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "ZelFMMControl.h"
#include "ZelFMMFunctionWorkshop.h"
#include "ZelFMMParticleCollection.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathMarshExternAsymptoticFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelNuvOutput.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelMathMarshFunctionImp";

namespace {

// Order of the expansions of a function's partitions.
constexpr int kFastOrder = 11;
// Largest polyharmonic degree of the kernel that fast mode takes (order 11 >= 2 nu).
constexpr int kMaxFastNu = 5;

// Leaf size: grows with the number of sources so that depth and direct sums stay balanced.
int MaxPerLeaf(int n) {
  return std::min(1500, std::max(150, n / 400));
}

// Charges of component c (0 x, 1 y, 2 z) of the radial coefficients, with the mirror images
// after the sources in symmetric mode.
std::vector<double> ComponentCharges(const ZelMathVector* coefficients, int n, int c,
                                     bool symmetric) {
  std::vector<double> q(static_cast<std::size_t>(symmetric ? 2 * n : n));
  for (int i = 0; i < n; ++i) {
    q[i] = coefficients[i][c];
    if (symmetric) q[n + i] = c == 2 ? -q[i] : q[i];
  }
  return q;
}

bool AllZero(const std::vector<double>& q) {
  for (double v : q)
    if (v != 0.0) return false;
  return true;
}

}  // namespace

void ZelMathMarshFunctionImp::DestroyFastEval() {
  ZelFMMControl* all[3] = {_FastEval, _FastEvalYZ[0], _FastEvalYZ[1]};
  for (int c = 0; c < 3; ++c) {
    bool shared = false;
    for (int e = 0; e < c; ++e) shared = shared || all[e] == all[c];
    if (!shared) delete all[c];
  }
  _FastEval = _FastEvalYZ[0] = _FastEvalYZ[1] = nullptr;
}

bool ZelMathMarshFunctionImp::IsFastModeAvailable() const {
  if (_Order > 2 || _MaxDerivativeOrder > 0 || _Metric || _MultiQuadC2 > 0.0) return false;
  if (!HasKernelObject()) return true;
  return _Kernel && _Kernel->IsAKindOf("ZelMathMarshExternAsymptoticFunction");
}

int ZelMathMarshFunctionImp::SetFastEvalMode(bool on, double tolerance,
                                             ZelMathProgressContext* progress) {
  if (!on) {
    DestroyFastEval();
    return 0;
  }
  if (!IsFastModeAvailable())
    return ZelMathErrorMessg("Fast Mode not authorized", 100, kFile, __LINE__);
  // A tolerance that is not a positive number has no meaning for the error estimates.
  if (!(tolerance > 0.0) || !std::isfinite(tolerance))
    return ZelMathErrorMessg("Fast Mode tolerance must be a positive number", 1, kFile, __LINE__);
  _FastTol = tolerance;
  // Already on: the partitions built for the earlier tolerance stay.
  if (_FastEval) return 0;
  return ComputeFMM(progress);
}

bool ZelMathMarshFunctionImp::GetFastEvalMode(double& tolerance) const {
  if (!_FastEval) return false;
  tolerance = _FastTol;
  return true;
}

int ZelMathMarshFunctionImp::UpdateFastCoef(double tolerance, ZelMathProgressContext* progress) {
  if (tolerance > 0.0 && std::isfinite(tolerance)) _FastTol = tolerance;
  if (!_FastEval) return 0;
  DestroyFastEval();
  return ComputeFMM(progress);
}

int ZelMathMarshFunctionImp::ComputeFMM(ZelMathProgressContext* progress) {
  DestroyFastEval();
  // The arrays the expansions are built from.
  const int n = _NbSources;
  if (!_Sources || !_Coefficients || n < 0 || _NbCoefficients < n)
    return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  // Derivative constraints, elements and the Wu view have no expansion.
  if (_MaxDerivativeOrder > 0 || _SolElem || _WuView)
    return ZelMathErrorMessg("case Not implemented", 33, kFile, __LINE__);
  // A rebuild after a setter (multiquadric parameter, metric, kernel) that made fast mode
  // unavailable ends it.
  if (!IsFastModeAvailable())
    return ZelMathErrorMessg("Fast Mode not authorized", 100, kFile, __LINE__);
  // Polyharmonic degree of the kernel; the built-in kernel needs an exponent of 1 or more.
  const bool asymptotic = _Kernel && _AsymptoticView;
  const int nu = asymptotic ? 0 : _KernelExponent - 1;
  // The expansions serve the degrees 0 to kMaxFastNu; a larger exponent (a record may carry
  // any) would need an order, and tables, that grow with it.
  if (nu < 0 || nu > kMaxFastNu)
    return ZelMathErrorMessg("case Not implemented", 33, kFile, __LINE__);
  // Sources that are not finite numbers would give a partition without meaning.
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(_Sources[i].GetX()) || !std::isfinite(_Sources[i].GetY()) ||
        !std::isfinite(_Sources[i].GetZ()))
      return ZelMathErrorMessg("Fast Mode needs finite sources", 1, kFile, __LINE__);
  const int count = _Symmetric ? 2 * n : n;
  std::vector<double> charges[3];
  for (int c = 0; c < 3; ++c) charges[c] = ComponentCharges(_Coefficients, n, c, _Symmetric);
  ZelFMMControl* built[3] = {nullptr, nullptr, nullptr};
  int rc = 0;
  for (int c = 0; c < 3 && rc == 0; ++c) {
    // A component of zero charges contributes nothing (the first is built all the same: fast
    // mode is on exactly while its partition exists); one equal to an earlier one shares it.
    if (c > 0 && AllZero(charges[c])) continue;
    for (int e = 0; e < c && !built[c]; ++e)
      if (built[e] && charges[e] == charges[c]) built[c] = built[e];
    if (built[c]) continue;
    // The workshop of the degree.
    ZelFMMFunctionWorkshop* workshop =
        ZelFMMFunctionWorkshop::CreatePolyHarmonicsSymWorkshop(nu, kFastOrder);
    if (!workshop) {
      rc = ZelMathErrorPtrNULL(kFile, __LINE__, 666);
      break;
    }
    workshop->SetProgressContext(progress);
    // The particles: the sources (and their mirrors) with this component's charges.
    auto* collection = new (std::nothrow) ZelFMMParticleCollection(count);
    if (!collection || (count > 0 && !collection->GetQArray())) {
      if (collection) collection->Release();
      workshop->Release();
      rc = ZelMathErrorPtrNULL(kFile, __LINE__, 666);
      break;
    }
    for (int i = 0; i < n; ++i) {
      const ZelMathVector& s = _Sources[i];
      collection->SetSource(i, s);
      if (_Symmetric) collection->SetSource(n + i, ZelMathVector(s.GetX(), s.GetY(), -s.GetZ()));
    }
    for (int i = 0; i < count; ++i) collection->SetQ(i, charges[c][i]);
    // The partition and its expansions.
    built[c] = ZelFMMControl::CreateMultiLevelSpacePartition(
        collection, workshop, MaxPerLeaf(count), 0.0, _FastTol, asymptotic ? _Kernel : nullptr);
    collection->Release();
    workshop->Release();
    if (!built[c]) {
      rc = ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    } else if (built[c]->GetBuildStatus() != 0) {
      // An interrupted or failed build would evaluate wrongly: fast mode stays off.
      rc = built[c]->GetBuildStatus();
      if (rc != 110) rc = ZelMathErrorPtrNULL(kFile, __LINE__, 666);
    }
  }
  _FastEval = built[0];
  _FastEvalYZ[0] = built[1];
  _FastEvalYZ[1] = built[2];
  if (rc != 0) DestroyFastEval();
  return rc;
}

int ZelMathMarshFunctionImp::FMMEvaluate(const ZelMathVector& x, ZelMathVector& value) const {
  value.SetCoord(0.0, 0.0, 0.0);
  if (!_Coefficients || !_Valid || !_Derx || !_Dery || !_Derz || !_Sources || !_FastEval ||
      _NbCoefficients < _NbSources + GetNumberOfMonomials())
    return ZelMathErrorPtrNULL(kFile, __LINE__, 1);
  // The point in scaled units.
  ZelMathVector u;
  NormalisePoint(x, u);
  const ZelMathPoint p(u.GetX(), u.GetY(), u.GetZ());
  double sum[3] = {0.0, 0.0, 0.0};
  // Radial part.
  if (!_PolynomialOnly) {
    const double sign = (_Kernel && _AsymptoticView) ? -1.0 : (_Order % 2 != 0 ? 1.0 : -1.0);
    const ZelFMMControl* controls[3] = {_FastEval, _FastEvalYZ[0], _FastEvalYZ[1]};
    double v[3] = {0.0, 0.0, 0.0};
    for (int c = 0; c < 3; ++c) {
      if (!controls[c]) continue;
      int e = 0;
      while (e < c && controls[e] != controls[c]) ++e;
      v[c] = e < c ? v[e] : controls[c]->Evaluate(p);
      sum[c] = sign * v[c];
    }
  }
  // Polynomial part, as in the direct evaluation.
  if (!_RadialOnly && _Order >= 1) AddPolynomialPart(u, 0, 0, 0, sum);
  // Back to the caller's units.
  const double f = _ScalePowers[0];
  value.SetCoord(sum[0] * f, sum[1] * f, sum[2] * f);
  return 0;
}
