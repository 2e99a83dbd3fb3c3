// Reads arbitrary bytes as a stream image holding implicit model records.
//
// Besides not crashing, the target checks the reader's contract: a model read whole has at
// least one surface, finite levels and a field that evaluates at its reference points; written
// again and read back it gives the same bytes and the same values. Up to two records are read
// in a row, as a caller reading its own data would.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ZelMathImplicitModel.h"
#include "ZelMathMarshFunction.h"
#include "ZelMathStream.h"
#include "ZelNuvOutput.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

std::vector<unsigned char> Image(const ZelMathImplicitModel& model) {
  ZelMathMemoryStream out(1712, false);
  Check(model.Stream(out) == 0 && !out.IsFailed());
  return out.GetBytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ZelNuvNullSink quiet;
  ZelNuvOutput::SetSink(&quiet);

  ZelMathMemoryStream s(data, size);
  for (int record = 0; record < 2 && !s.IsFailed(); ++record) {
    std::string reason;
    const auto model = ZelMathImplicitModel::Read(s, reason);
    Check(s.GetCurrentPosition() >= 0 && s.GetCurrentPosition() <= s.GetSize());
    if (!model) {
      Check(!reason.empty());
      break;
    }
    Check(model->GetNbSurfaces() >= 1);
    std::vector<double> values;
    for (int i = 0; i < model->GetNbSurfaces(); ++i) {
      Check(std::isfinite(model->GetLevel(i)));
      double v = 0.0;
      Check(model->Evaluate(model->GetReferencePoint(i), v) == 0);
      values.push_back(v);
    }
    // A model whose function cannot be written again (a record of another kernel) stops here.
    bool flag = false;
    if (!model->GetFunction()->IsStreamable(1712, flag)) continue;
    const std::vector<unsigned char> image = Image(*model);
    ZelMathMemoryStream again(image);
    const auto back = ZelMathImplicitModel::Read(again, reason);
    Check(back && again.GetRemainingBytes() == 0);
    Check(Image(*back) == image);
    for (int i = 0; i < back->GetNbSurfaces(); ++i) {
      double v = 0.0;
      Check(back->Evaluate(back->GetReferencePoint(i), v) == 0);
      Check(std::memcmp(&v, &values[static_cast<std::size_t>(i)], sizeof v) == 0);
    }
  }
  return 0;
}
