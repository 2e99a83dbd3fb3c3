// Registration of the `marsh stack` subcommand (see ZelMarshCommands.h): several MODEL files
// summed into one multi-resolution MODEL file.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

struct ZelMarshStackOptions {
  std::vector<std::string> Models;  // in the order of summation
  std::string Output;
};

// Reads every model, sums them in the order given and writes the sum to the output. Returns
// the exit status.
int ZelMarshRunStack(const ZelMarshStackOptions& options);

// Adds `stack` to `app`; when it runs, its exit status goes to `status`.
void ZelMarshRegisterStackCommand(CLI::App& app, int& status);
