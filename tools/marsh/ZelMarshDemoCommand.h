// Registration of the `marsh demo` subcommand (see ZelMarshCommands.h).
#pragma once

namespace CLI {
class App;
}

// Adds `demo` to `app`; when it runs, its exit status goes to `status`.
void ZelMarshRegisterDemoCommand(CLI::App& app, int& status);
