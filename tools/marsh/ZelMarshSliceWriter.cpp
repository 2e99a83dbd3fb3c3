#include "ZelMarshSliceWriter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace {

// Anchors of the colour map at t = 0, 1/8, ..., 1.
const unsigned char kAnchors[9][3] = {{68, 1, 84},    {71, 44, 122},  {59, 81, 139},
                                      {44, 113, 142}, {33, 144, 141}, {39, 173, 129},
                                      {92, 200, 99},  {170, 220, 50}, {253, 231, 37}};

// 5 x 7 glyphs of the characters a "%.3g" label can hold; bit 4 is the leftmost column.
struct ZelGlyph {
  char Character;
  unsigned char Rows[7];
};
const ZelGlyph kGlyphs[] = {{'0', {14, 17, 19, 21, 25, 17, 14}}, {'1', {4, 12, 4, 4, 4, 4, 14}},
                            {'2', {14, 17, 1, 2, 4, 8, 31}},     {'3', {31, 2, 4, 2, 1, 17, 14}},
                            {'4', {2, 6, 10, 18, 31, 2, 2}},     {'5', {31, 16, 30, 1, 1, 17, 14}},
                            {'6', {6, 8, 16, 30, 17, 17, 14}},   {'7', {31, 1, 2, 4, 8, 8, 8}},
                            {'8', {14, 17, 17, 14, 17, 17, 14}}, {'9', {14, 17, 17, 15, 1, 2, 12}},
                            {'.', {0, 0, 0, 0, 0, 12, 12}},      {'-', {0, 0, 0, 31, 0, 0, 0}},
                            {'+', {0, 4, 4, 31, 4, 4, 0}},       {'e', {0, 0, 14, 17, 31, 16, 14}},
                            {'n', {0, 0, 22, 25, 17, 17, 17}},   {'a', {0, 0, 14, 1, 15, 17, 15}},
                            {'i', {4, 0, 12, 4, 4, 4, 14}},      {'f', {6, 9, 8, 28, 8, 8, 8}}};
constexpr int kGlyphAdvance = 6;
constexpr int kGlyphHeight = 7;

const ZelGlyph* FindGlyph(char c) {
  for (const ZelGlyph& g : kGlyphs)
    if (g.Character == c) return &g;
  return nullptr;
}

void PutPixel(std::vector<unsigned char>& rgb, int width, int height, int x, int y,
              const unsigned char colour[3]) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  std::memcpy(&rgb[(static_cast<std::size_t>(y) * width + x) * 3], colour, 3);
}

void DrawText(std::vector<unsigned char>& rgb, int width, int height, int x, int y,
              const std::string& text) {
  const unsigned char ink[3] = {0, 0, 0};
  for (char c : text) {
    const ZelGlyph* glyph = FindGlyph(c);
    for (int r = 0; glyph && r < kGlyphHeight; ++r)
      for (int col = 0; col < 5; ++col)
        if (glyph->Rows[r] & (16 >> col)) PutPixel(rgb, width, height, x + col, y + r, ink);
    x += kGlyphAdvance;
  }
}

double Normalised(double value, double lo, double hi) {
  if (std::isnan(value)) return value;
  return hi > lo ? (value - lo) / (hi - lo) : 0.5;
}

void DrawPlot(const ZelMarshSliceLayout& l, const std::vector<double>& field, double lo, double hi,
              std::vector<unsigned char>& rgb) {
  unsigned char colour[3];
  for (int j = 0; j < l.PlotHeight; ++j)
    for (int i = 0; i < l.PlotWidth; ++i) {
      const double value = field[static_cast<std::size_t>(j) * l.PlotWidth + i];
      ZelMarshSliceWriter::ColourOf(Normalised(value, lo, hi), colour);
      PutPixel(rgb, l.Width, l.Height, l.PlotX + i, l.PlotY + j, colour);
    }
}

void DrawLegend(const ZelMarshSliceLayout& l, double lo, double hi,
                std::vector<unsigned char>& rgb) {
  unsigned char colour[3];
  for (int j = 0; j < l.BarHeight; ++j) {
    const double t = l.BarHeight > 1 ? 1.0 - double(j) / (l.BarHeight - 1) : 1.0;
    ZelMarshSliceWriter::ColourOf(t, colour);
    for (int i = 0; i < l.BarWidth; ++i)
      PutPixel(rgb, l.Width, l.Height, l.BarX + i, l.BarY + j, colour);
  }
  // Labels only, no tick marks: a tick beside a label would read as a minus sign.
  const double fractions[3] = {1.0, 0.5, 0.0};
  for (double f : fractions) {
    const int row = l.BarY + static_cast<int>(std::lround((1.0 - f) * (l.BarHeight - 1)));
    const int top = std::clamp(row - kGlyphHeight / 2, 0, l.Height - kGlyphHeight);
    DrawText(rgb, l.Width, l.Height, l.LabelX, top,
             ZelMarshSliceWriter::LabelText(lo + f * (hi - lo)));
  }
}

void AppendBytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<unsigned char>*>(context);
  const auto* bytes = static_cast<const unsigned char*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

}  // namespace

ZelMarshSliceLayout ZelMarshSliceLayout::Compute(int width, int height, double aspect) {
  ZelMarshSliceLayout l;
  l.Width = width;
  l.Height = height;
  l.HasLegend = width >= ZelMarshSliceWriter::kLegendMinWidth &&
                height >= ZelMarshSliceWriter::kLegendMinHeight;
  const int margin = l.HasLegend ? 4 : 0;
  const int areaX = margin, areaY = margin;
  const int areaW = width - 2 * margin - (l.HasLegend ? ZelMarshSliceWriter::kLegendWidth : 0);
  const int areaH = height - 2 * margin;
  if (!(aspect > 0.0) || !std::isfinite(aspect)) aspect = 1.0;
  if (double(areaW) / areaH > aspect) {
    l.PlotHeight = areaH;
    l.PlotWidth = std::clamp(static_cast<int>(std::lround(areaH * aspect)), 1, areaW);
  } else {
    l.PlotWidth = areaW;
    l.PlotHeight = std::clamp(static_cast<int>(std::lround(areaW / aspect)), 1, areaH);
  }
  l.PlotX = areaX + (areaW - l.PlotWidth) / 2;
  l.PlotY = areaY + (areaH - l.PlotHeight) / 2;
  if (l.HasLegend) {
    l.BarX = width - ZelMarshSliceWriter::kLegendWidth + 2;
    l.BarY = margin + kGlyphHeight;
    l.BarWidth = 14;
    l.BarHeight = height - 2 * margin - 2 * kGlyphHeight;
    l.LabelX = l.BarX + l.BarWidth + 5;
  }
  return l;
}

void ZelMarshSliceWriter::ColourOf(double t, unsigned char rgb[3]) {
  if (std::isnan(t)) {
    rgb[0] = rgb[1] = rgb[2] = kNoValueGrey;
    return;
  }
  const double s = std::clamp(t, 0.0, 1.0) * 8.0;
  const int k = std::min(7, static_cast<int>(s));
  const double w = s - k;
  for (int c = 0; c < 3; ++c)
    rgb[c] = static_cast<unsigned char>(
        std::lround((1.0 - w) * kAnchors[k][c] + w * kAnchors[k + 1][c]));
}

bool ZelMarshSliceWriter::ValueRange(const std::vector<double>& values, double& lo, double& hi) {
  bool any = false;
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    if (!any || v < lo) lo = v;
    if (!any || v > hi) hi = v;
    any = true;
  }
  if (!any) {
    lo = 0.0;
    hi = 1.0;
    return false;
  }
  if (hi - lo <= 1e-12 * std::max(std::fabs(lo), std::fabs(hi))) {
    const double half = 0.5 * std::max(1.0, std::fabs(lo) * 1e-6);
    lo -= half;
    hi += half;
  }
  return true;
}

void ZelMarshSliceWriter::Render(const ZelMarshSliceLayout& layout,
                                 const std::vector<double>& field, double lo, double hi,
                                 std::vector<unsigned char>& rgb) {
  rgb.assign(static_cast<std::size_t>(layout.Width) * layout.Height * 3, 255);
  if (field.size() >= static_cast<std::size_t>(layout.PlotWidth) * layout.PlotHeight)
    DrawPlot(layout, field, lo, hi, rgb);
  if (layout.HasLegend) DrawLegend(layout, lo, hi, rgb);
}

bool ZelMarshSliceWriter::EncodePng(int width, int height, const std::vector<unsigned char>& rgb,
                                    std::vector<unsigned char>& png) {
  png.clear();
  if (width < 1 || height < 1 || rgb.size() < static_cast<std::size_t>(width) * height * 3)
    return false;
  return stbi_write_png_to_func(AppendBytes, &png, width, height, 3, rgb.data(), width * 3) != 0 &&
         !png.empty();
}

std::string ZelMarshSliceWriter::LabelText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", value);
  return text;
}
