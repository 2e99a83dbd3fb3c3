/*
 * Creates and destroys matrices under one global mutex, so that these operations do not overlap
 * between threads. Creation reports failure as a null pointer, which callers must test; a matrix
 * obtained here belongs to the caller and goes back through Delete.
 */
#include "ZelSafeMatrix.h"

#include <new>

#include "ZelMathMarshGlobals.h"
#include "ZelSystem.h"

namespace {

// Builds under the global lock; any failure of the allocation or of the constructor gives null.
template <class Make>
auto Create(Make make) -> decltype(make()) {
  // Held until make() has returned, so the constructor's work is covered as well as the
  // allocation.
  ZelMutexGuard guard(ZelSafeMatrixMutex);
  try {
    return make();
  } catch (const ZelError&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The pointer comes by reference and is reset, so a second call on the same variable does nothing;
// other copies of it are left dangling.
template <class M>
void Destroy(M*& matrix) {
  if (!matrix) return;
  ZelMutexGuard guard(ZelSafeMatrixMutex);
  delete matrix;
  matrix = nullptr;
}

}  // namespace

ZelMathNxNFullSymMatrix* ZelSafeMatrix::NewFullSym(int n, double value) {
  return Create([&] { return new ZelMathNxNFullSymMatrix(n, value); });
}

ZelMathNxNMatrix* ZelSafeMatrix::NewNxN(int n, double value) {
  return Create([&] { return new ZelMathNxNMatrix(n, value); });
}

ZelMathMxNMatrix* ZelSafeMatrix::NewMxN(int m, int n, double value) {
  return Create([&] { return new ZelMathMxNMatrix(m, n, value); });
}

ZelMathMxNMatrix* ZelSafeMatrix::NewMxN(int m, int n, const double* data) {
  return Create([&] { return new ZelMathMxNMatrix(m, n, data); });
}

ZelMathMxNMatrix* ZelSafeMatrix::NewMxN(const ZelMathMxNMatrix& matrix) {
  return Create([&] { return new ZelMathMxNMatrix(matrix); });
}

void ZelSafeMatrix::Delete(ZelMathNxNFullSymMatrix*& matrix) { Destroy(matrix); }
void ZelSafeMatrix::Delete(ZelMathNxNMatrix*& matrix) { Destroy(matrix); }
void ZelSafeMatrix::Delete(ZelMathMxNMatrix*& matrix) { Destroy(matrix); }
