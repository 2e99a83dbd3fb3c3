// Geometric tools that callers use directly: principal axes of a point cloud, the smallest
// rectangle holding points seen in a plane, the similitude (rotation times a positive scale) or
// rotation closest to a 3x3 matrix, a metric norm of 3x3 matrices, the Gram product of a
// matrix, rounding to significant digits and a guarded matrix allocation.
//
// Matrix inner product under an optional 3x3 metric M: <A, B>_M = trace(A M B^T); without a
// metric, trace(A B^T), the sum of the products A_ij B_ij (the Frobenius inner product).
// ||A||_M = sqrt(<A, A>_M); a negative <A, A>_M (a metric that is not positive) writes
// "Norme2 Negative !! ", the value and "\n" on the trace output, and the norm counts as 0.
//
// The operations return 0 on success; the other codes are given with each one. The class has
// no data and no instances.
#pragma once

#include "ZelMath3x3Matrix.h"
#include "ZelMathMarshExport.h"
#include "ZelMathMatrix.h"
#include "ZelMathPlane.h"
#include "ZelMathPoint.h"
#include "ZelMathSetOfPoints.h"
#include "ZelMathTolerance.h"

class ZELMATHMARSH_API ZelMathToolUtilities {
 public:
  ZelMathToolUtilities() = delete;

  // Principal axes of the n points: `centre` receives their mean, `firstAxis` the unit
  // direction of greatest spread, `secondAxis` the direction of greatest spread orthogonal to
  // it (a unit eigenvector; when it is not within |cos| <= 0.1 of orthogonal, the next
  // eigenvector is taken instead). The last argument is accepted and not used.
  // Returns 1 (reported, nothing written) for a null array or n <= 0; 666 (reported) when the
  // working matrix cannot be had or the eigen decomposition fails (a point not finite).
  static int ComputeInertia(int n, const ZelMathPoint* points, ZelMathVector& firstAxis,
                            ZelMathVector& secondAxis, ZelMathPoint& centre, double unused);

  // Turns the plane's two directions about its normal, within [-45, 45] degrees, to find the
  // rectangle of smallest area holding the points seen in the plane. `exhaustive` != 0 scans
  // the 180 angles -44.5, -44.0, ..., 45.0; otherwise a golden-section search runs until the
  // bracket is at most 0.5 degree wide (11 iterations). When the best area is below `ratio`
  // times the starting area, the plane takes the turned directions, box[4] receives the turned
  // bounds {least u, greatest u, least v, greatest v} and improved = 1; otherwise the plane and
  // the box are left as they were and improved = 0. `trace` != 0 writes the search on the trace
  // output. The area threshold and the check flag come from `tolerance`.
  // Returns 0; 1 for a null set (reported) or a starting area below the threshold (nothing
  // changed); the failure count of the evaluations (reported as " erreur  minminzeuvbox ") when
  // the ratio was reached but an evaluation failed (an empty set).
  static int MinimizeUVBOX(const ZelMathSetOfPoints* points, ZelMathPlane& plane, double box[4],
                           unsigned char& improved, double ratio, const ZelTolerance& tolerance,
                           int trace, int exhaustive);

  // R (in and out) becomes the similitude closest to A, or with `rotationOnly` the rotation
  // closest to it, in the norm of the metric (null for the Frobenius norm): a one-shot
  // projection, then at most 6 passes that move R along the tangent rotations while its
  // distance to A decreases. A pass that would increase the distance is undone and traced as
  // " Regression en cours de projection diff distance = ".
  // Returns 0; 1 when A has no real eigenvector that the eigenvector route can use (traced), or
  // the frame that route builds is singular (reported). R is left as given when the
  // orthogonalisation of A stalls above the default tolerance's resolution.
  static int ProjectMatrixOnSimilitude(const ZelMath3x3Matrix& A, unsigned char rotationOnly,
                                       ZelMath3x3Matrix& R, const ZelMath3x3Matrix* metric);

  // ||A||_M; the Frobenius norm when `metric` is null.
  static double ComputeNorm(const ZelMath3x3Matrix& A, const ZelMath3x3Matrix* metric);

  // G = A^T A for the r x c matrix A: G(i, j) = sum over rows k of A(k, i) A(k, j), each sum
  // taken in row order with compensated (Kahan) summation. G is made c x c when it has another
  // size. Returns 666 for a matrix without coefficients (G untouched) or when G cannot be
  // resized.
  static int TransGramProduct(const ZelMathMxNMatrix& A, ZelMathNxNFullSymMatrix& G);

  // x rounded to `digits` significant digits (halves away from zero): Round(123.456, 2) is
  // 120, Round(0.01234, 2) is 0.012. x is returned unchanged unless 1 <= digits <= 15, and when
  // it is not finite or so small that the scaling would overflow (subnormal numbers).
  static double Round(double x, short digits);

  // A new rows x columns matrix filled with 0, or null when its construction raises the
  // system's error (flushed on the trace output). The caller frees it with delete.
  static ZelMathMxNMatrix* NewZelMathMxNMatrix(int rows, int columns);

 protected:
  // <A, B>_M.
  static double ScalarProduct(const ZelMath3x3Matrix& A, const ZelMath3x3Matrix& B,
                              const ZelMath3x3Matrix* metric);
  // Adds to P the component of A along E: E is first divided by its Frobenius norm when that
  // exceeds 1e-6 (E is changed), then P += <A, E>_M E.
  static void AddComponent(const ZelMath3x3Matrix& A, ZelMath3x3Matrix& E, ZelMath3x3Matrix& P,
                           const ZelMath3x3Matrix* metric);
  // Area of the rectangle holding the points once both directions are turned by `angle`
  // degrees about first x second: with d1', d2' the turned directions, a = (p - origin).d1' and
  // b = (p - origin).d2' span [least a, greatest a] x [least b, greatest b]. `plane` (may be
  // null) receives (origin, d1', d2') and `box` (may be null) the four bounds.
  // Returns 0; 1 with area 1e25 for a null or empty set.
  static int EvalBoxArea(const ZelMathSetOfPoints* points, double angle, const ZelMathPoint& origin,
                         const ZelMathVector& first, const ZelMathVector& second, double& area,
                         ZelMathPlane* plane, double* box);
  // The one-shot projection that ProjectMatrixOnSimilitude refines: Newton-Schulz
  // orthogonalisation of A scaled to unit similitude norm when that is well conditioned and
  // keeps orientation, else a rotation built in the frame of A's real eigenvectors.
  static int ProjectMatrixOnSimilitude2(const ZelMath3x3Matrix& A, unsigned char rotationOnly,
                                        ZelMath3x3Matrix& R, const ZelMath3x3Matrix* metric);
};
