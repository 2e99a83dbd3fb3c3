// The smallest fitting program: move four points of space, fit the deformation, and see where
// it takes another point.
#include <cstdio>

#include "ZelIMathMarshPPCArray.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathMarshSolver.h"
#include "ZelNuvOutput.h"

int main() {
  ZelNuvNullSink silent;  // the library's traces are not wanted here
  ZelNuvOutput::SetSink(&silent);

  // Target positions: each point goes to point + displacement.
  const ZelMathVector points[5] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
  const ZelMathVector moves[5] = {{0, 0, 0.1}, {0, 0, 0.2}, {0, 0, 0.2}, {0, 0, 0}, {0.1, 0, 0}};
  ZelIMathMarshPPCArray* targets = CreateMarshPPCArray(5);
  targets->AddRef();
  for (int i = 0; i < 5; ++i)
    targets->SetConstraint(
        i, ZelMathMarshPinpointConstraint(points[i], points[i] + moves[i], 0, 0, 0));

  ZelMathMarshSolver* solver = ZelCreateMathMarshBasicSolver(nullptr);
  solver->Load(targets);                    // the solver keeps the pointer: keep the array alive
  const int rc = solver->SolveTI(2, 1e-6);  // polynomial order 2, confusion tolerance 1e-6
  if (rc != 0) {
    std::printf("fit failed: %d\n", rc);
    return 1;
  }
  // f is the displacement: the deformation is phi(x) = x + f(x).
  ZelMathMarshFunction* f = solver->GetResult();
  ZelMathVector x(0.5, 0.5, 0.5), d;
  f->Evaluate(x, d);
  std::printf("phi(0.5, 0.5, 0.5) = (%g, %g, %g)\n", x.GetX() + d.GetX(), x.GetY() + d.GetY(),
              x.GetZ() + d.GetZ());
  f->Evaluate(points[1], d);
  std::printf("phi(1, 0, 0) = (%g, %g, %g)\n", 1 + d.GetX(), d.GetY(), d.GetZ());

  delete solver;  // the function goes with it (AddRef it to keep it)
  targets->Release();
  ZelNuvOutput::SetSink(nullptr);
  return 0;
}
