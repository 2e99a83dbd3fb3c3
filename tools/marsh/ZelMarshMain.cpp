// marsh: fit a Marsh deformation to constraints from the command line, evaluate it, and look at
// the result.
//
//   marsh fit CONSTRAINTS.csv -o MODEL [kernel and solver options] [--pum [--max-per-box N]
//             [--overlap R] [--threads N]]
//   marsh eval MODEL POINTS.csv -o OUT.csv [--der DX,DY,DZ] [--position] [--fast TOL]
//   marsh slice MODEL [--plane z=0] [--box ...] [--res 512] -o slice.png | grid.vtk
//   marsh info MODEL
//   marsh demo
//
// Each subcommand lives in its own file and is added here by its registration function.
#include <CLI/CLI.hpp>

#include "ZelMarshCommands.h"
#include "ZelMarshDemoCommand.h"
#include "ZelMarshEvalCommand.h"
#include "ZelMarshFitCommand.h"
#include "ZelMarshInfoCommand.h"
#include "ZelMarshProgressBar.h"
#include "ZelMarshSliceCommand.h"

int main(int argc, char** argv) {
  CLI::App app{"marsh: fit Marsh deformations to constraints, evaluate them, look at them"};
  app.require_subcommand(1);
  // Exit status of the subcommand that ran.
  int status = ZelMarshExit_Ok;
  ZelMarshRegisterFitCommand(app, status);
  ZelMarshRegisterEvalCommand(app, status);
  ZelMarshRegisterSliceCommand(app, status);
  ZelMarshRegisterInfoCommand(app, status);
  ZelMarshRegisterDemoCommand(app, status);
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
  return status;
}
