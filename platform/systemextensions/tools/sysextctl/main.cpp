// sysextctl: the user's side of system extensions ("System Settings").
// Commands and options: sysextctl --help. Exit codes: 0 done, 1 the state
// refused the command, 64 a usage error.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "platform/systemextensions/ExtensionLog.h"
#include "platform/systemextensions/ExtensionService.h"
#include "platform/systemextensions/Files.h"
#include "platform/systemextensions/LoginStart.h"
#include "platform/systemextensions/Store.h"

namespace {

// Whether the state could be used; says why not on stderr.
template <class T>
bool usable(const os::Result<T>& result) {
  if (!result) std::fprintf(stderr, "sysextctl: %s\n", result.error().describe().c_str());
  return result.ok();
}

const CLI::Validator identifierCheck(
    [](std::string& value) -> std::string {
      auto valid = sysext::checkIdentifier(value);
      return valid ? std::string() : valid.error().describe();
    },
    "IDENTIFIER");

int list() {
  auto read = sysext::read();
  if (!usable(read)) return 0;  // list and reset keep exit code 0 when the state fails
  const sysext::Database& database = read.value();
  // Standard output keeps only JSON lines, for the scripts that read them.
  if (database.extensions.empty()) std::fprintf(stderr, "sysextctl: no system extension is installed or waiting for approval\n");
  for (const auto& [identifier, record] : database.extensions) {
    nlohmann::json approved = nullptr;
    if (sysext::approved(database, identifier)) approved = true;
    if (!database.developerMode && record.approval == sysext::approvalDenied) approved = false;
    nlohmann::json line = {{"identifier", identifier},
                           {"version", record.version},
                           {"state", record.state.empty() ? "approved_not_installed" : record.state},
                           {"approved", approved}};
    std::printf("%s\n", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  }
  return 0;
}

// Whether the supervisor starts at login, and how: one JSON line per way.
int loginStart() {
  auto registration = sysext::login::inspect();
  if (!usable(registration)) return 1;
  const auto& found = registration.value();
  auto print = [](const nlohmann::json& line) {
    std::printf("%s\n", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  };
  print({{"way", "systemd user unit"},
         {"path", found.paths.unit},
         {"state", sysext::login::describe(found.unit)},
         {"enabledAtLogin", found.unit == sysext::login::Presence::ours &&
                                found.wantsLink == sysext::login::Presence::ours},
         {"readBySystemd", found.paths.managerReadsThem}});
  print({{"way", "XDG autostart"},
         {"path", found.paths.autostart},
         {"state", sysext::login::describe(found.autostart)},
         {"skippedUnderSystemd", true}});
  return 0;
}

// The tail of one extension's log and how it last ended.
int printLog(const sysext::Database& database, const std::string& identifier, size_t lines, bool header) {
  auto dir = sysext::extensionDirectory(identifier);
  if (!usable(dir)) return 1;
  std::string path = dir.value() + "/" + sysext::extensionLogName;
  auto found = database.extensions.find(identifier);
  bool known = found != database.extensions.end();
  if (!known && !sysext::files::present(path) && !sysext::files::present(path + ".1")) {
    std::fprintf(stderr, "sysextctl: %s: no such extension and no log\n", identifier.c_str());
    return 1;
  }
  auto tail = sysext::logTail(path, lines);
  if (!usable(tail)) return 1;
  if (header) std::printf("== %s\n", identifier.c_str());
  std::fputs(tail.value().c_str(), stdout);
  if (!tail.value().empty() && tail.value().back() != '\n') std::fputc('\n', stdout);
  std::string lastExit = known ? found->second.lastExit : "";
  std::printf("last exit: %s\n", lastExit.empty() ? "none recorded" : lastExit.c_str());
  return 0;
}

int log(const std::string& identifier, size_t lines) {
  auto read = sysext::read();
  if (!usable(read)) return 1;
  auto dir = sysext::existingStateDirectory();
  if (!usable(dir)) return 1;
  if (!dir.value()) {
    // Nothing was ever installed, and reading makes nothing.
    if (identifier.empty()) return 0;
    std::fprintf(stderr, "sysextctl: %s: no such extension and no log\n", identifier.c_str());
    return 1;
  }
  if (!identifier.empty()) return printLog(read.value(), identifier, lines, false);
  // Every extension the state or the extensions directory knows.
  std::set<std::string> identifiers;
  for (const auto& entry : read.value().extensions) identifiers.insert(entry.first);
  {
    if (auto listed = sysext::files::entries(*dir.value() + "/extensions"); listed) {
      for (const std::string& name : listed.value()) {
        if (sysext::checkIdentifier(name)) identifiers.insert(name);
      }
    }
  }
  int status = 0;
  for (const std::string& each : identifiers) status |= printLog(read.value(), each, lines, true);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The user's side of system extensions: approves requests and keeps track of installed extensions.\n"
               "Exit codes: 0 done, 1 the state refused the command, 64 a usage error.",
               "sysextctl"};
  app.set_version_flag("--version", ORVANTA_PLATFORM_VERSION);
  // One help with every command and its options.
  app.set_help_flag();
  app.set_help_all_flag("-h,--help", "print every command and option, then exit");
  // At most one, so a word that is no command is named as unexpected.
  app.require_subcommand(0, 1);

  app.add_subcommand("list", "print one JSON line per extension: identifier, version, state, approved");

  std::string approveIdentifier, denyIdentifier;
  auto* approve = app.add_subcommand("approve", "allow the waiting request of an extension, or an installed one");
  approve->add_option("IDENTIFIER", approveIdentifier, "the extension's bundle identifier")
      ->required()
      ->check(identifierCheck);
  auto* deny = app.add_subcommand("deny", "refuse the waiting request of an extension, or an installed one");
  deny->add_option("IDENTIFIER", denyIdentifier, "the extension's bundle identifier")->required()->check(identifierCheck);

  std::string mode;
  auto* developer = app.add_subcommand("developer", "on: approve every request at once; off: ask the user");
  developer->add_option("MODE", mode, "on or off")->required()->check(CLI::IsMember({"on", "off"}));

  app.add_subcommand("reset", "stop and remove everything installed, and forget every approval");
  app.add_subcommand("login", "print whether the supervisor starts at login, and how (one JSON line per way)");

  std::string levelIdentifier, level;
  auto* logLevel = app.add_subcommand(
      "log-level", "set the least an installed extension writes to its log; it restarts with it once idle");
  logLevel->add_option("IDENTIFIER", levelIdentifier, "the extension's bundle identifier")
      ->required()
      ->check(identifierCheck);
  logLevel->add_option("LEVEL", level, "error, warning, notice, info, debug, or default")
      ->required()
      ->check(CLI::IsMember({"error", "warning", "notice", "info", "debug", "default"}));

  std::string logIdentifier;
  size_t lines = 40;
  auto* logCommand =
      app.add_subcommand("log", "print the end of an extension's log (its output and its supervisor's lines) "
                                "and how it last ended; without IDENTIFIER, of every extension");
  logCommand->add_option("IDENTIFIER", logIdentifier, "the extension's bundle identifier")->check(identifierCheck);
  logCommand->add_option("-n,--lines", lines, "how many lines")->capture_default_str()->check(CLI::Range(1, 100000));

  // CLI11 reports a missing argument before an unexpected one; the
  // unexpected one is the likelier typo, so it is named first.
  app.allow_extras();
  for (auto* command : app.get_subcommands({})) command->allow_extras();
  try {
    app.parse(argc, argv);
    if (!app.remaining(true).empty()) throw CLI::ExtrasError(app.remaining(true));
    if (app.get_subcommands().empty()) throw CLI::RequiredError("a command (list, approve, deny, developer, reset, log, login, log-level)");
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);  // --help or --version
    std::vector<std::string> extras = app.remaining(true);
    std::string what = extras.empty() ? error.what() : CLI::ExtrasError(extras).what();
    std::fprintf(stderr, "sysextctl: %s\nRun with --help for the commands.\n", what.c_str());
    return 64;
  }

  std::string command = app.get_subcommands().front()->get_name();
  if (command == "list") return list();
  if (command == "approve") return usable(sysext::answer(approveIdentifier, sysext::approvalApproved)) ? 0 : 1;
  if (command == "deny") return usable(sysext::answer(denyIdentifier, sysext::approvalDenied)) ? 0 : 1;
  if (command == "developer") {
    auto setMode = [&](sysext::Database& database) { database.developerMode = mode == "on"; };
    return usable(sysext::update(setMode)) ? 0 : 1;
  }
  if (command == "login") return loginStart();
  if (command == "log-level") return usable(sysext::setLogLevel(levelIdentifier, level == "default" ? "" : level)) ? 0 : 1;
  if (command == "reset") {
    // The camera processes it stops leave their runtime files behind.
    std::vector<pid_t> stopped = sysext::runningExtensions();
    // A damaged state file is said and reset all the same; a state
    // directory that is refused leaves everything in it, which is a failure.
    bool refused = !sysext::existingStateDirectory();
    (void)usable(sysext::resetAll());
    (void)usable(sysext::removeProviderFiles(stopped));
    return refused ? 1 : 0;
  }
  return log(logIdentifier, lines);
}
