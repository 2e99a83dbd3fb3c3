// marsh: fit a Marsh deformation to constraints from the command line, evaluate it, and look at
// the result.
//
//   marsh fit CONSTRAINTS.csv -o MODEL [kernel and solver options] [--pum [--max-per-box N]
//             [--overlap R] [--threads N]]
//   marsh eval MODEL POINTS.csv -o OUT.csv [--der DX,DY,DZ] [--position] [--fast TOL]
//   marsh slice MODEL [--plane z=0] [--box ...] [--res 512] -o slice.png | grid.vtk
//   marsh info MODEL
//   marsh stack MODEL... -o MODEL
//   marsh implicit INTERFACES.csv ORIENTATIONS.csv -o MODEL [--stratigraphy A,B,C]
//   marsh surfaces MODEL -o DIR [--box ...] [--res N] [--section y=V]
//   marsh demo [--implicit]
//   marsh help [codes | COMMAND]
//
// Each subcommand lives in its own file and is added here by its registration function.
#include <CLI/CLI.hpp>
#include <alloca.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ZelMarshArguments.h"
#include "ZelMarshCommands.h"
#include "ZelMarshDemoCommand.h"
#include "ZelMarshEvalCommand.h"
#include "ZelMarshFitCommand.h"
#include "ZelMarshImplicitCommand.h"
#include "ZelMarshInfoCommand.h"
#include "ZelMarshMessages.h"
#include "ZelMarshProgressBar.h"
#include "ZelMarshSliceCommand.h"
#include "ZelMarshStackCommand.h"
#include "ZelMarshStartup.h"

#ifndef ZEL_MARSH_VERSION
#define ZEL_MARSH_VERSION "unknown"
#endif

namespace {

// The subcommand called `name`, or null.
const CLI::App* FindCommand(const CLI::App& app, const std::string& name) {
  for (const CLI::App* command : app.get_subcommands({}))
    if (command->get_name() == name) return command;
  return nullptr;
}

std::vector<std::string> CommandNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* command : app.get_subcommands({})) names.push_back(command->get_name());
  return names;
}

// "; did you mean 'fit'?" for a word close to one of the commands, else nothing.
std::string Suggestion(const CLI::App& app, const std::string& word) {
  const std::string best = ZelMarshArguments::Closest(word, CommandNames(app));
  return best.empty() ? std::string() : "; did you mean '" + best + "'?";
}

// `marsh help [TOPIC]`: the table of codes, a subcommand's help or the tool's.
void RegisterHelp(CLI::App& app, int& status) {
  auto topic = std::make_shared<std::string>();
  CLI::App* help = app.add_subcommand("help", "help on a command, or the table of return codes");
  help->add_option("topic", *topic, "codes, or a command name");
  help->callback([&app, topic, &status] {
    if (*topic == "codes") {
      std::fputs(ZelMarshCodeTableText().c_str(), stdout);
      status = ZelMarshExit_Ok;
      return;
    }
    const CLI::App* command = FindCommand(app, *topic);
    if (!topic->empty() && (!command || *topic == "help")) {
      ZelMarshPrintError("help: no command or topic '" + *topic + "'" +
                         Suggestion(app, *topic));
      status = ZelMarshExit_Usage;
      return;
    }
    // App::help of the tool would give the help of the subcommand that runs (this one).
    const std::string text =
        command ? command->help("marsh")
                : app.get_formatter()->make_help(&app, "marsh", CLI::AppFormatMode::Normal);
    std::fputs(text.c_str(), stdout);
    if (!command) std::fputs("\nmarsh help codes: what the codes of the error lines mean\n", stdout);
    status = ZelMarshExit_Ok;
  });
}

// Commands that never factor start the BLAS with one thread (see ZelMarshStartup.h). The BLAS
// reads its thread count in its constructor, which runs before main and before any constructor
// of ours, so the variable must be in the environment the process starts with. This function
// runs from the executable's .preinit_array: after the shared libraries are loaded and
// relocated, before any of their constructors. A setenv here would be lost: the C library's own
// constructor, which runs later, sets its environment from the process's initial one. So the
// tool executes itself again (the same file, through /proc/self/exe, same arguments) with the
// variable added; that costs one more loading of the libraries (about 1 ms) and none of their
// constructors. The second start finds the variable set and goes on; so does a start whose
// command needs the BLAS's threads, whose user set the variable, or whose execve fails (the
// BLAS's workers then start as they would have). Nothing here allocates.
void ZelMarshOneBlasThread(int argc, char** argv, char** envp) {
  using namespace ZelMarshStartup;
  if (!NeedsNoBlasThreads(argc, argv) || HasVariable(envp, kBlasThreadsVariable)) return;
  std::size_t count = 0;
  while (envp && envp[count]) ++count;
  char** env = static_cast<char**>(alloca((count + 2) * sizeof(char*)));
  for (std::size_t i = 0; i < count; ++i) env[i] = envp[i];
  static char kOneThread[] = "OPENBLAS_NUM_THREADS=1";
  env[count] = kOneThread;
  env[count + 1] = nullptr;
  ::execve("/proc/self/exe", argv, env);
}

__attribute__((section(".preinit_array"), used)) void (*const kZelMarshPreinit)(int, char**,
                                                                               char**) =
    &ZelMarshOneBlasThread;

}  // namespace

int main(int argc, char** argv) {
  ZelMarshStartup::ReportStart();
  ZelMarshMessages::Install();
  CLI::App app{"marsh: fit Marsh deformations to constraints, evaluate them, look at them",
               "marsh"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("marsh ") + ZEL_MARSH_VERSION);
  app.option_defaults()->always_capture_default();
  app.footer("marsh help codes: what the codes of the error lines mean");
  // A malformed command line is one error line like any other.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string("marsh: error: ") + e.what() + " (marsh help COMMAND lists the options)\n";
  });
  ZelMarshAddMessageOptions(&app);
  // Exit status of the subcommand that ran.
  int status = ZelMarshExit_Ok;
  ZelMarshRegisterFitCommand(app, status);
  ZelMarshRegisterEvalCommand(app, status);
  ZelMarshRegisterSliceCommand(app, status);
  ZelMarshRegisterInfoCommand(app, status);
  ZelMarshRegisterStackCommand(app, status);
  ZelMarshRegisterImplicitCommands(app, status);
  ZelMarshRegisterDemoCommand(app, status);
  RegisterHelp(app, status);
  // A first word that names no command: say which one was probably meant.
  if (argc > 1 && argv[1][0] != '-' && !FindCommand(app, argv[1])) {
    ZelMarshPrintError("unknown command '" + std::string(argv[1]) + "'" +
                       Suggestion(app, argv[1]) +
                       " (marsh --help lists the commands)");
    return ZelMarshExit_Usage;
  }
  ZelMarshProgressBar::InstallInterruptHandler();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return ZelMarshExit_Usage;
  }
  return status;
}
