// Helpers of the multi-resolution function tests: a counted fake solving function that records
// what its holders and callers do to it, and random radial-basis parts.
#pragma once

#include <cstring>
#include <vector>

#include "TestZelMathMarshFunctionSupport.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshSolvingFunction.h"

// What happened to one fake; outlives the fake so that its destruction can be seen.
struct ZelFakeLog {
  // The counters only go up and nothing resets them, so AddRefs minus Releases is the count the
  // fake currently holds, and a second destruction would show as Destroyed == 2.
  int AddRefs = 0;
  int Releases = 0;
  int Destroyed = 0;
  int FastCalls = 0;  // SetFastEvalMode (true, ...) received
  double FastTolerance = 0.0;
  // Starts true and is written only when fast mode is switched on, so it says something about a
  // caller only once FastCalls is above 0.
  bool FastProgressNull = true;
  int CacheCalls = 0;
  bool PolynomialOnly = false;
};

// A solving function of the library's counting rules (count 0 when built, Release destroys at 0
// or below) whose value is a fixed vector (its derivatives: that vector times the order's
// index + 1) and which answers the fast-mode queries from its own state.
class ZelFakeSolvingFunction : public ZelMathMarshSolvingFunction {
 public:
  // The log is kept by reference and the destructor still writes to it, so the log must be
  // declared before the fake's holders and live longer than they do.
  ZelFakeSolvingFunction(ZelFakeLog& log, ZelMathVector value) : _Log(log), _Value(value) {}

  // These public members are set directly by a test to choose the fake's answers; they can change
  // between calls, because each query reads them afresh.
  bool FastAvailable = true;
  bool FastOn = false;
  double FastTol = 0.0;
  bool Cache = false;
  int NbSources = 0;
  int EvaluateCode = 0;

  int AddRef() override {
    ++_Log.AddRefs;
    return ++_Count;
  }
  int Release() override {
    ++_Log.Releases;
    // The new count goes into a local because `delete this` ends the life of _Count; the return
    // below may only read the local.
    const int count = --_Count;
    // A fake that nobody added a reference to goes from 0 to -1 on its first Release: it is
    // destroyed and the caller gets 0, not -1.
    if (count <= 0) delete this;
    return count < 0 ? 0 : count;
  }
  bool IsAKindOf(const char* name) const override {
    return std::strcmp(name, "ZelMathMarshSolvingFunction") == 0 ||
           std::strcmp(name, "ZelMarshFunction") == 0;
  }
  void Init() override {}
  int Clone(ZelMathMarshFunction*&, bool) const override { return 1; }
  int Evaluate(const ZelMathVector&, ZelMathVector& value) const override {
    value = _Value;
    return EvaluateCode;
  }
  int EvaluateDerivative(const ZelMathVector&, int dx, int dy, int dz,
                         ZelMathVector& value) const override {
    // The factor tells the orders apart: (0,0,0) gives 1, (1,0,0) gives 2, (0,1,0) gives 11 and
    // (1,1,0) gives 12, so swapped axes show in the value.
    value = _Value * (1.0 + dx + 10.0 * dy + 100.0 * dz);
    return EvaluateCode;
  }
  int EvaluateDerivatives(const ZelMathVector& x, int count, const int* dx, const int* dy,
                          const int* dz, ZelMathVector* values) const override {
    // The single return codes can be dropped here, since each call would return the same
    // EvaluateCode as the line below.
    for (int k = 0; k < count; ++k) EvaluateDerivative(x, dx[k], dy[k], dz[k], values[k]);
    return EvaluateCode;
  }
  void GetCenter(ZelMathVector&) const override {}
  void SetPolynomialPartOnly(bool flag) override { _Log.PolynomialOnly = flag; }
  int GetNumberOfSources() const override { return NbSources; }
  ZelMathPoint* GetPointSources() const override { return nullptr; }
  void SetHasCache(bool hasCache) override {
    // Calls are counted as well as the state kept, so that setting the same mode twice can still
    // be seen.
    ++_Log.CacheCalls;
    Cache = hasCache;
  }
  bool HasCache() const override { return Cache; }
  int EvalMesh(int, const ZelMathVector*, ZelMathVector*) const override { return 777; }
  ZelMathMarshFunction* CreateLinearCombinationWith(int, ZelMathMarshFunction**,
                                                    double*) const override {
    return nullptr;
  }
  bool IsStreamable(int, bool&) const override { return false; }
  int Stream(ZelMathStream&) const override { return 666; }
  bool IsIsotrope() const override { return true; }
  int SetFastEvalMode(bool on, double tolerance, ZelMathProgressContext* progress) override {
    // Switching off leaves the logged tolerance and FastTol as they were; only FastOn changes.
    if (on) {
      ++_Log.FastCalls;
      _Log.FastTolerance = tolerance;
      _Log.FastProgressNull = progress == nullptr;
      FastTol = tolerance;
    }
    FastOn = on;
    return 0;
  }
  bool GetFastEvalMode(double& tolerance) const override {
    // When fast mode is off the caller's variable is left untouched, so a value put there
    // beforehand survives the query.
    if (FastOn) tolerance = FastTol;
    return FastOn;
  }
  bool IsFastModeAvailable() const override { return FastAvailable; }
  bool IsCompact() const override { return false; }
  bool HasSymPlane() const override { return false; }
  int GetFunctionCoef(ZelMathVector*&, int&, int&) override { return 0; }
  ZelMathPoint* GetPoints() const override {
    // A new array is made on each call and no pointer to it is kept, so the caller has to delete[]
    // it. At least one point is allocated even without sources; point 2 is (2, 4, 6).
    auto* points = new ZelMathPoint[NbSources > 0 ? NbSources : 1];
    for (int i = 0; i < NbSources; ++i) points[i] = ZelMathPoint(i, 2.0 * i, 3.0 * i);
    return points;
  }
  int GetRadialCoef(const double*, double*&, int&, ZelRawCollint*, bool) const override {
    return 0;
  }
  int GetSymCoef(const double*, double*&, double*&, int&, ZelRawCollint*, bool) const override {
    return 0;
  }
  int GetRadialCoefByBox(const double*, double*, int&, ZelRawCollint*) const override { return 0; }
  int GetPolynomialCoef(const double*, int, double*&, bool) const override { return 0; }
  ZelListPtrZelMarsh3DBox* GetBoxes() const override { return nullptr; }
  double GetScale() const override { return 1.0; }
  double GetMultiQuadC() const override { return 0.0; }
  int SetMultiQuadC(double) override { return 0; }
  double GetMaxMultiQuad(double) const override { return 0.0; }
  double GetRadius(bool) const override { return 0.0; }

  int GetCount() const { return _Count; }

 protected:
  // Being protected, it keeps fakes off the stack and away from a plain delete in a test: they end
  // through Release.
  ~ZelFakeSolvingFunction() override { ++_Log.Destroyed; }

 private:
  ZelFakeLog& _Log;
  ZelMathVector _Value;
  // A plain int, so AddRef and Release of one fake must not run in two threads at once.
  int _Count = 0;
};

// A valid radial-basis function (built-in kernel) of n random sources of `order`, count 0.
inline ZelMathMarshFunctionImp* NewRandomPart(ZelTestRng& rng, int n, int order, double scale,
                                              const ZelMathVector& centre) {
  auto* f = new ZelMathMarshFunctionImp();
  // Scale and centre are replaced in the data before FillFunction hands them to the function;
  // changing them afterwards would have no effect on it.
  ZelFunctionData data = RandomData(rng, n, order, 1.0);
  data.Scale = scale;
  data.Centre = centre;
  FillFunction(*f, data);
  return f;
}
