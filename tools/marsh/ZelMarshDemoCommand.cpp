// The demo subcommand: the fitting demo's default example fitted, then a slice of it drawn.
#include "ZelMarshDemoCommand.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "ZelDemo.h"
#include "ZelMarshCommands.h"
#include "ZelMarshImplicitCommand.h"
#include "ZelMarshMessages.h"
#include "ZelMarshModelFile.h"
#include "ZelMarshOutputFile.h"

int ZelMarshRunDemo(const std::string& directory) {
  // The embedded default of the fitting demo, then a picture of its displacement length on the
  // plane through the middle of the sources.
  const std::string model = directory + "/marsh-demo.model";
  const std::string picture = directory + "/marsh-demo.png";
  // Both outputs checked before the fit, as every command does.
  std::string error;
  if (!ZelMarshOutputFile::CheckTarget(model, {}, error) ||
      !ZelMarshOutputFile::CheckTarget(picture, {model}, error)) {
    ZelMarshPrintError(error);
    return ZelMarshExit_Failure;
  }
  ZelDemoOptions options;
  options.OwnTraceSink = false;  // the tool's sink: library lines with --verbose only
  options.Quiet = ZelMarshMessages::IsQuiet();
  // The MODEL as `marsh fit` writes it: checksummed, through the output rules; the demo's
  // field is a displacement, not a scalar field.
  options.SaveModel = [](const ZelMathMarshFunction& f, const char* path, std::string& why) {
    ZelMarshModelOptions saved;
    saved.ScalarField = false;
    return ZelMarshModelFile::Save(f, path, why, nullptr, saved);
  };
  if (ZelRunFittingDemo(options, model.c_str()) != 0) return ZelMarshExit_Failure;
  ZelMarshSliceOptions slice;
  slice.Model = model;
  slice.Output = picture;
  slice.Progress = ZelMarshProgressMode::Never;
  const int status = ZelMarshRunSlice(slice);
  if (status == ZelMarshExit_Ok)
    ZelMarshMessages::Say("model in %s, slice in %s\n", model.c_str(), picture.c_str());
  return status;
}

void ZelMarshRegisterDemoCommand(CLI::App& app, int& status) {
  auto directory = std::make_shared<std::string>(".");
  auto implicit = std::make_shared<bool>(false);
  CLI::App* demo = app.add_subcommand("demo", "fit the default example and draw a slice of it");
  demo->add_option("-d,--directory", *directory, "where the model and the picture go");
  demo->add_flag("--implicit", *implicit,
                 "the implicit-modelling demo instead: a fold's surfaces and a section");
  ZelMarshAddMessageOptions(demo);
  demo->callback([directory, implicit, &status] {
    status = *implicit ? ZelMarshRunImplicitDemo(*directory) : ZelMarshRunDemo(*directory);
  });
}
