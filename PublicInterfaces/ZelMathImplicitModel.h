// Implicit modelling of layered ground: a scalar field s fitted to points known to lie on
// surfaces (interfaces) and to measured orientations, whose level sets are the surfaces.
//
// The fit is a Marsh fit of the library's solver with these constraints:
//   - interfaces: for each surface, one point is its reference point r; every other point p of
//     the surface gives the linear row  s(p) - s(r) = 0  (linear XYZ records of a few points
//     each, which keeps the assembly linear in the number of points);
//   - orientations: at a point q with unit normal n, the gradient  grad s(q) = g n  (three
//     first-derivative constraints), g the gradient norm of the settings. The normals fix the
//     field's scale;
//   - an optional stratigraphic order (names from the oldest, bottom surface to the youngest,
//     top one) with a positive value step d adds  s(r_{k+1}) - s(r_k) = d  between consecutive
//     surfaces;
//   - s(r) = 0 at the first surface's reference point, which fixes the constant of the field
//     and leaves everything else as it is.
// The level of each surface is then s at its reference point. The three components of the
// fitted Marsh function carry the same field; the first one is read.
//
// Input is refused, before anything is built, with a return code 2 and a reason naming the
// offending entry: a non-finite number, an empty surface name, a surface with a single
// (distinct) point, no orientation, a zero normal, two orientations at the same point with
// different normals, an order naming an unknown surface, leaving one out or naming one twice,
// a value step without an order. Duplicate points of a surface and repeated equal
// orientations are kept once.
//
// Orientation convention: the normal points to the younger side, where s grows. From a dip
// (degrees below the horizontal, 0 to 180) and a dip direction (azimuth, degrees clockwise from
// north = +y, east = +x, up = +z): n = (sin dip sin az, sin dip cos az, cos dip) for polarity +1
// (normal stratigraphic way up), its opposite for polarity -1 (overturned).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ZelMathMarshExport.h"
#include "ZelMathPoint.h"

class ZelMathMarshFunction;
class ZelMathProgressContext;
class ZelMathStream;
struct ZelMathTriangleMesh;
struct ZelMathIsoGrid;

struct ZelImplicitInterface {
  std::string Surface;
  ZelMathVector Point;
};

struct ZELMATHMARSH_API ZelImplicitOrientation {
  ZelMathVector Point;
  ZelMathVector Normal;  // any length but 0; the fit uses its direction

  // The normal of a plane dipping `dipDegrees` towards the azimuth `azimuthDegrees`; polarity
  // -1 turns it over (see the convention above).
  static ZelMathVector NormalFromDip(double dipDegrees, double azimuthDegrees, int polarity = 1);
};

struct ZelImplicitSettings {
  // Order of the built-in polyharmonic kernel (3: r^3 with a quadratic drift; 4: r^5 ...).
  // Gradient constraints need at least 3; a lower order is raised to 3.
  int Order = 3;
  double GradientNorm = 1.0;                   // |grad s| asked at every orientation, > 0
  std::vector<std::string> Stratigraphy;       // optional: every surface once, oldest first
  double LevelStep = 0.0;                      // > 0: s(r_{k+1}) - s(r_k) along the order
  double Confusion = 0.0;                      // the solver's confusion tolerance
  bool Mute = true;                            // the solver's informative traces
  ZelMathProgressContext* Progress = nullptr;  // not owned; may be null
};

class ZELMATHMARSH_API ZelMathImplicitModel {
 public:
  ZelMathImplicitModel(const ZelMathImplicitModel&) = delete;
  ZelMathImplicitModel& operator=(const ZelMathImplicitModel&) = delete;
  ~ZelMathImplicitModel();

  // Fits the field. 0 with `model` set; 2 with `reason` for refused input (also written on the
  // trace output); otherwise the solver's code (200, 110, ...) with `reason`.
  static int Fit(const std::vector<ZelImplicitInterface>& interfaces,
                 const std::vector<ZelImplicitOrientation>& orientations,
                 const ZelImplicitSettings& settings, std::unique_ptr<ZelMathImplicitModel>& model,
                 std::string& reason);

  // Surfaces in the order of the stratigraphy when one was given, else in order of first
  // appearance among the interfaces.
  int GetNbSurfaces() const { return static_cast<int>(_Names.size()); }
  const std::string& GetSurfaceName(int i) const { return _Names[static_cast<std::size_t>(i)]; }
  double GetLevel(int i) const { return _Levels[static_cast<std::size_t>(i)]; }
  const ZelMathVector& GetReferencePoint(int i) const {
    return _References[static_cast<std::size_t>(i)];
  }
  // -1 when no surface has that name.
  int FindSurface(const std::string& name) const;
  // False when a stratigraphy was given and the fitted levels do not grow along it (the data
  // contradict the order; a value step always makes them grow).
  bool IsOrderRespected() const { return _OrderRespected; }
  bool HasStratigraphy() const { return _HasStratigraphy; }
  // The box (xlo, xhi, ylo, yhi, zlo, zhi) of the interface points and orientations.
  void GetDataBox(double bounds[6]) const;

  // The field and its gradient at a point (0, or the function's evaluation code). One thread
  // at a time (the function's cache mode).
  int Evaluate(const ZelMathVector& x, double& value) const;
  int EvaluateGradient(const ZelMathVector& x, ZelMathVector& gradient) const;
  // values[i] = s(points[i]) on `threads` threads (0: the library-wide count): the calling
  // thread and workers, each on its own copy of the function (made on first need and kept),
  // so the values do not depend on the count. The model must not be used by another thread
  // meanwhile.
  int EvaluateMany(const ZelMathVector* points, double* values, int n, int threads = 0) const;

  // The level sets of every surface on the grid, one mesh per surface (in surface order), the
  // grid sampled slab by slab and the levels contoured on `threads` threads (0: the
  // library-wide count). The field is summed directly: fast mode does not serve functions with
  // derivative sources, and every model has orientations. 0, or the evaluation's code.
  int ExtractSurfaces(const ZelMathIsoGrid& grid, std::vector<ZelMathTriangleMesh>& meshes,
                      int threads = 0) const;

  // The fitted Marsh function (owned by the model).
  ZelMathMarshFunction* GetFunction() const { return _Function; }

  // Record: tag "ZelMathImplicitModel", level 1, the surfaces (name, level, reference point),
  // the flags, the data box, then the function's record. 0, or the function's code when it
  // cannot be streamed.
  int Stream(ZelMathStream& stream) const;
  // Reads a record written by Stream: null with `reason` for a foreign, damaged or truncated
  // record (an untrusted stream never crashes the reader).
  static std::unique_ptr<ZelMathImplicitModel> Read(ZelMathStream& stream, std::string& reason);

  static constexpr const char* kRecordTag = "ZelMathImplicitModel";

 private:
  ZelMathImplicitModel() = default;
  static int FitModel(const std::vector<ZelImplicitInterface>& interfaces,
                      const std::vector<ZelImplicitOrientation>& orientations,
                      const ZelImplicitSettings& settings,
                      std::unique_ptr<ZelMathImplicitModel>& model, std::string& reason);

  ZelMathMarshFunction* _Function = nullptr;  // one reference held
  // Copies of the function for the workers of EvaluateMany beyond the calling thread, made on
  // first need and kept (one reference each).
  mutable std::vector<ZelMathMarshFunction*> _Workers;
  std::vector<std::string> _Names;
  std::vector<double> _Levels;
  std::vector<ZelMathVector> _References;
  double _Box[6] = {0, 0, 0, 0, 0, 0};
  bool _HasStratigraphy = false;
  bool _OrderRespected = true;
};
