// orvanta-sysextd: keeps one installed system extension running.
//   orvanta-sysextd [--detach] IDENTIFIER
// With --detach it leaves its parent at once and runs in a session of its own.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/os/os.h"
#include "platform/systemextensions/ExtensionService.h"

int main(int argc, char** argv) {
  bool detach = argc == 3 && std::strcmp(argv[1], "--detach") == 0;
  if (argc != 2 && !detach) {
    std::fprintf(stderr, "usage: orvanta-sysextd [--detach] IDENTIFIER\n");
    return 64;
  }
  std::string identifier = argv[argc - 1];
  if (detach) {
    pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid > 0) return 0;
    ::setsid();
    int null = os::calls().open("/dev/null", O_RDWR, 0);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (null > 2) os::calls().close(null);
  }
  return sysext::supervise(identifier);
}
