// Slice pictures: layout, colour map, value range and the PNG itself (decoded again).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include "ZelMarshSliceWriter.h"

namespace {

// Rgb packs three bytes per pixel, row after row with no padding and the top row first, and stays
// empty when decoding fails. Check Width and Height against the expected size before calling At,
// which tests no bounds.
struct ZelDecoded {
  int Width = 0, Height = 0;
  std::vector<unsigned char> Rgb;
  // The cast comes before the product, so the offset is computed in size_t rather than int. In a
  // picture 300 wide, At(2, 1) starts at byte (300 + 2) * 3 = 906.
  const unsigned char* At(int x, int y) const { return &Rgb[(std::size_t(y) * Width + x) * 3]; }
};

// The last argument makes stb deliver three channels whatever the PNG stores, so Rgb can be
// compared byte for byte with Render's output. The file's own channel count lands in channels and
// is not used.
ZelDecoded Decode(const std::vector<unsigned char>& png) {
  ZelDecoded d;
  int channels = 0;
  unsigned char* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &d.Width,
                                                &d.Height, &channels, 3);
  if (pixels) {
    // The pixels are copied out because stb owns its buffer and it has to be released through
    // stbi_image_free.
    d.Rgb.assign(pixels, pixels + std::size_t(d.Width) * d.Height * 3);
    stbi_image_free(pixels);
  }
  return d;
}

::testing::AssertionResult SameColour(const unsigned char* a, const unsigned char* b) {
  if (a[0] == b[0] && a[1] == b[1] && a[2] == b[2]) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "(" << int(a[0]) << "," << int(a[1]) << "," << int(a[2]) << ") != (" << int(b[0]) << ","
         << int(b[1]) << "," << int(b[2]) << ")";
}

// The cases sit on both sides of each limit. A picture of 160x64 still has a legend, while 159
// wide or 63 high has none. Axes are there at 240x160 and gone at 239 wide or 159 high. The
// extreme sizes, such as 1x1, check that the field keeps at least one pixel each way.
TEST(ZelMarshSliceLayout, FieldKeepsTheBoxAspectInsideThePicture) {
  const struct {
    int Width, Height;
    double Aspect;
    bool Legend;
    bool Axes;
  } cases[] = {{512, 512, 1.0, true, true},   {512, 512, 3.0, true, true},
               {512, 512, 0.25, true, true},  {800, 200, 1.0, true, true},
               {160, 64, 1.0, true, false},   {159, 400, 1.0, false, false},
               {400, 63, 2.0, false, false},  {1, 1, 1.0, false, false},
               {7, 300, 5.0, false, false},   {2048, 1024, 2.0, true, true},
               {240, 160, 1.0, true, true},   {239, 400, 1.0, true, false},
               {400, 159, 1.0, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.Width << "x" << c.Height << " aspect " << c.Aspect);
    const ZelMarshSliceLayout l = ZelMarshSliceLayout::Compute(c.Width, c.Height, c.Aspect);
    EXPECT_EQ(c.Width, l.Width);
    EXPECT_EQ(c.Height, l.Height);
    EXPECT_EQ(c.Legend, l.HasLegend);
    // Asserted rather than expected, since the aspect below divides by PlotHeight.
    ASSERT_GE(l.PlotWidth, 1);
    ASSERT_GE(l.PlotHeight, 1);
    EXPECT_GE(l.PlotX, 0);
    EXPECT_GE(l.PlotY, 0);
    EXPECT_LE(l.PlotY + l.PlotHeight, c.Height);
    // With a legend the field must end before the bar; without one it may run to the picture's
    // right edge.
    const int plotRight = l.HasLegend ? l.BarX : c.Width;
    EXPECT_LE(l.PlotX + l.PlotWidth, plotRight);
    // One side fills its room; the other follows the aspect within a pixel, unless clamped.
    const int margin = l.HasLegend ? 4 : 0;
    const int left = l.HasAxes ? ZelMarshSliceWriter::kAxesLeft : margin;
    const int top = l.HasAxes ? ZelMarshSliceWriter::kAxesTop : margin;
    const int bottom = l.HasAxes ? ZelMarshSliceWriter::kAxesBottom : margin;
    EXPECT_EQ(c.Axes, l.HasAxes);
    EXPECT_GE(l.PlotX, left);
    EXPECT_GE(l.PlotY, top);
    // The room is recomputed here from the writer's constants, independently of Compute. Without
    // legend and axes it is the whole picture: 400x63 with aspect 2 has room 400 by 63, so the
    // height fills and the width comes to about 126.
    const int roomW =
        c.Width - left - margin - (l.HasLegend ? ZelMarshSliceWriter::kLegendWidth : 0);
    const int roomH = c.Height - top - bottom;
    EXPECT_TRUE(l.PlotWidth == roomW || l.PlotHeight == roomH);
    const double aspect = double(l.PlotWidth) / l.PlotHeight;
    // A side of one pixel may have been clamped and then says nothing about the aspect: 7x300 with
    // aspect 5 asks for a height of only 1.4 pixels. Otherwise, rounding a side by one pixel
    // shifts the ratio by about one part in that side's length, hence the tolerance.
    if (l.PlotWidth > 1 && l.PlotHeight > 1) {
      EXPECT_NEAR(c.Aspect, aspect, c.Aspect * (1.0 / l.PlotWidth + 1.0 / l.PlotHeight) + 1e-12);
    }
    if (l.HasLegend) {
      EXPECT_LE(l.BarX + l.BarWidth, c.Width);
      EXPECT_LE(l.BarY + l.BarHeight, c.Height);
      EXPECT_GT(l.BarHeight, 10);
      // Nine characters at 6 pixels each need 54 columns from LabelX to the picture's edge.
      EXPECT_LE(l.LabelX + 9 * 6, c.Width) << "a label of 9 characters must fit";
    }
  }
}

// Positions outside 0..1 take the colour of the nearer end, and NaN gets a grey of its own so that
// a missing sample can be told from a low or high one.
TEST(ZelMarshSliceWriter, ColourMapEndsAndOrder) {
  unsigned char lo[3], hi[3], below[3], above[3], grey[3];
  ZelMarshSliceWriter::ColourOf(0.0, lo);
  ZelMarshSliceWriter::ColourOf(1.0, hi);
  ZelMarshSliceWriter::ColourOf(-5.0, below);
  ZelMarshSliceWriter::ColourOf(7.0, above);
  ZelMarshSliceWriter::ColourOf(std::numeric_limits<double>::quiet_NaN(), grey);
  EXPECT_TRUE(SameColour(lo, below));
  EXPECT_TRUE(SameColour(hi, above));
  const unsigned char g[3] = {128, 128, 128};
  EXPECT_TRUE(SameColour(g, grey));
  // Brightness grows along the map, so that the picture reads in grey too.
  double last = -1.0;
  // Starting from -1 lets the first colour pass even if it is black, whose luma is 0. The
  // comparison is strict, so two neighbouring steps of 1/64 may not share a brightness.
  for (int i = 0; i <= 64; ++i) {
    unsigned char c[3];
    ZelMarshSliceWriter::ColourOf(i / 64.0, c);
    const double luma = 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
    EXPECT_GT(luma, last) << "t = " << i / 64.0;
    last = luma;
  }
}

// NaN and infinities are skipped. A constant field is widened so that later scaling does not
// divide by zero: 2 becomes 1.5..2.5, and 1e9 becomes 1e9 plus or minus 500, a margin that grows
// with the value. With nothing finite the result is false, yet lo and hi are still set to 0 and 1.
TEST(ZelMarshSliceWriter, ValueRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::vector<double> Values;
    bool Any;
    double Lo, Hi;
  } cases[] = {{{3.0, -1.0, 2.0}, true, -1.0, 3.0},
               {{nan, 5.0, inf, 4.0}, true, 4.0, 5.0},
               {{2.0, 2.0}, true, 1.5, 2.5},
               {{1e9}, true, 1e9 - 500.0, 1e9 + 500.0},
               {{}, false, 0.0, 1.0},
               {{nan, -inf}, false, 0.0, 1.0}};
  for (const auto& c : cases) {
    double lo = 0, hi = 0;
    EXPECT_EQ(c.Any, ZelMarshSliceWriter::ValueRange(c.Values, lo, hi));
    EXPECT_DOUBLE_EQ(c.Lo, lo);
    EXPECT_DOUBLE_EQ(c.Hi, hi);
  }
}

// A ramp left to right with one missing sample, through Render and EncodePng and back.
TEST(ZelMarshSliceWriter, PictureHasTheAskedSizeFieldColoursAndLegend) {
  const int width = 300, height = 200;
  const ZelMarshSliceLayout l = ZelMarshSliceLayout::Compute(width, height, 1.5);
  ASSERT_TRUE(l.HasLegend);
  std::vector<double> field(std::size_t(l.PlotWidth) * l.PlotHeight);
  // Dividing by PlotWidth - 1 makes the first column exactly 10 and the last exactly 12, the two
  // ends of the range given to Render. The end columns must therefore show the end colours of the
  // map.
  for (int j = 0; j < l.PlotHeight; ++j)
    for (int i = 0; i < l.PlotWidth; ++i)
      field[std::size_t(j) * l.PlotWidth + i] = 10.0 + 2.0 * i / (l.PlotWidth - 1);
  // Sample 0 is the top left pixel of the field, because the rows are stored from the top.
  field[0] = std::numeric_limits<double>::quiet_NaN();
  std::vector<unsigned char> rgb, png;
  ZelMarshSliceWriter::Render(l, field, 10.0, 12.0, rgb);
  ASSERT_TRUE(ZelMarshSliceWriter::EncodePng(width, height, rgb, png));
  const ZelDecoded d = Decode(png);
  ASSERT_EQ(width, d.Width);
  ASSERT_EQ(height, d.Height);
  // PNG is lossless, so whole buffers can be compared without a tolerance.
  EXPECT_EQ(rgb, d.Rgb) << "the PNG holds exactly the rendered pixels";

  unsigned char lo[3], hi[3], mid[3];
  ZelMarshSliceWriter::ColourOf(0.0, lo);
  ZelMarshSliceWriter::ColourOf(1.0, hi);
  const unsigned char grey[3] = {128, 128, 128}, white[3] = {255, 255, 255};
  EXPECT_TRUE(SameColour(grey, d.At(l.PlotX, l.PlotY)));
  // The low colour is read one row down because the NaN took the first pixel of this column.
  EXPECT_TRUE(SameColour(lo, d.At(l.PlotX, l.PlotY + 1)));
  EXPECT_TRUE(SameColour(hi, d.At(l.PlotX + l.PlotWidth - 1, l.PlotY + l.PlotHeight - 1)));
  const int i = l.PlotWidth / 2;
  // Column i holds 10 + 2t with t = i / (PlotWidth - 1), and scaling by the range 10..12 gives t
  // back.
  ZelMarshSliceWriter::ColourOf(double(i) / (l.PlotWidth - 1), mid);
  EXPECT_TRUE(SameColour(mid, d.At(l.PlotX + i, l.PlotY + 5)));
  // The legend bar: the top value's colour at the top, the bottom value's at the bottom.
  EXPECT_TRUE(SameColour(hi, d.At(l.BarX + 1, l.BarY)));
  EXPECT_TRUE(SameColour(lo, d.At(l.BarX + 1, l.BarY + l.BarHeight - 1)));
  // Labels are drawn in black right of the bar; the corner stays white.
  bool ink = false;
  // The search covers the seven rows from BarY - 3 to BarY + 3, because the label is centred near
  // the top of the bar rather than starting there. A red byte of 0 counts as ink.
  for (int y = l.BarY - 3; y < l.BarY + 4 && !ink; ++y)
    for (int x = l.LabelX; x < width && !ink; ++x) ink = d.At(x, y)[0] == 0;
  EXPECT_TRUE(ink) << "the top label is missing";
  EXPECT_TRUE(SameColour(white, d.At(0, 0)));
}

TEST(ZelMarshSliceWriter, LabelsAndBadPictures) {
  // Labels carry three significant digits, which keeps them within the room checked in the layout
  // test.
  EXPECT_EQ("1.23e+04", ZelMarshSliceWriter::LabelText(12345.0));
  EXPECT_EQ("-0.5", ZelMarshSliceWriter::LabelText(-0.5));
  // Twelve bytes are exactly a 2x2 picture at three bytes per pixel. A 2x3 picture needs 18, so it
  // must be refused instead of read past the end.
  std::vector<unsigned char> png, rgb(12, 0);
  EXPECT_FALSE(ZelMarshSliceWriter::EncodePng(0, 4, rgb, png));
  EXPECT_FALSE(ZelMarshSliceWriter::EncodePng(2, 3, rgb, png)) << "too few pixels";
  EXPECT_TRUE(ZelMarshSliceWriter::EncodePng(2, 2, rgb, png));
  EXPECT_EQ(2, Decode(png).Width);
}

// The cases mix signs, very small and very large scales, and an interval that is narrow compared
// with its position. For 0..1 with at most 5 ticks, a step of 0.2 would need 6, while 0.5 gives
// the three ticks 0, 0.5 and 1.
TEST(ZelMarshSliceWriter, TicksAreRoundValuesInsideTheInterval) {
  const struct {
    double Lo, Hi;
    int Max;
  } cases[] = {{0, 1, 5},        {-0.5, 1.5, 4},  {0.13, 0.87, 6}, {-1234, 5678, 7},
               {1e-6, 3e-6, 3},  {-3, -1, 5},     {99.5, 100.5, 3}, {0, 1e9, 10},
               {-0.25, 1.25, 8}, {10, 10.001, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.Lo << " .. " << c.Hi << " max " << c.Max);
    const std::vector<double> t = ZelMarshSliceWriter::Ticks(c.Lo, c.Hi, c.Max);
    ASSERT_GE(t.size(), 2u);
    EXPECT_LE(static_cast<int>(t.size()), c.Max);
    // The step is measured from the first two ticks, which is why at least two are asserted above.
    const double step = t[1] - t[0];
    // 1, 2 or 5 times a power of ten.
    const double mantissa = step / std::pow(10.0, std::floor(std::log10(step) + 1e-9));
    EXPECT_TRUE(std::fabs(mantissa - 1) < 1e-6 || std::fabs(mantissa - 2) < 1e-6 ||
                std::fabs(mantissa - 5) < 1e-6)
        << step;
    for (std::size_t k = 0; k < t.size(); ++k) {
      // The slack is relative to the bound, for a multiple of the step that rounds just past it.
      EXPECT_GE(t[k], c.Lo - 1e-12 * std::fabs(c.Lo));
      EXPECT_LE(t[k], c.Hi + 1e-12 * std::fabs(c.Hi));
      EXPECT_NEAR(std::round(t[k] / step), t[k] / step, 1e-6) << "a multiple of the step";
      if (k > 0) {
        EXPECT_NEAR(step, t[k] - t[k - 1], 1e-9 * step);
      }
    }
    // No room was left for one more tick of the same step below or above.
    EXPECT_LT(t.front() - step, c.Lo);
    EXPECT_GT(t.back() + step, c.Hi);
  }
  // An interval of no length or with an infinite end has no usable step, so the result is empty.
  EXPECT_TRUE(ZelMarshSliceWriter::Ticks(1, 1, 5).empty());
  EXPECT_TRUE(ZelMarshSliceWriter::Ticks(0, std::numeric_limits<double>::infinity(), 5).empty());
  // In doubles 0.1 * 3 is slightly more than 0.3, and a tick meant as zero may come out as 1e-17.
  // The step tells TickText which digits are noise.
  EXPECT_EQ("0.3", ZelMarshSliceWriter::TickText(0.1 * 3, 0.1));
  EXPECT_EQ("0", ZelMarshSliceWriter::TickText(1e-17, 0.1));
  EXPECT_EQ("-1250", ZelMarshSliceWriter::TickText(-1250, 250));
  // A tiny value must also stay within nine characters.
  EXPECT_GE(9u, ZelMarshSliceWriter::TickText(-1.23456789e-15, 1e-16).size());
}

// A field constant along v and growing along u: frame, ticks at the world positions of the
// tick values, labels, title, and iso-lines exactly where a band changes (brute force).
TEST(ZelMarshSliceWriter, AxesTitleAndIsoLines) {
  // The aspect 2 agrees with the decor below, whose box is 4 long in u and 2 in v.
  const int width = 420, height = 300;
  const ZelMarshSliceLayout l = ZelMarshSliceLayout::Compute(width, height, 2.0);
  ASSERT_TRUE(l.HasAxes);
  ASSERT_TRUE(l.HasLegend);
  ZelMarshSliceDecor decor;
  decor.ULo = -1.0;
  decor.UHi = 3.0;
  decor.VLo = 10.0;
  decor.VHi = 12.0;
  decor.AxisU = 'x';
  decor.AxisV = 'z';
  decor.Title = "model.zmf, y = 0.5, length";
  // Three lines split the range 0..1 into four equal bands, with levels at 0.25, 0.5 and 0.75.
  decor.IsoLines = 3;
  std::vector<double> field(std::size_t(l.PlotWidth) * l.PlotHeight);
  // Values are taken at pixel centres, so column i holds (i + 0.5) / PlotWidth.
  for (int j = 0; j < l.PlotHeight; ++j)
    for (int i = 0; i < l.PlotWidth; ++i)
      field[std::size_t(j) * l.PlotWidth + i] = (i + 0.5) / l.PlotWidth;
  std::vector<unsigned char> rgb;
  ZelMarshSliceWriter::Render(l, field, 0.0, 1.0, rgb, &decor);
  auto black = [&](int x, int y) {
    const unsigned char* p = &rgb[(std::size_t(y) * width + x) * 3];
    return p[0] == 0 && p[1] == 0 && p[2] == 0;
  };
  // The frame one pixel outside the field.
  EXPECT_TRUE(black(l.PlotX - 1, l.PlotY + 3));
  EXPECT_TRUE(black(l.PlotX + 5, l.PlotY + l.PlotHeight));
  // A tick mark under each tick value's column, none between two ticks.
  const std::vector<double> ticks = ZelMarshSliceWriter::Ticks(-1.0, 3.0, l.PlotWidth / 60);
  ASSERT_GE(ticks.size(), 2u);
  for (double t : ticks) {
    // World position t lies at (t + 1) / 4 of the width. The tick at 3 would land one column past
    // the field, so it is clamped to the last one.
    const int x = l.PlotX + std::min(l.PlotWidth - 1, int(std::floor((t + 1.0) / 4.0 * l.PlotWidth)));
    EXPECT_TRUE(black(x, l.PlotY + l.PlotHeight + 2)) << t;
  }
  const int between = l.PlotX + int(((ticks[0] + ticks[1]) / 2 + 1.0) / 4.0 * l.PlotWidth);
  // This row is two below the frame line, so the frame itself cannot pass for a tick mark.
  EXPECT_FALSE(black(between, l.PlotY + l.PlotHeight + 2));
  // Ink in the label row under the field, left of it, and in the title line.
  auto inkIn = [&](int x0, int x1, int y0, int y1) {
    // The rectangle is half open and cut to the picture, so callers may pass bounds beyond the
    // edges.
    for (int y = std::max(0, y0); y < std::min(height, y1); ++y)
      for (int x = std::max(0, x0); x < std::min(width, x1); ++x)
        if (black(x, y)) return true;
    return false;
  };
  // The three areas keep clear of the frame and the tick marks, so black found in them comes from
  // text.
  EXPECT_TRUE(inkIn(l.PlotX, l.PlotX + l.PlotWidth, l.PlotY + l.PlotHeight + 6,
                    l.PlotY + l.PlotHeight + 14));
  EXPECT_TRUE(inkIn(0, l.PlotX - 6, l.PlotY, l.PlotY + l.PlotHeight));
  EXPECT_TRUE(inkIn(0, width, 0, l.PlotY - 2));
  // Iso-lines: black exactly where floor(4 v) changes to the right.
  const int row = l.PlotY + l.PlotHeight / 2;
  int lines = 0;
  // The pixel left of a change carries the line. With a width of 8, column 1 gives 4v = 0.75 and
  // column 2 gives 1.25, so column 1 is black. The last column has no right neighbour and stays
  // uncoloured by a line.
  for (int i = 0; i < l.PlotWidth; ++i) {
    const double v = (i + 0.5) / l.PlotWidth;
    const bool edge = i + 1 < l.PlotWidth &&
                      std::floor(4 * v) != std::floor(4 * (i + 1.5) / l.PlotWidth);
    EXPECT_EQ(edge, black(l.PlotX + i, row)) << i;
    lines += edge;
  }
  EXPECT_EQ(3, lines);
  // And across the legend bar at their levels.
  int marks = 0;
  // Black pixels are counted down one column of the bar, so three means that each mark is one row
  // thick.
  for (int y = l.BarY; y < l.BarY + l.BarHeight; ++y) marks += black(l.BarX + 2, y);
  EXPECT_EQ(3, marks);
  // Without a decor, the same field has none of it.
  std::vector<unsigned char> plain;
  ZelMarshSliceWriter::Render(l, field, 0.0, 1.0, plain);
  EXPECT_NE(0, plain[(std::size_t(row) * width + l.PlotX + 1) * 3]);
  // This is the pixel where the frame was found above; without a decor it is plain white.
  EXPECT_EQ(255, plain[(std::size_t(l.PlotY + l.PlotHeight) * width + l.PlotX + 5) * 3]);
}

}  // namespace
