// Links against the installed shared library only and checks a few exported operations.
#include <cstdio>

#include "ZelMathMarshErrors.h"
#include "ZelMathMarshGlobals.h"
#include "ZelMathProgressContext.h"
#include "ZelNuvOutput.h"

// Starts at -1, so a callback that never ran cannot pass the comparison with 50.
static int g_LastPercent = -1;
static unsigned char Progress(int percent, int) {
  g_LastPercent = percent;
  return 0;
}

int main() {
  ZelNuvStringSink sink;
  ZelNuvOutput::SetSink(&sink);
  // The helper must hand back the code it was given, 5, and write exactly one line to the sink.
  const int rc = ZelMathErrorMessg("consumer check", 5, nullptr, 0);
  // Detached here because the sink is local to main.
  ZelNuvOutput::SetSink(nullptr);
  if (rc != 5 || sink.Peek() != "****ERROR: consumer check rc = 5\n") {
    std::printf("error helper: unexpected output '%s'\n", sink.Peek().c_str());
    return 1;
  }
  ZelMathProgressContext* root = new ZelMathProgressContext(Progress, 0, 100);
  root->AddRef();
  // Half of the 0 to 100 span must reach the callback as 50.
  root->SetProgressValue(0.5);
  root->Release();
  if (g_LastPercent != 50 || HessianDerz[5] != 1) {
    std::printf("progress or tables: unexpected values\n");
    return 1;
  }
  std::printf("installed library: ok\n");
  return 0;
}
