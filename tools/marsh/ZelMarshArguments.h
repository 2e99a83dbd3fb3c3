// Parsing of the tool's option values that are more than one number: derivative orders,
// planes, boxes, resolutions, ranges and lists of doubles. Each parser returns false with a
// one-line message naming the option when the text is malformed.
#pragma once

#include <string>
#include <vector>

#include "ZelMarshEvaluation.h"

// An axis-aligned plane: coordinate `Axis` (0 x, 1 y, 2 z) equals `Value`.
struct ZelMarshPlane {
  int Axis = 2;
  double Value = 0.0;
};

// Sizes asked with --res: one number, or two (WxH) or three (WxHxD) joined by 'x'.
struct ZelMarshResolution {
  int Count = 0;  // how many numbers were given
  int Size[3] = {0, 0, 0};
};

class ZelMarshArguments {
 public:
  // The largest size accepted along one side of a picture or grid.
  static constexpr int kMaxSide = 16384;

  // `count` finite doubles separated by commas.
  static bool ParseDoubles(const std::string& text, int count, const std::string& option,
                           std::vector<double>& values, std::string& error);
  // "DX,DY,DZ", each order an integer 0..3.
  static bool ParseDerivative(const std::string& text, ZelMarshDerivative& der, std::string& error);
  // "x=V", "y=V" or "z=V".
  static bool ParsePlane(const std::string& text, ZelMarshPlane& plane, std::string& error);
  // "XLO,XHI,YLO,YHI,ZLO,ZHI" with low <= high on every axis.
  static bool ParseBox(const std::string& text, double bounds[6], std::string& error);
  // "N", "WxH" or "WxHxD", each in 1..kMaxSide; at most `maxCount` numbers.
  static bool ParseResolution(const std::string& text, int maxCount, ZelMarshResolution& res,
                              std::string& error);
  // "LO,HI" with LO < HI.
  static bool ParseRange(const std::string& text, double& lo, double& hi, std::string& error);
  // Lower-case name of an axis component or the length: "x", "y", "z" give 0..2, "length" 3.
  static bool ParseComponent(const std::string& text, int& component, std::string& error);

  // The candidate a mistyped `word` most probably meant: the closest by edit distance (one
  // insertion, deletion, substitution or swap of neighbours each), at most 2 edits away and
  // fewer than its length; or the only candidate `word` is a prefix of. Empty when none is.
  static std::string Closest(const std::string& word, const std::vector<std::string>& candidates);
};
