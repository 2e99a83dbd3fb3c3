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

struct ZelDecoded {
  int Width = 0, Height = 0;
  std::vector<unsigned char> Rgb;
  const unsigned char* At(int x, int y) const { return &Rgb[(std::size_t(y) * Width + x) * 3]; }
};

ZelDecoded Decode(const std::vector<unsigned char>& png) {
  ZelDecoded d;
  int channels = 0;
  unsigned char* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &d.Width,
                                                &d.Height, &channels, 3);
  if (pixels) {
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

TEST(ZelMarshSliceLayout, FieldKeepsTheBoxAspectInsideThePicture) {
  const struct {
    int Width, Height;
    double Aspect;
    bool Legend;
  } cases[] = {{512, 512, 1.0, true},  {512, 512, 3.0, true}, {512, 512, 0.25, true},
               {800, 200, 1.0, true},  {160, 64, 1.0, true},  {159, 400, 1.0, false},
               {400, 63, 2.0, false},  {1, 1, 1.0, false},    {7, 300, 5.0, false},
               {2048, 1024, 2.0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.Width << "x" << c.Height << " aspect " << c.Aspect);
    const ZelMarshSliceLayout l = ZelMarshSliceLayout::Compute(c.Width, c.Height, c.Aspect);
    EXPECT_EQ(c.Width, l.Width);
    EXPECT_EQ(c.Height, l.Height);
    EXPECT_EQ(c.Legend, l.HasLegend);
    ASSERT_GE(l.PlotWidth, 1);
    ASSERT_GE(l.PlotHeight, 1);
    EXPECT_GE(l.PlotX, 0);
    EXPECT_GE(l.PlotY, 0);
    EXPECT_LE(l.PlotY + l.PlotHeight, c.Height);
    const int plotRight = l.HasLegend ? l.BarX : c.Width;
    EXPECT_LE(l.PlotX + l.PlotWidth, plotRight);
    // One side fills its room; the other follows the aspect within a pixel, unless clamped.
    const int margin = l.HasLegend ? 4 : 0;
    const int roomW = c.Width - 2 * margin - (l.HasLegend ? ZelMarshSliceWriter::kLegendWidth : 0);
    const int roomH = c.Height - 2 * margin;
    EXPECT_TRUE(l.PlotWidth == roomW || l.PlotHeight == roomH);
    const double aspect = double(l.PlotWidth) / l.PlotHeight;
    if (l.PlotWidth > 1 && l.PlotHeight > 1) {
      EXPECT_NEAR(c.Aspect, aspect, c.Aspect * (1.0 / l.PlotWidth + 1.0 / l.PlotHeight) + 1e-12);
    }
    if (l.HasLegend) {
      EXPECT_LE(l.BarX + l.BarWidth, c.Width);
      EXPECT_LE(l.BarY + l.BarHeight, c.Height);
      EXPECT_GT(l.BarHeight, 10);
      EXPECT_LE(l.LabelX + 9 * 6, c.Width) << "a label of 9 characters must fit";
    }
  }
}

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
  for (int i = 0; i <= 64; ++i) {
    unsigned char c[3];
    ZelMarshSliceWriter::ColourOf(i / 64.0, c);
    const double luma = 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
    EXPECT_GT(luma, last) << "t = " << i / 64.0;
    last = luma;
  }
}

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
  for (int j = 0; j < l.PlotHeight; ++j)
    for (int i = 0; i < l.PlotWidth; ++i)
      field[std::size_t(j) * l.PlotWidth + i] = 10.0 + 2.0 * i / (l.PlotWidth - 1);
  field[0] = std::numeric_limits<double>::quiet_NaN();
  std::vector<unsigned char> rgb, png;
  ZelMarshSliceWriter::Render(l, field, 10.0, 12.0, rgb);
  ASSERT_TRUE(ZelMarshSliceWriter::EncodePng(width, height, rgb, png));
  const ZelDecoded d = Decode(png);
  ASSERT_EQ(width, d.Width);
  ASSERT_EQ(height, d.Height);
  EXPECT_EQ(rgb, d.Rgb) << "the PNG holds exactly the rendered pixels";

  unsigned char lo[3], hi[3], mid[3];
  ZelMarshSliceWriter::ColourOf(0.0, lo);
  ZelMarshSliceWriter::ColourOf(1.0, hi);
  const unsigned char grey[3] = {128, 128, 128}, white[3] = {255, 255, 255};
  EXPECT_TRUE(SameColour(grey, d.At(l.PlotX, l.PlotY)));
  EXPECT_TRUE(SameColour(lo, d.At(l.PlotX, l.PlotY + 1)));
  EXPECT_TRUE(SameColour(hi, d.At(l.PlotX + l.PlotWidth - 1, l.PlotY + l.PlotHeight - 1)));
  const int i = l.PlotWidth / 2;
  ZelMarshSliceWriter::ColourOf(double(i) / (l.PlotWidth - 1), mid);
  EXPECT_TRUE(SameColour(mid, d.At(l.PlotX + i, l.PlotY + 5)));
  // The legend bar: the top value's colour at the top, the bottom value's at the bottom.
  EXPECT_TRUE(SameColour(hi, d.At(l.BarX + 1, l.BarY)));
  EXPECT_TRUE(SameColour(lo, d.At(l.BarX + 1, l.BarY + l.BarHeight - 1)));
  // Labels are drawn in black right of the bar; the corner stays white.
  bool ink = false;
  for (int y = l.BarY - 3; y < l.BarY + 4 && !ink; ++y)
    for (int x = l.LabelX; x < width && !ink; ++x) ink = d.At(x, y)[0] == 0;
  EXPECT_TRUE(ink) << "the top label is missing";
  EXPECT_TRUE(SameColour(white, d.At(0, 0)));
}

TEST(ZelMarshSliceWriter, LabelsAndBadPictures) {
  EXPECT_EQ("1.23e+04", ZelMarshSliceWriter::LabelText(12345.0));
  EXPECT_EQ("-0.5", ZelMarshSliceWriter::LabelText(-0.5));
  std::vector<unsigned char> png, rgb(12, 0);
  EXPECT_FALSE(ZelMarshSliceWriter::EncodePng(0, 4, rgb, png));
  EXPECT_FALSE(ZelMarshSliceWriter::EncodePng(2, 3, rgb, png)) << "too few pixels";
  EXPECT_TRUE(ZelMarshSliceWriter::EncodePng(2, 2, rgb, png));
  EXPECT_EQ(2, Decode(png).Width);
}

}  // namespace
