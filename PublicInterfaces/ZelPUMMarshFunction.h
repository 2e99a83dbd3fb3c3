// The partition-of-unity function: a ZelPUMMarshGeometry presented through the Marsh function
// interface, so that a blend of local functions can be used wherever a Marsh function is.
//
//   F(p) = sum_i w_i(p) f_i(p) / sum_i w_i(p)
//
// over the sub-spaces i of the geometry that contain p (w_i the sub-space's weight, f_i its
// local function). Values and derivatives up to total order 2 come from the geometry; the
// solving-function operations that have no meaning for a blend (coefficients, kernel
// parameters, fast mode, ...) write "<Operation> not implemented" and return the failure value
// documented below.
//
// Lifetime: reference counted with an atomic count that starts at 0, like every Marsh function
// (a holder calls AddRef when it takes the function and Release when it lets it go; Release
// destroys the function when the count is then 0 or less). The function holds one reference to
// its geometry. Clone gives a new function (count 0) over a copy of the geometry.
//
// The operations of the interface never throw: an id that the covering gives without a
// sub-space (a damaged geometry) is reported ("invalid map<K, T> key", code 666) instead.
//
// Stream record (label ""): String "ZelPUMMarshFunction", then the geometry's record when there
// is a geometry. CreateZelMathMarshFunction reads it.
#pragma once

#include <atomic>
#include <vector>

#include "ZelMathMarshExport.h"
#include "ZelMathMarshSolvingFunction.h"
#include "ZelPUMMarshGeometry.h"

class ZELMATHMARSH_API ZelPUMMarshFunction : public ZelMathMarshSolvingFunction {
 public:
  // Keeps `geometry` (may be null) and takes a reference to it.
  explicit ZelPUMMarshFunction(ZelPUMMarshGeometry* geometry);
  // No geometry, count 0; a source with a geometry gives this function a clone of it.
  ZelPUMMarshFunction(const ZelPUMMarshFunction& other);
  // Releases the current geometry and takes a clone of the source's; the count is kept.
  ZelPUMMarshFunction& operator=(const ZelPUMMarshFunction& other);
  // Reads the record written by Stream. A null tag reports a null pointer (code 1), another tag
  // "bad header", a geometry that cannot be read is reported by its reader: in every failure
  // the function has no geometry and IsReadFailed() is true.
  explicit ZelPUMMarshFunction(ZelMathStream& stream);

  // ---- ZelMathMarshFunction (0 - 18) --------------------------------------------------------
  // A counting rule of its own, not ZelRefCounted's: Release returns the count left even below 0
  // (-1 for a function never AddRef'd, which it destroys), and Init sets the count to 0.
  int AddRef() override;
  int Release() override;
  // "ZelPUMMarshFunction", "ZelMathMarshSolvingFunction", "ZelMarshFunction".
  bool IsAKindOf(const char* name) const override;
  // Releases the geometry; no geometry and count 0 afterwards.
  void Init() override;
  // A new function (count 0) over a clone of the geometry; `deep` changes nothing. Returns 0.
  int Clone(ZelMathMarshFunction*& out, bool deep) const override;
  // The geometry's evaluations; without geometry "No geometry for evaluation" and 666.
  int Evaluate(const ZelMathVector& x, ZelMathVector& value) const override;
  int EvaluateDerivative(const ZelMathVector& x, int dx, int dy, int dz,
                         ZelMathVector& value) const override;
  int EvaluateDerivatives(const ZelMathVector& x, int count, const int* dx, const int* dy,
                          const int* dz, ZelMathVector* values) const override;
  // Not implemented: `centre` is left unchanged.
  void GetCenter(ZelMathVector& centre) const override;
  void SetPolynomialPartOnly(bool polynomialOnly) override;
  // The sum over the local functions; without geometry 666 after a report.
  int GetNumberOfSources() const override;
  // Not implemented: null.
  ZelMathPoint* GetPointSources() const override;
  void SetHasCache(bool hasCache) override;
  bool HasCache() const override;
  // Not implemented: 1.
  int EvalMesh(int nbPoints, const ZelMathVector* points, ZelMathVector* values) const override;
  // Not implemented: null.
  ZelMathMarshFunction* CreateLinearCombinationWith(int count, ZelMathMarshFunction** functions,
                                                    double* weights) const override;
  // The geometry's isStreamable (both arguments ignored); true without geometry.
  bool IsStreamable(int version, bool& flag) const override;
  // The tag, then the geometry's record. Returns 0 or the geometry's code.
  int Stream(ZelMathStream& stream) const override;
  // Not implemented: false.
  bool IsIsotrope() const override;

  // ---- ZelMathMarshSolvingFunction (19 - 35) ------------------------------------------------
  // Not implemented (1, false or -1 as stated in the interface order) but for GetPoints.
  int SetFastEvalMode(bool on, double tolerance, ZelMathProgressContext* progress) override;
  bool GetFastEvalMode(double& tolerance) const override;
  bool IsFastModeAvailable() const override;
  bool IsCompact() const override;
  bool HasSymPlane() const override;
  int GetFunctionCoef(ZelMathVector*& coefficients, int& nbRadial, int& nbPolynomial) override;
  // The sources of every local function in increasing sub-space id (delete[] by the caller);
  // null without geometry.
  ZelMathPoint* GetPoints() const override;
  int GetRadialCoef(const double* x, double*& values, int& count, ZelRawCollint* indices,
                    bool allocate) const override;
  int GetSymCoef(const double* x, double*& even, double*& odd, int& count, ZelRawCollint* indices,
                 bool allocate) const override;
  int GetRadialCoefByBox(const double* x, double* values, int& count,
                         ZelRawCollint* indices) const override;
  int GetPolynomialCoef(const double* points, int nbPoints, double*& values,
                        bool allocate) const override;
  ZelListPtrZelMarsh3DBox* GetBoxes() const override;
  double GetScale() const override;
  double GetMultiQuadC() const override;
  int SetMultiQuadC(double c) override;
  double GetMaxMultiQuad(double tolerance) const override;
  double GetRadius(bool normalised) const override;

  // ---- Forwarders to the geometry -----------------------------------------------------------
  // Without geometry each writes "No geometry for ..." (and the two evaluations report a null
  // pointer with 666, returned). An id without sub-space is reported instead of thrown: 666
  // (as a double for the weight), nothing done for setSubFunction.
  int EvaluateSubFunctionDeriv(int id, const ZelMathVector& p, int ix, int iy, int iz,
                               ZelMathVector& value) const;
  double EvaluateSubWeight(int id, const ZelMathVector& p) const;
  std::vector<int> problemsId() const;
  void setSubFunction(int id, const ZelMathMarshSolvingFunction* f);
  std::vector<int> whichSubProblemsId(const ZelMathVector& p) const;

  // The points of all pinpoint constraints of the three lists (any orders): the PPC arrays in
  // list and record order, then the pinpoint constraints of each LXYZC record, then those of
  // each LS record; the point set a covering is built over. A null array in a list is skipped
  // after a warning trace; null records and records without PPC array give no point.
  static std::vector<ZelMathPoint> constraintsToPoints(
      const ZelListPtrZelIMathMarshPPCArray& ppc, const ZelListPtrZelIMathMarshLXYZCArray& lxyzc,
      const ZelListPtrZelIMathMarshLSCArray& lsc);

  ZelPUMMarshGeometry* GetGeometry() const { return _Geometry; }
  bool IsReadFailed() const { return _ReadFailed; }
  int GetRefCount() const { return _RefCount.load(); }

 protected:
  // Releases the geometry. Protected: Release is the only way out.
  ~ZelPUMMarshFunction() override;

 private:
  // Writes "<what> not implemented" and a line end.
  static void NotImplemented(const char* what);
  // "No geometry for evaluation", then a null-pointer report; returns 666.
  static int NoGeometryForEvaluation(int line);
  // Replaces the geometry by `geometry` (a reference is taken), releasing the previous one.
  void Keep(ZelPUMMarshGeometry* geometry);

  ZelPUMMarshGeometry* _Geometry = nullptr;  // one reference held
  std::atomic<int> _RefCount{0};
  bool _ReadFailed = false;
};
