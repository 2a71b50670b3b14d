#include "platform/systemextensions/Store.h"

#include <signal.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/os/os.h"
#include "platform/systemextensions/Files.h"

namespace sysext {
namespace {

std::string databasePath(const std::string& dir) { return dir + "/state.json"; }
std::string lockPath(const std::string& dir) { return dir + "/state.lock"; }

Database parse(const std::string& text) {
  Database database;
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return database;
  database.developerMode = json.value("developerMode", false);
  if (!json.contains("extensions") || !json["extensions"].is_object()) return database;
  for (const auto& [identifier, entry] : json["extensions"].items()) {
    if (!entry.is_object()) continue;
    Record record;
    record.version = entry.value("version", "");
    record.state = entry.value("state", "");
    record.approval = entry.value("approval", "");
    record.installedPath = entry.value("installedPath", "");
    record.executable = entry.value("executable", "");
    record.stagedPath = entry.value("stagedPath", "");
    record.stagedVersion = entry.value("stagedVersion", "");
    record.stagedExecutable = entry.value("stagedExecutable", "");
    record.removeStaged = entry.value("removeStaged", false);
    record.supervisorPid = entry.value("supervisorPid", 0);
    record.extensionPid = entry.value("extensionPid", 0);
    database.extensions[identifier] = record;
  }
  return database;
}

std::string serialize(const Database& database) {
  nlohmann::json json = {{"developerMode", database.developerMode}, {"extensions", nlohmann::json::object()}};
  for (const auto& [identifier, record] : database.extensions) {
    json["extensions"][identifier] = {
        {"version", record.version},
        {"state", record.state},
        {"approval", record.approval},
        {"installedPath", record.installedPath},
        {"executable", record.executable},
        {"stagedPath", record.stagedPath},
        {"stagedVersion", record.stagedVersion},
        {"stagedExecutable", record.stagedExecutable},
        {"removeStaged", record.removeStaged},
        {"supervisorPid", record.supervisorPid},
        {"extensionPid", record.extensionPid},
    };
  }
  return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

os::Result<Database> readUnlocked(const std::string& dir) {
  auto text = files::readFile(databasePath(dir));
  if (!text) {
    if (text.error().code == ENOENT) return Database{};
    return text.error();
  }
  return parse(text.value());
}

}  // namespace

os::Result<std::string> stateDirectory() {
  const char* base = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  std::string root;
  if (base && base[0] == '/') {
    root = base;
  } else if (home && home[0] == '/') {
    root = std::string(home) + "/.local/state";
  } else {
    return os::refusal("state directory:", "neither XDG_STATE_HOME nor HOME is an absolute path");
  }
  if (auto made = files::makeDirectories(root); !made) return made.error();
  std::string dir = root + "/orvanta-sysext";
  if (auto mine = os::privateDirectory(dir); !mine) return mine.error();
  return dir;
}

os::Result<std::string> extensionDirectory(const std::string& identifier) {
  auto dir = stateDirectory();
  if (!dir) return dir.error();
  return dir.value() + "/extensions/" + identifier;
}

os::Result<Database> read() {
  auto dir = stateDirectory();
  if (!dir) return dir.error();
  auto lock = os::lockFile(lockPath(dir.value()), LOCK_SH);
  if (!lock) return lock.error();
  return readUnlocked(dir.value());
}

os::Result<Record> readRecord(const std::string& identifier) {
  auto database = read();
  if (!database) return database.error();
  auto found = database.value().extensions.find(identifier);
  return found == database.value().extensions.end() ? Record{} : found->second;
}

os::Status update(const std::function<void(Database&)>& change) {
  auto dir = stateDirectory();
  if (!dir) return dir.error();
  auto lock = os::lockFile(lockPath(dir.value()), LOCK_EX);
  if (!lock) return lock.error();
  auto database = readUnlocked(dir.value());
  if (!database) return database.error();
  change(database.value());
  return files::replaceFile(databasePath(dir.value()), serialize(database.value()));
}

// Process management is exempt from the os table (see docs/architecture.md).
bool alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace sysext
