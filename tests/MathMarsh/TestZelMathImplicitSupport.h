// Fits of the embedded implicit examples, shared by the implicit-model tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ZelMathImplicitExamples.h"
#include "ZelMathImplicitModel.h"

// The model of example `e` with its own stratigraphy and the other settings as given; null
// (after a failed expectation naming the reason) when the fit fails.
inline std::unique_ptr<ZelMathImplicitModel> FitExample(const ZelImplicitExample& e,
                                                        ZelImplicitSettings settings = {}) {
  settings.Stratigraphy = e.Stratigraphy;
  std::unique_ptr<ZelMathImplicitModel> model;
  std::string reason;
  const int rc = ZelMathImplicitModel::Fit(e.Interfaces, e.Orientations, settings, model, reason);
  EXPECT_EQ(rc, 0) << reason;
  return model;
}
