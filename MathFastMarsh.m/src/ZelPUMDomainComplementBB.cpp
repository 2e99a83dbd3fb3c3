// Complement of an oriented domain box: containment, weight with world derivatives, display
// and stream record.
#include "ZelPUMDomainComplementBB.h"

#include <cmath>
#include <new>
#include <string>

#include "ZelMathDebugFactory.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathStream.h"
#include "ZelPUMChainRule.h"
#include "ZelPUMStreamUtilities.h"

static const char* const kFile = "MathFastMarsh.m\\src\\ZelPUMDomainComplementBB";

namespace {
const char* const kTag = "ZelPUMDomainComplementBB";
}  // namespace

ZelPUMDomainComplementBB::ZelPUMDomainComplementBB(int id, const ZelMathOBB& box, double depth)
    : ZelPUMSubSpace(id), _Box(box), _Depth(depth) {}

ZelPUMDomainComplementBB::ZelPUMDomainComplementBB(ZelMathStream& stream) {
  if (!ReadHead(stream, kTag, kFile, MissingFunction::Report)) {
    FailRead(nullptr, kFile, __LINE__);
    return;
  }
  const double depth = stream.ReadDouble("");
  double b[15];
  const ZelMathOBB box = ZelPUMStream::ReadOBB(stream, b);
  if (stream.IsFailed()) {
    FailRead("truncated record", kFile, __LINE__);
    return;
  }
  if (!std::isfinite(depth) || !ZelPUMStream::AllFinite(b, 15)) {
    FailRead("damaged record", kFile, __LINE__);
    return;
  }
  _Depth = depth;
  _Box = box;
}

void ZelPUMDomainComplementBB::Clone(ZelPUMSubSpace*& out) const {
  out = new (std::nothrow) ZelPUMDomainComplementBB(*this);
}

bool ZelPUMDomainComplementBB::IsContaining(const ZelMathPoint& p) const {
  return !_Box.IsContaining(p, 0.0);
}

bool ZelPUMDomainComplementBB::IsContaining(const ZelMathVector& p) const {
  return IsContaining(ZelMathPoint(p.GetX(), p.GetY(), p.GetZ()));
}

double ZelPUMDomainComplementBB::Offsets(const ZelMathVector& p, double q[3],
                                         double s[3]) const {
  const ZelMathVector u = _Box.XYZtoUVW(p);
  double sum = 0.0;
  for (int k = 0; k < 3; ++k) {
    q[k] = u[k];
    const double h = _Box.GetHalfExtent(k);
    s[k] = q[k] >= h ? q[k] - h : (q[k] <= -h ? q[k] + h : 0.0);
    sum += s[k] * s[k];
  }
  // Inside the box rho is 0 whatever the depth (a depth of 0 would make it 0/0).
  return sum == 0.0 ? 0.0 : sum / (_Depth * _Depth);
}

double ZelPUMDomainComplementBB::Weight(const ZelMathVector& p) const {
  double q[3], s[3];
  const double rho = Offsets(p, q, s);
  if (rho >= 1.0) return 1.0;
  return 1.0 - (1.0 - rho) * (1.0 - rho);
}

double ZelPUMDomainComplementBB::WeightDerivative(const ZelMathVector& p, int ix, int iy,
                                                  int iz) const {
  using ZelPUMChainRule::Order;
  int a = 0, b = 0;
  const Order order = ZelPUMChainRule::Classify(ix, iy, iz, a, b);
  if (order == Order::Value) return Weight(p);
  if (order == Order::Higher) {
    ZelMathErrorMessg("too high order for derivation", 1, kFile, __LINE__);
    return -1.0;
  }
  if (order == Order::Negative) {
    ZelMathErrorMessg("Problem on derivation order", 1, kFile, __LINE__);
    return 0.0;
  }
  double q[3], s[3];
  const double rho = Offsets(p, q, s);
  if (!(rho < 1.0)) return 0.0;
  const double d2 = _Depth * _Depth;
  if (order == Order::First) {
    double g[3];
    for (int k = 0; k < 3; ++k) g[k] = (4.0 / d2) * (1.0 - rho) * s[k];
    return ZelPUMChainRule::WorldFirst(_Box, g, a);
  }
  double h[3][3];
  for (int k = 0; k < 3; ++k) {
    for (int l = 0; l < 3; ++l) {
      h[k][l] = -8.0 * s[k] * s[l] / (d2 * d2);
      if (k == l && s[k] != 0.0) h[k][l] += (4.0 / d2) * (1.0 - rho);
    }
  }
  return ZelPUMChainRule::WorldSecond(_Box, h, a, b);
}

void ZelPUMDomainComplementBB::Display(ZelMathDebugFactory* factory) const {
  if (!factory) return;
  // C++ division truncates toward zero and % keeps the dividend's sign, as the colours expect.
  const long long v = (15LL * _Id) % 4096;
  const long long w = 9 * (v / 9) / 16;
  const int r = static_cast<int>(v % 9);
  const int g = static_cast<int>(w % 16);
  const int b = static_cast<int>(((w - w % 16) / 16) % 16);
  const std::string label = "Partition complement of id " + std::to_string(_Id);
  factory->CreateBox(_Box, r, g, b, label.c_str());
}

std::vector<ZelMathPoint> ZelPUMDomainComplementBB::BorderPoints(const ZelPUMSubSpace*, int,
                                                                 double, double) const {
  ZelMathErrorMessg("Forbidden for complement space", 1, kFile, __LINE__);
  return {};
}

int ZelPUMDomainComplementBB::Stream(ZelMathStream& stream) const {
  return StreamRecord(stream, kTag, kFile, [this](ZelMathStream& s) {
    s.WriteDouble(_Depth, "");
    ZelPUMStream::WriteOBB(s, _Box);
  });
}
