#include "platform/systemextensions/Store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/os/os.h"

namespace sysext {
namespace {

namespace fs = std::filesystem;

std::string databasePath() { return stateDirectory() + "/state.json"; }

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

std::string readAll(int fd) {
  std::string text;
  char chunk[4096];
  ssize_t got;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(got));
  return text;
}

// Holds the database's lock for as long as it lives.
class Lock {
 public:
  explicit Lock(int operation) {
    std::string dir = stateDirectory();
    if (dir.empty()) return;
    fd_ = os::UniqueFd(::open((dir + "/state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_) return;
    while (::flock(fd_.get(), operation) != 0) {
      if (errno != EINTR) {
        fd_.reset();
        return;
      }
    }
  }
  bool held() const { return fd_.valid(); }

 private:
  os::UniqueFd fd_;
};

Database readUnlocked() {
  os::UniqueFd fd(::open(databasePath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  return fd ? parse(readAll(fd.get())) : Database{};
}

}  // namespace

std::string stateDirectory() {
  const char* base = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  fs::path root;
  if (base && base[0] == '/') {
    root = base;
  } else if (home && home[0] == '/') {
    root = fs::path(home) / ".local" / "state";
  } else {
    return {};
  }
  fs::path dir = root / "orvanta-sysext";
  std::error_code error;
  fs::create_directories(root, error);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat status {};
  if (::lstat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::getuid()) return {};
  return dir.string();
}

std::string extensionDirectory(const std::string& identifier) {
  std::string dir = stateDirectory();
  return dir.empty() ? dir : dir + "/extensions/" + identifier;
}

Database read() {
  Lock lock(LOCK_SH);
  return readUnlocked();
}

bool update(const std::function<void(Database&)>& change) {
  Lock lock(LOCK_EX);
  if (!lock.held()) return false;
  Database database = readUnlocked();
  change(database);
  // Written beside and renamed over, so that a reader never sees half a file.
  std::string path = databasePath();
  std::string temporary = path + ".new";
  std::string text = serialize(database);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(temporary.c_str(), "wb"), std::fclose);
  if (!file || std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() || std::fflush(file.get()) != 0) {
    return false;
  }
  file.reset();
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

bool alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace sysext
