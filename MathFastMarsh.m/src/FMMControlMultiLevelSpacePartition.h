// The multi-level space partition: a tree of ZelEvalFastTreeBox over the particles.
#pragma once

#include <memory>

#include "ZelEvalFastTreeBox.h"
#include "ZelFMMControl.h"
#include "ZelFMMLocalTree.h"

class FMMControlMultiLevelSpacePartition : public ZelFMMControl {
 public:
  FMMControlMultiLevelSpacePartition() = default;
  ~FMMControlMultiLevelSpacePartition() override;

  // Recomputes every expansion with the tolerance of the last computation (q is not used).
  int UpdateQ(double q) override;
  double EvaluateAll(ZelFMMParticleCollection* collection) override;
  double Evaluate(const ZelMathPoint& x) const override;
  // The potential at x and the code of the first report met (0 when none).
  int Evaluate(const ZelMathPoint& x, double& value) const;

  // Widens bounds (xmin, xmax, ymin, ymax, zmin, zmax) to a cube of the largest extent, then
  // by margin on each side.
  static void MakeCube(double bounds[6], double margin);
  // New tree: root over all particles in the cube of their bounds, subdivided. 0; 666 without
  // collection or root; 1 when the collection holds non-finite numbers.
  int Build(int maxPerLeaf, double margin, const ZelMathMarshExternFunction* kernel);
  ZelEvalFastTreeBox* GetRootBox() const { return _Root.get(); }
  // Expansions of every box for the tolerance; the elapsed time in seconds. The outcome is
  // GetBuildStatus().
  double ComputeExpansions(double tolerance);
  double GetTolerance() const { return _Tolerance; }
  // The local-expansion evaluator of points inside the sources' cube (built with the
  // expansions for nu = 0 and 1, the built-in kernel and at least kLocalMinSources particles);
  // null when the tree serves every point.
  const ZelFMMLocalTree* GetLocalTree() const { return _Local.IsBuilt() ? &_Local : nullptr; }
  // Below this many particles the tree alone is about as fast.
  static constexpr int kLocalMinSources = 4096;

 private:
  std::unique_ptr<ZelEvalFastTreeBox> _Root;
  double _Tolerance = 0.0;
  ZelFMMLocalTree _Local;
};
