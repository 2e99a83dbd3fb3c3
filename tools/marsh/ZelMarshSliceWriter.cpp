/*
 * Turns a grid of numbers into a finished RGB picture and then into PNG bytes. Compute has to come
 * first, because its PlotWidth and PlotHeight fix how many samples the field must hold; ValueRange
 * can then supply the lo and hi that Render maps to colours. Render paints in layers on one white
 * buffer, each overwriting the last, and EncodePng compresses the result. All drawing ends in
 * PutPixel, which clips at the picture's edge, so the helpers may aim outside it. Nothing is kept
 * between calls: layout, samples and pixels travel as arguments.
 */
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

// A 5 x 7 font of printable ASCII (' ' to '~'), one row per byte from the top, bit 4 the
// leftmost column.
const unsigned char kFont[95][7] = {
    {0, 0, 0, 0, 0, 0, 0},          {4, 4, 4, 4, 4, 0, 4},          {10, 10, 10, 0, 0, 0, 0},
    {10, 10, 31, 10, 31, 10, 10},   {4, 15, 20, 14, 5, 30, 4},      {24, 25, 2, 4, 8, 19, 3},
    {12, 18, 20, 8, 21, 18, 13},    {12, 4, 8, 0, 0, 0, 0},         {2, 4, 8, 8, 8, 4, 2},
    {8, 4, 2, 2, 2, 4, 8},          {0, 4, 21, 14, 21, 4, 0},       {0, 4, 4, 31, 4, 4, 0},
    {0, 0, 0, 0, 12, 4, 8},         {0, 0, 0, 31, 0, 0, 0},         {0, 0, 0, 0, 0, 12, 12},
    {0, 1, 2, 4, 8, 16, 0},         {14, 17, 19, 21, 25, 17, 14},   {4, 12, 4, 4, 4, 4, 14},
    {14, 17, 1, 2, 4, 8, 31},       {31, 2, 4, 2, 1, 17, 14},       {2, 6, 10, 18, 31, 2, 2},
    {31, 16, 30, 1, 1, 17, 14},     {6, 8, 16, 30, 17, 17, 14},     {31, 1, 2, 4, 8, 8, 8},
    {14, 17, 17, 14, 17, 17, 14},   {14, 17, 17, 15, 1, 2, 12},     {0, 12, 12, 0, 12, 12, 0},
    {0, 12, 12, 0, 12, 4, 8},       {2, 4, 8, 16, 8, 4, 2},         {0, 0, 31, 0, 31, 0, 0},
    {8, 4, 2, 1, 2, 4, 8},          {14, 17, 1, 2, 4, 0, 4},        {14, 17, 1, 13, 21, 21, 14},
    {14, 17, 17, 17, 31, 17, 17},   {30, 17, 17, 30, 17, 17, 30},   {14, 17, 16, 16, 16, 17, 14},
    {28, 18, 17, 17, 17, 18, 28},   {31, 16, 16, 30, 16, 16, 31},   {31, 16, 16, 30, 16, 16, 16},
    {14, 17, 16, 23, 17, 17, 15},   {17, 17, 17, 31, 17, 17, 17},   {14, 4, 4, 4, 4, 4, 14},
    {7, 2, 2, 2, 2, 18, 12},        {17, 18, 20, 24, 20, 18, 17},   {16, 16, 16, 16, 16, 16, 31},
    {17, 27, 21, 21, 17, 17, 17},   {17, 17, 25, 21, 19, 17, 17},   {14, 17, 17, 17, 17, 17, 14},
    {30, 17, 17, 30, 16, 16, 16},   {14, 17, 17, 17, 21, 18, 13},   {30, 17, 17, 30, 20, 18, 17},
    {15, 16, 16, 14, 1, 1, 30},     {31, 4, 4, 4, 4, 4, 4},         {17, 17, 17, 17, 17, 17, 14},
    {17, 17, 17, 17, 17, 10, 4},    {17, 17, 17, 21, 21, 21, 10},   {17, 17, 10, 4, 10, 17, 17},
    {17, 17, 17, 10, 4, 4, 4},      {31, 1, 2, 4, 8, 16, 31},       {14, 8, 8, 8, 8, 8, 14},
    {0, 16, 8, 4, 2, 1, 0},         {14, 2, 2, 2, 2, 2, 14},        {4, 10, 17, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 31},         {8, 4, 2, 0, 0, 0, 0},          {0, 0, 14, 1, 15, 17, 15},
    {16, 16, 22, 25, 17, 17, 30},   {0, 0, 14, 16, 16, 17, 14},     {1, 1, 13, 19, 17, 17, 15},
    {0, 0, 14, 17, 31, 16, 14},     {6, 9, 8, 28, 8, 8, 8},         {0, 15, 17, 17, 15, 1, 14},
    {16, 16, 22, 25, 17, 17, 17},   {4, 0, 12, 4, 4, 4, 14},        {2, 0, 6, 2, 2, 18, 12},
    {16, 16, 18, 20, 24, 20, 18},   {12, 4, 4, 4, 4, 4, 14},        {0, 0, 26, 21, 21, 17, 17},
    {0, 0, 22, 25, 17, 17, 17},     {0, 0, 14, 17, 17, 17, 14},     {0, 0, 30, 17, 30, 16, 16},
    {0, 0, 13, 19, 15, 1, 1},       {0, 0, 22, 25, 16, 16, 16},     {0, 0, 14, 16, 14, 1, 30},
    {8, 8, 28, 8, 8, 9, 6},         {0, 0, 17, 17, 17, 19, 13},     {0, 0, 17, 17, 17, 10, 4},
    {0, 0, 17, 17, 21, 21, 10},     {0, 0, 17, 10, 4, 10, 17},      {0, 0, 17, 17, 15, 1, 14},
    {0, 0, 31, 2, 4, 8, 31},        {2, 4, 4, 8, 4, 4, 2},          {4, 4, 4, 4, 4, 4, 4},
    {8, 4, 4, 2, 4, 4, 8},          {0, 0, 8, 21, 2, 0, 0}};
// Five columns of ink and one blank column that separates neighbouring letters.
constexpr int kGlyphAdvance = ZelMarshSliceWriter::kGlyphAdvance;
constexpr int kGlyphHeight = 7;

// The cast comes first because plain char may be signed: a byte above 127 would otherwise turn
// into a negative table index.
const unsigned char* FindGlyph(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u >= 32 && u <= 126 ? kFont[u - 32] : kFont['?' - 32];
}

// Pixels lie row by row, three bytes each: in a picture 200 wide, x = 5, y = 2 starts at byte (2 *
// 200 + 5) * 3 = 1215. Widening y before the multiplication keeps large pictures from overflowing
// int.
void PutPixel(std::vector<unsigned char>& rgb, int width, int height, int x, int y,
              const unsigned char colour[3]) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  std::memcpy(&rgb[(static_cast<std::size_t>(y) * width + x) * 3], colour, 3);
}

// Sets only the inked pixels, so whatever is already drawn shows between the strokes; x and y are
// the top left corner of the first glyph. The mask 16 >> col walks from bit 4 to bit 0, so a row
// value of 4 lights just the middle column.
void DrawText(std::vector<unsigned char>& rgb, int width, int height, int x, int y,
              const std::string& text) {
  const unsigned char ink[3] = {0, 0, 0};
  for (char c : text) {
    const unsigned char* glyph = FindGlyph(c);
    for (int r = 0; r < kGlyphHeight; ++r)
      for (int col = 0; col < 5; ++col)
        if (glyph[r] & (16 >> col)) PutPixel(rgb, width, height, x + col, y + r, ink);
    x += kGlyphAdvance;
  }
}

// NaN passes through so that ColourOf can turn it grey. An empty or reversed range gives the
// middle colour instead of a division by zero. Results outside [0, 1] are left for ColourOf to
// clamp.
double Normalised(double value, double lo, double hi) {
  if (std::isnan(value)) return value;
  return hi > lo ? (value - lo) / (hi - lo) : 0.5;
}

// Reads PlotWidth * PlotHeight samples without checking; Render calls it only when the field is
// that large.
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
    // The top row gets t = 1 and the bottom row t = 0; a bar one row high would divide by zero,
    // hence the special case.
    const double t = l.BarHeight > 1 ? 1.0 - double(j) / (l.BarHeight - 1) : 1.0;
    ZelMarshSliceWriter::ColourOf(t, colour);
    for (int i = 0; i < l.BarWidth; ++i)
      PutPixel(rgb, l.Width, l.Height, l.BarX + i, l.BarY + j, colour);
  }
  // Labels only, no tick marks: a tick beside a label would read as a minus sign.
  const double fractions[3] = {1.0, 0.5, 0.0};
  for (double f : fractions) {
    // The same row formula as the bar's colours, so each label stands beside its own value. With
    // 42 rows the middle label falls on lround(0.5 * 41) = 21 rows below BarY.
    const int row = l.BarY + static_cast<int>(std::lround((1.0 - f) * (l.BarHeight - 1)));
    // Centres the seven-row glyph on that row. The clamp needs a picture at least seven rows high,
    // which kLegendMinHeight guarantees for layouts from Compute.
    const int top = std::clamp(row - kGlyphHeight / 2, 0, l.Height - kGlyphHeight);
    DrawText(rgb, l.Width, l.Height, l.LabelX, top,
             ZelMarshSliceWriter::LabelText(lo + f * (hi - lo)));
  }
}

const unsigned char kInk[3] = {0, 0, 0};

// Both ends are included, so a line of n pixels ends at x0 + n - 1.
void HorizontalLine(const ZelMarshSliceLayout& l, std::vector<unsigned char>& rgb, int x0, int x1,
                    int y) {
  for (int x = x0; x <= x1; ++x) PutPixel(rgb, l.Width, l.Height, x, y, kInk);
}

void VerticalLine(const ZelMarshSliceLayout& l, std::vector<unsigned char>& rgb, int x, int y0,
                  int y1) {
  for (int y = y0; y <= y1; ++y) PutPixel(rgb, l.Width, l.Height, x, y, kInk);
}

// The pixel column (or row, counted upwards) of the field that holds world coordinate t.
int PixelOf(double t, double lo, double hi, int pixels) {
  // Needs hi > lo, which DrawAxes checks before asking. Over [0, 10] on 100 pixels, 2.5 gives 25,
  // while 10 itself gives 100 and is clamped to the last pixel, 99.
  const int p = static_cast<int>(std::floor((t - lo) / (hi - lo) * pixels));
  return std::clamp(p, 0, pixels - 1);
}

// Relies on the margins that Compute reserves when HasAxes is set: labels, axis names and title
// all lie outside the field's rectangle.
void DrawAxes(const ZelMarshSliceLayout& l, const ZelMarshSliceDecor& d,
              std::vector<unsigned char>& rgb) {
  // The frame, one pixel outside the field.
  const int left = l.PlotX - 1, right = l.PlotX + l.PlotWidth;
  const int top = l.PlotY - 1, bottom = l.PlotY + l.PlotHeight;
  HorizontalLine(l, rgb, left, right, top);
  HorizontalLine(l, rgb, left, right, bottom);
  VerticalLine(l, rgb, left, top, bottom);
  VerticalLine(l, rgb, right, top, bottom);
  // Ticks across, labels centred under them; at least a label's width apart.
  if (d.UHi > d.ULo) {
    // One tick per 60 pixels at most. Ticks never picks a step below the span divided by this
    // count, so on a plot of 300 pixels the limit of 5 keeps ticks about 60 pixels apart, more
    // than the 54 that nine characters take.
    const std::vector<double> ticks =
        ZelMarshSliceWriter::Ticks(d.ULo, d.UHi, std::max(2, l.PlotWidth / 60));
    const double step = ticks.size() > 1 ? ticks[1] - ticks[0] : 0.0;
    for (double t : ticks) {
      const int x = l.PlotX + PixelOf(t, d.ULo, d.UHi, l.PlotWidth);
      VerticalLine(l, rgb, x, bottom + 1, bottom + 4);
      const std::string text = ZelMarshSliceWriter::TickText(t, step);
      // TextWidth counts the blank column after the last letter, and the + 1 makes up for it: "10"
      // is 12 wide, starts at x - 5 and its ink ends at x + 5.
      DrawText(rgb, l.Width, l.Height, x - ZelMarshSliceWriter::TextWidth(text) / 2 + 1,
               bottom + 7, text);
    }
  }
  DrawText(rgb, l.Width, l.Height, l.PlotX + l.PlotWidth / 2 - 2, bottom + 7 + kGlyphHeight + 3,
           std::string(1, d.AxisU));
  // Ticks up the left side, labels right-aligned before them.
  if (d.VHi > d.VLo) {
    const std::vector<double> ticks =
        ZelMarshSliceWriter::Ticks(d.VLo, d.VHi, std::max(2, l.PlotHeight / 30));
    const double step = ticks.size() > 1 ? ticks[1] - ticks[0] : 0.0;
    for (double t : ticks) {
      // PixelOf counts upwards while picture rows count downwards, so the row is flipped here.
      const int y = l.PlotY + l.PlotHeight - 1 - PixelOf(t, d.VLo, d.VHi, l.PlotHeight);
      HorizontalLine(l, rgb, left - 4, left - 1, y);
      const std::string text = ZelMarshSliceWriter::TickText(t, step);
      // With PlotX at its smallest, 72, a label of nine characters starts at column 71 - 6 - 54 =
      // 11, clear of the axis name in columns 3 to 7.
      DrawText(rgb, l.Width, l.Height, left - 6 - ZelMarshSliceWriter::TextWidth(text),
               y - kGlyphHeight / 2, text);
    }
  }
  DrawText(rgb, l.Width, l.Height, 3, l.PlotY + l.PlotHeight / 2 - kGlyphHeight / 2,
           std::string(1, d.AxisV));
  // The title, centred on the picture, cut to its width.
  std::string title = d.Title;
  // At a width of 240 this is 232 / 6 = 38 characters; a longer title keeps its first 35 and gains
  // three dots.
  const std::size_t fits = static_cast<std::size_t>(std::max(0, (l.Width - 8) / kGlyphAdvance));
  if (title.size() > fits) title = title.substr(0, fits >= 3 ? fits - 3 : 0) + "...";
  DrawText(rgb, l.Width, l.Height, (l.Width - ZelMarshSliceWriter::TextWidth(title)) / 2, 4, title);
}

// Iso-lines: a pixel is on a line where its band differs from that of its right or lower
// neighbour.
void DrawIsoLines(const ZelMarshSliceLayout& l, const std::vector<double>& field, double lo,
                  double hi, int count, std::vector<unsigned char>& rgb) {
  // Written as !(hi > lo) so that a NaN bound also returns here.
  if (!(hi > lo) || count < 1) return;
  const double bands = count + 1;
  // Over [0, 10] with 4 lines there are 5 bands, and a value of 3 lies in band 1. Taking the
  // floor, not truncating, gives values just below lo a negative band, so they are skipped like
  // NaN instead of joining band 0.
  auto band = [&](double v) {
    return std::isnan(v) ? -1 : static_cast<int>(std::floor((v - lo) / (hi - lo) * bands));
  };
  for (int j = 0; j < l.PlotHeight; ++j)
    for (int i = 0; i < l.PlotWidth; ++i) {
      // Bands come from the samples, not from the pixels, so lines already drawn don't affect
      // later tests.
      const double v = field[static_cast<std::size_t>(j) * l.PlotWidth + i];
      const int b = band(v);
      if (b < 0) continue;
      bool edge = false;
      if (i + 1 < l.PlotWidth) {
        const int r = band(field[static_cast<std::size_t>(j) * l.PlotWidth + i + 1]);
        // A neighbour without a value doesn't count as a change of band, so grey areas get no
        // outline.
        edge = r >= 0 && r != b;
      }
      if (!edge && j + 1 < l.PlotHeight) {
        const int d = band(field[static_cast<std::size_t>(j + 1) * l.PlotWidth + i]);
        edge = d >= 0 && d != b;
      }
      if (edge) PutPixel(rgb, l.Width, l.Height, l.PlotX + i, l.PlotY + j, kInk);
    }
  // Their levels across the legend bar.
  if (!l.HasLegend) return;
  // Uses the row formula of the legend's labels, and must run after DrawLegend or the bar's
  // colours would cover the marks.
  for (double level : ZelMarshSliceWriter::IsoLevels(lo, hi, count)) {
    const double t = (level - lo) / (hi - lo);
    const int y = l.BarY + static_cast<int>(std::lround((1.0 - t) * (l.BarHeight - 1)));
    HorizontalLine(l, rgb, l.BarX, l.BarX + l.BarWidth - 1, y);
  }
}

// Callback for stb_image_write; `context` is the vector passed by EncodePng. Appending keeps the
// output right however many pieces the encoder delivers.
void AppendBytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<unsigned char>*>(context);
  const auto* bytes = static_cast<const unsigned char*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

}  // namespace

// For 640 x 480 and aspect 2, axes and legend leave an area of 480 x 432 at (72, 18). The field
// fills the width, becomes 480 x 240 and is centred at PlotY = 18 + 96 = 114.
ZelMarshSliceLayout ZelMarshSliceLayout::Compute(int width, int height, double aspect) {
  ZelMarshSliceLayout l;
  l.Width = width;
  l.Height = height;
  // The axes' minimum sizes exceed the legend's, so a layout with axes has a legend too. Changing
  // these limits or the margins must leave areaW and areaH at least 1, as the clamps below need.
  l.HasLegend = width >= ZelMarshSliceWriter::kLegendMinWidth &&
                height >= ZelMarshSliceWriter::kLegendMinHeight;
  l.HasAxes = width >= ZelMarshSliceWriter::kAxesMinWidth &&
              height >= ZelMarshSliceWriter::kAxesMinHeight;
  const int margin = l.HasLegend ? 4 : 0;
  const int areaX = l.HasAxes ? ZelMarshSliceWriter::kAxesLeft : margin;
  const int areaY = l.HasAxes ? ZelMarshSliceWriter::kAxesTop : margin;
  const int areaW = width - areaX - margin - (l.HasLegend ? ZelMarshSliceWriter::kLegendWidth : 0);
  const int areaH =
      height - areaY - (l.HasAxes ? ZelMarshSliceWriter::kAxesBottom : margin);
  // The negated test also catches NaN; such an aspect falls back to a square.
  if (!(aspect > 0.0) || !std::isfinite(aspect)) aspect = 1.0;
  // An area wider than the box is limited by its height, otherwise by its width, so the computed
  // side can't exceed the area. The lower clamp matters for extreme aspects: 480 / 2000 would
  // round to no rows at all.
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
    // Half a label sticks out above and below the bar's ends; one glyph height is left free there
    // for it.
    l.BarY = margin + kGlyphHeight;
    l.BarWidth = 14;
    l.BarHeight = height - 2 * margin - 2 * kGlyphHeight;
    l.LabelX = l.BarX + l.BarWidth + 5;
  }
  return l;
}

// For t = 0.3, s is 2.4, so anchors 2 and 3 are mixed 0.6 to 0.4, giving (53, 94, 140). NaN is
// handled first because converting it to int is undefined.
void ZelMarshSliceWriter::ColourOf(double t, unsigned char rgb[3]) {
  if (std::isnan(t)) {
    rgb[0] = rgb[1] = rgb[2] = kNoValueGrey;
    return;
  }
  const double s = std::clamp(t, 0.0, 1.0) * 8.0;
  // At t = 1, s is 8; holding k at 7 makes w = 1, which gives the last anchor without reading past
  // the table.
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
    // Testing `any` first means lo and hi are not read before the first finite value has set them.
    if (!any || v < lo) lo = v;
    if (!any || v > hi) hi = v;
    any = true;
  }
  if (!any) {
    lo = 0.0;
    hi = 1.0;
    return false;
  }
  // The tolerance is relative, so values that differ only by rounding count as constant. A
  // constant 5 becomes [4.5, 5.5]; a constant 3e7 is widened by 15 each way.
  if (hi - lo <= 1e-12 * std::max(std::fabs(lo), std::fabs(hi))) {
    const double half = 0.5 * std::max(1.0, std::fabs(lo) * 1e-6);
    lo -= half;
    hi += half;
  }
  return true;
}

void ZelMarshSliceWriter::Render(const ZelMarshSliceLayout& layout,
                                 const std::vector<double>& field, double lo, double hi,
                                 std::vector<unsigned char>& rgb, const ZelMarshSliceDecor* decor) {
  rgb.assign(static_cast<std::size_t>(layout.Width) * layout.Height * 3, 255);
  // With too few samples the plot and iso-lines are left out and that area stays white, but the
  // legend and axes are still drawn.
  const bool whole = field.size() >= static_cast<std::size_t>(layout.PlotWidth) * layout.PlotHeight;
  if (whole) DrawPlot(layout, field, lo, hi, rgb);
  if (layout.HasLegend) DrawLegend(layout, lo, hi, rgb);
  // Without decor the margins reserved for axes simply stay white.
  if (!decor) return;
  if (whole && decor->IsoLines > 0)
    DrawIsoLines(layout, field, lo, hi, std::min(decor->IsoLines, kMaxIsoLines), rgb);
  if (layout.HasAxes) DrawAxes(layout, *decor, rgb);
}

// For [0, 10] and at most 5 ticks, raw is 2; a step of 2 gives six ticks because both ends count,
// so the next step, 5, is taken and gives 0, 5, 10.
std::vector<double> ZelMarshSliceWriter::Ticks(double lo, double hi, int maxCount) {
  std::vector<double> ticks;
  if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi) || maxCount < 1) return ticks;
  maxCount = std::max(maxCount, 2);
  // The smallest step of 1, 2 or 5 times a power of ten that gives at most maxCount ticks.
  const double raw = (hi - lo) / maxCount;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  const double factors[] = {1.0, 2.0, 5.0, 10.0, 20.0, 50.0, 100.0};
  for (double factor : factors) {
    const double step = factor * power;
    // The small tolerance keeps a step that equals raw except for rounding.
    if (step < raw * (1 - 1e-12)) continue;
    ticks.clear();
    // Likewise, a tick lying on lo or hi isn't lost to rounding.
    const double first = std::ceil(lo / step - 1e-9);
    // Multiplying k by the step avoids the error that repeated addition would build up. The size
    // limit ends the loop when k is so large that ++k no longer changes it. The comparison with
    // 0.0 turns a negative zero, which would print as "-0", into a plain one.
    for (double k = first; k * step <= hi + 1e-9 * step && ticks.size() <= 1000; ++k)
      ticks.push_back(k * step == 0.0 ? 0.0 : k * step);
    if (static_cast<int>(ticks.size()) <= maxCount) break;
  }
  return ticks;
}

std::string ZelMarshSliceWriter::TickText(double value, double step) {
  // Rounding noise around zero would otherwise print as something like 1e-17. A step of 0, which
  // DrawAxes passes for a single tick, turns this off.
  if (step > 0.0 && std::fabs(value) < 1e-9 * step) value = 0.0;
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  // -0.00012345 takes 11 characters with six digits, so it is printed as -0.000123.
  if (std::strlen(text) > 9) std::snprintf(text, sizeof text, "%.3g", value);
  return text;
}

// The ends are left out: [0, 10] with count 4 gives 2, 4, 6, 8, the borders of the bands in
// DrawIsoLines. Empty when hi <= lo or count < 1.
std::vector<double> ZelMarshSliceWriter::IsoLevels(double lo, double hi, int count) {
  std::vector<double> levels;
  for (int k = 1; k <= count && hi > lo; ++k) levels.push_back(lo + (hi - lo) * k / (count + 1));
  return levels;
}

bool ZelMarshSliceWriter::EncodePng(int width, int height, const std::vector<unsigned char>& rgb,
                                    std::vector<unsigned char>& png) {
  // AppendBytes only adds to the vector, so old contents would end up in front of the new PNG.
  png.clear();
  // The encoder gets a bare pointer and reads width * height * 3 bytes from it, so the size must
  // be checked here.
  if (width < 1 || height < 1 || rgb.size() < static_cast<std::size_t>(width) * height * 3)
    return false;
  return stbi_write_png_to_func(AppendBytes, &png, width, height, 3, rgb.data(), width * 3) != 0 &&
         !png.empty();
}

// Three digits keep even "-1.23e-100" at 10 characters, or 60 pixels, within the 63 that Compute
// leaves to the right of LabelX.
std::string ZelMarshSliceWriter::LabelText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", value);
  return text;
}
