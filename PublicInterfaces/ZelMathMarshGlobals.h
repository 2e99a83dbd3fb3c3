// Constants and the lock that exist from the moment the library is loaded.
//
// Derivative-order tables: read column by column they give (Derx, Dery, Derz) triples.
//   Gradient: d/dx, d/dy, d/dz.
//   Hessian:  d2/dx2, d2/dy2, d2/dz2, d2/dxdy, d2/dxdz, d2/dydz, in that order.
// ZelSafeMatrixMutex serialises matrix allocation and destruction (ZelSafeMatrix).
#pragma once

#include "ZelMathMarshExport.h"
#include "ZelMutex.h"

ZELMATHMARSH_API extern const int GradientDerx[3];
ZELMATHMARSH_API extern const int GradientDery[3];
ZELMATHMARSH_API extern const int GradientDerz[3];
ZELMATHMARSH_API extern const int HessianDerx[6];
ZELMATHMARSH_API extern const int HessianDery[6];
ZELMATHMARSH_API extern const int HessianDerz[6];

ZELMATHMARSH_API extern ZelMutex ZelSafeMatrixMutex;
