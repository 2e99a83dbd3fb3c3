// The kind of a constraint, as the solver names it throughout: a pinpoint constraint of a PPC
// array, a linear XYZ record of an LXYZC array, or an LS record of an LSC array.
#pragma once

enum ZelMathMarshCSTType : int {
  ZelMathMarshCST_PPC = 1,    // pinpoint constraint (ZelIMathMarshPPCArray)
  ZelMathMarshCST_LXYZC = 2,  // linear XYZ record (ZelIMathMarshLXYZCArray)
  ZelMathMarshCST_LSC = 3     // LS record (ZelIMathMarshLSCArray)
};
