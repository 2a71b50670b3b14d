#include <cstdio>
#include <cstring>

#include "common/Identity.h"
#include "extension/Lens.h"

// Answers --help and --version; any other argument is refused before
// anything is published, so a typo never starts a second camera.
int main(int argc, char** argv) {
  if (argc > 1) {
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
      std::printf(
          "usage: orvanta-lens [--help | --version]\n"
          "The Orvanta Camera extension: publishes the camera to this user's camera system and serves it until\n"
          "it is signalled. It is started by the system-extension supervisor; run by hand only to try it.\n");
      return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
      std::printf("orvanta-lens %s\n", orvanta::productVersion);
      return 0;
    }
    std::fprintf(stderr, "orvanta-lens: unknown argument '%s'\nusage: orvanta-lens [--help | --version]\n", argv[1]);
    return 64;
  }
  return orvanta::lensMain();
}
