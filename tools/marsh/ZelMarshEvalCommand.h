// Registration of the `marsh eval` subcommand (see ZelMarshCommands.h).
#pragma once

namespace CLI {
class App;
}

// Adds `eval` to `app`; when it runs, its exit status goes to `status`.
void ZelMarshRegisterEvalCommand(CLI::App& app, int& status);
