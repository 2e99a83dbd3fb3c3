// Option values of the tool: the accepted forms and the message of each malformed one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZelMarshArguments.h"

namespace {

// Option texts go through static parsers that return true and fill their output arguments, or
// return false and set an error string. Most tests run tables of accepted and malformed texts and
// compare the whole message, so its wording, including the quoted input, is fixed by them. The
// last test covers the choice of a suggestion for a mistyped command, where an empty string stands
// for no suggestion.
TEST(ZelMarshArguments, Derivatives) {
  ZelMarshDerivative der;
  std::string error;
  // Blanks around the numbers are accepted.
  ASSERT_TRUE(ZelMarshArguments::ParseDerivative(" 1, 0 ,3", der, error));
  EXPECT_EQ(1, der.Dx);
  EXPECT_EQ(0, der.Dy);
  EXPECT_EQ(3, der.Dz);
  // False here because at least one order is nonzero.
  EXPECT_FALSE(der.IsValue());
  // In turn: too few, too many, above 3, negative, not a number, a fraction, empty text and an
  // empty field. They share one message that quotes the text as given.
  for (const char* bad : {"1,0", "1,0,0,0", "4,0,0", "-1,0,0", "a,0,0", "1.5,0,0", "", "1,,0"}) {
    EXPECT_FALSE(ZelMarshArguments::ParseDerivative(bad, der, error)) << bad;
    EXPECT_EQ(
        std::string("--der: expected three derivative orders DX,DY,DZ in 0..3, got '") + bad + "'",
        error);
  }
}

TEST(ZelMarshArguments, Planes) {
  const struct {
    const char* Text;
    // 0 for x, 1 for y, 2 for z.
    int Axis;
    double Value;
  } good[] = {{"z=0", 2, 0.0}, {"x=-1.5", 0, -1.5}, {" y = 2e3 ", 1, 2000.0}};
  for (const auto& c : good) {
    ZelMarshPlane plane;
    std::string error;
    ASSERT_TRUE(ZelMarshArguments::ParsePlane(c.Text, plane, error)) << c.Text;
    EXPECT_EQ(c.Axis, plane.Axis);
    EXPECT_EQ(c.Value, plane.Value);
  }
  // Covers a missing sign, unknown or doubled axis letters, a missing or infinite value, no axis,
  // and a second sign.
  for (const char* bad : {"z", "w=0", "xy=1", "z=", "z=inf", "=1", "z=1=2"}) {
    ZelMarshPlane plane;
    std::string error;
    EXPECT_FALSE(ZelMarshArguments::ParsePlane(bad, plane, error)) << bad;
    EXPECT_EQ(std::string("--plane: expected x=V, y=V or z=V, got '") + bad + "'", error);
  }
}

TEST(ZelMarshArguments, Boxes) {
  double b[6];
  std::string error;
  // Bounds come as low, high for each axis. The z pair 5,5 shows that equal bounds are accepted,
  // giving a box with no thickness.
  ASSERT_TRUE(ZelMarshArguments::ParseBox("0,1,-2,2,5,5", b, error));
  const double expected[6] = {0, 1, -2, 2, 5, 5};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(expected[i], b[i]);
  // Only y is reversed, 2 above 1, and the message has to name that axis.
  EXPECT_FALSE(ZelMarshArguments::ParseBox("0,1,2,1,0,1", b, error));
  EXPECT_EQ("--box: the low bound of y is above its high bound (order XLO,XHI,YLO,YHI,ZLO,ZHI)",
            error);
  EXPECT_FALSE(ZelMarshArguments::ParseBox("0,1,0,1,0", b, error));
  EXPECT_EQ("--box: expected 6 comma-separated numbers, got '0,1,0,1,0'", error);
  // A wrong number of fields quotes the whole text, but a value that is not finite quotes just its
  // own field.
  EXPECT_FALSE(ZelMarshArguments::ParseBox("0,1,0,1,0,nan", b, error));
  EXPECT_EQ("--box: 'nan' is not a finite number", error);
}

TEST(ZelMarshArguments, Resolutions) {
  const struct {
    const char* Text;
    // The most sizes the caller accepts; it also decides which forms the error message offers.
    int MaxCount;
    int Count;
    // Sizes beyond Count stay 0.
    int Size[3];
  } good[] = {{"512", 2, 1, {512, 0, 0}},
              {"640x480", 2, 2, {640, 480, 0}},
              {"8x9x10", 3, 3, {8, 9, 10}},
              {"16384", 2, 1, {16384, 0, 0}}};
  for (const auto& c : good) {
    ZelMarshResolution res;
    std::string error;
    ASSERT_TRUE(ZelMarshArguments::ParseResolution(c.Text, c.MaxCount, res, error)) << c.Text;
    EXPECT_EQ(c.Count, res.Count);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Size[i], res.Size[i]) << c.Text;
  }
  const struct {
    const char* Text;
    int MaxCount;
  } bad[] = {{"0", 2}, {"16385", 2}, {"8x9x10", 2}, {"8x", 2}, {"x8", 2}, {"a", 3}, {"-4", 2}};
  // 16385 is one above the largest size, and "8x9x10" fails only because two sizes are allowed
  // here; the same text passes above with three.
  for (const auto& c : bad) {
    ZelMarshResolution res;
    std::string error;
    EXPECT_FALSE(ZelMarshArguments::ParseResolution(c.Text, c.MaxCount, res, error)) << c.Text;
    const std::string forms = c.MaxCount == 3 ? "N, WxH or WxHxD" : "N or WxH";
    EXPECT_EQ("--res: expected " + forms + " with sizes in 1..16384, got '" + c.Text + "'", error);
    // A refused text leaves the count of a fresh result at 0.
    EXPECT_EQ(0, res.Count);
  }
}

TEST(ZelMarshArguments, RangesAndComponents) {
  double lo = 0, hi = 0;
  std::string error;
  ASSERT_TRUE(ZelMarshArguments::ParseRange("-1,2.5", lo, hi, error));
  EXPECT_EQ(-1.0, lo);
  EXPECT_EQ(2.5, hi);
  // Unlike the bounds of a box, the two ends of a range may not be equal.
  EXPECT_FALSE(ZelMarshArguments::ParseRange("2,2", lo, hi, error));
  EXPECT_EQ("--range: LO must be below HI, got '2,2'", error);
  const char* names[] = {"x", "y", "z", "length"};
  for (int i = 0; i < 4; ++i) {
    // Starts outside the valid indices, so a parser that succeeded without writing its output
    // would fail the comparison, even for x, which is 0.
    int component = -1;
    ASSERT_TRUE(ZelMarshArguments::ParseComponent(names[i], component, error));
    EXPECT_EQ(i, component);
  }
  int component = -1;
  // Names are matched with their case, so a capital X is refused.
  EXPECT_FALSE(ZelMarshArguments::ParseComponent("X", component, error));
  EXPECT_EQ("--component: expected x, y, z or length, got 'X'", error);
}

// The command a mistyped word most probably meant: close by edit distance, or the only one it
// begins; nothing when two are as close or none is.
TEST(ZelMarshArguments, ClosestCandidate) {
  const std::vector<std::string> commands = {"fit", "eval", "slice", "info", "demo", "help"};
  const struct {
    const char* Word;
    const char* Expected;
  } cases[] = {
      {"fitt", "fit"},    {"ft", "fit"},      {"evl", "eval"},   {"eavl", "eval"},
      {"slcie", "slice"}, {"sl", "slice"},    {"inf", "info"},   {"Fit", "fit"},
      {"xyz", ""},        {"transform", ""},  {"", ""},          {"d", "demo"},
      {"he", "help"},     {"demos", "demo"},
  };
  // "evl" lacks one letter of "eval" and is found by closeness. "sl" is three letters short of
  // "slice", but no other command begins with it, so it is found as a beginning. "transform" is
  // neither close to a command nor the start of one, and gives the empty string.
  for (const auto& c : cases)
    EXPECT_EQ(c.Expected, ZelMarshArguments::Closest(c.Word, commands)) << c.Word;
  // Two candidates as close: no guess.
  EXPECT_EQ("", ZelMarshArguments::Closest("ab", {"ac", "ad"}));
}

}  // namespace
