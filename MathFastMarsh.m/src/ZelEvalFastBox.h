// One box of a fast multipole space partition: a set of particles of a ZelFMMParticleCollection
// (a contiguous range, or an index list for the cells of the single-level grid), their outer
// expansion about the box centre, and the evaluation of their potential
//   V(x) = sum_s q_s |x - s|^(2 nu - 1)          (built-in polyharmonic kernel), or
//   V(x) = sum_s q_s (-phi(|x - s|))            (asymptotic kernel object phi, far form A + B/r)
// either from the expansion, when x is far enough and the expansion is cheaper than the direct
// sum, or by the direct sum (terms at distance 0 are skipped).
//
// Order choice: the expansion's convergence radii (computed for the box's tolerance) give, for a
// squared distance d2, the smallest truncation degree k whose radius lies below |x - c|; 100
// when none does. Cost model: the expansion at degree k costs about 3.4 k^2 + 34 kernel terms,
// the direct sum count x cost factor (4 with an asymptotic kernel, whose terms cost more).
//
// Evaluation only reads the box, its expansion and the collection: any number of threads may
// evaluate a finished box at once.
#pragma once

#include <cstdint>
#include <vector>

class ZelAbstractExpansion;
class ZelFMMParticleCollection;
class ZelFMMPolyHarmonicsExpansion;
class ZelMathMarshExternFunction;
class ZelMathPoint;

class ZelEvalFastBox {
 public:
  // Orders above this are "no order suffices" (the order search answers 100).
  static constexpr int kNoOrder = 100;

  ZelEvalFastBox() = default;
  ZelEvalFastBox(const ZelEvalFastBox&) = delete;
  ZelEvalFastBox& operator=(const ZelEvalFastBox&) = delete;
  virtual ~ZelEvalFastBox();

  virtual void SetCollection(ZelFMMParticleCollection* collection) { _Collection = collection; }
  virtual ZelFMMParticleCollection* GetCollection() const { return _Collection; }
  virtual int GetCount() const { return _Count; }
  // Index list: whether particle i is in the list.
  virtual bool HasIndex(int i) const;
  // Strictly inside the bounds.
  virtual bool ContainsPoint(double x, double y, double z) const;
  // Takes the expansion (deleting a previous owned one unless it is the same object).
  virtual void SetExpansion(ZelAbstractExpansion* expansion, bool owned);
  // K must be an asymptotic kernel object: A = K.GetCoefMonom(0), B = K.GetCoefMonom(-1),
  // R0 = K.GetMinRForMultinomial(); writes "A = ..  B = .." to the trace output; 0. Null or
  // another kind: a null pointer report (666) and nothing set.
  virtual int SetExternFunction(const ZelMathMarshExternFunction* kernel);
  virtual ZelAbstractExpansion* GetExpansion() const { return _Expansion; }
  virtual bool OwnsExpansion() const { return _OwnsExpansion; }
  // The box evaluation (expansion or direct sum); 0, or the code of a report.
  virtual int Evaluate(const ZelMathPoint& x, double& value) const;
  virtual void ResetIndices();
  // Capacity becomes floor(capacity * factor + 1).
  virtual void GrowIndices(float factor);
  // Appends particle i to the index list (the box switches to the index list).
  virtual void AddIndex(int i);
  virtual const ZelMathMarshExternFunction* GetExternFunction() const { return _Extern; }
  // Particle k of the box (range or list).
  virtual int GetIndex(int k) const { return _First >= 0 ? _First + k : _IndexList[k]; }

  // The box's particles are first..first+count-1 of the collection; sums their charges.
  int SetRange(int first, int count);
  void SetBounds(const double bounds[6]);
  void GetBounds(double bounds[6]) const;
  // Tight bounds of the box's particles (empty box: the centre stays).
  void FitBoundsToParticles();
  const double* GetCentre() const { return _Centre; }
  void SetId(std::int64_t id) { _Id = id; }
  std::int64_t GetId() const { return _Id; }
  int GetFirst() const { return _First; }
  double GetSumAbsQ() const { return _SumAbsQ; }
  double GetSumQ() const { return _SumQ; }
  void AddCharge(double q);
  void SetTolerance(double tolerance) { _Tolerance = tolerance; }
  double GetTolerance() const { return _Tolerance; }
  void SetNu(short nu) { _Nu = nu; }
  short GetNu() const { return _Nu; }
  double GetA() const { return _A; }
  double GetB() const { return _B; }
  double GetR0() const { return _R0; }
  double GetCostFactor() const { return _CostFactor; }
  void SetCostFactor(double factor) { _CostFactor = factor; }
  // Copies nu, extern function, A, B, R0 and cost factor from `parent`.
  void InheritKernel(const ZelEvalFastBox& parent);

  // Truncation degree for squared distance d2 to the centre: 1 without an expansion; the
  // smallest k with a convergence radius below the distance; kNoOrder when none fits or the
  // point lies within the validity radius.
  int OrderFor(double d2) const;
  // Squared distance of x to the centre.
  double SquareDistance(const ZelMathPoint& x) const;
  // Caches the squared convergence radii of the expansion (after they were computed).
  void TakeConvergenceRadii();
  // The direct sum over the box's particles; 0 or 666 (missing collection, particles, charges).
  int DirectSum(const ZelMathPoint& x, double& value) const;

 protected:
  std::int64_t _Id = 0;
  ZelAbstractExpansion* _Expansion = nullptr;
  bool _OwnsExpansion = false;
  double _Centre[3] = {0.0, 0.0, 0.0};
  double _Bounds[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  ZelFMMParticleCollection* _Collection = nullptr;
  double _Tolerance = 0.01;
  double _R0 = 0.0;
  int _Count = 0;
  int _First = -1;
  int _Capacity = 0;
  int* _IndexList = nullptr;
  double _SumAbsQ = 0.0;
  double _SumQ = 0.0;
  short _Nu = 0;
  double _A = 0.0;
  double _B = 1.0;
  double _CostFactor = 1.0;
  const ZelMathMarshExternFunction* _Extern = nullptr;
  // Squared convergence radii of the expansion, entry k - 1 for degree k, and its squared
  // validity radius.
  std::vector<double> _Radii2;
  double _Radius2 = 0.0;
};
