// The tool's CSV input and output against the serial code they replace, in the same run, on
// one thread and on every core: reading a table of points (x,y,z) and writing an evaluation
// table (x,y,z,ux,uy,uz).
//
// Anchors: reading line by line with std::getline and each field by strtod (the former reader);
// writing row after row with std::to_chars on one thread (the former writer). Both work on text
// in memory, as ours do, so that the disk is not measured: BM_WriteTable makes the whole text
// in memory, BM_WriteBlocks writes it to /dev/null the way the tool writes its files (blocks
// formatted on every thread, written in order).
//
// BM_ReadPointFile reads a file as `marsh eval` does (into flat arrays), against the former
// reader on a stream of the same file.
//
// Counters: zel_s and anchor_s are the seconds per iteration of each side, speedup = anchor_s /
// zel_s (higher is better), MB_per_s = our throughput in bytes of text. Argument: threads.
// ZEL_BENCH_CSV_N sets the number of rows (default 1000000).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ZelMarshCsvReader.h"
#include "ZelMarshCsvWriter.h"
#include "ZelMarshOutputFile.h"
#include "ZelThreadSettings.h"

namespace {

using Clock = std::chrono::steady_clock;

std::size_t RowCount() {
  const char* env = std::getenv("ZEL_BENCH_CSV_N");
  const long n = env ? std::atol(env) : 1000000;
  return n > 0 ? static_cast<std::size_t>(n) : 1000000;
}

std::vector<ZelMathVector> RandomVectors(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 100.0);
  std::vector<ZelMathVector> v(n);
  for (ZelMathVector& p : v) p = ZelMathVector(normal(rng), normal(rng), normal(rng));
  return v;
}

const std::string& PointsText() {
  static const std::string text = [] {
    const std::vector<ZelMathVector> points = RandomVectors(RowCount(), 1);
    std::string t = "x,y,z\n";
    for (const ZelMathVector& p : points) {
      for (int k = 0; k < 3; ++k) {
        ZelMarshCsvWriter::AppendNumber(t, p[k]);
        t += k < 2 ? ',' : '\n';
      }
    }
    return t;
  }();
  return text;
}

// The former reader: a line at a time from a stream, each field by strtod.
std::size_t AnchorReadStream(std::istream& in, std::vector<ZelMathVector>& points) {
  points.clear();
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    double v[3] = {0, 0, 0};
    const char* p = line.c_str();
    for (int k = 0; k < 3; ++k) {
      char* end = nullptr;
      v[k] = std::strtod(p, &end);
      p = *end == ',' ? end + 1 : end;
    }
    points.emplace_back(v[0], v[1], v[2]);
  }
  return points.size();
}

// The former reader on text in memory.
std::size_t AnchorRead(const std::string& text, std::vector<ZelMathVector>& points) {
  std::istringstream in(text);
  return AnchorReadStream(in, points);
}

// The former writer: one string, row after row.
std::string AnchorWrite(const std::vector<ZelMathVector>& points,
                        const std::vector<ZelMathVector>& values) {
  std::string out = "x,y,z,ux,uy,uz\n";
  out.reserve(points.size() * 130);
  char text[32];
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (int k = 0; k < 6; ++k) {
      const double x = k < 3 ? points[i][k] : values[i][k - 3];
      const std::to_chars_result r = std::to_chars(text, text + sizeof text, x);
      out.append(text, r.ptr);
      out += k < 5 ? ',' : '\n';
    }
  }
  return out;
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void BM_ReadPoints(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::string& text = PointsText();
  std::vector<ZelMathVector> anchor;
  std::vector<ZelMarshPointRow> rows;
  std::string error;
  double zel = 0.0, base = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    AnchorRead(text, anchor);
    const auto t1 = Clock::now();
    if (!ZelMarshCsvReader::ReadPointsText(text, "bench", rows, error, nullptr, threads))
      state.SkipWithError(error.c_str());
    const auto t2 = Clock::now();
    base += Seconds(t0, t1);
    zel += Seconds(t1, t2);
    state.SetIterationTime(Seconds(t1, t2));
    benchmark::DoNotOptimize(rows.data());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["zel_s"] = zel / n;
  state.counters["anchor_s"] = base / n;
  state.counters["speedup"] = base / zel;
  state.counters["MB_per_s"] = text.size() * n / zel / 1e6;
  state.counters["rows"] = static_cast<double>(rows.size());
}

// The table of points in a file of the temporary directory, written once.
const std::string& PointsFile() {
  static const std::string path = [] {
    const std::string p =
        std::filesystem::temp_directory_path() / ("zel-bench-csv-" + std::to_string(::getpid()));
    std::ofstream(p, std::ios::binary) << PointsText();
    return p;
  }();
  return path;
}

// The former reader on a file.
std::size_t AnchorReadFile(const std::string& path, std::vector<ZelMathVector>& points) {
  std::ifstream in(path);
  return AnchorReadStream(in, points);
}

// What `marsh eval` reads: the file (cached by the kernel after the first pass) into the flat
// arrays of its points, the time including the release of the arrays.
void BM_ReadPointFile(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::string& path = PointsFile();
  std::vector<ZelMathVector> anchor;
  std::string error;
  double zel = 0.0, base = 0.0;
  std::size_t count = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    AnchorReadFile(path, anchor);
    const auto t1 = Clock::now();
    {
      ZelMarshPointArrays points;
      if (!ZelMarshCsvReader::ReadPointArrays(path, points, error, nullptr, threads))
        state.SkipWithError(error.c_str());
      count = points.Count;
      benchmark::DoNotOptimize(points.Coordinates.get());
    }
    const auto t2 = Clock::now();
    base += Seconds(t0, t1);
    zel += Seconds(t1, t2);
    state.SetIterationTime(Seconds(t1, t2));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["zel_s"] = zel / n;
  state.counters["anchor_s"] = base / n;
  state.counters["speedup"] = base / zel;
  state.counters["MB_per_s"] = PointsText().size() * n / zel / 1e6;
  state.counters["rows"] = static_cast<double>(count);
}

void BM_WriteTable(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::vector<ZelMathVector> points = RandomVectors(RowCount(), 2);
  const std::vector<ZelMathVector> values = RandomVectors(RowCount(), 3);
  double zel = 0.0, base = 0.0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string a = AnchorWrite(points, values);
    const auto t1 = Clock::now();
    const std::string z =
        ZelMarshCsvWriter::Format(ZelMarshFieldKind::Displacement, points, values, nullptr, threads);
    const auto t2 = Clock::now();
    if (a != z) state.SkipWithError("the two writers differ");
    base += Seconds(t0, t1);
    zel += Seconds(t1, t2);
    bytes = z.size();
    state.SetIterationTime(Seconds(t1, t2));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["zel_s"] = zel / n;
  state.counters["anchor_s"] = base / n;
  state.counters["speedup"] = base / zel;
  state.counters["MB_per_s"] = bytes * n / zel / 1e6;
}

// The tool's path: blocks of rows formatted on every thread into reused buffers and written in
// order as they are ready, here to /dev/null (a device: written in place, so that only the
// formatting, the ordering and the system calls are measured).
void BM_WriteBlocks(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::vector<ZelMathVector> points = RandomVectors(RowCount(), 2);
  const std::vector<ZelMathVector> values = RandomVectors(RowCount(), 3);
  std::vector<double> x, v;
  for (std::size_t i = 0; i < points.size(); ++i)
    for (int k = 0; k < 3; ++k) {
      x.push_back(points[i][k]);
      v.push_back(values[i][k]);
    }
  ZelMarshCsvRows rows;
  rows.Kind = ZelMarshFieldKind::Displacement;
  rows.Points = x.data();
  rows.Values = v.data();
  rows.Count = points.size();
  double zel = 0.0, base = 0.0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string a = AnchorWrite(points, values);
    const auto t1 = Clock::now();
    ZelMarshOutputFile out("/dev/null");
    std::string error;
    if (!out.Open(error) || !ZelMarshCsvWriter::Write(out, rows, error, threads) ||
        !out.Commit(error))
      state.SkipWithError(error.c_str());
    const auto t2 = Clock::now();
    base += Seconds(t0, t1);
    zel += Seconds(t1, t2);
    bytes = a.size();
    state.SetIterationTime(Seconds(t1, t2));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["zel_s"] = zel / n;
  state.counters["anchor_s"] = base / n;
  state.counters["speedup"] = base / zel;
  state.counters["MB_per_s"] = bytes * n / zel / 1e6;
}

void Threads(benchmark::internal::Benchmark* b) {
  b->Arg(1);
  const int cores = ZelGetNumberOfCores();
  if (cores > 1) b->Arg(cores);
  b->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
}

BENCHMARK(BM_ReadPoints)->Apply(Threads);
BENCHMARK(BM_ReadPointFile)->Apply(Threads);
BENCHMARK(BM_WriteTable)->Apply(Threads);
BENCHMARK(BM_WriteBlocks)->Apply(Threads);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(PointsFile().c_str());
  return 0;
}
