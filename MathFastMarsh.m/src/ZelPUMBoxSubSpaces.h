// What the sub-spaces bounded by one box share, for both box types (ZelMathBox, axis-aligned in
// world coordinates, and ZelMathOBB, oriented):
//
// - ZelPUMCoveringBoxBase: a covering box (ZelPUMSubBox, ZelPUMSubBoundingBox), holding inside
//   its box, with the weight box of its weight; its record's fields are the weight box as six
//   Doubles (cx, cy, cz, hx, hy, hz), then the box.
// - ZelPUMComplementBase: a complement (ZelPUMDomainComplement, ZelPUMDomainComplementBB),
//   holding outside its box, with the depth of its band; it has no border points and a mean
//   size of 0; its record's fields are Double depth, then the box.
//
// A box is written as six Doubles (xmin, xmax, ymin, ymax, zmin, zmax) or, oriented, as 15
// (centre, first, second, third axis, half-extents, each x, y, z). Derived is the final class:
// it names its record's tag and the file of its reports (kTag, kFile) and is what Clone builds.
#pragma once

#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "ZelMathDebugFactory.h"
#include "ZelMathMarshErrors.h"
#include "ZelMathStream.h"
#include "ZelPUMStreamUtilities.h"
#include "ZelPUMSubSpace.h"
#include "ZelPUMWeightBox.h"

// Hands `box` to the drawing hook with the label "<prefix><id>" and the colour values r, g, b.
template <class Box>
void ZelPUMDrawBox(ZelMathDebugFactory* factory, const Box& box, const char* prefix, int id,
                   int r, int g, int b) {
  const std::string label = prefix + std::to_string(id);
  factory->CreateBox(box, r, g, b, label.c_str());
}

template <class Derived, class Box>
class ZelPUMCoveringBoxBase : public ZelPUMSubSpace {
 public:
  const Box& GetBox() const { return _Box; }
  const ZelPUMWeightBox& GetWeightBox() const { return _WeightBox; }

  void Clone(ZelPUMSubSpace*& out) const override {
    out = new (std::nothrow) Derived(static_cast<const Derived&>(*this));
  }
  // The box contains p (tolerance 0).
  bool IsContaining(const ZelMathPoint& p) const override { return _Box.IsContaining(p, 0.0); }
  bool IsContaining(const ZelMathVector& p) const override {
    return IsContaining(ZelMathPoint(p.GetX(), p.GetY(), p.GetZ()));
  }
  bool IsComplement() const override { return false; }
  // Draws the box with the label "Partition cube of id <id>".
  void Display(ZelMathDebugFactory* factory) const override {
    if (!factory) return;
    int r = 0, g = 0, b = 0;
    Colour(_Id, r, g, b);
    ZelPUMDrawBox(factory, _Box, "Partition cube of id ", _Id, r, g, b);
  }
  bool isStreamable() const override { return true; }
  int Stream(ZelMathStream& stream) const override {
    return StreamRecord(stream, Derived::kTag, Derived::kFile, [this](ZelMathStream& s) {
      for (int a = 0; a < 3; ++a) s.WriteDouble(_WeightBox.GetCenter(a), "");
      for (int a = 0; a < 3; ++a) s.WriteDouble(_WeightBox.GetHalfExtent(a), "");
      ZelPUMStream::WriteRegion(s, _Box);
    });
  }

 protected:
  ZelPUMCoveringBoxBase(int id, const Box& box, const ZelPUMWeightBox& weightBox)
      : ZelPUMSubSpace(id), _Box(box), _WeightBox(weightBox) {}
  // Reads the record; `missing` says what a record without a usable solving function gives.
  ZelPUMCoveringBoxBase(ZelMathStream& stream, MissingFunction missing);
  ZelPUMCoveringBoxBase(const ZelPUMCoveringBoxBase& other) = default;

  Box _Box;
  ZelPUMWeightBox _WeightBox;
};

template <class Derived, class Box>
ZelPUMCoveringBoxBase<Derived, Box>::ZelPUMCoveringBoxBase(ZelMathStream& stream,
                                                           MissingFunction missing) {
  if (!ReadHead(stream, Derived::kTag, Derived::kFile, missing)) {
    FailRead(nullptr, Derived::kFile, __LINE__);
    return;
  }
  double w[6];
  for (double& v : w) v = stream.ReadDouble("");
  Box box;
  const bool boxFinite = ZelPUMStream::ReadRegion(stream, box);
  if (stream.IsFailed()) {
    FailRead("truncated record", Derived::kFile, __LINE__);
    return;
  }
  if (!ZelPUMStream::AllFinite(w, 6) || !boxFinite) {
    FailRead("damaged record", Derived::kFile, __LINE__);
    return;
  }
  _WeightBox = ZelPUMWeightBox(w[0], w[1], w[2], w[3], w[4], w[5]);
  _Box = box;
}

template <class Derived, class Box>
class ZelPUMComplementBase : public ZelPUMSubSpace {
 public:
  const Box& GetBox() const { return _Box; }
  double GetDepth() const { return _Depth; }

  void Clone(ZelPUMSubSpace*& out) const override {
    out = new (std::nothrow) Derived(static_cast<const Derived&>(*this));
  }
  // True outside the box (tolerance 0).
  bool IsContaining(const ZelMathPoint& p) const override { return !_Box.IsContaining(p, 0.0); }
  bool IsContaining(const ZelMathVector& p) const override {
    return IsContaining(ZelMathPoint(p.GetX(), p.GetY(), p.GetZ()));
  }
  bool IsComplement() const override { return true; }
  double MeanSize() const override { return 0.0; }
  // Draws the box with the label "Partition complement of id <id>" and Derived's colours.
  void Display(ZelMathDebugFactory* factory) const override {
    if (!factory) return;
    int r = 0, g = 0, b = 0;
    Derived::Colour(_Id, r, g, b);
    ZelPUMDrawBox(factory, _Box, "Partition complement of id ", _Id, r, g, b);
  }
  // "Forbidden for complement space" and no point.
  std::vector<ZelMathPoint> BorderPoints(const ZelPUMSubSpace*, int, double,
                                         double) const override {
    ZelMathErrorMessg("Forbidden for complement space", 1, Derived::kFile, __LINE__);
    return {};
  }
  bool isStreamable() const override { return true; }
  int Stream(ZelMathStream& stream) const override {
    return StreamRecord(stream, Derived::kTag, Derived::kFile, [this](ZelMathStream& s) {
      s.WriteDouble(_Depth, "");
      ZelPUMStream::WriteRegion(s, _Box);
    });
  }

 protected:
  ZelPUMComplementBase(int id, const Box& box, double depth)
      : ZelPUMSubSpace(id), _Box(box), _Depth(depth) {}
  // Reads the record; a record without a usable solving function gives the report "Rbf is not
  // a solving function" and is read on.
  explicit ZelPUMComplementBase(ZelMathStream& stream);
  ZelPUMComplementBase(const ZelPUMComplementBase& other) = default;

  Box _Box;
  double _Depth = 0.0;
};

template <class Derived, class Box>
ZelPUMComplementBase<Derived, Box>::ZelPUMComplementBase(ZelMathStream& stream) {
  if (!ReadHead(stream, Derived::kTag, Derived::kFile, MissingFunction::Report)) {
    FailRead(nullptr, Derived::kFile, __LINE__);
    return;
  }
  const double depth = stream.ReadDouble("");
  Box box;
  const bool boxFinite = ZelPUMStream::ReadRegion(stream, box);
  if (stream.IsFailed()) {
    FailRead("truncated record", Derived::kFile, __LINE__);
    return;
  }
  if (!std::isfinite(depth) || !boxFinite) {
    FailRead("damaged record", Derived::kFile, __LINE__);
    return;
  }
  _Depth = depth;
  _Box = box;
}
