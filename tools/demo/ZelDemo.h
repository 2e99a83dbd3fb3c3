// The fitting demo on its embedded dataset, shared by zel_demo and `marsh demo`.
#pragma once

#include <string>

class ZelMathMarshFunction;

struct ZelDemoOptions {
  int values = 2400;
  int gradients = 100;  // points with the three first derivatives each
  int order = 3;
  int heldOut = 400;
  // The library's traces: kept aside by the demo and written to standard error on failure
  // (true), or left to the sink the caller installed (false: `marsh demo`, whose own sink
  // shows them with --verbose).
  bool OwnTraceSink = true;
  // No summary on standard output (errors still go to standard error).
  bool Quiet = false;
  // How the MODEL is written: null for the function's bare stream record; else this function,
  // which returns false with `error` set when it could not write `path`.
  bool (*SaveModel)(const ZelMathMarshFunction& f, const char* path, std::string& error) = nullptr;
};

// Reads --values N, --gradients N, --order M; false on anything else or out-of-range values.
bool ZelDemoParseOptions(int argc, char** argv, ZelDemoOptions& options);

// Fits, checks and prints the summary on standard output. When the fit succeeds and `modelPath`
// is not null, the fitted function's stream record is written there. Returns 0 on success;
// otherwise 1 after one line on standard error saying why ("demo: error: ...").
int ZelRunFittingDemo(const ZelDemoOptions& options, const char* modelPath);
