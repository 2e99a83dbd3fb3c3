// The single-level space partition: a regular grid of boxes over the particles. Each box
// lists its particles (found by strict containment) and carries the outer expansion of the
// particles that fall in its cell by arithmetic. A particle on an inner face is therefore in
// an expansion but in no list: the direct sums of the boxes miss it.
#pragma once

#include <memory>

#include "ZelEvalFastBoxGrid.h"
#include "ZelFMMControl.h"

class FMMControlSingleLevelSpacePartition : public ZelFMMControl {
 public:
  // Most boxes a grid may hold.
  static constexpr long long kMaxBoxes = 1LL << 24;

  FMMControlSingleLevelSpacePartition() = default;
  ~FMMControlSingleLevelSpacePartition() override;

  double EvaluateAll(ZelFMMParticleCollection* collection) override;
  double Evaluate(const ZelMathPoint& x) const override;

  // A grid of cubes of side h over the bounds (each axis widened to a whole number of boxes).
  // 0; 1 for a side that is not positive, bounds that are not finite or too many boxes.
  int CreateGrid(const double bounds[6], double h);
  void DeleteGrid() { _Grid.reset(); }
  // The particles' bounds widened by margin, then CreateGrid; messages on the trace output.
  int AutoPartition(double h, double margin);
  ZelEvalFastBoxGrid* GetGrid() const { return _Grid.get(); }
  // Fills every box's index list by strict search; the number of boxes with particles.
  int ActivateBoxes();
  // Expansions of every box from the particles found by arithmetic; the elapsed seconds.
  double ComputeExpansions();

 private:
  std::unique_ptr<ZelEvalFastBoxGrid> _Grid;
};
