// Symmetric polyharmonic workshop: recycling of expansions, the shared translation tables and
// the outer-to-outer translation in its two stages.
#include "ZelFMMPolyHarmonicsSymWorkshop.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <new>

#include "ZelFMMPolyHarmonicsExpansion.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathProgressContext.h"
#include "ZelNuvOutput.h"
#include "ZelSphericalHarmonics.h"

static const char* const kFile = "MathFastMarsh.m\\src\\ZelFMMPolyHarmonicsSymWorkshop";

namespace {

constexpr int kHarmonicsOrder = 40;
constexpr int kMinTableSize = 40;
constexpr int kPollPeriod = 100;
constexpr int kWrongType = 100;

// The published tables and the lock that serialises their rebuilding (readers only copy the
// pointer under it).
struct SharedTables {
  std::mutex Mutex;
  std::shared_ptr<const ZelFMMTranslationTables> Tables =
      std::make_shared<const ZelFMMTranslationTables>();
};

SharedTables& Shared() {
  static SharedTables shared;
  return shared;
}

void FillSqrt(ZelFMMTranslationTables& t, int N) {
  t.SqrtSize = N;
  t.Sqrt.resize(static_cast<std::size_t>(N) + 1);
  for (int i = 0; i <= N; ++i) t.Sqrt[i] = std::sqrt(static_cast<double>(i));
}

// T[0][0] = 1, T[n][0] = -T[n-1][0] / n, T[n][m] = T[n][m-1] sqrt((n-m+1) / (n+m)).
void FillCoef(ZelFMMTranslationTables& t, int N) {
  t.CoefSize = N;
  t.Coef.resize(static_cast<std::size_t>(N + 1) * (N + 2) / 2);
  for (int n = 0; n <= N; ++n) {
    double* row = t.Coef.data() + n * (n + 1) / 2;
    row[0] = n == 0 ? 1.0 : -t.Coef[(n - 1) * n / 2] / n;
    for (int m = 1; m <= n; ++m)
      row[m] = row[m - 1] * std::sqrt(static_cast<double>(n - m + 1) / (n + m));
  }
}

// Rebuilds one table when it holds less than asked (or less than twice the order, or 40).
void GrowTable(bool sqrtTable, int requested, int order) {
  SharedTables& shared = Shared();
  std::lock_guard<std::mutex> lock(shared.Mutex);
  const ZelFMMTranslationTables& now = *shared.Tables;
  const int held = sqrtTable ? now.SqrtSize : now.CoefSize;
  if (held >= requested && held >= 2 * order && held >= kMinTableSize) return;
  const int N = std::max({requested, 2 * order, kMinTableSize, held});
  auto next = std::make_shared<ZelFMMTranslationTables>(now);
  if (sqrtTable)
    FillSqrt(*next, N);
  else
    FillCoef(*next, N);
  shared.Tables = std::move(next);
}

// Complex helpers on (re, im) pairs.
struct Cx {
  double Re = 0.0;
  double Im = 0.0;
};
inline Cx Mul(Cx a, Cx b) {
  return {a.Re * b.Re - a.Im * b.Im, a.Re * b.Im + a.Im * b.Re};
}
inline Cx Conj(Cx a) {
  return {a.Re, -a.Im};
}

// A layer in the symmetric layout over degrees 0..N.
struct Layer {
  std::vector<double> Re, Im;
  explicit Layer(int N = -1) { Resize(N); }
  void Resize(int N) {
    const std::size_t size = N < 0 ? 0 : static_cast<std::size_t>(N + 1) * (N + 2) / 2;
    Re.assign(size, 0.0);
    Im.assign(size, 0.0);
  }
  Cx At(int n, int m) const {
    const int pos = n * (n + 1) / 2 + m;
    return {Re[pos], Im[pos]};
  }
};

// Geometry of the shift d = cS - cD.
struct Shift {
  double Rho, C, S;
  Cx E, EBar;  // e^(i phi'), phi' = atan2(-dy, -dx)
};

// The ladder of layer U (source layer k, top degree top = p - 2k) at (n, m): A collects the
// degree-n part of (rho^2 - 2 y.d) U for the same power of |y|, B that of |y|^2 U and of the
// other half of -2 y.d U for the next power.
void Ladder(const ZelFMMTranslationTables& t, const Layer& U, const Shift& d, int k, int top, int n,
            int m, Cx& A, Cx& B) {
  if (m < 0 || m > n || n < 0 || n > top) {
    ZelNuvOutput::GetOut() << "error in suite calculation k=" << k << " n=" << n << " m=" << m
                           << " order=" << top + 2 * k << "\n";
    if (m < 0) ZelNuvOutput::GetOut() << "[EE]m < 0 \n";
    if (m > n) ZelNuvOutput::GetOut() << "[EE]m > n \n";
    if (n < 0) ZelNuvOutput::GetOut() << "[EE]n<0 \n";
    if (n > top) ZelNuvOutput::GetOut() << "[EE]n > order-2k\n";
    A = B = Cx();
    return;
  }
  const double* sq = t.Sqrt.data();
  const double rho = d.Rho;
  const Cx u = U.At(n, m);
  A = {rho * rho * u.Re, rho * rho * u.Im};
  if (n < top) {
    const double a = 1.0 / (2 * n + 3);
    const double zc = -2.0 * rho * d.C * sq[n + m + 1] * sq[n - m + 1] * a;
    const Cx up = U.At(n + 1, m);
    A.Re += zc * up.Re;
    A.Im += zc * up.Im;
    Cx lower;  // e-bar U(n+1, m-1) with its factor
    if (m >= 1) {
      const double f = rho * d.S * sq[n - m + 2] * sq[n - m + 1] * a;
      lower = Mul(d.EBar, U.At(n + 1, m - 1));
      lower.Re *= f;
      lower.Im *= f;
    } else {
      const double f = -rho * d.S * sq[n + 2] * sq[n + 1] * a;
      lower = Mul(d.EBar, Conj(U.At(n + 1, 1)));
      lower.Re *= f;
      lower.Im *= f;
    }
    const double fr = -rho * d.S * sq[n + m + 2] * sq[n + m + 1] * a;
    const Cx raise = Mul(d.E, U.At(n + 1, m + 1));
    A.Re += lower.Re + fr * raise.Re;
    A.Im += lower.Im + fr * raise.Im;
  }
  B = u;
  if (n >= 1) {
    const double b = 1.0 / (2 * n - 1);
    if (m <= n - 1) {
      const double zc = -2.0 * rho * d.C * sq[n + m] * sq[n - m] * b;
      const Cx down = U.At(n - 1, m);
      B.Re += zc * down.Re;
      B.Im += zc * down.Im;
    }
    if (m >= 1) {
      const double f = -rho * d.S * sq[n + m] * sq[n + m - 1] * b;
      const Cx v = Mul(d.EBar, U.At(n - 1, m - 1));
      B.Re += f * v.Re;
      B.Im += f * v.Im;
    } else if (n >= 2) {
      const double f = rho * d.S * sq[n] * sq[n - 1] * b;
      const Cx v = Mul(d.EBar, Conj(U.At(n - 1, 1)));
      B.Re += f * v.Re;
      B.Im += f * v.Im;
    }
    if (m + 1 <= n - 1) {
      const double f = rho * d.S * sq[n - m - 1] * sq[n - m] * b;
      const Cx v = Mul(d.E, U.At(n - 1, m + 1));
      B.Re += f * v.Re;
      B.Im += f * v.Im;
    }
  }
}

}  // namespace

// --- the abstract workshop ---------------------------------------------------------------

ZelFMMFunctionWorkshop::~ZelFMMFunctionWorkshop() = default;

ZelFMMFunctionWorkshop* ZelFMMFunctionWorkshop::CreatePolyHarmonicsSymWorkshop(int nu, int p) {
  return new (std::nothrow) ZelFMMPolyHarmonicsSymWorkshop(nu, p);
}

// --- construction, tables, order ------------------------------------------------------------

std::shared_ptr<const ZelFMMTranslationTables> ZelFMMPolyHarmonicsSymWorkshop::GetSharedTables() {
  SharedTables& shared = Shared();
  std::lock_guard<std::mutex> lock(shared.Mutex);
  return shared.Tables;
}

ZelFMMPolyHarmonicsSymWorkshop::ZelFMMPolyHarmonicsSymWorkshop(int nu, int p) {
  if (nu < 0) {
    ZelMathErrorMessg("Error negative value received for Nu in PolyHarm constructor", 10, kFile,
                      __LINE__);
    nu = 0;
  }
  _Nu = nu;
  _Order = std::max(p, 2 * nu);
  _Harmonics = new ZelSphericalHarmonics(kHarmonicsOrder);
  BuildSqrtTable(2 * _Order);
  BuildTranslationTable(2 * _Order);
}

ZelFMMPolyHarmonicsSymWorkshop::~ZelFMMPolyHarmonicsSymWorkshop() {
  if (_Progress) _Progress->Release();
  if (_Harmonics) _Harmonics->Release();
}

void ZelFMMPolyHarmonicsSymWorkshop::BuildSqrtTable(int size) {
  GrowTable(true, size, _Order);
}

void ZelFMMPolyHarmonicsSymWorkshop::BuildTranslationTable(int size) {
  GrowTable(false, size, _Order);
}

int ZelFMMPolyHarmonicsSymWorkshop::ChangeOrder(int p) {
  _Order = std::max(p, 2 * _Nu);
  BuildSqrtTable(2 * _Order);
  BuildTranslationTable(2 * _Order);
  return 0;
}

void ZelFMMPolyHarmonicsSymWorkshop::SetProgressContext(ZelMathProgressContext* progress) {
  if (progress) progress->AddRef();
  if (_Progress) _Progress->Release();
  _Progress = progress;
}

// --- recycling ----------------------------------------------------------------------------------

ZelAbstractExpansion* ZelFMMPolyHarmonicsSymWorkshop::ResetExtFunction(ZelAbstractExpansion* E) {
  ++_CallCount;
  if (_Progress && _CallCount % kPollPeriod == 0 && _Progress->SetProgressValue(0.0)) {
    ZelMathErrorMessg("Interrupt", ZelMathMarsh_Interrupted, kFile, __LINE__);
    return nullptr;
  }
  if (!E)
    return ZelAbstractExpansion::CreatePolyHarmonicsExpansionSym(ZelAbstractExpansion::Outer, _Nu,
                                                                 _Order, _Harmonics);
  if (E->GetOrder() != _Order) {
    E->ChangeOrder(_Order);
  } else if (auto* poly = dynamic_cast<ZelFMMPolyHarmonicsExpansion*>(E)) {
    poly->Reset();
  } else {
    E->ChangeOrder(_Order);
  }
  return E;
}

// --- translation ----------------------------------------------------------------------------

void ZelFMMPolyHarmonicsSymWorkshop::ReExpandLayer(const ZelFMMTranslationTables& t,
                                                   const double* sre, const double* sim, int j,
                                                   double rho, double cosTheta, double phi,
                                                   double* gre, double* gim) const {
  const int N = _Order - 2 * j;
  // Yk^l (0 <= l <= k <= N) at the shift's direction, and rho^k.
  Layer Y(N);
  std::vector<double> rhoK(static_cast<std::size_t>(N) + 1, 1.0);
  for (int k = 0; k <= N; ++k) {
    if (k > 0) rhoK[k] = rhoK[k - 1] * rho;
    for (int l = 0; l <= k; ++l) {
      const int pos = k * (k + 1) / 2 + l;
      _Harmonics->GetHarmonic(k, l, cosTheta, phi, Y.Re[pos], Y.Im[pos]);
    }
  }
  for (int n = 0; n <= N; ++n) {
    for (int m = 0; m <= n; ++m) {
      const double tnm = t.T(n, m);
      double gr = 0.0, gi = 0.0;
      for (int k = 0; k <= n && (k == 0 || rho != 0.0); ++k) {
        const int nk = n - k;
        const int lLow = std::max(-k, m - nk);
        const int lHigh = std::min(k, m + nk);
        for (int l = lLow; l <= lHigh; ++l) {
          const int ml = m - l;
          const int aml = ml < 0 ? -ml : ml;
          const int al = l < 0 ? -l : l;
          // S's entry of degree n - k and order m - l (conjugate of the stored one for m - l <= 0).
          const int sp = nk * (nk + 1) / 2 + aml;
          const Cx s = {sre[sp], ml > 0 ? sim[sp] : -sim[sp]};
          // Yk^(-l): the conjugate of Yk^l for l >= 0, Yk^|l| for l < 0.
          const int yp = k * (k + 1) / 2 + al;
          const Cx y = {Y.Re[yp], l >= 0 ? -Y.Im[yp] : Y.Im[yp]};
          const int e = m - al - aml;  // always even
          const double sigma = (e % 4 == 0) ? 1.0 : -1.0;
          const double f = sigma * t.T(nk, aml) * t.T(k, al) / tnm * rhoK[k];
          const Cx sy = Mul(s, y);
          gr += f * sy.Re;
          gi += f * sy.Im;
        }
      }
      gre[n * (n + 1) / 2 + m] = gr;
      gim[n * (n + 1) / 2 + m] = gi;
    }
  }
}

int ZelFMMPolyHarmonicsSymWorkshop::TranslateOuterToOuter(const ZelAbstractExpansion* S,
                                                          ZelAbstractExpansion* D) {
  if (!S || !D) return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_InternalFailure);
  if (S->GetType() != ZelAbstractExpansion::Outer || D->GetType() != ZelAbstractExpansion::Outer)
    return ZelMathErrorMessg("[EE]wrong type of expansion given as argument", kWrongType, kFile,
                             __LINE__);
  // Only symmetric expansions of this workshop's degree and order share its layout.
  const auto* src = dynamic_cast<const ZelFMMPolyHarmonicsExpansionSym*>(S);
  auto* dst = dynamic_cast<ZelFMMPolyHarmonicsExpansionSym*>(D);
  if (!src || !dst || src->GetNu() != _Nu || dst->GetNu() != _Nu || src->GetOrder() != _Order ||
      dst->GetOrder() != _Order)
    return ZelMathErrorMessg("[EE]wrong type of expansion given as argument", kWrongType, kFile,
                             __LINE__);
  // The destination's radius covers the source's.
  const ZelMathVector dv = S->GetOrigin() - D->GetOrigin();
  const double rho = dv.GetNorm();
  dst->SetRadius(std::max(dst->GetRadius(), src->GetRadius() + rho));
  // An empty source adds nothing.
  if (!src->HasCoefficients()) {
    ZelNuvOutput::GetOut() << "[EE] empty coef array given as argument\n";
    return 0;
  }
  dst->AddToChargeSum(src->GetChargeSum());
  // The tables this translation reads, covering twice the order (the ladder reads square
  // roots up to n + m + 2 <= 2p, stage one rows up to p).
  std::shared_ptr<const ZelFMMTranslationTables> tables = GetSharedTables();
  if (tables->SqrtSize < 2 * _Order || tables->CoefSize < 2 * _Order) {
    BuildSqrtTable(2 * _Order);
    BuildTranslationTable(2 * _Order);
    tables = GetSharedTables();
  }
  const ZelFMMTranslationTables& t = *tables;
  Shift d;
  d.Rho = rho;
  d.C = rho > 0.0 ? dv.GetZ() / rho : 0.0;
  d.S = std::sqrt(std::max(0.0, 1.0 - d.C * d.C));
  const double phiD = std::atan2(dv.GetY(), dv.GetX());
  const double phiE = std::atan2(-dv.GetY(), -dv.GetX());
  d.E = {std::cos(phiE), std::sin(phiE)};
  d.EBar = Conj(d.E);
  const int p = _Order;
  const int nu = _Nu;
  // Stage one.
  std::vector<Layer> G(static_cast<std::size_t>(nu) + 1);
  for (int j = 0; j <= nu; ++j) {
    G[j].Resize(p - 2 * j);
    ReExpandLayer(t, src->GetRe(j), src->GetIm(j), j, rho, d.C, phiD, G[j].Re.data(),
                  G[j].Im.data());
  }
  // Stage two: layer k carries |x - cS|^(2(nu-k)); W[i] collects the part in |x - cD|^(2i).
  for (int k = 0; k <= nu; ++k) {
    const int top = p - 2 * k;
    std::vector<Layer> W(static_cast<std::size_t>(nu - k) + 1, Layer(p));
    for (int n = 0; n <= top; ++n)
      for (int m = 0; m <= n; ++m) {
        const int pos = n * (n + 1) / 2 + m;
        W[0].Re[pos] = G[k].Re[pos];
        W[0].Im[pos] = G[k].Im[pos];
      }
    Layer A(top), B(top);
    for (int l = 1; l <= nu - k; ++l) {
      for (int r = l; r >= 1; --r) W[r] = W[r - 1];
      W[0] = Layer(p);
      for (int i = 1; i <= l; ++i) {
        for (int n = 0; n <= top; ++n)
          for (int m = 0; m <= n; ++m) {
            Cx a, b;
            Ladder(t, W[i], d, k, top, n, m, a, b);
            const int pos = n * (n + 1) / 2 + m;
            A.Re[pos] = a.Re;
            A.Im[pos] = a.Im;
            B.Re[pos] = b.Re;
            B.Im[pos] = b.Im;
          }
        for (int n = 0; n <= top; ++n)
          for (int m = 0; m <= n; ++m) {
            const int pos = n * (n + 1) / 2 + m;
            W[i].Re[pos] = B.Re[pos];
            W[i].Im[pos] = B.Im[pos];
            W[i - 1].Re[pos] += A.Re[pos];
            W[i - 1].Im[pos] += A.Im[pos];
          }
      }
    }
    // D's layer nu - i receives W[i] over its degrees.
    for (int i = 0; i <= nu - k; ++i) {
      const int layer = nu - i;
      const int N = p - 2 * layer;
      double* dre = dst->GetRe(layer);
      double* dim = dst->GetIm(layer);
      for (int n = 0; n <= N; ++n)
        for (int m = 0; m <= n; ++m) {
          const int pos = n * (n + 1) / 2 + m;
          dre[pos] += W[i].Re[pos];
          dim[pos] += W[i].Im[pos];
        }
    }
  }
  return 0;
}
