// Demo of the library frame: a computation in two phases reports its progress through nested
// progress contexts onto one percentage bar, and the report helpers show what failures look like
// on the trace output.
#include <cstdio>

#include "ZelMathMarshErrors.h"
#include "ZelMathMarshGlobals.h"
#include "ZelMathProgressContext.h"
#include "ZelNuvOutput.h"

namespace {

int g_Shown = -1;

unsigned char ShowProgress(int percent, int) {
  if (percent != g_Shown && percent % 10 == 0) {
    std::printf("  progress %3d%%\n", percent);
    g_Shown = percent;
  }
  return 0;
}

// A phase of `steps` steps reporting into its own context.
int RunPhase(ZelMathProgressContext* context, int steps) {
  context->AddRef();
  for (int i = 1; i <= steps; ++i) {
    if (context->SetProgressValue(double(i) / steps)) {
      context->Release();
      return ZelMathErrorMessg("Interrupt", 110, "tools\\demo\\ZelDemo", __LINE__);
    }
  }
  context->Release();
  return 0;
}

}  // namespace

int main() {
  std::printf("Frame demo: two phases (30%% and 70%% of the work) on one progress bar\n");
  ZelMathProgressContext* root = new ZelMathProgressContext(ShowProgress, 0, 100);
  root->AddRef();
  int rc = RunPhase(new ZelMathProgressContext(root, 0.0, 0.3), 30);
  if (rc == 0) rc = RunPhase(new ZelMathProgressContext(root, 0.3, 1.0), 70);
  root->Release();

  std::printf("\nReports on the trace output (standard error):\n");
  std::fflush(stdout);
  ZelMathErrorMessg("bad header", 1, "MathMarsh.m\\src\\ZelMathMarshFunctionImp", 3485);
  ZelMathErrorPtrNULL("MathMarsh.m\\src\\ZelMathMarshFunctionImp", 12, 666);
  ZelMathWarningPtrNULL("MathMarsh.m\\src\\ZelMathMarshFunctionImp", 40);

  std::printf("\nSecond derivatives in table order:");
  for (int i = 0; i < 6; ++i)
    std::printf(" (%d,%d,%d)", HessianDerx[i], HessianDery[i], HessianDerz[i]);
  std::printf("\ndone (rc = %d)\n", rc);
  return rc;
}
