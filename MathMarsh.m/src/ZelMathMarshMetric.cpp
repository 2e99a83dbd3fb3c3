/*
 * Gives metrics their reference-counted lifetime and neutral defaults: the other methods here
 * ignore their arguments and do nothing, return 0 or return no accelerator.
 */
#include "ZelMathMarshMetric.h"

#include "ZelMathBox.h"

ZelMathMarshMetric::Accelerator::~Accelerator() = default;

ZelMathMarshMetric::~ZelMathMarshMetric() = default;

int ZelMathMarshMetric::Release() {
  // Kept in a local because no member may be read after delete this.
  const int count = _RefCount.Decrement();
  if (count < 1) {
    delete this;
    return 0;
  }
  return count;
}

int ZelMathMarshMetric::CheckMetric(const ZelMathBox&, int) {
  return 0;
}

int ZelMathMarshMetric::AddPSourcePoint(const ZelMathPoint&) {
  return 0;
}

void ZelMathMarshMetric::SetNormalization(const ZelMathVector&, double) {}

void ZelMathMarshMetric::SetBox(const ZelMathBox&) {}

ZelMathMarshMetric::Accelerator* ZelMathMarshMetric::NewAccelerator(const ZelMathVector&, int) {
  return nullptr;
}
