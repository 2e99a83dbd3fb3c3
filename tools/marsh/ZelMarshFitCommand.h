// Registration of the `marsh fit` subcommand (see ZelMarshCommands.h).
#pragma once

namespace CLI {
class App;
}

// Adds `fit` to `app`; when it runs, its exit status goes to `status`.
void ZelMarshRegisterFitCommand(CLI::App& app, int& status);
