// orvanta-sysextd: keeps one installed system extension running.
// Options: orvanta-sysextd --help. With --detach it leaves its parent at
// once and runs in a session of its own; with --all (login start) it keeps
// every installed extension running, in the foreground. Exit codes: 0 done (or another
// supervisor keeps the extension), 1 it cannot supervise it, 64 a usage error.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <CLI/CLI.hpp>

#include "platform/os/os.h"
#include "platform/systemextensions/ExtensionService.h"
#include "platform/systemextensions/Store.h"

int main(int argc, char** argv) {
  CLI::App app{"Keeps one installed system extension running: starts it, restarts it with backoff when it dies,\n"
               "applies staged changes once its camera is idle, and keeps its output in its log (sysextctl log).",
               "orvanta-sysextd"};
  app.set_version_flag("--version", ORVANTA_PLATFORM_VERSION);
  bool detach = false;
  bool all = false;
  std::string identifier;
  std::string stateHome;
  app.add_flag("--detach", detach, "leave the parent at once and run in a session of its own");
  auto* allFlag = app.add_flag("--all", all, "supervise every installed extension (what login start runs)");
  app.add_option("--state-home", stateHome,
                 "the state home whose extensions to supervise, in place of $XDG_STATE_HOME (an absolute path)")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            return !value.empty() && value[0] == '/' ? std::string() : "not an absolute path: " + value;
          },
          "DIR"));
  app.add_option("IDENTIFIER", identifier, "the installed extension's bundle identifier")
      ->excludes(allFlag)
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            auto valid = sysext::checkIdentifier(value);
            return valid ? std::string() : valid.error().describe();
          },
          "IDENTIFIER"));
  // CLI11 reports a missing argument before an unexpected one; the
  // unexpected one is the likelier typo, so it is named first.
  app.allow_extras();
  try {
    app.parse(argc, argv);
    if (!app.remaining().empty()) throw CLI::ExtrasError(app.remaining());
    if (!all && identifier.empty()) throw CLI::RequiredError("IDENTIFIER (or --all)");
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);  // --help or --version
    std::string what = app.remaining().empty() ? error.what() : CLI::ExtrasError(app.remaining()).what();
    std::fprintf(stderr, "orvanta-sysextd: %s\nRun with --help for the options.\n", what.c_str());
    return 64;
  }
  if (detach) {
    pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid > 0) return 0;
    ::setsid();
    int null = os::calls().open("/dev/null", O_RDWR, 0);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (null > 2) os::calls().close(null);
  }
  if (!stateHome.empty()) ::setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
  return all ? sysext::superviseAll() : sysext::supervise(identifier);
}
