// Pictures of a scalar field sampled on a plane: a colour-mapped image with a legend scale,
// axes and a title, written as PNG.
//
// The picture has exactly the asked size. The field keeps square pixels: it fills the largest
// rectangle of the box's aspect that fits left of the legend (and right of and above the axes),
// centred there on a white ground. The legend (drawn when the picture is at least
// kLegendMinWidth by kLegendMinHeight pixels) is a vertical colour bar, highest value at the
// top, labelled with the top, middle and bottom values. Axes (when the picture is at least
// kAxesMinWidth by kAxesMinHeight pixels) frame the field with tick marks at round values of
// the world coordinates, labelled, and the names of the two in-plane axes; the title line is
// centred above. Iso-lines, when asked for, are drawn in black between bands of equal width of
// the colour range, and marked on the legend bar. Samples without a value (NaN) are drawn grey.
// Text is drawn in a 5 x 7 pixel font of printable ASCII (other bytes as '?').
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
  bool HasAxes = false;  // axes, tick labels and the title line
  bool HasLegend = false;
  int BarX = 0, BarY = 0, BarWidth = 0, BarHeight = 0;
  int LabelX = 0;

  // Layout of a `width` x `height` picture of a field whose box is `aspect` times wider than
  // high (aspect > 0).
  static ZelMarshSliceLayout Compute(int width, int height, double aspect);
};

// What is drawn around the field: the world extent of the field's rectangle (u across, v up),
// the names of the two axes, the title and the number of iso-lines.
struct ZelMarshSliceDecor {
  double ULo = 0.0, UHi = 1.0, VLo = 0.0, VHi = 1.0;
  char AxisU = 'x', AxisV = 'y';
  std::string Title;
  int IsoLines = 0;  // 0: none
};

class ZelMarshSliceWriter {
 public:
  static constexpr int kLegendMinWidth = 160;
  static constexpr int kLegendMinHeight = 64;
  static constexpr int kLegendWidth = 84;
  static constexpr int kAxesMinWidth = 240;
  static constexpr int kAxesMinHeight = 160;
  // Room the axes take: left of the field (tick labels of up to 9 characters and the axis
  // name), below it (ticks, labels, axis name) and above it (the title line).
  static constexpr int kAxesLeft = 72;
  static constexpr int kAxesBottom = 30;
  static constexpr int kAxesTop = 18;
  static constexpr int kMaxIsoLines = 100;
  static constexpr int kGlyphAdvance = 6;
  static constexpr unsigned char kNoValueGrey = 128;

  // The colour of t in [0, 1] (clamped; NaN gives the no-value grey).
  static void ColourOf(double t, unsigned char rgb[3]);
  // Smallest and largest finite values; an empty or constant set gives a range of width 1
  // (or |value| * 1e-6 when larger) around its value so that the map stays defined. False
  // when there is no finite value (lo = 0, hi = 1).
  static bool ValueRange(const std::vector<double>& values, double& lo, double& hi);
  // RGB pixels (3 bytes each, rows from the top) of the picture: `field` holds
  // layout.PlotWidth x layout.PlotHeight samples, row 0 at the top.
  // With `decor`, the axes, the title and the iso-lines are drawn where the layout has room.
  static void Render(const ZelMarshSliceLayout& layout, const std::vector<double>& field, double lo,
                     double hi, std::vector<unsigned char>& rgb,
                     const ZelMarshSliceDecor* decor = nullptr);
  // Round tick values (1, 2 or 5 times a power of ten apart) within [lo, hi]: the smallest such
  // step that gives at most `maxCount` (at least 2) of them; empty for a bad interval.
  static std::vector<double> Ticks(double lo, double hi, int maxCount);
  // A tick value as printed ("%.6g" of a value rounded to the step; at most 9 characters).
  static std::string TickText(double value, double step);
  // The iso-line levels: `count` values splitting [lo, hi] into count + 1 equal bands.
  static std::vector<double> IsoLevels(double lo, double hi, int count);
  // Pixels that `text` takes across.
  static int TextWidth(const std::string& text) {
    return static_cast<int>(text.size()) * kGlyphAdvance;
  }
  // PNG bytes of an RGB picture. False when the encoder fails.
  static bool EncodePng(int width, int height, const std::vector<unsigned char>& rgb,
                        std::vector<unsigned char>& png);
  // How a legend label is printed ("%.3g").
  static std::string LabelText(double value);
};
