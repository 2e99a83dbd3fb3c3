// Registration of the `marsh slice` subcommand (see ZelMarshCommands.h).
#pragma once

namespace CLI {
class App;
}

// Adds `slice` to `app`; when it runs, its exit status goes to `status`.
void ZelMarshRegisterSliceCommand(CLI::App& app, int& status);
