// Geometric tools: principal axes, smallest rectangle in a plane, closest similitude, norms.
#include "ZelMathToolUtilities.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "ZelMathMarshErrors.h"
#include "ZelMathTransformation.h"
#include "ZelNuvOutput.h"
#include "ZelSystem.h"

static const char* const kFile = "MathMarsh.m\\src\\ZelMathToolUtilities";

namespace {

const double kPi = 3.14159265358979323846;
// Starting bounds of the rectangle searches, and the area of a failed search.
const double kHuge = 1e25;

// Compensated (Kahan) summation: the rounding error of each addition is carried to the next.
class KahanSum {
 public:
  void Add(double value) {
    const double y = value - _Carry;
    const double t = _Sum + y;
    _Carry = (t - _Sum) - y;
    _Sum = t;
  }
  double Get() const { return _Sum; }

 private:
  double _Sum = 0.0;
  double _Carry = 0.0;
};

// ---- principal axes ----------------------------------------------------------------------------

ZelMathPoint MeanPoint(int n, const ZelMathPoint* points) {
  KahanSum sum[3];
  for (int k = 0; k < n; ++k) {
    for (int c = 0; c < 3; ++c) sum[c].Add(points[k][c]);
  }
  return {sum[0].Get() / n, sum[1].Get() / n, sum[2].Get() / n};
}

void SetRow(ZelMathMxNMatrix& X, int k, const ZelMathVector& d) {
  for (int c = 0; c < 3; ++c) X.SetCoef(k, c, d[c]);
}

// Column of the largest eigenvalue; ties keep the lower index.
int LargestColumn(const double values[3]) {
  int chosen = values[1] > values[0] ? 1 : 0;
  if (values[2] > std::max(values[0], values[1])) chosen = 2;
  return chosen;
}

ZelMathVector Column(const ZelMathNxNMatrix& V, int j) {
  return {V.GetCoef(0, j), V.GetCoef(1, j), V.GetCoef(2, j)};
}

// Eigenvectors of X^T X into V, their eigenvalues into values; false when a step failed.
bool PrincipalDirections(const ZelMathMxNMatrix& X, ZelMathNxNMatrix& V, double values[3]) {
  ZelMathNxNFullSymMatrix S(3, 0.0);
  // A matrix without coefficients leaves S at 0.
  ZelMathToolUtilities::TransGramProduct(X, S);
  const double tolerance = ZelGetDefaultTolerance().GetResolution();
  return S.EvalEigenVal(V, values, tolerance, 0) == ZelMathDiagnostic_OK;
}

// ---- 3x3 helpers -------------------------------------------------------------------------------

ZelMath3x3Matrix GramMinusIdentity(const ZelMath3x3Matrix& Q) {
  return Q.Transpose() * Q - ZelMath3x3Matrix::Identity();
}

double OrthogonalityError(const ZelMath3x3Matrix& Q) {
  return GramMinusIdentity(Q).InfiniteNorm();
}

double FrobeniusNorm(const ZelMath3x3Matrix& A) {
  return ZelMathToolUtilities::ComputeNorm(A, nullptr);
}

// The point set's extent along two directions, from the starting bounds of the searches.
struct Bounds {
  double Low[2] = {kHuge, kHuge};
  double High[2] = {-kHuge, -kHuge};

  void Add(double a, double b) {
    Low[0] = std::min(Low[0], a);
    High[0] = std::max(High[0], a);
    Low[1] = std::min(Low[1], b);
    High[1] = std::max(High[1], b);
  }
  double Area() const { return (High[0] - Low[0]) * (High[1] - Low[1]); }
  void ToBox(double* box) const {
    box[0] = Low[0];
    box[1] = High[0];
    box[2] = Low[1];
    box[3] = High[1];
  }
};

Bounds Extent(const ZelMathSetOfPoints& points, const ZelMathPoint& origin,
              const ZelMathVector& first, const ZelMathVector& second) {
  Bounds bounds;
  for (int i = 0; i < points.GetNbPoints(); ++i) {
    const ZelMathVector d = points.GetPoint(i) - origin;
    bounds.Add(d * first, d * second);
  }
  return bounds;
}

// A unit vector orthogonal to the unit vector a, from the first non-zero component of a
// counted from z.
ZelMathVector OrthogonalTo(const ZelMathVector& a) {
  ZelMathVector u;
  if (a.GetZ() != 0.0) {
    u.SetCoord(1.0, 1.0, -(a.GetX() + a.GetY()) / a.GetZ());
  } else if (a.GetY() != 0.0) {
    u.SetCoord(1.0, -(a.GetX() + a.GetZ()) / a.GetY(), 1.0);
  } else {
    u.SetCoord(-(a.GetY() + a.GetZ()) / a.GetX(), 1.0, 1.0);
  }
  u.Normalize();
  return u;
}

ZelMathVector Normalized(ZelMathVector v) {
  v.Normalize();
  return v;
}

}  // namespace

// ---- norms -------------------------------------------------------------------------------------

double ZelMathToolUtilities::ScalarProduct(const ZelMath3x3Matrix& A, const ZelMath3x3Matrix& B,
                                           const ZelMath3x3Matrix* metric) {
  if (metric != nullptr) return (A * *metric * B.Transpose()).Trace();
  double sum = 0.0;
  for (int i = 0; i < 9; ++i) sum += A.GetData()[i] * B.GetData()[i];
  return sum;
}

double ZelMathToolUtilities::ComputeNorm(const ZelMath3x3Matrix& A,
                                         const ZelMath3x3Matrix* metric) {
  const double square = ScalarProduct(A, A, metric);
  if (square < 0.0) {
    ZelNuvOutput::GetOut() << "Norme2 Negative !! " << square << "\n";
    return 0.0;
  }
  return std::sqrt(square);
}

void ZelMathToolUtilities::AddComponent(const ZelMath3x3Matrix& A, ZelMath3x3Matrix& E,
                                        ZelMath3x3Matrix& P, const ZelMath3x3Matrix* metric) {
  const double n = FrobeniusNorm(E);
  if (n > 1e-6) E /= n;
  P += E * ScalarProduct(A, E, metric);
}

// ---- Gram product ------------------------------------------------------------------------------

int ZelMathToolUtilities::TransGramProduct(const ZelMathMxNMatrix& A, ZelMathNxNFullSymMatrix& G) {
  // The coefficients row by row.
  const double* a = A.GetFullMatrixCoef();
  if (a == nullptr) return ZelMathMarsh_InternalFailure;
  int rows = 0;
  int columns = 0;
  A.GetSizeOfMatrix(rows, columns);
  if (G.GetDim() != columns) {
    try {
      G = ZelMathNxNFullSymMatrix(columns, 0.0);
    } catch (const ZelError&) {
      return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_InternalFailure);
    }
  }
  // Every entry of the upper triangle, summed down the rows.
  const std::size_t stride = static_cast<std::size_t>(columns);
  for (int i = 0; i < columns; ++i) {
    for (int j = i; j < columns; ++j) {
      KahanSum sum;
      for (int k = 0; k < rows; ++k) {
        const double* row = a + static_cast<std::size_t>(k) * stride;
        sum.Add(row[i] * row[j]);
      }
      G.SetCoef(i, j, sum.Get());
    }
  }
  return 0;
}

// ---- principal axes ----------------------------------------------------------------------------

int ZelMathToolUtilities::ComputeInertia(int n, const ZelMathPoint* points,
                                         ZelMathVector& firstAxis, ZelMathVector& secondAxis,
                                         ZelMathPoint& centre, double) {
  // Arguments.
  if (points == nullptr) return ZelMathErrorPtrNULL(kFile, __LINE__, 1);
  if (n <= 0) return ZelMathErrorPtrNULL(kFile, __LINE__, 1);

  // Centre.
  const ZelMathPoint mean = MeanPoint(n, points);
  centre = mean;

  // Offsets from the centre, one per row.
  ZelMathMxNMatrix* X = NewZelMathMxNMatrix(n, 3);
  if (X == nullptr) return ZelMathErrorPtrNULL(kFile, __LINE__, ZelMathMarsh_InternalFailure);
  std::unique_ptr<ZelMathMxNMatrix> owner(X);
  for (int k = 0; k < n; ++k) SetRow(*X, k, points[k] - mean);

  // Direction of greatest spread.
  ZelMathNxNMatrix V(3, 0.0);
  double values[3] = {0.0, 0.0, 0.0};
  if (!PrincipalDirections(*X, V, values)) {
    return ZelMathErrorMessg("ComputeInertia: no eigen decomposition", ZelMathMarsh_InternalFailure,
                             kFile, __LINE__);
  }
  ZelMathVector a1 = Column(V, LargestColumn(values));
  a1.Normalize();
  firstAxis = a1;

  // Offsets with their component along the first axis removed.
  for (int k = 0; k < n; ++k) {
    const ZelMathVector d = points[k] - mean;
    SetRow(*X, k, d - a1 * (d * a1));
  }

  // Direction of greatest spread across the first axis.
  if (!PrincipalDirections(*X, V, values)) {
    return ZelMathErrorMessg("ComputeInertia: no eigen decomposition", ZelMathMarsh_InternalFailure,
                             kFile, __LINE__);
  }
  int index = LargestColumn(values);
  secondAxis = Column(V, index);

  // An eigenvector too close to the first axis gives way to the next one.
  if (std::fabs(secondAxis * a1) > 0.1) {
    index = index == 2 ? 0 : index + 1;
    secondAxis = Column(V, index);
  }
  return 0;
}

// ---- smallest rectangle ------------------------------------------------------------------------

int ZelMathToolUtilities::EvalBoxArea(const ZelMathSetOfPoints* points, double angle,
                                      const ZelMathPoint& origin, const ZelMathVector& first,
                                      const ZelMathVector& second, double& area,
                                      ZelMathPlane* plane, double* box) {
  // An empty set has no rectangle.
  area = kHuge;
  if (points == nullptr || points->IsEmpty()) return 1;

  // Both directions turned about their normal.
  const ZelMathVector normal = first ^ second;
  const ZelMathTransformation rotation(angle * kPi / 180.0, ZelMathLine(origin, normal));
  const ZelMath3x3Matrix& R = rotation.GetMatrix();
  const ZelMathVector d1 = R * first;
  const ZelMathVector d2 = R * second;

  // Extent along the turned directions.
  const Bounds bounds = Extent(*points, origin, d1, d2);

  // Outputs.
  if (plane != nullptr) *plane = ZelMathPlane(origin, d1, d2);
  if (box != nullptr) bounds.ToBox(box);

  // Area.
  area = bounds.Area();
  return 0;
}

namespace {

// The turning angle and the area that a search found, with its iteration and failure counts.
struct SearchResult {
  double Angle = 0.0;
  double Area = kHuge;
  int NbIter = 0;
  int NbFailures = 0;
};

// In both searches `area(angle, failures)` gives the area at `angle` degrees and sets
// `failures` to the result of that evaluation.

// The 180 angles -44.5, -44.0, ..., 45.0 in increasing order; an angle wins when its area is
// strictly below the best so far (which starts at angle 0 with the starting area).
template <typename AreaFunction>
SearchResult ExhaustiveSearch(const AreaFunction& area, double area0) {
  SearchResult result;
  result.Area = area0;
  for (int i = 1; i <= 180; ++i) {
    const double angle = -45.0 + 0.5 * i;
    int failures = 0;
    const double value = area(angle, failures);
    result.NbFailures += failures;
    if (value < result.Area) {
      result.Area = value;
      result.Angle = angle;
    }
  }
  result.NbIter = 180;
  return result;
}

// Golden-section search over [-45, 45] until the bracket is at most 0.5 wide (at most 20
// iterations). A failed evaluation stops it with the area 1e25.
template <typename AreaFunction>
SearchResult GoldenSectionSearch(const AreaFunction& area) {
  const double g = (std::sqrt(5.0) - 1.0) / 2.0;
  double lo = -45.0;
  double hi = 45.0;
  double a = (1.0 - g) * 90.0 - 45.0;
  double b = g * 90.0 - 45.0;
  int failA = 0, failB = 0;
  double fa = area(a, failA);
  double fb = area(b, failB);
  SearchResult result;
  result.NbFailures = failA + failB;
  double width = hi - lo;
  for (int pass = 0; pass < 20; ++pass) {
    if (result.NbFailures != 0) break;
    ++result.NbIter;
    if (fa > fb) {
      lo = a;
      a = b;
      fa = fb;
      width = hi - lo;
      b = lo + g * width;
      fb = area(b, result.NbFailures);
    } else {
      hi = b;
      b = a;
      fb = fa;
      width = hi - lo;
      a = lo + (1.0 - g) * width;
      fa = area(a, result.NbFailures);
    }
    if (!(width > 0.5)) break;
  }
  if (result.NbFailures != 0) {
    result.Area = kHuge;
  } else {
    result.Area = std::min(fa, fb);
    result.Angle = fa > fb ? b : a;
  }
  return result;
}

void TraceSummary(const SearchResult& found, double area0, bool reached) {
  ZelNuvOutput& out = ZelNuvOutput::GetOut();
  out << " =============   Resume   ================"
      << "\n";
  out << "   ==> nbIter : " << found.NbIter << "\n";
  out << "   ==>      are0 : " << area0 << "\n";
  out << "   ==>         c : " << found.Angle << "\n";
  out << "   ==>        ac : " << found.Area << " : soit : " << found.Area / area0 << "\n";
  out << (reached ? "   ==> OptimBoxArea_STATUS    : ok " : "   ==> OptimBoxArea_STATUS    : KO ")
      << "\n";
  out << " ========================================="
      << "\n";
}

}  // namespace

int ZelMathToolUtilities::MinimizeUVBOX(const ZelMathSetOfPoints* points, ZelMathPlane& plane,
                                        double box[4], unsigned char& improved, double ratio,
                                        const ZelTolerance& tolerance, int trace, int exhaustive) {
  // Arguments.
  improved = 0;
  if (points == nullptr) return ZelMathErrorPtrNULL(kFile, __LINE__, 1);

  // The tolerance object.
  if (tolerance.GetCheckFlag() > 0) ZelToleranceError(tolerance);
  const double threshold = tolerance.GetAreaThreshold();

  // Starting rectangle along the plane's own directions.
  ZelMathVector first, second;
  plane.GetDirections(first, second);
  const ZelMathPoint origin = plane.GetOrigin();
  const Bounds start = Extent(*points, origin, first, second);
  const double area0 = start.Area();

  // Nothing to improve.
  if (threshold > area0) return 1;

  // Search header.
  ZelNuvOutput& out = ZelNuvOutput::GetOut();
  if (trace != 0) {
    out << " =========================== Opt box ===================== "
        << "\n";
    out << " ==> are  0 : " << area0 << "\n";
  }

  // Search over the turning angle.
  const auto area = [&](double angle, int& failures) {
    double value = 0.0;
    failures = EvalBoxArea(points, angle, origin, first, second, value, nullptr, nullptr);
    return value;
  };
  SearchResult found = exhaustive != 0 ? ExhaustiveSearch(area, area0) : GoldenSectionSearch(area);
  const bool reached = area0 * ratio > found.Area;

  // Summary.
  if (trace != 0) TraceSummary(found, area0, reached);

  // Take the turned plane when the improvement reaches the ratio.
  if (reached) {
    if (box != nullptr) start.ToBox(box);
    ZelMathPlane turned = plane;
    double turnedArea = 0.0;
    found.NbFailures +=
        EvalBoxArea(points, found.Angle, origin, first, second, turnedArea, &turned, box);
    if (found.NbFailures != 0) {
      return ZelMathErrorMessg(" erreur  minminzeuvbox ", found.NbFailures, kFile, __LINE__);
    }
    plane = turned;
    improved = 1;
  }

  // Search footer.
  if (trace != 0)
    out << " ======================= fin Opt box ===================== "
        << "\n";
  return 0;
}

// ---- closest similitude ------------------------------------------------------------------------

namespace {

// Result of the eigenvector route before the core is formed: the frame, its inverse and the
// number of accepted eigenvectors.
struct EigenFrame {
  ZelMath3x3Matrix P;
  ZelMath3x3Matrix PInverse;
  int NbAccepted = 0;
  double Values[3] = {0.0, 0.0, 0.0};
};

// The real eigenvectors that A really maps on their multiples, and the frame
// built on them. NbAccepted 0 when there is none.
void BuildEigenFrame(const ZelMath3x3Matrix& A, EigenFrame& frame) {
  double values[3];
  int flags[3];
  ZelMathVector vectors[3];
  const int m = A.EigenVectors(values, flags, vectors);
  for (int i = 0; i < 3; ++i) frame.Values[i] = values[i];

  // Residual check of each candidate.
  for (int i = 0; i < m && i < 3; ++i) {
    if (flags[i] == 1 && (A * vectors[i] - vectors[i] * values[i]).GetNorm() >= 1e-6) flags[i] = 0;
  }
  // The accepted ones, in index order.
  int accepted[3];
  int k = 0;
  for (int i = 0; i < m && i < 3; ++i) {
    if (flags[i] == 1) accepted[k++] = i;
  }
  frame.NbAccepted = k;
  if (k == 0) return;

  if (k == 1) {
    // One axis and two directions across it.
    const ZelMathVector a = vectors[accepted[0]];
    const ZelMathVector u = OrthogonalTo(a);
    frame.P.SetMatrix(a, u, Normalized(a ^ u));
  } else if (k == 2) {
    // The plane of the two vectors and its normal.
    const ZelMathVector a = vectors[accepted[0]];
    const ZelMathVector b = Normalized(vectors[accepted[1]] - a * (a * vectors[accepted[1]]));
    frame.P.SetMatrix(Normalized(a ^ b), a, b);
  } else {
    // Three real eigenvectors: the first and the second made orthogonal to it.
    const ZelMathVector& v0 = vectors[0];
    const ZelMathVector u = Normalized(vectors[1] - v0 * (v0 * vectors[1]));
    frame.P.SetMatrix(v0, u, Normalized(v0 ^ u));
  }
}

// The core in the frame, a scale along the frame's first axis and a turn (with its
// scale) in the plane of the two others; a multiple of the identity with three eigenvectors.
ZelMath3x3Matrix Core(const ZelMath3x3Matrix& A, const EigenFrame& frame, bool rotationOnly) {
  if (frame.NbAccepted == 3) {
    const double lambda = rotationOnly ? 1.0
                                       : (std::fabs(frame.Values[0]) + std::fabs(frame.Values[1]) +
                                          std::fabs(frame.Values[2])) /
                                             3.0;
    return ZelMath3x3Matrix(lambda);
  }
  const ZelMath3x3Matrix B = frame.PInverse * A * frame.P;
  double c = (B.GetCoef(1, 1) + B.GetCoef(2, 2)) / 2.0;
  double d = (B.GetCoef(2, 1) - B.GetCoef(1, 2)) / 2.0;
  const double r = std::sqrt(c * c + d * d);
  double rho = r;
  if (rotationOnly && r > 1e-9) {
    c /= r;
    d /= r;
    rho = 1.0;
  }
  return ZelMath3x3Matrix(rho, 0.0, 0.0, 0.0, c, -d, 0.0, d, c);
}

// Newton-Schulz steps Q <- Q - Q (Q^T Q - I) / 2 while they reduce the orthogonality
// error e (at most 11). Returns the last error that a step reduced.
double Orthogonalize(ZelMath3x3Matrix& Q, double e, double t) {
  if (e < t) return e;
  for (int pass = 0; pass < 11; ++pass) {
    Q = Q - Q * GramMinusIdentity(Q) * 0.5;
    const double next = OrthogonalityError(Q);
    if (next >= e) break;
    e = next;
    if (e < t) break;
  }
  return e;
}

}  // namespace

int ZelMathToolUtilities::ProjectMatrixOnSimilitude2(const ZelMath3x3Matrix& A,
                                                     unsigned char rotationOnly,
                                                     ZelMath3x3Matrix& R,
                                                     const ZelMath3x3Matrix* metric) {
  // Orientation and the scale of a similitude with A's norm.
  const double det = A.Determinant();
  const double s = FrobeniusNorm(A) * (1.0 / std::sqrt(3.0));

  // Orthogonalisation route.
  if (s >= 1e-9) {
    ZelMath3x3Matrix Q = A / s;
    const double e = OrthogonalityError(Q);
    if (e < 0.919 && det / s > 0.1) {
      const double t = ZelGetDefaultTolerance().GetResolution();
      if (Orthogonalize(Q, e, t) >= t) return 0;
      // 2.3 The rotation, then the scale along it that best fits A.
      R = Q;
      if (!rotationOnly) {
        ZelMath3x3Matrix E = R;
        AddComponent(A - R, E, R, metric);
      }
      return 0;
    }
  }

  // Eigenvector route.
  EigenFrame frame;
  BuildEigenFrame(A, frame);
  if (frame.NbAccepted == 0) {
    ZelNuvOutput::GetOut()
        << "Etrange pour un polyn\xF4me de degree 3 de ne pas avoir de racines reelles..."
        << "\n";
    return 1;
  }
  if (!frame.P.Inverse(frame.PInverse)) {
    return ZelMathErrorMessg("ProjectMatrixOnSimilitude: singular eigenvector frame", 1, kFile,
                             __LINE__);
  }
  R = frame.P * Core(A, frame, rotationOnly != 0) * frame.PInverse;
  if (!rotationOnly) {
    ZelMath3x3Matrix E = R;
    AddComponent(A - R, E, R, metric);
  }
  return 0;
}

int ZelMathToolUtilities::ProjectMatrixOnSimilitude(const ZelMath3x3Matrix& A,
                                                    unsigned char rotationOnly, ZelMath3x3Matrix& R,
                                                    const ZelMath3x3Matrix* metric) {
  // One-shot projection.
  int result = ProjectMatrixOnSimilitude2(A, rotationOnly, R, metric);
  if (result > 0) return result;

  // Starting distance.
  double step = FrobeniusNorm(R - A);
  double dist = ComputeNorm(R - A, metric);
  double best = dist;

  // Generators of the rotations about z, y and x.
  static const ZelMath3x3Matrix kGenerators[3] = {
      ZelMath3x3Matrix(0, -1, 0, 1, 0, 0, 0, 0, 0),
      ZelMath3x3Matrix(0, 0, 1, 0, 0, 0, -1, 0, 0),
      ZelMath3x3Matrix(0, 0, 0, 0, 0, -1, 0, 1, 0),
  };

  // Passes along the tangent rotations.
  for (int pass = 0; pass < 6 && step > 1e-4 && dist == best; ++pass) {
    const ZelMath3x3Matrix D = A - R;
    ZelMath3x3Matrix delta;
    for (const ZelMath3x3Matrix& K : kGenerators) {
      ZelMath3x3Matrix G = K * R;
      const double n = FrobeniusNorm(G);
      if (n > 1e-6) G /= n;
      delta += G * ScalarProduct(D, G, metric);
    }
    step = FrobeniusNorm(delta);
    if (step <= 1e-4) break;
    if (step > 0.2) delta *= 0.2 / step;

    const ZelMath3x3Matrix previous = R;
    result = ProjectMatrixOnSimilitude2(previous + delta, rotationOnly, R, metric);
    if (result > 0) return result;
    step = FrobeniusNorm(previous - R);
    dist = ComputeNorm(R - A, metric);
    if (dist > best) {
      R = previous;
      ZelNuvOutput::GetOut() << " Regression en cours de projection diff distance = " << dist - best
                             << "\n";
      break;
    }
    best = dist;
  }
  return 0;
}

// ---- rounding and allocation -------------------------------------------------------------------

double ZelMathToolUtilities::Round(double x, short digits) {
  if (digits < 1 || digits > 15) return x;
  if (x == 0.0) return 0.0;
  if (!std::isfinite(x)) return x;
  const double a = std::fabs(x);
  int k = static_cast<int>(std::trunc(std::log10(a)));
  if (a > 1.0) ++k;
  const double p = std::pow(10.0, digits - k);
  if (!std::isfinite(p)) return x;
  const double rounded = std::round(p * a) / p;
  return x < 0.0 ? -rounded : rounded;
}

ZelMathMxNMatrix* ZelMathToolUtilities::NewZelMathMxNMatrix(int rows, int columns) {
  try {
    // A constructor that throws gives its memory back through the new-expression.
    return new (std::nothrow) ZelMathMxNMatrix(rows, columns, 0.0);
  } catch (const ZelError& error) {
    error.Flush();
    return nullptr;
  }
}
