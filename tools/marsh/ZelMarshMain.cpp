// marsh: fit a Marsh deformation to constraints from the command line, evaluate it, and look at
// the result.
//
//   marsh fit CONSTRAINTS.csv -o MODEL [kernel and solver options] [--pum [--max-per-box N]
//             [--overlap R] [--threads N]]
//   marsh eval MODEL POINTS.csv -o OUT.csv [--der DX,DY,DZ] [--position] [--fast TOL]
//   marsh slice MODEL [--plane z=0] [--box ...] [--res 512] -o slice.png | grid.vtk
//   marsh info MODEL
//   marsh demo
#include <CLI/CLI.hpp>
#include <cstdio>
#include <map>
#include <string>

#include "ZelMarshCommands.h"
#include "ZelMarshProgressBar.h"

namespace {

// Exit status of the subcommand that ran.
int g_Status = ZelMarshExit_Ok;

const std::map<std::string, ZelMarshProgressMode> kProgressModes = {
    {"auto", ZelMarshProgressMode::Auto},
    {"always", ZelMarshProgressMode::Always},
    {"never", ZelMarshProgressMode::Never}};

// --progress MODE; the text is turned into `mode` when the command runs.
void AddProgressOption(CLI::App* command, ZelMarshProgressMode& mode) {
  command
      ->add_option_function<std::string>(
          "--progress", [&mode](const std::string& text) { mode = kProgressModes.at(text); },
          "progress bar on standard error: auto (on a terminal), always or never")
      ->type_name("MODE")
      ->check(CLI::IsMember({"auto", "always", "never"}));
}

void AddThreadsOption(CLI::App* command, int& threads) {
  command->add_option("--threads", threads, "worker threads (0: ZEL_NUM_THREADS if set, else every core)")
      ->type_name("N")
      ->check(CLI::Range(0, 1024));
}

void AddFastOption(CLI::App* command, double& tolerance) {
  command
      ->add_option("--fast", tolerance,
                   "fast (multipole) evaluation of the value with this error tolerance, in the "
                   "values' units")
      ->type_name("TOL");
}

void AddFit(CLI::App& app, ZelMarshFitOptions& o) {
  CLI::App* fit = app.add_subcommand("fit", "fit a deformation to the constraints of a CSV table");
  fit->add_option("constraints", o.Constraints,
                  "CSV table x,y,z,vx,vy,vz[,dx,dy,dz] (a header line is allowed)")
      ->required();
  fit->add_option("-o,--output", o.Output, "MODEL file to write")->required();
  fit->add_option("--order", o.Order, "order of the polynomial part of the built-in kernel (1..8)");
  fit->add_option("--kernel", o.Kernel, "builtin, wu, wendland or asymptotic");
  fit->add_option("--kernel-param", o.KernelParameter,
                  "first kernel parameter: l of a Wu kernel, space dimension d of a Wendland one");
  fit->add_option("-k,--smoothness", o.Smoothness, "smoothness k of a Wu or Wendland kernel");
  fit->add_option("--radius", o.Radius,
                  "support radius of a Wu or Wendland kernel, in the fit's normalised units");
  fit->add_option("--core", o.CoreParameter, "core parameter a of the asymptotic kernel (> 1.4)");
  fit->add_option("--confusion", o.Confusion,
                  "distance (normalised) under which constraints are merged");
  fit->add_option("--freeze-scale", o.FreezeScale,
                  "CX,CY,CZ,S: use this centre and scale instead of computing them");
  fit->add_option("--max-dim-scale", o.MaxDimScale,
                  "factor on the largest system the solver accepts (2900 equations)");
  fit->add_option("--multiquad", o.MultiQuad, "multiquadric parameter c (0: none)");
  fit->add_option("--smoothing", o.Smoothing,
                  "smoothing s >= 0 of the position constraints, in the units of the table: the "
                  "fit meets f(x_i) + s c_i = y_i instead of f(x_i) = y_i (0: interpolate)");
  fit->add_flag("--pum", o.Pum,
                "fit by a partition of unity (taken anyway when the constraints exceed what one "
                "system of the solver holds)");
  fit->add_option("--max-per-box", o.MaxPerBox,
                  "partition of unity: fewer constraint points than this per box (>= 2)")
      ->type_name("N");
  fit->add_option("--overlap", o.Overlap,
                  "partition of unity: overlapping rate of neighbouring boxes (0 < R <= 0.5)")
      ->type_name("R");
  AddThreadsOption(fit, o.Threads);
  fit->add_flag("--mute", o.Mute, "silence the solver's informative traces");
  AddProgressOption(fit, o.Progress);
  fit->callback([&o, fit] {
    o.OrderGiven = fit->count("--order") > 0;
    g_Status = ZelMarshRunFit(o);
  });
}

void AddEval(CLI::App& app, ZelMarshEvalOptions& o) {
  CLI::App* eval = app.add_subcommand("eval", "evaluate a MODEL at the points of a CSV table");
  eval->add_option("model", o.Model, "MODEL file")->required();
  eval->add_option("points", o.Points, "CSV table x,y,z (or a constraint table)")->required();
  eval->add_option("-o,--output", o.Output,
                   "CSV file to write (- for standard output): x,y,z,vx,vy,vz[,dx,dy,dz]")
      ->required();
  eval->add_option("--der", o.Derivative, "DX,DY,DZ: a partial derivative instead of the value");
  eval->add_flag("--position", o.Position,
                 "the deformed position x + f(x) (its derivative) instead of f");
  AddThreadsOption(eval, o.Threads);
  AddFastOption(eval, o.Fast);
  AddProgressOption(eval, o.Progress);
  eval->callback([&o] { g_Status = ZelMarshRunEval(o); });
}

void AddSlice(CLI::App& app, ZelMarshSliceOptions& o) {
  CLI::App* slice = app.add_subcommand(
      "slice", "picture (.png) of the field on a plane, or a VTK grid (.vtk) of it");
  slice->add_option("model", o.Model, "MODEL file")->required();
  slice->add_option("-o,--output", o.Output, "slice.png or grid.vtk")->required();
  slice->add_option("--plane", o.Plane, "x=V, y=V or z=V (default: z through the box centre)");
  slice->add_option("--box", o.Box,
                    "XLO,XHI,YLO,YHI,ZLO,ZHI (default: the sources' box, widened by 10%)");
  slice->add_option("--res", o.Resolution,
                    "picture size N (N x N) or WxH; VTK: samples along the longest side, or "
                    "WxH[xD]");
  slice->add_option("--component", o.Component, "x, y, z or length");
  slice->add_option("--der", o.Derivative, "DX,DY,DZ: a partial derivative instead of the value");
  slice->add_option("--range", o.Range, "LO,HI of the colour map (default: the values' range)");
  AddThreadsOption(slice, o.Threads);
  AddFastOption(slice, o.Fast);
  AddProgressOption(slice, o.Progress);
  slice->callback([&o] { g_Status = ZelMarshRunSlice(o); });
}

void AddInfo(CLI::App& app, ZelMarshInfoOptions& o) {
  CLI::App* info = app.add_subcommand("info", "what a MODEL file holds");
  info->add_option("model", o.Model, "MODEL file")->required();
  info->callback([&o] { g_Status = ZelMarshRunInfo(o); });
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"marsh: fit Marsh deformations to constraints, evaluate them, look at them"};
  app.require_subcommand(1);
  ZelMarshFitOptions fit;
  ZelMarshEvalOptions eval;
  ZelMarshSliceOptions slice;
  ZelMarshInfoOptions info;
  AddFit(app, fit);
  AddEval(app, eval);
  AddSlice(app, slice);
  AddInfo(app, info);
  std::string demoDirectory = ".";
  CLI::App* demo = app.add_subcommand("demo", "fit the default example and draw a slice of it");
  demo->add_option("-d,--directory", demoDirectory, "where the model and the picture go");
  demo->callback([&demoDirectory] { g_Status = ZelMarshRunDemo(demoDirectory); });
  ZelMarshProgressBar::InstallInterruptHandler();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return ZelMarshExit_Usage;
  }
  return g_Status;
}
