// The main of a benchmark whose anchor is OpenBLAS: it records in the benchmark's context the
// kernel OpenBLAS chose and whether OPENBLAS_CORETYPE or OPENBLAS_L2_SIZE still force one (an
// anchor runs at its best only with both unset), then runs the benchmarks.
#pragma once

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdlib>
#include <string>

inline int ZelBenchOpenBlasMain(int argc, char** argv) {
  using CoreName = char* (*)();
  auto core = reinterpret_cast<CoreName>(dlsym(RTLD_DEFAULT, "openblas_get_corename"));
  benchmark::AddCustomContext("openblas_core", core ? core() : "(not OpenBLAS)");
  for (const char* name : {"OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"}) {
    const char* value = std::getenv(name);
    benchmark::AddCustomContext(name, value ? std::string(value) + " (set: unset it)" : "unset");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
