#include "ZelMathMarshMetric.h"

#include "ZelMathBox.h"

ZelMathMarshMetric::Accelerator::~Accelerator() = default;

ZelMathMarshMetric::~ZelMathMarshMetric() = default;

int ZelMathMarshMetric::Release() {
  if (--_RefCount < 1) {
    delete this;
    return 0;
  }
  return _RefCount;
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
