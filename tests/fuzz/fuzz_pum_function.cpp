// Reads arbitrary bytes as a stream image holding partition-of-unity function records, through
// the function factory as a caller reading its own data would.
//
// Besides not crashing, the target checks the reader's contract: the factory gives null or a
// new function of count 0 whose stream position stays inside the data; a PUM function read is
// written again, read back and written a third time with the same bytes, and its copy read back
// evaluates to the same bits. Each function is evaluated (value, first and second derivatives,
// one at a time and all at once) at points inside, on the border of and far from its domain,
// and its operations outside the blend's scope are called. Up to three records are read in a
// row.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ZelMathMarshFunction.h"
#include "ZelMathStream.h"
#include "ZelNuvOutput.h"
#include "ZelPUMMarshFunction.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

bool SameBits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

std::vector<unsigned char> DataOf(const ZelMathMemoryStream& s) {
  const std::vector<unsigned char> image = s.GetBytes();
  return std::vector<unsigned char>(image.begin() + ZelMathStream::kHeaderSize, image.end());
}

const ZelMathVector kProbes[5] = {
    {0.1, -0.2, 0.3}, {0.5, 0.5, 0.5}, {2.5, 1.0, -4.0}, {-30.0, 7.0, 0.5}, {1e3, 1e3, 1e3}};

// Codes and values at the probes; every evaluation path of the blend.
void Evaluate(const ZelPUMMarshFunction& f, std::vector<double>& out) {
  static const int dx[7] = {0, 1, 0, 0, 2, 1, 0}, dy[7] = {0, 0, 1, 0, 0, 1, 2},
                   dz[7] = {0, 0, 0, 1, 0, 0, 0};
  for (const ZelMathVector& p : kProbes) {
    ZelMathVector v[7];
    out.push_back(f.EvaluateDerivatives(p, 7, dx, dy, dz, v));
    for (int k = 0; k < 7; ++k) {
      ZelMathVector one;
      out.push_back(f.EvaluateDerivative(p, dx[k], dy[k], dz[k], one));
      for (int c = 0; c < 3; ++c) {
        out.push_back(v[k][c]);
        out.push_back(one[c]);
      }
    }
  }
}

void Query(ZelPUMMarshFunction& f) {
  f.GetNumberOfSources();
  delete[] f.GetPoints();
  f.problemsId();
  f.HasCache();
  bool flag = false;
  f.IsStreamable(1712, flag);
  for (const ZelMathVector& p : kProbes)
    for (const int id : f.whichSubProblemsId(p)) {
      f.EvaluateSubWeight(id, p);
      ZelMathVector v;
      f.EvaluateSubFunctionDeriv(id, p, 0, 1, 0, v);
    }
  ZelMathMarshFunction* copy = nullptr;
  Check(f.Clone(copy, false) == 0 && copy != nullptr);
  copy->AddRef();
  copy->Release();
}

void CheckRoundTrip(const ZelPUMMarshFunction& f, int version, bool flag) {
  ZelMathMemoryStream first(version, flag);
  if (f.Stream(first) != 0) return;  // a local function that cannot write its record
  const std::vector<unsigned char> bytes = DataOf(first);
  Check(first.Reset());
  ZelMathMarshFunction* read = CreateZelMathMarshFunction(first);
  if (!f.GetGeometry()) {  // the tag alone is not a function
    Check(read == nullptr);
    return;
  }
  Check(read != nullptr && read->IsAKindOf("ZelPUMMarshFunction") &&
        first.GetRemainingBytes() == 0);
  read->AddRef();
  const auto& back = static_cast<const ZelPUMMarshFunction&>(*read);
  ZelMathMemoryStream second(version, flag);
  Check(back.Stream(second) == 0 && DataOf(second) == bytes);
  std::vector<double> a, b;
  Evaluate(f, a);
  Evaluate(back, b);
  Check(a.size() == b.size());
  for (std::size_t i = 0; i < a.size(); ++i) Check(SameBits(a[i], b[i]));
  read->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ZelNuvNullSink quiet;
  ZelNuvOutput::SetSink(&quiet);

  ZelMathMemoryStream s(data, size);
  for (int record = 0; record < 3; ++record) {
    ZelMathMarshFunction* made = CreateZelMathMarshFunction(s);
    Check(s.GetCurrentPosition() >= 0 && s.GetCurrentPosition() <= s.GetSize());
    if (!made) break;
    if (made->IsAKindOf("ZelMathMarshFunctionMultiResImp")) {  // fuzz_function_record checks those
      made->Release();  // count 1: destroyed
      break;
    }
    Check(made->AddRef() == 1);
    if (made->IsAKindOf("ZelPUMMarshFunction")) {
      auto& f = static_cast<ZelPUMMarshFunction&>(*made);
      Check(f.GetGeometry() != nullptr);
      CheckRoundTrip(f, s.GetVersion(), s.GetFlag());
      std::vector<double> values;
      Evaluate(f, values);
      Query(f);
    }
    made->Release();
  }
  return 0;
}
