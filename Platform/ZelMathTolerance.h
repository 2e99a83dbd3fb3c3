// The system's tolerance object.
//
// The default tolerance fixes, once for the whole library:
//   infinite length     1e30   a length standing for "unbounded" (initial bounding boxes)
//   resolution          1e-10  the smallest meaningful length (normalisation guards, minimal
//                              pixel size, eigen solver threshold of the tool utilities)
//   relative epsilon    1e-12  relative width below which an interval counts as a point
//   value epsilon       1e-14  relative value below which a function value counts as zero
//   angular epsilon     1e-10  radians below which two directions count as parallel
//   area threshold      1e-20  areas below it are degenerate (smallest rectangle search)
//   check flag          0      positive: the tolerance object is reported as suspicious by
//                              ZelToleranceError before it is used
// Tests rely on these values.
#pragma once

class ZelTolerance {
 public:
  ZelTolerance() = default;
  ZelTolerance(double infinite, double resolution, double relative, double value, double angular,
               double area, int check)
      : _Infinite(infinite), _Resolution(resolution), _Relative(relative), _Value(value),
        _Angular(angular), _Area(area), _CheckFlag(check) {}

  double GetInfiniteLength() const { return _Infinite; }
  double GetResolution() const { return _Resolution; }
  double GetRelativeEpsilon() const { return _Relative; }
  double GetValueEpsilon() const { return _Value; }
  double GetAngularEpsilon() const { return _Angular; }
  double GetAreaThreshold() const { return _Area; }
  int GetCheckFlag() const { return _CheckFlag; }

  void SetAreaThreshold(double area) { _Area = area; }
  void SetCheckFlag(int flag) { _CheckFlag = flag; }

 private:
  double _Infinite = 1e30;
  double _Resolution = 1e-10;
  double _Relative = 1e-12;
  double _Value = 1e-14;
  double _Angular = 1e-10;
  double _Area = 1e-20;
  int _CheckFlag = 0;
};

// The process-wide default tolerance (values above; never changes).
const ZelTolerance& ZelGetDefaultTolerance();

// Reports a tolerance object whose check flag is positive on the trace output; never stops.
void ZelToleranceError(const ZelTolerance& tolerance);
