// Registration of the `marsh info` subcommand (see ZelMarshCommands.h).
#pragma once

namespace CLI {
class App;
}

// Adds `info` to `app`; when it runs, its exit status goes to `status`.
void ZelMarshRegisterInfoCommand(CLI::App& app, int& status);
