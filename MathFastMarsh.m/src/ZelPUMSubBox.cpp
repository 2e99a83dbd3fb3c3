// Axis-aligned covering box: containment, weight, border points, display and stream record.
#include "ZelPUMSubBox.h"

#include <new>
#include <string>

#include "ZelMathDebugFactory.h"
#include "ZelMathStream.h"
#include "ZelPUMStreamUtilities.h"

static const char* const kFile = "MathFastMarsh.m\\src\\ZelPUMSubBox";

namespace {
const char* const kTag = "ZelPUMSubBox";
}  // namespace

ZelPUMSubBox::ZelPUMSubBox(int id, const ZelMathPoint& low, const ZelMathPoint& high)
    : ZelPUMSubSpace(id), _Box(low, high) {
  const ZelMathPoint c = _Box.GetBoxCenter();
  _WeightBox = ZelPUMWeightBox(c.GetX(), c.GetY(), c.GetZ(), 0.5 * _Box.GetLength(0),
                               0.5 * _Box.GetLength(1), 0.5 * _Box.GetLength(2));
}

ZelPUMSubBox::ZelPUMSubBox(ZelMathStream& stream) {
  if (!ReadHead(stream, kTag, kFile, MissingFunction::Silent)) {
    FailRead(nullptr, kFile, __LINE__);
    return;
  }
  double w[6];
  for (double& v : w) v = stream.ReadDouble("");
  double b[6];
  for (double& v : b) v = stream.ReadDouble("");
  if (stream.IsFailed()) {
    FailRead("truncated record", kFile, __LINE__);
    return;
  }
  if (!ZelPUMStream::AllFinite(w, 6) || !ZelPUMStream::AllFinite(b, 6)) {
    FailRead("damaged record", kFile, __LINE__);
    return;
  }
  _WeightBox = ZelPUMWeightBox(w[0], w[1], w[2], w[3], w[4], w[5]);
  _Box.SetExtremities(b);
}

void ZelPUMSubBox::Clone(ZelPUMSubSpace*& out) const {
  out = new (std::nothrow) ZelPUMSubBox(*this);
}

bool ZelPUMSubBox::IsContaining(const ZelMathPoint& p) const {
  return _Box.IsContaining(p, 0.0);
}

bool ZelPUMSubBox::IsContaining(const ZelMathVector& p) const {
  return IsContaining(ZelMathPoint(p.GetX(), p.GetY(), p.GetZ()));
}

double ZelPUMSubBox::Weight(const ZelMathVector& p) const {
  const double q[3] = {p.GetX(), p.GetY(), p.GetZ()};
  return _WeightBox.Weight(q);
}

double ZelPUMSubBox::WeightDerivative(const ZelMathVector& p, int ix, int iy, int iz) const {
  const double q[3] = {p.GetX(), p.GetY(), p.GetZ()};
  return _WeightBox.Derivative(q, ix, iy, iz);
}

double ZelPUMSubBox::MeanSize() const {
  return (_Box.GetLength(0) + _Box.GetLength(1) + _Box.GetLength(2)) / 3.0;
}

void ZelPUMSubBox::Display(ZelMathDebugFactory* factory) const {
  if (!factory) return;
  int r = 0, g = 0, b = 0;
  Colour(_Id, r, g, b);
  const std::string label = "Partition cube of id " + std::to_string(_Id);
  factory->CreateBox(_Box, r, g, b, label.c_str());
}

std::vector<ZelMathPoint> ZelPUMSubBox::BorderPoints(const ZelPUMSubSpace* complement, int n,
                                                     double h, double d) const {
  return BoxBorderPoints(
      _Box, complement, n, h, d, [](const ZelMathPoint& q) { return q; },
      [this](const ZelMathPoint& p) { return _Box.IsContaining(p, 1e-6); });
}

int ZelPUMSubBox::Stream(ZelMathStream& stream) const {
  return StreamRecord(stream, kTag, kFile, [this](ZelMathStream& s) {
    for (int a = 0; a < 3; ++a) s.WriteDouble(_WeightBox.GetCenter(a), "");
    for (int a = 0; a < 3; ++a) s.WriteDouble(_WeightBox.GetHalfExtent(a), "");
    ZelPUMStream::WriteBox(s, _Box);
  });
}
