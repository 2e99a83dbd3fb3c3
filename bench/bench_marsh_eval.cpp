// `marsh eval` as a user runs it (the built tool, a CSV table of points in, a CSV table of
// displacements out to a regular file, replaced atomically after its fsync), on every core
// against one thread in the same run: the whole command's efficiency per core.
//
// Set-up, once: a table of 10^6 random points x,y,z (27 MB) and four models fitted by
// `marsh fit` to smooth displacements at 27, 600, 3000 and 12 000 random points (that many
// sources). The small models show the share of reading, writing and replacing the files, which
// does not shrink with threads; the largest is a model whose evaluation outweighs it.
// Each iteration runs `marsh eval --threads 1` (the anchor) and `marsh eval --threads N`
// (N = every core) one after the other; the iteration's time is the N-thread run's.
//
// Counters: t1_s and tN_s the median wall seconds of each side, speedup = t1_s / tN_s,
// efficiency = speedup / N (the goal is 0.7 on 15 cores), load the load average before the
// first run (other work on the machine takes cores from the N-thread side first). blas1:1 runs
// the tool with OPENBLAS_NUM_THREADS=1 (see BM_MarshEval). N_*_s: the medians of the N-thread
// run's phases as the tool reports them (ZEL_MARSH_TIMING=1): reading the table, evaluating and
// writing, the fsync, the rename (which frees the replaced file), the whole commit; and
// N_start_threads, the threads the tool had when its main began (1: no BLAS workers).
// ZEL_BENCH_MARSH_N sets the number of points (default 1000000).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "ZelThreadSettings.h"

extern char** environ;

// Defined by the tool's build; a build without the tool measures nothing.
#ifndef ZEL_MARSH_EXECUTABLE
#define ZEL_MARSH_EXECUTABLE ""
#endif

namespace {

using Clock = std::chrono::steady_clock;

std::size_t PointCount() {
  const char* env = std::getenv("ZEL_BENCH_MARSH_N");
  const long n = env ? std::atol(env) : 1000000;
  return n > 0 ? static_cast<std::size_t>(n) : 1000000;
}

const std::filesystem::path& Directory() {
  static const std::filesystem::path dir = [] {
    const std::filesystem::path d = std::filesystem::temp_directory_path() /
                                    ("zel-bench-marsh-eval-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// Runs the tool with `args`, its output to /dev/null and its standard error to `errors` (when
// not empty), the environment with `extra` ("NAME=value") added; the exit status (-1 when it
// did not exit).
int RunMarsh(const std::vector<std::string>& args, std::vector<std::string> extra = {},
             const std::string& errors = std::string()) {
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (std::string& added : extra)
    if (!added.empty()) env.push_back(added.data());
  env.push_back(nullptr);
  std::vector<std::string> all = {ZEL_MARSH_EXECUTABLE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!errors.empty())
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The table of points, written once.
const std::string& PointsFile() {
  static const std::string path = [] {
    const std::string p = (Directory() / "points.csv").string();
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0.0, 10.0);
    std::FILE* f = std::fopen(p.c_str(), "w");
    std::fputs("x,y,z\n", f);
    for (std::size_t i = 0, n = PointCount(); i < n; ++i) {
      const double x = u(rng), y = u(rng), z = u(rng);
      std::fprintf(f, "%.7g,%.7g,%.7g\n", x, y, z);
    }
    std::fclose(f);
    return p;
  }();
  return path;
}

// A model fitted to a smooth displacement at `sources` random points; empty on failure.
std::string ModelFile(int sources) {
  const std::string table = (Directory() / ("c" + std::to_string(sources) + ".csv")).string();
  const std::string model = (Directory() / ("m" + std::to_string(sources) + ".model")).string();
  if (std::filesystem::exists(model)) return model;
  std::mt19937_64 rng(static_cast<std::uint64_t>(sources));
  std::uniform_real_distribution<double> u(0.0, 10.0);
  std::FILE* f = std::fopen(table.c_str(), "w");
  std::fputs("x,y,z,ux,uy,uz\n", f);
  for (int i = 0; i < sources; ++i) {
    const double x = u(rng), y = u(rng), z = u(rng);
    std::fprintf(f, "%.10g,%.10g,%.10g,%.10g,%.10g,%.10g\n", x, y, z, 0.3 * std::sin(x / 3),
                 0.2 * std::cos(y / 4), 0.01 * z);
  }
  std::fclose(f);
  return RunMarsh({"fit", table, "-o", model, "--quiet"}) == 0 ? model : std::string();
}

// The seconds of `phase` in the timing line of a run ("..., read 0.0123 s, ..."), else -1.
double PhaseSeconds(const std::string& text, const std::string& phase) {
  const std::size_t line = text.find("marsh eval timing: ");
  if (line == std::string::npos) return -1.0;
  for (std::size_t at = text.find(phase + " ", line); at != std::string::npos;
       at = text.find(phase + " ", at + 1)) {
    // The name of the phase starts the entry: after ": " or ", ".
    if (at >= 2 && text[at - 1] == ' ' && (text[at - 2] == ':' || text[at - 2] == ','))
      return std::atof(text.c_str() + at + phase.size() + 1);
  }
  return -1.0;
}

// The threads the tool had when its main began ("marsh: N threads at start, ..."), else -1.
double StartThreads(const std::string& text) {
  const std::size_t at = text.find("marsh: ");
  return at == std::string::npos ? -1.0 : std::atof(text.c_str() + at + 7);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// state.range(1) = 1: OPENBLAS_NUM_THREADS=1 in the tool's environment, so that the BLAS
// library starts no threads of its own when the tool is loaded (they spin for a while at the
// start of every process, on the cores the N threads need). The tool sets it itself for eval
// when it is not set; both columns should then agree.
void BM_MarshEval(benchmark::State& state) {
  const int sources = static_cast<int>(state.range(0));
  const std::string env = state.range(1) ? "OPENBLAS_NUM_THREADS=1" : "";
  if (std::string(ZEL_MARSH_EXECUTABLE).empty()) {
    state.SkipWithError("built without the marsh tool");
    return;
  }
  const int cores = ZelGetNumberOfCores();
  const std::string& points = PointsFile();
  const std::string model = ModelFile(sources);
  if (model.empty()) {
    state.SkipWithError("marsh fit failed");
    return;
  }
  const std::string out = (Directory() / "out.csv").string();
  const std::string errors = (Directory() / "timing.txt").string();
  double load = 0.0;
  getloadavg(&load, 1);
  std::vector<double> one, all;
  // The N-thread runs' phases, from the tool's own timing lines.
  const char* const kPhases[] = {"read", "evaluate and write", "fsync", "rename", "commit"};
  std::vector<double> phases[5], started;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const int rc1 = RunMarsh({"eval", model, points, "-o", out, "--threads", "1", "--quiet"}, {env});
    const auto t1 = Clock::now();
    const int rcN =
        RunMarsh({"eval", model, points, "-o", out, "--threads", std::to_string(cores), "--quiet"},
                 {env, "ZEL_MARSH_TIMING=1"}, errors);
    const auto t2 = Clock::now();
    if (rc1 != 0 || rcN != 0) {
      state.SkipWithError("marsh eval failed");
      return;
    }
    one.push_back(std::chrono::duration<double>(t1 - t0).count());
    all.push_back(std::chrono::duration<double>(t2 - t1).count());
    state.SetIterationTime(all.back());
    const std::string timing = ReadText(errors);
    for (int k = 0; k < 5; ++k) phases[k].push_back(PhaseSeconds(timing, kPhases[k]));
    started.push_back(StartThreads(timing));
  }
  const double a = Median(one), b = Median(all);
  state.counters["t1_s"] = a;
  state.counters["tN_s"] = b;
  state.counters["threads"] = cores;
  state.counters["speedup"] = a / b;
  state.counters["efficiency"] = a / b / cores;
  state.counters["load"] = load;
  state.counters["points"] = static_cast<double>(PointCount());
  // What the N-thread run spent reading the table, evaluating and writing, forcing the file to
  // disk and renaming it (the old file freed), and the threads it had when its main began.
  const char* const kNames[] = {"N_read_s", "N_work_s", "N_fsync_s", "N_rename_s", "N_commit_s"};
  for (int k = 0; k < 5; ++k) state.counters[kNames[k]] = Median(phases[k]);
  state.counters["N_start_threads"] = Median(started);
}

BENCHMARK(BM_MarshEval)
    ->ArgNames({"sources", "blas1"})
    ->ArgsProduct({{27, 600, 3000, 12000}, {0, 1}})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(Directory(), ec);
  return 0;
}
