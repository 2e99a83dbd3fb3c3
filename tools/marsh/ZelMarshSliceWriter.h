// Pictures of a scalar field sampled on a plane: a colour-mapped image with a legend scale,
// written as PNG.
//
// The picture has exactly the asked size. The field keeps square pixels: it fills the largest
// rectangle of the box's aspect that fits left of the legend, centred there on a white ground.
// The legend (drawn when the picture is at least kLegendMinWidth by kLegendMinHeight pixels) is
// a vertical colour bar, highest value at the top, labelled with the top, middle and bottom
// values. Samples without a value (NaN) are drawn grey.
//
// Colour map: a perceptually ordered ramp from dark violet through blue and green to yellow,
// interpolated linearly between nine anchors.
#pragma once

#include <string>
#include <vector>

// Where things go in the picture; pixel rows are counted from the top.
struct ZelMarshSliceLayout {
  int Width = 0, Height = 0;
  int PlotX = 0, PlotY = 0, PlotWidth = 0, PlotHeight = 0;
  bool HasLegend = false;
  int BarX = 0, BarY = 0, BarWidth = 0, BarHeight = 0;
  int LabelX = 0;

  // Layout of a `width` x `height` picture of a field whose box is `aspect` times wider than
  // high (aspect > 0).
  static ZelMarshSliceLayout Compute(int width, int height, double aspect);
};

class ZelMarshSliceWriter {
 public:
  static constexpr int kLegendMinWidth = 160;
  static constexpr int kLegendMinHeight = 64;
  static constexpr int kLegendWidth = 84;
  static constexpr unsigned char kNoValueGrey = 128;

  // The colour of t in [0, 1] (clamped; NaN gives the no-value grey).
  static void ColourOf(double t, unsigned char rgb[3]);
  // Smallest and largest finite values; an empty or constant set gives a range of width 1
  // (or |value| * 1e-6 when larger) around its value so that the map stays defined. False
  // when there is no finite value (lo = 0, hi = 1).
  static bool ValueRange(const std::vector<double>& values, double& lo, double& hi);
  // RGB pixels (3 bytes each, rows from the top) of the picture: `field` holds
  // layout.PlotWidth x layout.PlotHeight samples, row 0 at the top.
  static void Render(const ZelMarshSliceLayout& layout, const std::vector<double>& field, double lo,
                     double hi, std::vector<unsigned char>& rgb);
  // PNG bytes of an RGB picture. False when the encoder fails.
  static bool EncodePng(int width, int height, const std::vector<unsigned char>& rgb,
                        std::vector<unsigned char>& png);
  // How a legend label is printed ("%.3g").
  static std::string LabelText(double value);
};
