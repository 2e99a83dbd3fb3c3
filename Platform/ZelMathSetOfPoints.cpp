// Ordered sets of points.
#include "ZelMathSetOfPoints.h"

#include "ZelSystem.h"

ZelMathSetOfPoints::ZelMathSetOfPoints(int n, const ZelMathPoint* points) {
  // Both tests come before points + n is formed, so no pointer arithmetic is done on a null array
  // or with a negative count.
  if (points != nullptr && n > 0) _Points.assign(points, points + n);
}

void ZelMathSetOfPoints::IndexFailure() {
  ZelFatalError("AssertionFailed:i >= 0 && i < GetNbPoints()");
}

ZelMathBox ZelMathSetOfPoints::GetBoundingBox() const {
  ZelMathBox box;
  for (const ZelMathPoint& p : _Points) box.AddInside(p);
  return box;
}
