// The partition-of-unity geometry: evaluation of the blended function
//   F(p) = sum_i w_i(p) f_i(p) / sum_i w_i(p)
// over the sub-spaces i that contain p, and of its derivatives up to total order 2 by the
// product and quotient rules applied to F = sum_i u_i f_i with u_i = w_i / W.
#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <vector>

#include "ZelMathMarshErrors.h"
#include "ZelNuvOutput.h"
#include "ZelPUMMarshGeometry.h"
#include "ZelPUMSubSpace.h"

static const char* const kFile = "MathFastMarsh.m\\src\\ZelPUMMarshGeometry";

namespace {

// The sub-space stored under `id`; an id without sub-space throws like a map's checked access.
const ZelPUMSubSpace& At(const std::map<int, ZelPUMSubSpace*>& subSpaces, int id) {
  const auto it = subSpaces.find(id);
  if (it == subSpaces.end()) throw std::out_of_range("invalid map<K, T> key");
  return *it->second;
}

// The first-order part a of a second-order triple (the first axis with a positive order).
void SplitOrder(const int o[3], int a[3], int b[3]) {
  a[0] = a[1] = a[2] = 0;
  if (o[0] >= 1)
    a[0] = 1;
  else if (o[1] >= 1)
    a[1] = 1;
  else
    a[2] = 1;
  for (int k = 0; k < 3; ++k) b[k] = o[k] - a[k];
}

// True when the blended derivative of a single sub-space drifts from its own derivative f
// beyond max(|v|, |f|) rel + abs on some component.
bool Drifts(const ZelMathVector& value, const ZelMathVector& f, double absolute) {
  for (int k = 0; k < 3; ++k) {
    const double v = value[k], g = f[k];
    if (std::fabs(v - g) >= std::max(std::fabs(v), std::fabs(g)) * 1e-6 + absolute) return true;
  }
  return false;
}

// The weight derivative of the blend's first-order formula: (W w^o - w W^o) / W^2.
double FirstOrderU(double w, double wo, double W, double Wo) {
  return (W * wo - w * Wo) / (W * W);
}

// u_i^o of a second-order triple o = a + b.
double SecondOrderU(double w, double wa, double wb, double wo, double W, double Wa, double Wb,
                    double Wo) {
  const double W2 = W * W;
  return (W2 * W * wo - W2 * wa * Wb - W2 * wb * Wa + (2.0 * W * Wa * Wb - W2 * Wo) * w) /
         (W2 * W2);
}

// The most derivatives asked of a local function at once (what a Marsh function evaluates in
// one call).
constexpr int kChunk = 6;

int Total(const int o[3]) {
  return o[0] + o[1] + o[2];
}

}  // namespace

int ZelPUMMarshGeometry::ZeroWeight(const ZelMathVector& p, int line) const {
  if (IsInDomain(ZelMathPoint(p.GetX(), p.GetY(), p.GetZ())))
    return ZelMathErrorMessg("Weights summing to 0 : impossible to evaluate", 1, kFile, line);
  return 0;
}

int ZelPUMMarshGeometry::Evaluate(const ZelMathVector& p, ZelMathVector& value) const {
  value = ZelMathVector(0.0, 0.0, 0.0);
  double W = 0.0;
  for (const int id : whichSubProblemsId(p)) {
    const ZelPUMSubSpace& s = At(_SubSpaces, id);
    const double w = s.Weight(p);
    value += w * s.EvaluateFunction(p);
    W += w;
  }
  if (W > 0.0) {
    value = value / W;
    return 0;
  }
  return ZeroWeight(p, __LINE__);
}

int ZelPUMMarshGeometry::EvaluateDerivative(const ZelMathVector& p, int ix, int iy, int iz,
                                            ZelMathVector& value) const {
  value = ZelMathVector(0.0, 0.0, 0.0);
  const int o[3] = {ix, iy, iz};
  const int t = Total(o);
  if (t == 0) return Evaluate(p, value);
  if (t > 2)
    return ZelMathErrorMessg("Derivative of too high level to calculate", 1, kFile, __LINE__);
  if (t == 2) return SecondOrder(p, o, value);
  return FirstOrder(p, o, value);
}

int ZelPUMMarshGeometry::FirstOrder(const ZelMathVector& p, const int o[3],
                                    ZelMathVector& value) const {
  if (Total(o) != 1) return 1;
  const std::vector<int> ids = whichSubProblemsId(p);
  if (ids.empty()) return 0;
  std::vector<ZelMathVector> f, fo;
  std::vector<double> w, wo;
  double W = 0.0, Wo = 0.0;
  for (const int id : ids) {
    const ZelPUMSubSpace& s = At(_SubSpaces, id);
    f.push_back(s.EvaluateFunction(p));
    w.push_back(s.Weight(p));
    fo.push_back(s.EvaluateFunctionDerivative(p, o[0], o[1], o[2]));
    wo.push_back(s.WeightDerivative(p, o[0], o[1], o[2]));
    W += w.back();
    Wo += wo.back();
  }
  if (W <= 0.0) return ZeroWeight(p, __LINE__);
  for (std::size_t i = 0; i < ids.size(); ++i)
    value += (w[i] / W) * fo[i] + FirstOrderU(w[i], wo[i], W, Wo) * f[i];
  if (ids.size() == 1 && Drifts(value, fo[0], 1e-8))
    return ZelMathErrorMessg("Problem on function derivative", 1, kFile, __LINE__);
  return 0;
}

int ZelPUMMarshGeometry::SecondOrder(const ZelMathVector& p, const int o[3],
                                     ZelMathVector& value) const {
  if (Total(o) != 2) return 1;
  const std::vector<int> ids = whichSubProblemsId(p);
  if (ids.empty()) return 0;
  int a[3], b[3];
  SplitOrder(o, a, b);
  const std::size_t n = ids.size();
  std::vector<ZelMathVector> f(n), fa(n), fb(n), fo(n);
  std::vector<double> w(n), wa(n), wb(n), wo(n);
  double W = 0.0, Wa = 0.0, Wb = 0.0, Wo = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const ZelPUMSubSpace& s = At(_SubSpaces, ids[i]);
    f[i] = s.EvaluateFunction(p);
    w[i] = s.Weight(p);
    fa[i] = s.EvaluateFunctionDerivative(p, a[0], a[1], a[2]);
    wa[i] = s.WeightDerivative(p, a[0], a[1], a[2]);
    fb[i] = s.EvaluateFunctionDerivative(p, b[0], b[1], b[2]);
    wb[i] = s.WeightDerivative(p, b[0], b[1], b[2]);
    fo[i] = s.EvaluateFunctionDerivative(p, o[0], o[1], o[2]);
    wo[i] = s.WeightDerivative(p, o[0], o[1], o[2]);
    W += w[i];
    Wa += wa[i];
    Wb += wb[i];
    Wo += wo[i];
  }
  if (W <= 0.0) return ZeroWeight(p, __LINE__);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = w[i] / W;
    const double ua = (wa[i] * W - w[i] * Wa) / (W * W);
    const double ub = (wb[i] * W - w[i] * Wb) / (W * W);
    const double uo = SecondOrderU(w[i], wa[i], wb[i], wo[i], W, Wa, Wb, Wo);
    value += u * fo[i] + ub * fa[i] + ua * fb[i] + uo * f[i];
  }
  if (n == 1 && Drifts(value, fo[0], 1e-12))
    return ZelMathErrorMessg("Problem on function derivative", 1, kFile, __LINE__);
  return 0;
}

int ZelPUMMarshGeometry::EvaluateDerivatives(const ZelMathVector& p, int n, const int* ix,
                                             const int* iy, const int* iz,
                                             ZelMathVector* values) const {
  if (n <= 0) return 1;
  if (!ix || !iy || !iz || !values) return ZelMathErrorPtrNULL(kFile, __LINE__, 666);
  if (n == 1) return EvaluateDerivative(p, ix[0], iy[0], iz[0], values[0]);
  for (int k = 0; k < n; ++k) {
    const int o[3] = {ix[k], iy[k], iz[k]};
    if (o[0] < 0 || o[1] < 0 || o[2] < 0 || Total(o) > 2)
      return ZelMathErrorMessg("Derivative order not possible for PUM function", 1, kFile,
                               __LINE__);
  }
  // The orders needed, marked in a 3 x 3 x 3 table and listed in increasing ix, iy, iz; slot[]
  // maps a triple to its position in that list.
  bool needed[27] = {};
  auto index = [](const int o[3]) { return o[0] * 9 + o[1] * 3 + o[2]; };
  needed[0] = true;
  for (int k = 0; k < n; ++k) {
    const int o[3] = {ix[k], iy[k], iz[k]};
    needed[index(o)] = true;
    if (Total(o) == 2) {
      int a[3], b[3];
      SplitOrder(o, a, b);
      needed[index(a)] = needed[index(b)] = true;
    }
  }
  std::vector<int> dx, dy, dz;
  int slot[27];
  for (int c = 0; c < 27; ++c) {
    slot[c] = -1;
    if (!needed[c]) continue;
    slot[c] = static_cast<int>(dx.size());
    dx.push_back(c / 9);
    dy.push_back((c / 3) % 3);
    dz.push_back(c % 3);
  }
  const int m = static_cast<int>(dx.size());

  const std::vector<int> ids = whichSubProblemsId(p);
  const std::size_t count = ids.size();
  std::vector<std::vector<double>> w(count);
  std::vector<ZelMathVector> f;
  try {
    f.resize(count * static_cast<std::size_t>(m));
  } catch (const std::bad_alloc&) {
    return ZelMathErrorMessg(" Allocation error ! ", 1, kFile, __LINE__);
  }
  std::vector<double> W(static_cast<std::size_t>(m), 0.0);
  for (std::size_t i = 0; i < count; ++i) {
    const ZelPUMSubSpace& s = At(_SubSpaces, ids[i]);
    w[i] = s.WeightDerivatives(p, m, dx.data(), dy.data(), dz.data());
    w[i].resize(static_cast<std::size_t>(m), 0.0);
    // The weight itself comes from Weight: it is what the single evaluations normalise by.
    w[i][0] = s.Weight(p);
    // Local functions take a few derivatives per call: the list goes in chunks.
    for (int first = 0; first < m; first += kChunk) {
      const int size = std::min(kChunk, m - first);
      const int rc = s.EvaluateFunctionDerivatives(
          p, size, dx.data() + first, dy.data() + first, dz.data() + first,
          f.data() + i * static_cast<std::size_t>(m) + static_cast<std::size_t>(first));
      if (rc != 0) return rc;  // the local function reported why
    }
    for (int c = 0; c < m; ++c) W[static_cast<std::size_t>(c)] += w[i][static_cast<std::size_t>(c)];
  }
  auto F = [&](std::size_t i, int s) {
    return f[i * static_cast<std::size_t>(m) + static_cast<std::size_t>(s)];
  };
  const double W0 = W[0];
  const bool inDomain = IsInDomain(ZelMathPoint(p.GetX(), p.GetY(), p.GetZ()));
  for (int k = 0; k < n; ++k) {
    ZelMathVector& value = values[k];
    value = ZelMathVector(0.0, 0.0, 0.0);
    const int o[3] = {ix[k], iy[k], iz[k]};
    const int t = Total(o);
    if (W0 <= 0.0) {
      if (inDomain)
        ZelNuvOutput::GetOut()
            << (t == 0
                    ? "We try to evaluate a point in domain with weights summing to 0 on point : "
                    : "We try to evaluate in domain with weights summing to 0 on point : ")
            << p << "\n";
      continue;
    }
    const int so = slot[index(o)];
    if (t == 0) {
      for (std::size_t i = 0; i < count; ++i) value += (w[i][0] / W0) * F(i, 0);
    } else if (t == 1) {
      for (std::size_t i = 0; i < count; ++i)
        value += (w[i][0] / W0) * F(i, so) + FirstOrderU(w[i][0], w[i][so], W0, W[so]) * F(i, 0);
    } else {
      int a[3], b[3];
      SplitOrder(o, a, b);
      const int sa = slot[index(a)], sb = slot[index(b)];
      for (std::size_t i = 0; i < count; ++i) {
        const std::vector<double>& wi = w[i];
        const double u = wi[0] / W0;
        const double ua = (wi[sa] * W0 - wi[0] * W[sa]) / (W0 * W0);
        const double ub = (wi[sb] * W0 - wi[0] * W[sb]) / (W0 * W0);
        const double uo = SecondOrderU(wi[0], wi[sa], wi[sb], wi[so], W0, W[sa], W[sb], W[so]);
        value += u * F(i, so) + ub * F(i, sa) + ua * F(i, sb) + uo * F(i, 0);
      }
    }
  }
  return 0;
}

double ZelPUMMarshGeometry::EvaluateSubWeight(int id, const ZelMathVector& p) const {
  return At(_SubSpaces, id).Weight(p);
}

int ZelPUMMarshGeometry::EvaluateSubFunctionDeriv(int id, const ZelMathVector& p, int ix, int iy,
                                                  int iz, ZelMathVector& value) const {
  value = At(_SubSpaces, id).EvaluateFunctionDerivative(p, ix, iy, iz);
  return 0;
}
