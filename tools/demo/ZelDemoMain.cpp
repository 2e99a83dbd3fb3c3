/*
 * Parses the options and returns the demo's status, or 2 for bad usage.
 */
#include <cstdio>

#include "ZelDemo.h"

int main(int argc, char** argv) {
  ZelDemoOptions options;
  if (!ZelDemoParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: zel_demo [--values N] [--gradients N] [--order M]\n");
    return 2;
  }
  return ZelRunFittingDemo(options, nullptr);
}
