// Large fits by a partition of unity, end to end.
//
// A fit of N constraints costs O(N^3) with one dense system; the partition of unity splits it
// into many small independent fits, each O(m^3) for at most m constraints, blended by smooth
// weights. ZelPUMMarshFitter does what a caller would otherwise write by hand:
//
//   1. it gathers the constraint points and builds a covering geometry over their bounding box
//      (boxes of fewer than m points, neighbours overlapping by a rate r, a complement around
//      the domain when there is more than one box);
//   2. it distributes the constraints to the sub-problems;
//   3. it solves the complement's coarse problem (a well-spread subset of the value
//      constraints) and hands its function to the geometry;
//   4. it generates the border constraints that tie the boxes to the complement's function and
//      adds to each box's problem those that fall in the box;
//   5. it solves every box's problem, on several threads (one solver per sub-problem, nothing
//      shared but read-only data), and hands each function to the geometry in increasing id;
//   6. it wraps the geometry in a ZelPUMMarshFunction.
//
//   ZelPUMMarshFitter fitter;
//   fitter.GetSettings().MaxPointsPerBox = 1000;   // order, kernel, confusion, limits, ...
//   ZelListPtrZelIMathMarshPPCArray ppc;
//   ppc.Append(array);                             // the caller keeps the arrays alive
//   if (fitter.Fit(ppc, ZelListPtrZelIMathMarshLXYZCArray(), progress) == 0) {
//     ZelPUMMarshFunction* f = fitter.GetResult();  // held by the fitter; AddRef to keep it
//     f->Evaluate(x, value);
//   } else {
//     for (const ZelPUMFitFailure& e : fitter.GetFailures()) ...  // sub-problem id, code, why
//   }
//
// Results do not depend on the number of threads: every sub-problem is solved by the same
// code on the same data and the functions are handed in in the same order, so the PUM function
// is the same bit for bit. The complement's subset starts from a pick drawn with the C
// library's rand() in the caller's thread (the fitter never seeds it): seed it with srand for
// a reproducible fit.
//
// Results: 0 on success; 1 for settings or constraints that no fit can be made of (with a
// report naming the setting, the array and the record), 110 when the progress context asks to
// stop, the solver's code (200, 1, ...) of the first sub-problem that failed, 666 on exhaustion.
// On any failure there is no result (GetResult() is null) and nothing is left half set: the
// geometry and the functions solved so far are released.
//
// Progress: the context covers the whole fit (covering and distribution, the complement, the
// boxes in proportion to their constraints); it is polled by every solve, from the worker
// threads too, so an interruption stops the solves under way. Not reference counted, one thread
// at a time (Fit starts and joins its own workers).
#pragma once

#include <cfloat>
#include <string>
#include <vector>

#include "ZelIMathMarshLXYZCArray.h"
#include "ZelIMathMarshPPCArray.h"
#include "ZelMathMarshExport.h"

class ZelMathMarshExternFunction;
class ZelMathProgressContext;
class ZelPUMMarshFunction;

// The settings of a PUM fit: those of the local solves, of the covering, and the threads.
struct ZELMATHMARSH_API ZelPUMFitSettings {
  // Local solves: the polynomial order of the built-in polyharmonic kernel (1 to 8; ignored
  // with a kernel object, whose order rules), the confusion tolerance (> 0, in units of each
  // sub-problem's cloud radius), a kernel object (null: the built-in kernel; every sub-problem
  // gets its own copy, since kernels keep scratch data, and a kernel that cannot be copied is
  // used by the sub-problems in turn, on one thread) with its
  // radius divisor, the factor of the solver's maximal system dimension (> 0), the
  // multiquadric parameter of the built-in kernel (>= 0) and the smoothing of the value
  // constraints (>= 0, in the caller's units).
  int Order = 3;
  double Confusion = 1e-6;
  ZelMathMarshExternFunction* Kernel = nullptr;
  double RadiusDivisor = 0.0;
  double MaxDimScale = 1.0;
  double MultiQuadC = 0.0;
  double Smoothing = 0.0;
  // Covering: fewer than MaxPointsPerBox constraint points per box (>= 2), the overlapping
  // rate of neighbouring boxes (> 0, at most 0.5), the maximum width of an overlap (> 0,
  // DBL_MAX for no cap) and the geometry: 3 axis-aligned boxes over the bounding box of the
  // points, 1 oriented boxes in the frame of an oriented box fitted to the points.
  double MaxPointsPerBox = 1000.0;
  double Overlap = 0.2;
  double MaxCoveringWidth = DBL_MAX;
  short GeometryType = 3;
  // Worker threads of the box solves: 0 for the library-wide setting (ZelSetNumberOfThreads,
  // else the environment variable ZEL_NUM_THREADS, else one per core).
  int Threads = 0;
  // Keeps the informative traces of the local solves off (the covering writes a few lines of
  // its own; error reports are never silenced).
  bool Mute = true;
};

// A sub-problem that could not be solved: its id in the geometry (-1 for the complement), the
// solver's code and what went wrong.
struct ZELMATHMARSH_API ZelPUMFitFailure {
  int Id = 0;
  int Code = 0;
  std::string Reason;
};

// Figures of the last fit.
struct ZELMATHMARSH_API ZelPUMFitStatistics {
  int Boxes = 0;                   // covering boxes (the complement not counted)
  bool Complement = false;         // a complement was solved
  int ComplementConstraints = 0;   // value constraints of the complement's problem
  int BorderConstraints = 0;       // border constraints generated
  int LargestProblem = 0;          // the most constraints (rows) given to one box
  long long TotalRows = 0;         // the rows of all box problems together
  int Threads = 0;                 // worker threads used
  double SetupSeconds = 0.0;       // covering and distribution (one thread)
  double ComplementSeconds = 0.0;  // the complement's solve and the border constraints
  double BoxSeconds = 0.0;         // the box problems and their solves (on the workers)
};

class ZELMATHMARSH_API ZelPUMMarshFitter {
 public:
  ZelPUMMarshFitter();
  ~ZelPUMMarshFitter();
  ZelPUMMarshFitter(const ZelPUMMarshFitter&) = delete;
  ZelPUMMarshFitter& operator=(const ZelPUMMarshFitter&) = delete;

  ZelPUMFitSettings& GetSettings() { return _Settings; }
  const ZelPUMFitSettings& GetSettings() const { return _Settings; }

  // Fits the PPC arrays and the linear XYZ records of the lists (indexed from 1; null arrays
  // are skipped with a warning). The previous result and failures are dropped first. The
  // progress context may be null.
  int Fit(const ZelListPtrZelIMathMarshPPCArray& ppc,
          const ZelListPtrZelIMathMarshLXYZCArray& lxyzc, ZelMathProgressContext* progress);

  // The fitted function, held by the fitter until the next Fit or its destruction (a caller
  // that keeps it calls AddRef); null after a failure.
  ZelPUMMarshFunction* GetResult() const { return _Result; }
  // The sub-problems that failed in the last fit (several when they failed at the same time on
  // different threads), in increasing id.
  const std::vector<ZelPUMFitFailure>& GetFailures() const { return _Failures; }
  const ZelPUMFitStatistics& GetStatistics() const { return _Statistics; }

  // The number of worker threads `requested` stands for (0: the library-wide setting; at least
  // 1).
  static int ThreadCount(int requested);

 private:
  void DropResult();

  ZelPUMFitSettings _Settings;
  ZelPUMMarshFunction* _Result = nullptr;  // one reference held
  std::vector<ZelPUMFitFailure> _Failures;
  ZelPUMFitStatistics _Statistics;
};
