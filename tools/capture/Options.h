// orvanta-capture's command line.
#pragma once

#include <string>
#include <variant>

namespace orvanta::capture {

struct Options {
  std::string device;      // the camera's UID
  long frames = 1;         // 0: until --duration ends
  std::string raw, png, y4m;  // y4m "-" is standard output
  double timeout = 10.0;
  bool stamped = false;
  double duration = 0;     // 0: until --frames are in
  double pngEvery = 0;     // 0: the PNG is written once, at the end
  double reportEvery = 0;  // 0: no status lines while running
};

// What the command line asks for: options to run with, or an exit code
// after --help, --version or a usage error (64, with the bad argument named).
using Parsed = std::variant<Options, int>;
Parsed parse(int argc, char** argv);

}  // namespace orvanta::capture
