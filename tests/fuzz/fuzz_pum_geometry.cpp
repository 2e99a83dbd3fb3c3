// Reads arbitrary bytes as a stream image holding partition-of-unity geometry records.
//
// Besides not crashing, the target checks the reader's contract: the factory gives null or a
// new geometry of count 1 whose stream position stays inside the data; a geometry read is
// written again, read back and written a third time with the same bytes, and answers the same
// queries as its copy. Up to three records are read in a row, as a caller reading its own data
// would; each geometry is queried (sub-problems, weights and their derivatives, local functions)
// at a few points. The same bytes are also read as one sub-space record and as one tree record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ZelMathStream.h"
#include "ZelNuvOutput.h"
#include "ZelPUMKdTree.h"
#include "ZelPUMMarshGeometry.h"
#include "ZelPUMSubSpace.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

std::vector<unsigned char> DataOf(const ZelMathMemoryStream& s) {
  const std::vector<unsigned char> image = s.GetBytes();
  return std::vector<unsigned char>(image.begin() + ZelMathStream::kHeaderSize, image.end());
}

const ZelMathVector kProbes[4] = {{0.1, -0.2, 0.3}, {2.5, 1.0, -4.0}, {-30.0, 7.0, 0.5},
                                  {1e3, 1e3, 1e3}};

void Query(const ZelPUMMarshGeometry& g) {
  static const int dx[4] = {0, 1, 0, 1}, dy[4] = {0, 0, 2, 1}, dz[4] = {0, 0, 0, 0};
  g.meanSubSpaceSize();
  g.idComplement();
  g.BorderDepth();
  g.GetNumberOfSources();
  delete[] g.GetPoints();
  for (const ZelMathVector& p : kProbes) {
    g.IsInDomain(ZelMathPoint(p.GetX(), p.GetY(), p.GetZ()));
    for (int id : g.whichSubProblemsId(p)) {
      const ZelPUMSubSpace* s = g.GetSubSpace(id);
      Check(s != nullptr);  // every id the tree gives names a sub-space
      s->Weight(p);
      s->WeightDerivatives(p, 4, dx, dy, dz);
      s->EvaluateFunction(p);
    }
  }
}

void CheckRoundTrip(const ZelPUMMarshGeometry& g, int version, bool flag) {
  ZelMathMemoryStream first(version, flag);
  if (g.Stream(first) != 0) return;  // a local function that cannot write its record
  const std::vector<unsigned char> bytes = DataOf(first);
  Check(first.Reset());
  ZelPUMMarshGeometry* back = CreateZelPUMMarshGeometry(first);
  Check(back != nullptr && first.GetRemainingBytes() == 0 && back->GetRefCount() == 1);
  ZelMathMemoryStream second(version, flag);
  Check(back->Stream(second) == 0 && DataOf(second) == bytes);
  Check(back->problemsId() == g.problemsId());
  for (const ZelMathVector& p : kProbes) Check(back->whichSubProblemsId(p) == g.whichSubProblemsId(p));
  back->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ZelNuvNullSink quiet;
  ZelNuvOutput::SetSink(&quiet);

  ZelMathMemoryStream s(data, size);
  for (int record = 0; record < 3; ++record) {
    ZelPUMMarshGeometry* g = CreateZelPUMMarshGeometry(s);
    Check(s.GetCurrentPosition() >= 0 && s.GetCurrentPosition() <= s.GetSize());
    if (!g) break;
    Check(g->GetRefCount() == 1);
    CheckRoundTrip(*g, s.GetVersion(), s.GetFlag());
    Query(*g);
    ZelPUMMarshGeometry* copy = nullptr;
    g->Clone(copy);
    Check(copy != nullptr && copy->problemsId() == g->problemsId());
    copy->Release();
    g->Release();
  }

  ZelMathMemoryStream one(data, size);
  ZelPUMSubSpace* sub = ZelPUMSubSpace::CreateSubSpace(one);
  if (sub) {
    for (const ZelMathVector& p : kProbes) sub->WeightDerivative(p, 1, 0, 1);
    delete sub;
  }
  ZelMathMemoryStream tree(data, size);
  const ZelPUMKdTree t(tree);
  if (!t.IsReadFailed()) t.GetLeavesContaining(ZelMathPoint(0.1, 0.2, 0.3));
  return 0;
}
