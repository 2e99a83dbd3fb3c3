// The translation tables are shared by every workshop of the process and grow when a workshop
// of a larger order appears. Translations in some threads while other threads create larger
// workshops must read whole tables only (the ThreadSanitizer build checks it) and give the
// results of a quiet process; a finished expansion is evaluated from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "ZelFMMPolyHarmonicsExpansion.h"
#include "ZelFMMPolyHarmonicsSymWorkshop.h"

namespace {

using Expansion = ZelFMMPolyHarmonicsExpansionSym;

struct Fixture {
  ZelFMMFunctionWorkshop* W;
  Expansion* Child;
  std::vector<double> Reference;  // the parent's coefficients, layer after layer
};

// A child of `nu`, `p` with a few sources, translated once to record the parent it gives.
Fixture Make(int nu, int p, unsigned seed) {
  Fixture f;
  f.W = ZelFMMFunctionWorkshop::CreatePolyHarmonicsSymWorkshop(nu, p);
  f.Child = static_cast<Expansion*>(f.W->ResetExtFunction(nullptr));
  f.Child->SetOrigin(0.3, -0.2, 0.1);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-0.2, 0.2);
  for (int i = 0; i < 10; ++i)
    f.Child->AddSource(ZelMathPoint(0.3 + u(rng), -0.2 + u(rng), 0.1 + u(rng)), u(rng));
  return f;
}

std::vector<double> Translate(const Fixture& f) {
  auto* parent = static_cast<Expansion*>(f.W->ResetExtFunction(nullptr));
  f.W->TranslateOuterToOuter(f.Child, parent);
  std::vector<double> out;
  for (int j = 0; j <= parent->GetNu(); ++j) {
    const int size =
        ZelFMMMatrixToolBox::LayerSize(ZelFMMMatrixToolBox::Symmetric, parent->GetLayerDegree(j));
    out.insert(out.end(), parent->GetRe(j), parent->GetRe(j) + size);
    out.insert(out.end(), parent->GetIm(j), parent->GetIm(j) + size);
  }
  delete parent;
  return out;
}

TEST(ZelFMMWorkshopThreads, TranslationsWhileOtherWorkshopsGrowTheTables) {
  std::vector<Fixture> fixtures = {Make(0, 8, 1), Make(1, 8, 2), Make(2, 9, 3)};
  for (Fixture& f : fixtures) f.Reference = Translate(f);
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (const Fixture& f : fixtures)
    threads.emplace_back([&f, &stop, &mismatches, &done] {
      for (int i = 0; i < 12 || !stop.load(); ++i) {
        if (Translate(f) != f.Reference) ++mismatches;
        ++done;
      }
    });
  // Each new workshop asks for more than the tables hold: they are rebuilt meanwhile.
  const int start = ZelFMMPolyHarmonicsSymWorkshop::GetSharedTables()->CoefSize;
  for (int k = 1; k <= 12; ++k) {
    // Interleave: each rebuild waits for a few more translations.
    while (done.load() < 2 * k) std::this_thread::yield();
    ZelFMMFunctionWorkshop* big =
        ZelFMMFunctionWorkshop::CreatePolyHarmonicsSymWorkshop(0, start / 2 + 3 * k);
    big->Release();
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GE(ZelFMMPolyHarmonicsSymWorkshop::GetSharedTables()->CoefSize, start + 72);
  for (Fixture& f : fixtures) {
    delete f.Child;
    f.W->Release();
  }
}

TEST(ZelFMMWorkshopThreads, FinishedExpansionEvaluatesFromSeveralThreads) {
  Fixture f = Make(1, 10, 7);
  std::vector<ZelMathPoint> points;
  for (int i = 0; i < 200; ++i) points.emplace_back(3.0 + 0.01 * i, -2.0, 1.0 + 0.02 * i);
  std::vector<double> expected;
  for (const ZelMathPoint& x : points) expected.push_back(f.Child->Evaluate(x));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (std::size_t i = 0; i < points.size(); ++i)
        if (f.Child->Evaluate(points[i], i % 11) != f.Child->Evaluate(points[i], i % 11) ||
            f.Child->Evaluate(points[i]) != expected[i])
          ++mismatches;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  delete f.Child;
  f.W->Release();
}

}  // namespace
