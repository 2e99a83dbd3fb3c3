// Complement of an axis-aligned domain box: containment, weight and derivatives, display and
// stream record.
#include "ZelPUMDomainComplement.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "ZelMathDebugFactory.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathStream.h"
#include "ZelPUMStreamUtilities.h"

static const char* const kFile = "MathFastMarsh.m\\src\\ZelPUMDomainComplement";

namespace {
const char* const kTag = "ZelPUMDomainComplement";
}  // namespace

ZelPUMDomainComplement::ZelPUMDomainComplement(int id, const ZelMathBox& box, double depth)
    : ZelPUMSubSpace(id), _Box(box), _Depth(depth) {}

ZelPUMDomainComplement::ZelPUMDomainComplement(ZelMathStream& stream) {
  if (!ReadHead(stream, kTag, kFile, MissingFunction::Report)) {
    FailRead(nullptr, kFile, __LINE__);
    return;
  }
  const double depth = stream.ReadDouble("");
  double b[6];
  for (double& v : b) v = stream.ReadDouble("");
  if (stream.IsFailed()) {
    FailRead("truncated record", kFile, __LINE__);
    return;
  }
  if (!std::isfinite(depth) || !ZelPUMStream::AllFinite(b, 6)) {
    FailRead("damaged record", kFile, __LINE__);
    return;
  }
  _Depth = depth;
  _Box.SetExtremities(b);
}

void ZelPUMDomainComplement::Clone(ZelPUMSubSpace*& out) const {
  out = new (std::nothrow) ZelPUMDomainComplement(*this);
}

bool ZelPUMDomainComplement::IsContaining(const ZelMathPoint& p) const {
  return !_Box.IsContaining(p, 0.0);
}

bool ZelPUMDomainComplement::IsContaining(const ZelMathVector& p) const {
  return IsContaining(ZelMathPoint(p.GetX(), p.GetY(), p.GetZ()));
}

void ZelPUMDomainComplement::Reduced(const ZelMathVector& p, double t[3]) const {
  for (int a = 0; a < 3; ++a) {
    const double s = std::max(0.0, p[a] - _Box.GetHigh()[a]) - std::max(0.0, _Box.GetLow()[a] - p[a]);
    // Inside the slab t is 0 whatever the depth (a depth of 0 would make it 0/0).
    t[a] = s == 0.0 ? 0.0 : s / _Depth;
  }
}

double ZelPUMDomainComplement::Weight(const ZelMathVector& p) const {
  double t[3];
  Reduced(p, t);
  double product = 1.0;
  for (double ta : t) {
    const double u = std::max(0.0, 1.0 - ta * ta * ta * ta);
    const double u2 = u * u;
    product *= 2.0 - u2 * u2;
  }
  return (product - 1.0) / 8.0;
}

double ZelPUMDomainComplement::WeightDerivative(const ZelMathVector& p, int ix, int iy,
                                                int iz) const {
  if (ix == 0 && iy == 0 && iz == 0) return Weight(p);
  const int order[3] = {ix, iy, iz};
  double t[3];
  Reduced(p, t);
  const double d = _Depth;
  double product = 1.0;
  for (int a = 0; a < 3; ++a) {
    const double ta = t[a];
    const double t2 = ta * ta;
    const double t4 = t2 * t2;
    const double u = std::max(0.0, 1.0 - t4);
    const double u2 = u * u;
    // Within the slab (t = 0) and beyond the band (u = 0) the derivatives along the axis vanish.
    const bool varies = u > 0.0 && ta != 0.0;
    switch (order[a]) {
      case 0:
        product *= 2.0 - u2 * u2;
        break;
      case 1:
        product *= varies ? (16.0 / d) * t2 * ta * u2 * u : 0.0;
        break;
      case 2:
        product *= varies ? (48.0 / d) * t2 * u2 * (1.0 / d - (5.0 / d) * t4) : 0.0;
        break;
      default:
        ZelMathErrorMessg("too high order for derivation", 1, kFile, __LINE__);
        product = 0.0;
        break;
    }
  }
  return product / 8.0;
}

void ZelPUMDomainComplement::Display(ZelMathDebugFactory* factory) const {
  if (!factory) return;
  int r = 0, g = 0, b = 0;
  Colour(_Id, r, g, b);
  const std::string label = "Partition complement of id " + std::to_string(_Id);
  factory->CreateBox(_Box, r, g, b, label.c_str());
}

std::vector<ZelMathPoint> ZelPUMDomainComplement::BorderPoints(const ZelPUMSubSpace*, int,
                                                               double, double) const {
  ZelMathErrorMessg("Forbidden for complement space", 1, kFile, __LINE__);
  return {};
}

int ZelPUMDomainComplement::Stream(ZelMathStream& stream) const {
  return StreamRecord(stream, kTag, kFile, [this](ZelMathStream& s) {
    s.WriteDouble(_Depth, "");
    ZelPUMStream::WriteBox(s, _Box);
  });
}
