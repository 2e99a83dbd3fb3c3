// Hook through which the library hands debugging geometry to a drawing side.
//
// Callers derive from it to draw; the library's own operations do nothing and return 0. The
// three int arguments are display attributes that the drawing side interprets (a colour, a
// layer and a style for the library's own callers); `name` is an optional label. The library
// never stores a factory.
#pragma once

#include "ZelMathMarshExport.h"

class ZelMathPoint;
class ZelMathBox;
class ZelMathOBB;

class ZELMATHMARSH_API ZelMathDebugFactory {
 public:
  virtual ~ZelMathDebugFactory();

  virtual unsigned int CreatePoint(const ZelMathPoint& point, int colour, int layer, int style);
  virtual unsigned int CreatePoint(const double* xyz, int colour, int layer, int style);
  virtual unsigned int CreateLine(const ZelMathPoint& from, const ZelMathPoint& to, int colour,
                                  int layer, int style);
  virtual unsigned int CreateLine(const double* from, const double* to, int colour, int layer,
                                  int style);
  virtual unsigned int CreateBox(const ZelMathBox& box, int colour, int layer, int style,
                                 const char* name = nullptr);
  virtual unsigned int CreateBox(const ZelMathOBB& box, int colour, int layer, int style,
                                 const char* name = nullptr);
  virtual unsigned int CreateSphere(const ZelMathPoint& centre, double radius, int colour,
                                    int layer, int style, const char* name = nullptr);
};
