// sysextctl: the user's side of system extensions ("System Settings").
//   sysextctl list                 one JSON line per extension
//   sysextctl approve IDENTIFIER   allow a waiting (or future) request
//   sysextctl deny IDENTIFIER      refuse a waiting request
//   sysextctl developer on|off     approve every request at once
//   sysextctl reset                stop and remove everything installed
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/systemextensions/ExtensionService.h"
#include "platform/systemextensions/Store.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: sysextctl list | approve ID | deny ID | developer on|off | reset\n");
  return 64;
}

// Whether the state could be used; says why not on stderr.
template <class T>
bool usable(const os::Result<T>& result) {
  if (!result) std::fprintf(stderr, "sysextctl: %s\n", result.error().describe().c_str());
  return result.ok();
}

int setApproval(const std::string& identifier, const char* approval) {
  auto approve = [&](sysext::Database& database) { database.extensions[identifier].approval = approval; };
  return usable(sysext::update(approve)) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  if (command == "list" && argc == 2) {
    auto read = sysext::read();
    if (!usable(read)) return 0;  // list and reset keep exit code 0 when the state fails
    const sysext::Database& database = read.value();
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
  if ((command == "approve" || command == "deny") && argc == 3) {
    return setApproval(argv[2], command == "approve" ? sysext::approvalApproved : sysext::approvalDenied);
  }
  if (command == "developer" && argc == 3) {
    std::string value = argv[2];
    if (value != "on" && value != "off") return usage();
    auto setMode = [&](sysext::Database& database) { database.developerMode = value == "on"; };
    return usable(sysext::update(setMode)) ? 0 : 1;
  }
  if (command == "reset" && argc == 2) {
    (void)usable(sysext::resetAll());
    return 0;
  }
  return usage();
}
