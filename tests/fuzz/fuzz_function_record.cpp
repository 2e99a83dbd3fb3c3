// Reads arbitrary bytes as a stream image holding Marsh function records.
//
// Besides not crashing, the target checks the reader's contract: the factory gives null or a
// new function of count 0, the stream position stays inside the data, the stream constructor
// agrees with the factory, and a function read is written again, read back and written a third
// time with the same bytes. Functions of the built-in kernel evaluate to the same bits as their
// copy read back. Up to three records are read in a row, as a caller reading its own data would,
// and each function is evaluated and queried. A multi-resolution function must hand out its
// own reference (count 1), sum its parts to the bit and write its record again to the same
// bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ZelMathMarshFunction.h"
#include "ZelMathMarshFunctionImp.h"
#include "ZelMathMarshFunctionMultiResImp.h"
#include "ZelMathStream.h"
#include "ZelNuvOutput.h"
#include "ZelRefPtr.h"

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

// Values and first and second derivatives at a few points around the centre.
void Evaluate(const ZelMathMarshFunctionImp& f, std::vector<double>& out) {
  static const int dx[6] = {0, 1, 0, 0, 2, 1};
  static const int dy[6] = {0, 0, 1, 0, 0, 1};
  static const int dz[6] = {0, 0, 0, 1, 0, 1};
  ZelMathVector centre;
  f.GetCenter(centre);
  const double scale = f.GetScale();
  const double step = (std::isfinite(scale) && scale != 0.0) ? 0.37 / scale : 0.37;
  for (int p = 0; p < 3; ++p) {
    const ZelMathVector x = centre + ZelMathVector(step * p, -step, 0.5 * step * (p - 1));
    ZelMathVector values[6];
    out.push_back(f.EvaluateDerivatives(x, 6, dx, dy, dz, values));
    for (const ZelMathVector& v : values)
      for (int c = 0; c < 3; ++c) out.push_back(v[c]);
  }
}

// The queries that read the arrays and the box cache.
void Query(ZelMathMarshFunctionImp& f) {
  delete[] f.GetPoints();
  f.IsIsotrope();
  f.GetMaxMultiQuad(1e-3);
  f.GetRadius(false);
  f.GetBoxes();
  ZelMathVector* coefficients = nullptr;
  int nbRadial = 0, nbPolynomial = 0;
  f.GetFunctionCoef(coefficients, nbRadial, nbPolynomial);
  if (f.IsValid() && f.GetNumberOfCoefficients() > 0)
    Check(coefficients && nbRadial + nbPolynomial == f.GetNumberOfCoefficients());
  const double x[3] = {0.1, -0.2, 0.3};
  double* values = nullptr;
  int count = 0;
  f.GetRadialCoef(x, values, count, nullptr, true);
  delete[] values;
  values = nullptr;
  f.GetPolynomialCoef(x, 1, values, true);
  delete[] values;
}

// Writes f, reads the record back and writes that again: same bytes. Built-in kernel functions
// evaluate to the same bits.
void CheckRoundTrip(const ZelMathMarshFunctionImp& f, int version, bool flag) {
  ZelMathMemoryStream first(version, flag);
  if (f.Stream(first) != 0) return;  // e.g. an element read empty from a level it did not know
  const std::vector<unsigned char> bytes = DataOf(first);
  Check(first.Reset());
  ZelMathMarshFunction* read = CreateZelMathMarshFunction(first);
  ZelMathMarshFunctionImp* g = ZelMathMarshFunctionImp::DownCast(read);
  Check(g != nullptr && first.GetRemainingBytes() == 0);
  ZelMathMemoryStream second(version, flag);
  Check(g->Stream(second) == 0 && DataOf(second) == bytes);
  Check(g->IsValid() == f.IsValid() && g->GetNumberOfSources() == f.GetNumberOfSources());
  if (!f.GetExternRadial() && !f.GetSolElem()) {
    std::vector<double> a, b;
    Evaluate(f, a);
    Evaluate(*g, b);
    Check(a.size() == b.size());
    for (std::size_t i = 0; i < a.size(); ++i) Check(SameBits(a[i], b[i]));
  }
  read->AddRef();
  read->Release();
}

// A multi-resolution function: its value is the sum of its parts' values, to the bit; its
// record reads back and writes again to the same bytes.
void CheckSum(const ZelMathMarshFunctionMultiResImp& f, int version, bool flag) {
  static const int dx[8] = {0, 1, 0, 0, 2, 1, 0, 3};
  static const int dy[8] = {0, 0, 1, 0, 0, 1, 2, 0};
  static const int dz[8] = {0, 0, 0, 1, 0, 1, 0, 0};
  for (int p = 0; p < 3; ++p) {
    const ZelMathVector x(0.3 * p, -0.2, 0.1 * (p - 1));
    ZelMathVector value, sum(0.0, 0.0, 0.0);
    f.Evaluate(x, value);
    for (int i = 1; i <= f.GetNumberOfParts(); ++i) {
      ZelMathVector term(0.0, 0.0, 0.0);
      if (f.GetPart(i)) f.GetPart(i)->Evaluate(x, term);
      sum = sum + term;
    }
    for (int c = 0; c < 3; ++c) Check(SameBits(value[c], sum[c]));
    ZelMathVector values[8];
    f.EvaluateDerivatives(x, 8, dx, dy, dz, values);
  }
  f.HasCache();
  f.IsIsotrope();
  if (f.GetNumberOfParts() > 0 && f.GetPart(f.GetNumberOfParts())) {
    f.GetNumberOfSources();
    delete[] f.GetPointSources();
  }
  ZelMathMemoryStream first(version, flag);
  if (f.Stream(first) != 0) return;
  const std::vector<unsigned char> bytes = DataOf(first);
  Check(first.Reset());
  ZelMathMarshFunction* read = CreateZelMathMarshFunction(first);
  Check(read != nullptr && read->IsAKindOf("ZelMathMarshFunctionMultiResImp") &&
        first.GetRemainingBytes() == 0);
  const auto* back = static_cast<const ZelMathMarshFunctionMultiResImp*>(read);
  Check(back->GetRefCount() == 1 && back->GetNumberOfParts() == f.GetNumberOfParts());
  ZelMathMemoryStream second(version, flag);
  Check(back->Stream(second) == 0 && DataOf(second) == bytes);
  read->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ZelNuvNullSink quiet;
  ZelNuvOutput::SetSink(&quiet);

  ZelMathMemoryStream s(data, size);
  for (int record = 0; record < 3; ++record) {
    const long long before = s.GetCurrentPosition();
    ZelMathMarshFunction* made = CreateZelMathMarshFunction(s);
    Check(s.GetCurrentPosition() >= 0 && s.GetCurrentPosition() <= s.GetSize());
    // The stream constructor on the same record agrees with the factory.
    ZelMathMemoryStream again(data, size);
    Check(again.Reset(before));
    const auto direct = ZelMakeRef<ZelMathMarshFunctionImp>(again);
    if (!made) {
      Check(!direct->IsValid() && direct->GetNumberOfSources() == 0);
      break;
    }
    if (made->IsAKindOf("ZelMathMarshFunctionMultiResImp")) {
      auto* sum = static_cast<ZelMathMarshFunctionMultiResImp*>(made);
      Check(sum->GetRefCount() == 1 && !sum->IsReadFailed());
      // The stream constructor on the same record agrees with the factory.
      ZelMathMemoryStream same(data, size);
      Check(same.Reset(before));
      const auto read = ZelMakeRef<ZelMathMarshFunctionMultiResImp>(same);
      Check(!read->IsReadFailed() && read->GetNumberOfParts() == sum->GetNumberOfParts() &&
            same.GetCurrentPosition() == s.GetCurrentPosition());
      CheckSum(*sum, s.GetVersion(), s.GetFlag());
      made->Release();  // count 1: destroyed with its parts
      continue;
    }
    Check(made->AddRef() == 1);
    if (made->IsAKindOf("ZelPUMMarshFunction")) {  // a blend: fuzz_pum_function checks those
      made->Release();
      break;
    }
    ZelMathMarshFunctionImp* f = ZelMathMarshFunctionImp::DownCast(made);
    Check(f != nullptr && again.GetCurrentPosition() == s.GetCurrentPosition());
    Check(f->IsValid() == direct->IsValid() &&
          f->GetNumberOfSources() == direct->GetNumberOfSources());
    const int n = f->GetNumberOfSources();
    const int nc = f->GetNumberOfCoefficients();
    Check(n >= 0 && (nc == 0 || nc == n + f->GetNumberOfMonomials()));
    CheckRoundTrip(*f, s.GetVersion(), s.GetFlag());
    std::vector<double> values;
    Evaluate(*f, values);
    Query(*f);
    made->Release();
  }
  return 0;
}
