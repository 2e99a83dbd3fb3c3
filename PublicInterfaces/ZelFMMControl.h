// A fast multipole evaluator of the potential of a particle collection,
//   V(x) = sum_s q_s phi(|x - s|),  phi(r) = r^(2 nu - 1) (nu the workshop's degree), or the
//   negated asymptotic kernel object, -K(r), whose far form is A + B / r,
// over a space partition of the particles: one outer expansion per box (made and translated
// by a ZelFMMFunctionWorkshop), direct sums over the near boxes.
//
// Two partitions: the multi-level one (CreateMultiLevelSpacePartition), a tree of boxes with
// two children per inner box, adapted to the particles, whose evaluation chooses per box and
// per point the truncation degree that keeps the estimated error of each expansion used below
// its share of the tolerance; and the single-level one (CreateSingleLevelSpacePartition), a
// regular grid of boxes. From 4096 particles on, for the built-in kernel with nu = 0 or 1, the
// multi-level partition serves the points inside the particles' cube from local expansions
// instead (an octree: outer expansions translated into local ones of well-separated cells and
// down to the leaves, direct sums over each leaf's near list).
//
// The control holds one reference on its collection and one on its workshop. Building
// reorders the collection's particles in place. Building and computing expansions run in one
// thread and may enlarge the workshop tables shared by the process; afterwards, evaluating at a
// point only reads the partition and may run from any number of threads at once.
#pragma once

#include "ZelMathMarshExport.h"
#include "ZelMathPoint.h"

class ZelFMMFunctionWorkshop;
class ZelFMMParticleCollection;
class ZelMathMarshExternFunction;

class ZELMATHMARSH_API ZelFMMControl {
 public:
  ZelFMMControl(const ZelFMMControl&) = delete;
  ZelFMMControl& operator=(const ZelFMMControl&) = delete;
  // Releases the collection and the workshop.
  virtual ~ZelFMMControl();

  virtual ZelFMMParticleCollection* GetSourceCollection() const { return _Collection; }
  // Recomputes the expansions after the charges changed (the partition stays); 33 here.
  virtual int UpdateQ(double q);
  // The potential at every particle of `collection` (the control's own when null), stored
  // with SetOut (an output array is created when missing); the elapsed time in seconds.
  virtual double EvaluateAll(ZelFMMParticleCollection* collection) = 0;
  virtual double Evaluate(const ZelMathPoint& x) const = 0;

  // Release the held object, take a reference on the new one (null allowed).
  void SetSourceCollection(ZelFMMParticleCollection* collection);
  void SetFunctionWorkshop(ZelFMMFunctionWorkshop* workshop);
  ZelFMMFunctionWorkshop* GetFunctionWorkshop() const { return _Workshop; }
  // The code of the last build or expansion computation (0 when it succeeded).
  int GetBuildStatus() const { return _BuildStatus; }

  // Multi-level partition of `collection` (leaves of at most maxPerLeaf particles, root cube
  // widened by `margin`), expansions for `tolerance`; `kernel`, when given, must be an
  // asymptotic kernel object. Null on allocation failure, for a null collection or workshop,
  // and for a collection whose coordinates or charges are not all finite (reported, 1).
  static ZelFMMControl* CreateMultiLevelSpacePartition(ZelFMMParticleCollection* collection,
                                                       ZelFMMFunctionWorkshop* workshop,
                                                       int maxPerLeaf, double margin,
                                                       double tolerance,
                                                       const ZelMathMarshExternFunction* kernel);
  // Single-level grid of cubes of side boxSize over the particles' bounds widened by margin,
  // its boxes activated and their expansions computed. Null as above, and for a box size that
  // is not positive or would make more than 2^24 boxes.
  static ZelFMMControl* CreateSingleLevelSpacePartition(ZelFMMParticleCollection* collection,
                                                        ZelFMMFunctionWorkshop* workshop,
                                                        double boxSize, double margin);

  // True when every coordinate and charge of the collection is a finite number.
  static bool IsFinite(const ZelFMMParticleCollection& collection);

 protected:
  ZelFMMControl() = default;
  // Seconds on a steady high-resolution clock.
  static double Now();

  ZelFMMParticleCollection* _Collection = nullptr;
  ZelFMMFunctionWorkshop* _Workshop = nullptr;
  int _BuildStatus = 0;
};
