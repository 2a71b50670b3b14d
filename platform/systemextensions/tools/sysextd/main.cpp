// orvanta-sysextd: keeps one installed system extension running.
// Options: orvanta-sysextd --help. With --detach it leaves its parent at
// once and runs in a session of its own; with --all (login start) it keeps
// every installed extension running, in the foreground; with --stop-session
// it stops what runs for this user and exits (the package's removal runs it
// as each user). Exit codes: 0 done (or another supervisor keeps the
// extension), 1 it cannot supervise it (or something it was to stop still
// runs), 64 a usage error, 78 it runs from a path others could replace (the
// login unit does not restart it for that).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <CLI/CLI.hpp>

#include "platform/os/os.h"
#include "platform/systemextensions/ExtensionService.h"
#include "platform/systemextensions/Files.h"
#include "platform/systemextensions/Installation.h"
#include "platform/systemextensions/LoginStart.h"
#include "platform/systemextensions/Processes.h"
#include "platform/systemextensions/Store.h"

namespace {

// EX_CONFIG: starting again would not help.
constexpr int kUntrustedPathStatus = 78;

// Only looked into, never made: stopping must leave a home as it found it.
bool ownDirectory(const std::string& path) {
  struct stat status {};
  return os::calls().lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::getuid();
}

// Stops the supervisors and extensions of every state home this user's
// session may run them from: $XDG_STATE_HOME, the default one and those a
// login entry starts. Through their lock files, as a reset does; what is
// installed stays.
int stopSession() {
  std::vector<std::string> homes;
  auto add = [&](const std::string& home) {
    if (home.empty() || home[0] != '/') return;
    for (const std::string& known : homes) {
      if (sysext::login::sameStateHome(known, home)) return;
    }
    homes.push_back(home);
  };
  if (const char* state = std::getenv("XDG_STATE_HOME")) add(state);
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') add(std::string(home) + "/.local/state");
  for (const std::string& named : sysext::login::namedStateHomes()) add(named);

  int result = 0;
  for (const std::string& home : homes) {
    std::string extensions = home + "/orvanta-sysext/extensions";
    if (!ownDirectory(home + "/orvanta-sysext") || !ownDirectory(extensions)) continue;
    auto names = sysext::files::entries(extensions);
    if (!names) {
      std::fprintf(stderr, "orvanta-sysextd: %s\n", names.error().describe().c_str());
      result = 1;
      continue;
    }
    for (const std::string& identifier : names.value()) {
      std::string dir = extensions + "/" + identifier;
      if (!sysext::checkIdentifier(identifier) || !ownDirectory(dir)) continue;
      // The supervisor first, so that it ends its extension and starts none;
      // it is given the time to, so that it ends cleanly.
      for (auto [lock, what, grace] : {std::tuple{sysext::supervisorLockName, "supervisor", std::chrono::seconds(5)},
                                       std::tuple{sysext::extensionLockName, "extension", std::chrono::seconds(2)}}) {
        std::string path = dir + "/" + lock;
        auto holder = sysext::lockHolder(path);
        if (holder && !holder.value().held) continue;
        auto stopped = holder ? sysext::stopHolder(path, grace) : os::Status(holder.error());
        if (!stopped) {
          std::fprintf(stderr, "orvanta-sysextd: the %s of %s in %s: %s\n", what, identifier.c_str(), home.c_str(),
                       stopped.error().describe().c_str());
          result = 1;
          continue;
        }
        std::fprintf(stderr, "orvanta-sysextd: stopped the %s of %s (pid %d) in %s\n", what, identifier.c_str(),
                     static_cast<int>(holder.value().pid), home.c_str());
      }
    }
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Keeps one installed system extension running: starts it, restarts it with backoff when it dies,\n"
               "applies staged changes once its camera is idle, and keeps its output in its log (sysextctl log).",
               "orvanta-sysextd"};
  app.set_version_flag("--version", ORVANTA_PLATFORM_VERSION);
  bool detach = false;
  bool all = false;
  bool stop = false;
  std::string identifier;
  std::string stateHome;
  auto* detachFlag = app.add_flag("--detach", detach, "leave the parent at once and run in a session of its own");
  auto* allFlag = app.add_flag("--all", all, "supervise every installed extension (what login start runs)");
  auto* stopFlag = app.add_flag("--stop-session", stop,
                                "stop every supervisor and extension of this user ($XDG_STATE_HOME, the default "
                                "state home and those login start names), leaving them installed, and exit")
                       ->excludes(allFlag)
                       ->excludes(detachFlag);
  app.add_option("--state-home", stateHome,
                 "the state home whose extensions to supervise, in place of $XDG_STATE_HOME (an absolute path)")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            return !value.empty() && value[0] == '/' ? std::string() : "not an absolute path: " + value;
          },
          "DIR"));
  app.add_option("IDENTIFIER", identifier, "the installed extension's bundle identifier")
      ->excludes(allFlag)
      ->excludes(stopFlag)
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
    if (!all && !stop && identifier.empty()) throw CLI::RequiredError("IDENTIFIER (or --all)");
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);  // --help or --version
    std::string what = app.remaining().empty() ? error.what() : CLI::ExtrasError(app.remaining()).what();
    std::fprintf(stderr, "orvanta-sysextd: %s\nRun with --help for the options.\n", what.c_str());
    return 64;
  }
  if (stop) {
    if (!stateHome.empty()) ::setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
    return stopSession();
  }
  // Login start runs whatever file its entry names: that file, and every
  // directory and link on the way to it, is checked again as it was when
  // the entry was written, and a program another user could have replaced
  // does not run as this user.
  char self[PATH_MAX];
  ssize_t length = os::calls().readlink("/proc/self/exe", self, sizeof self);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof self) {
    std::fprintf(stderr, "orvanta-sysextd: cannot tell which program runs: %s\n", std::strerror(errno));
    return 1;
  }
  if (auto trusted = sysext::trustedProgramPath(std::string(self, static_cast<size_t>(length))); !trusted) {
    std::fprintf(stderr, "orvanta-sysextd: refuses to run: %s\n", trusted.error().describe().c_str());
    return kUntrustedPathStatus;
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
