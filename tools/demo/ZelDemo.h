// The fitting demo on its embedded dataset, shared by zel_demo and `marsh demo`.
#pragma once

struct ZelDemoOptions {
  int values = 2400;
  int gradients = 100;  // points with the three first derivatives each
  int order = 3;
  int heldOut = 400;
};

// Reads --values N, --gradients N, --order M; false on anything else or out-of-range values.
bool ZelDemoParseOptions(int argc, char** argv, ZelDemoOptions& options);

// Fits, checks and prints the summary. When the fit succeeds and `modelPath` is not null, the
// fitted function's stream record is written there. Returns 0 on success, 1 otherwise.
int ZelRunFittingDemo(const ZelDemoOptions& options, const char* modelPath);
