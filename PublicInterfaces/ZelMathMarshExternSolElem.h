// Solution elements: kernels known to the caller only as tables of polynomial pieces (for
// example the Green's function of a combination of smoothing energies computed elsewhere).
//
// ZelMathMarshExternSolElem extends the kernel interface with the energy type the element was
// computed for. The library's one kind of element is the piecewise-polynomial element
// "ZelMathMarshExternSolElemPWP" (ZelMathMarshExternSolElemPWP.h), created empty by
// CreateZelMathMarshExternSolElemPWP and filled by the caller through the three accessors below.
#pragma once

#include "ZelMathMarshExport.h"
#include "ZelMathMarshExternFunction.h"

// Energy types of an element: the numbers name the energy terms that were combined. The value is
// what is stored; DumpType prints the name.
enum ZelMathMarshEnergyType : int {
  ZelMathMarshEnergy_Unset = 0,    // " ?? "
  ZelMathMarshEnergy_NoName = 1,   // " ?? "
  ZelMathMarshEnergy_Only3 = 2,    // "Only 3"
  ZelMathMarshEnergy_Only4 = 3,    // "Only 4"
  ZelMathMarshEnergy_0_3 = 4,      // "0 + 3"
  ZelMathMarshEnergy_0_4 = 5,      // "0 + 4"
  ZelMathMarshEnergy_1_2_3 = 6,    // "1 + 2 + 3"
  ZelMathMarshEnergy_1_2_4 = 7,    // "1 + 2 + 4"
  ZelMathMarshEnergy_1_3_4 = 8,    // "1 + 3 + 4"
  ZelMathMarshEnergy_1_2_3_4 = 9,  // "1 + 2 + 3 + 4"
  ZelMathMarshEnergy_1_3 = 10,     // "1 + 3"
  ZelMathMarshEnergy_1_4 = 11,     // "1 + 4"
  ZelMathMarshEnergy_2_3 = 12,     // "2 + 3"
  ZelMathMarshEnergy_2_3_4 = 13,   // "2 + 3 + 4" (read back as 14)
  ZelMathMarshEnergy_2_4 = 14,     // "2 + 4"
  ZelMathMarshEnergy_3_4 = 15,     // "3 + 4"
  ZelMathMarshEnergy_1_2 = 16      // "1 + 2"
};

class ZELMATHMARSH_API ZelMathMarshExternSolElem : public ZelMathMarshExternFunction {
 public:
  // Elements ignore the code level.
  void SetCodeLevel(short level) override;
  // "ZelMathMarshExternSolElem".
  bool IsAKindOf(const char* name) const override;

  // Energy type the element was computed for (an int of ZelMathMarshEnergyType).
  virtual void SetEnergyType(int type) = 0;
  // Widening by a multiquadric parameter: not available for elements; reports "Methode Not yet
  // Implemented !" and returns 33.
  virtual int SetMultiQuadC(double c);
  virtual int GetEnergyType() const = 0;

  // Downcast of a kernel that answers "ZelMathMarshExternSolElem", else null.
  static ZelMathMarshExternSolElem* DownCast(ZelMathMarshExternFunction* kernel);

  // Writes the name of an energy type to the trace output (no line end); 0, 1 and values out of
  // range write the no-name mark " ?? ".
  static void DumpType(int type);
  // Maps a stored integer to an energy type: 1 to 12, 15 and 16 to themselves, 13 and 14 to 14,
  // anything else to ZelMathMarshEnergy_Unset.
  static ZelMathMarshEnergyType CastToEnergyType(int value);

 protected:
  ZelMathMarshExternSolElem() = default;
  ~ZelMathMarshExternSolElem() override = default;
};

// A new piecewise-polynomial element (count 0) for `nbIntervals` pieces of degree `degree`, for
// fits with polynomial order `order`: arrays of nbIntervals + 1 knots, (degree + 1) * nbIntervals
// coefficients and nbIntervals shifts, with unset content, cache on, energy type 0. Null when
// memory runs out, or (reported, code 666) when the degree is negative, the number of intervals
// is below 1 or the sizes do not fit the element's fields.
ZELMATHMARSH_API ZelMathMarshExternSolElem* CreateZelMathMarshExternSolElemPWP(int degree,
                                                                               int nbIntervals,
                                                                               int order);

// The element's own arrays (not copies; the element keeps ownership), or null when `element` is
// null or is not a "ZelMathMarshExternSolElemPWP". Coefficients: for interval l the degree + 1
// coefficients of the polynomial in (rho - shift_l), lowest degree first, intervals one after
// another. Knots: t_0 <= t_1 <= ... <= t_p. Shifts: the origin of each interval's polynomial.
ZELMATHMARSH_API double* GetCoefPolZelMathMarshExternSolElemPWP(
    ZelMathMarshExternFunction* element);
ZELMATHMARSH_API double* GetKnotsZelMathMarshExternSolElemPWP(ZelMathMarshExternFunction* element);
ZELMATHMARSH_API double* GetShiftPolZelMathMarshExternSolElemPWP(
    ZelMathMarshExternFunction* element);
