#include "ZelMathMarshGlobals.h"

// Constant-initialised: they exist before any exported call can run and need no constructor.
const int GradientDerx[3] = {1, 0, 0};
const int GradientDery[3] = {0, 1, 0};
const int GradientDerz[3] = {0, 0, 1};
const int HessianDerx[6] = {2, 0, 0, 1, 1, 0};
const int HessianDery[6] = {0, 2, 0, 1, 0, 1};
const int HessianDerz[6] = {0, 0, 2, 0, 1, 1};

// std::mutex has a constexpr constructor, so the lock is ready at load as well.
ZelMutex ZelSafeMatrixMutex;
