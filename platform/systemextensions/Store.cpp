#include "platform/systemextensions/Store.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <initializer_list>
#include <map>
#include <tuple>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/PropertyList.h"
#include "platform/os/os.h"
#include "platform/systemextensions/ExtensionService.h"
#include "platform/systemextensions/Files.h"
#include "platform/systemextensions/Processes.h"

namespace sysext {
namespace {

using nlohmann::json;

constexpr size_t kMaxIdentifier = 128;
constexpr size_t kMaxName = 255;    // one path component
constexpr size_t kMaxText = 4096;   // any string field, paths included
constexpr int64_t kMaxPid = 4194304;  // PID_MAX_LIMIT

std::string databasePath(const std::string& dir) { return dir + "/state.json"; }
std::string lockPath(const std::string& dir) { return dir + "/state.lock"; }
// The last state that was written whole, beside the state file.
std::string lastGoodPath(const std::string& dir) { return dir + "/state.json.last-good"; }

// A JSON string of `text`, for naming keys that may hold anything.
std::string quote(const std::string& text) { return json(text).dump(-1, ' ', false, json::error_handler_t::replace); }

// One path component that names nothing but itself.
bool plainName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxName && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// `path` is `base` + "/" + rest: the rest, or nothing.
std::optional<std::string_view> below(std::string_view path, const std::string& base) {
  if (path.size() <= base.size() + 1 || path.substr(0, base.size()) != base || path[base.size()] != '/') {
    return std::nullopt;
  }
  return path.substr(base.size() + 1);
}

// The lexical half of checkInsideExtension: the copy's path, or why not.
os::Result<std::string> copyOf(const std::string& extensionDir, const std::string& path, bool executable) {
  auto rest = below(path, extensionDir);
  if (!rest) return os::refusal(quote(path), "lies outside " + extensionDir + "/");
  size_t slash = rest->find('/');
  std::string_view copy = rest->substr(0, slash);
  bool shaped = plainName(copy);
  if (shaped && executable) {
    auto inside = slash == std::string_view::npos ? std::nullopt : std::optional(rest->substr(slash + 1));
    shaped = inside && inside->starts_with("Contents/MacOS/") && plainName(inside->substr(15));
  } else if (shaped) {
    shaped = slash == std::string_view::npos;
  }
  if (!shaped) {
    return os::refusal(quote(path), std::string("is not ") + (executable ? "<copy>/Contents/MacOS/<name>" : "<copy>") +
                                        " in " + extensionDir + "/");
  }
  return extensionDir + "/" + std::string(copy);
}

// Something at `path` that is not a directory (a symlink included) is
// refused; nothing at all is fine.
os::Status directoryOrNothing(const std::string& path) {
  struct stat status {};
  if (os::calls().lstat(path.c_str(), &status) != 0) {
    return errno == ENOENT ? os::Status{} : os::lastError("lstat", path);
  }
  if (!S_ISDIR(status.st_mode)) return os::refusal("not a directory:", path);
  return {};
}

// Reads the fields of one JSON object, naming the first that is wrong. A
// missing field keeps its default, as older files lack newer fields;
// fields it does not know are left alone.
class Fields {
 public:
  Fields(const json& object, std::string where) : object_(object), where_(std::move(where)) {}

  void text(const char* name, std::string& out, size_t max = kMaxText) {
    const json* value = find(name);
    if (!value) return;
    if (!value->is_string()) return wrong(name, "wants a string");
    out = value->get<std::string>();
    if (out.size() > max) wrong(name, "is longer than " + std::to_string(max) + " bytes");
  }
  void oneOf(const char* name, std::string& out, std::initializer_list<const char*> allowed) {
    text(name, out);
    if (!error_.empty() || !find(name)) return;
    std::string listed;
    for (const char* option : allowed) {
      if (out == option) return;
      listed += (listed.empty() ? "" : ", ") + quote(option);
    }
    wrong(name, "wants one of " + listed + ", not " + quote(out));
  }
  void flag(const char* name, bool& out) {
    const json* value = find(name);
    if (!value) return;
    if (!value->is_boolean()) return wrong(name, "wants true or false");
    out = value->get<bool>();
  }
  void pid(const char* name, pid_t& out) {
    const json* value = find(name);
    if (!value) return;
    std::string range = "wants a whole number from 0 to " + std::to_string(kMaxPid);
    if (!value->is_number_integer()) return wrong(name, range);
    bool inRange = value->is_number_unsigned() ? value->get<uint64_t>() <= static_cast<uint64_t>(kMaxPid)
                                               : value->get<int64_t>() >= 0 && value->get<int64_t>() <= kMaxPid;
    if (!inRange) return wrong(name, range + ", not " + value->dump());
    out = static_cast<pid_t>(value->get<int64_t>());
  }
  void fail(const std::string& field, const std::string& why) {
    if (error_.empty()) error_ = where_ + field + ": " + why;
  }
  const std::string& error() const { return error_; }

 private:
  const json* find(const char* name) {
    if (!error_.empty()) return nullptr;
    auto found = object_.find(name);
    return found == object_.end() ? nullptr : &*found;
  }
  void wrong(const char* name, const std::string& why) { fail(name, why); }

  const json& object_;
  std::string where_;
  std::string error_;
};

}  // namespace

os::Result<Database> parseDatabase(std::string_view text, const std::string& dir) {
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return os::refusal("not JSON", "");
  if (!parsed.is_object()) return os::refusal("wants an object", "");
  Database database;
  Fields top(parsed, "");
  top.flag("developerMode", database.developerMode);
  if (!top.error().empty()) return os::refusal(top.error(), "");
  auto extensions = parsed.find("extensions");
  if (extensions == parsed.end()) return database;
  if (!extensions->is_object()) return os::refusal("extensions: wants an object", "");
  for (const auto& [identifier, entry] : extensions->items()) {
    std::string where = "extensions[" + quote(identifier) + "]";
    if (auto valid = checkIdentifier(identifier); !valid) return os::refusal(where + ": " + valid.error().text, "");
    if (!entry.is_object()) return os::refusal(where + ": wants an object", "");
    Record record;
    Fields fields(entry, where + ".");
    fields.text("version", record.version, kMaxName);
    fields.oneOf("state", record.state,
                 {"", stateWaitingForUser, stateEnabled, stateWaitingForRestart, stateUninstallOnRestart,
                  stateUninstalling});
    fields.oneOf("approval", record.approval, {"", approvalPending, approvalApproved, approvalDenied});
    fields.text("installedPath", record.installedPath);
    fields.text("executable", record.executable);
    fields.text("stagedPath", record.stagedPath);
    fields.text("stagedVersion", record.stagedVersion, kMaxName);
    fields.text("stagedExecutable", record.stagedExecutable);
    fields.flag("removeStaged", record.removeStaged);
    fields.pid("supervisorPid", record.supervisorPid);
    fields.pid("extensionPid", record.extensionPid);
    fields.text("lastExit", record.lastExit);
    fields.oneOf("logLevel", record.logLevel, {"", "error", "warning", "notice", "info", "debug"});
    // Paths only ever name this extension's copies.
    std::string extensionDir = dir + "/extensions/" + identifier;
    struct Pair {
      const char* copyName;
      const std::string& copy;
      const char* executableName;
      const std::string& executable;
    };
    for (const Pair& pair : {Pair{"installedPath", record.installedPath, "executable", record.executable},
                             Pair{"stagedPath", record.stagedPath, "stagedExecutable", record.stagedExecutable}}) {
      if (!pair.copy.empty()) {
        if (auto copy = copyOf(extensionDir, pair.copy, false); !copy) {
          fields.fail(pair.copyName, copy.error().describe());
        }
      }
      if (pair.executable.empty()) continue;
      auto copy = copyOf(extensionDir, pair.executable, true);
      if (!copy) {
        fields.fail(pair.executableName, copy.error().describe());
      } else if (copy.value() != pair.copy) {
        fields.fail(pair.executableName, "not inside " + std::string(pair.copyName) + ": " + quote(pair.executable));
      }
    }
    if (!fields.error().empty()) return os::refusal(fields.error(), "");
    database.extensions[identifier] = record;
  }
  return database;
}

std::string serializeDatabase(const Database& database) {
  json out = {{"developerMode", database.developerMode}, {"extensions", json::object()}};
  for (const auto& [identifier, record] : database.extensions) {
    out["extensions"][identifier] = {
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
        {"lastExit", record.lastExit},
        {"logLevel", record.logLevel},
    };
  }
  return out.dump(2, ' ', false, json::error_handler_t::replace);
}

namespace {

// The last state written whole: a regular file (never through a symlink)
// that parses, or why not.
os::Result<Database> lastGood(const std::string& dir) {
  std::string path = lastGoodPath(dir);
  auto kept = files::readFile(path);
  if (!kept) return kept.error();
  auto good = parseDatabase(kept.value(), dir);
  if (!good) return os::refusal(path + ":", good.error().call);
  return good;
}

struct Copy {
  std::string path;
  std::string executable;
  std::string version;
  struct timespec modified {};
};

// The installed copy at `path` of `identifier`, if it is whole enough to run:
// its executable is CFBundleExecutable, else the one file in Contents/MacOS.
std::optional<Copy> installedCopy(const std::string& identifier, const std::string& path) {
  struct stat status {};
  if (os::calls().lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  Copy copy{path, "", "", status.st_mtim};
  std::map<std::string, std::string> info;
  std::string plistPath = path + "/Contents/Info.plist";
  struct stat plistStatus {};
  if (os::calls().lstat(plistPath.c_str(), &plistStatus) == 0 && S_ISREG(plistStatus.st_mode)) {
    info = plist::readStrings(plistPath).value_or(info);
  }
  std::string name = info["CFBundleExecutable"];
  if (!plainName(name)) {
    auto inside = files::entries(path + "/Contents/MacOS");
    if (!inside || inside.value().size() != 1) return std::nullopt;
    name = inside.value().front();
  }
  copy.executable = path + "/Contents/MacOS/" + name;
  if (!checkInsideExtension(identifier, path, false) || !checkInsideExtension(identifier, copy.executable, true)) {
    return std::nullopt;
  }
  // A copy is named <version>-<pid>-<time> when the plist does not say.
  copy.version = info["CFBundleVersion"];
  if (copy.version.empty()) {
    std::string base = path.substr(path.rfind('/') + 1);
    size_t last = base.rfind('-');
    size_t before = last == std::string::npos || last == 0 ? std::string::npos : base.rfind('-', last - 1);
    copy.version = before == std::string::npos ? "" : base.substr(0, before);
  }
  if (copy.version.size() > kMaxName) copy.version.clear();
  return copy;
}

// What the disk proves once both state files are lost: each extension
// directory with an installed copy, as installed and approved, since a copy
// is made only for an approved request. The copy its running extension
// names, else the newest; other copies are left as they are. `told` names
// what was found.
Database rebuildFromDisk(const std::string& dir, std::string& told) {
  Database database;
  database.rebuilt = true;
  std::string extensions = dir + "/extensions";
  auto names = files::entries(extensions);
  if (!names) return database;
  for (const std::string& identifier : names.value()) {
    if (!checkIdentifier(identifier)) continue;
    std::string own = extensions + "/" + identifier;
    auto listed = files::entries(own);
    if (!listed) continue;
    auto running = lockHolder(own + "/" + extensionLockName);
    auto supervisor = lockHolder(own + "/" + supervisorLockName);
    auto runs = [&](const Copy& copy) {
      return running && running.value().held && running.value().executable == copy.executable;
    };
    auto rank = [&](const Copy& copy) {
      return std::tuple(runs(copy), copy.modified.tv_sec, copy.modified.tv_nsec, copy.path);
    };
    std::vector<Copy> copies;
    for (const std::string& name : listed.value()) {
      if (auto copy = installedCopy(identifier, own + "/" + name)) copies.push_back(std::move(*copy));
    }
    if (copies.empty()) continue;
    auto chosen = std::max_element(copies.begin(), copies.end(),
                                   [&](const Copy& a, const Copy& b) { return rank(a) < rank(b); });
    Record record;
    record.version = chosen->version;
    record.state = stateEnabled;
    record.approval = approvalApproved;
    record.installedPath = chosen->path;
    record.executable = chosen->executable;
    if (running && running.value().held) record.extensionPid = running.value().pid;
    if (supervisor && supervisor.value().held) record.supervisorPid = supervisor.value().pid;
    database.extensions[identifier] = record;
    told += (told.empty() ? "" : ", ") + identifier + " at " + chosen->path;
    for (const Copy& other : copies) {
      if (other.path != chosen->path) told += " (left alone: " + other.path + ")";
    }
  }
  return database;
}

// The file as a database. One that is not is moved aside, never read as
// empty nor written over, so the user keeps what it held. The caller holds
// the state lock, shared or exclusive: no writer runs meanwhile.
os::Result<Database> readUnlocked(const std::string& dir) {
  std::string path = databasePath(dir);
  auto text = files::readFile(path);
  if (!text) {
    if (text.error().code != ENOENT) return text.error();
    // No file: nothing was ever written, a damaged one was moved aside, or
    // it was lost. The last good copy stands in, else what is installed.
    auto good = lastGood(dir);
    if (good) return good;
    bool damaged = good.error().code != ENOENT;
    std::string found;
    Database rebuilt = rebuildFromDisk(dir, found);
    // Neither file nor anything installed: a user who never installed anything.
    if (!damaged && rebuilt.extensions.empty()) return Database{};
    logFailure("the state file is missing and its last good copy " +
                   std::string(damaged ? "unusable" : "missing too") + "; rebuilt from the installed copies: " +
                   (found.empty() ? "none" : found),
               good.error());
    return rebuilt;
  }
  auto database = parseDatabase(text.value(), dir);
  if (database) return database;
  std::string aside = path + ".corrupt-" + utcTime(true);
  std::string what = path + ": " + database.error().call;
  if (os::calls().rename(path.c_str(), aside.c_str()) == 0) {
    what += "; moved aside to " + aside;
  } else if (errno != ENOENT) {  // ENOENT: another reader moved it first
    what += "; could not be moved aside (" + os::lastError("rename", aside).describe() + ")";
  }
  // A damaged file must not uninstall what it listed: the copy of the last
  // whole write stands in for it, and is put back once a writer holds the lock.
  if (auto good = lastGood(dir)) {
    logFailure("the state file was damaged; using its last good copy", os::refusal("corrupt state file", what));
    return good;
  }
  return os::refusal("corrupt state file", what);
}

// Both files, the state first; the caller holds the exclusive lock. Only a
// state that reads back is written, so the last good copy never takes a
// state its reader would refuse.
os::Status writeUnlocked(const std::string& dir, const Database& database) {
  std::string text = serializeDatabase(database);
  if (auto back = parseDatabase(text, dir); !back) {
    return os::refusal("the state would not read back:", back.error().call);
  }
  if (auto written = files::replaceFile(databasePath(dir), text); !written) return written;
  // Written second, so that it always holds a state that was whole on the disk.
  if (auto kept = files::replaceFile(lastGoodPath(dir), text); !kept) {
    logFailure("the state file's last good copy could not be written", kept.error());
  }
  return {};
}

// Whether the copies a record names are on disk as it names them.
bool copiesThere(const std::string& identifier, const std::string& copy, const std::string& executable) {
  return checkInsideExtension(identifier, copy, false) && checkInsideExtension(identifier, executable, true);
}

}  // namespace

os::Status checkIdentifier(const std::string& identifier) {
  auto refuse = [&](const std::string& why) {
    return os::refusal(quote(identifier), "is not a reverse-DNS name (" + why + ")");
  };
  if (identifier.empty()) return refuse("empty");
  if (identifier.size() > kMaxIdentifier) return refuse("longer than " + std::to_string(kMaxIdentifier) + " characters");
  size_t labels = 0;
  for (size_t start = 0; start <= identifier.size();) {
    size_t end = identifier.find('.', start);
    if (end == std::string::npos) end = identifier.size();
    if (end == start) return refuse("an empty label");
    for (size_t at = start; at < end; ++at) {
      char c = identifier[at];
      bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!allowed) return refuse("only letters, digits, '-' and '.'");
    }
    ++labels;
    start = end + 1;
  }
  if (labels < 2) return refuse("one label");
  return {};
}

os::Result<std::string> stateRoot() {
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
  // The lock files name what runs one per line, and login entries are
  // lines: a path with a control character in it could be named in neither.
  if (std::any_of(root.begin(), root.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return os::refusal("state directory:", "the path holds a control character, which the supervisor's lock files and "
                                           "login entries cannot name (set XDG_STATE_HOME to another directory): " +
                                               root);
  }
  return root;
}

os::Result<std::string> stateDirectory() {
  auto root = stateRoot();
  if (!root) return root.error();
  if (auto made = files::makeDirectories(root.value()); !made) return made.error();
  std::string dir = root.value() + "/orvanta-sysext";
  if (auto mine = os::privateDirectory(dir); !mine) return mine.error();
  return dir;
}

os::Result<std::optional<std::string>> existingStateDirectory() {
  auto root = stateRoot();
  if (!root) return root.error();
  std::string dir = root.value() + "/orvanta-sysext";
  struct stat status {};
  if (os::calls().lstat(dir.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return os::lastError("lstat", dir);
  }
  // It exists: privateDirectory makes nothing, only checks it.
  if (auto mine = os::privateDirectory(dir); !mine) return mine.error();
  return std::optional<std::string>(dir);
}

os::Result<std::string> extensionDirectory(const std::string& identifier) {
  if (auto valid = checkIdentifier(identifier); !valid) return valid.error();
  auto dir = stateDirectory();
  if (!dir) return dir.error();
  std::string extensions = dir.value() + "/extensions";
  std::string own = extensions + "/" + identifier;
  for (const std::string& step : {extensions, own}) {
    if (auto checked = directoryOrNothing(step); !checked) return checked.error();
  }
  return own;
}

os::Status checkInsideExtension(const std::string& identifier, const std::string& path, bool executable) {
  auto dir = extensionDirectory(identifier);
  if (!dir) return dir.error();
  auto copy = copyOf(dir.value(), path, executable);
  if (!copy) return copy.error();
  // No step may be a symlink: the path then is where it says.
  std::vector<std::string> steps = {dir.value(), copy.value()};
  if (executable) {
    steps.push_back(copy.value() + "/Contents");
    steps.push_back(copy.value() + "/Contents/MacOS");
    steps.push_back(path);
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    struct stat status {};
    if (os::calls().lstat(steps[i].c_str(), &status) != 0) return os::lastError("lstat", steps[i]);
    bool last = executable && i + 1 == steps.size();
    if (last ? !S_ISREG(status.st_mode) : !S_ISDIR(status.st_mode)) {
      return os::refusal(last ? "not a regular file:" : "not a directory:", steps[i]);
    }
  }
  return {};
}

os::Result<Database> read() {
  auto dir = existingStateDirectory();
  if (!dir) return dir.error();
  if (!dir.value()) return Database{};  // nothing was ever written; a read makes nothing
  auto lock = os::lockFile(lockPath(*dir.value()), LOCK_SH);
  if (!lock) return lock.error();
  return readUnlocked(*dir.value());
}

os::Result<Record> readRecord(const std::string& identifier) {
  auto database = read();
  if (!database) return database.error();
  auto found = database.value().extensions.find(identifier);
  return found == database.value().extensions.end() ? Record{} : found->second;
}

namespace {

// Runs `work` on the state read under the exclusive lock, with the state
// directory, so that it may write the state back (writeUnlocked).
template <class Work>
auto withStateLocked(Work&& work) -> decltype(work(std::declval<const std::string&>(), std::declval<Database&>())) {
  auto dir = stateDirectory();
  if (!dir) return dir.error();
  auto lock = os::lockFile(lockPath(dir.value()), LOCK_EX);
  if (!lock) return lock.error();
  auto database = readUnlocked(dir.value());
  if (!database) return database.error();
  return work(dir.value(), database.value());
}

// Read-check-modify-write under the exclusive lock; a failed check writes nothing.
os::Status transact(const std::function<os::Status(Database&)>& change) {
  return withStateLocked([&](const std::string& dir, Database& database) -> os::Status {
    if (auto changed = change(database); !changed) return changed;
    return writeUnlocked(dir, database);
  });
}

}  // namespace

os::Status update(const std::function<void(Database&)>& change) {
  return transact([&](Database& database) {
    change(database);
    return os::Status{};
  });
}

os::Result<bool> restore(const Database& remembered) {
  return withStateLocked([&](const std::string& dir, Database& restored) -> os::Result<bool> {
    if (!restored.rebuilt) return false;
    restored.developerMode = remembered.developerMode;
    for (const auto& [identifier, record] : remembered.extensions) {
      auto rebuilt = restored.extensions.find(identifier);
      bool installed = !record.installedPath.empty();
      if (installed && !copiesThere(identifier, record.installedPath, record.executable)) continue;
      if (!installed && rebuilt != restored.extensions.end()) continue;  // the disk knows better
      Record kept = record;
      if (!kept.stagedPath.empty() && !copiesThere(identifier, kept.stagedPath, kept.stagedExecutable)) {
        kept.stagedPath.clear();
        kept.stagedExecutable.clear();
        kept.stagedVersion.clear();
      }
      // The pids as the locks name them now.
      if (rebuilt != restored.extensions.end()) {
        kept.extensionPid = rebuilt->second.extensionPid;
        kept.supervisorPid = rebuilt->second.supervisorPid;
      }
      restored.extensions[identifier] = kept;
    }
    if (auto written = writeUnlocked(dir, restored); !written) return written.error();
    return true;
  });
}

os::Status answer(const std::string& identifier, const char* approval) {
  if (auto valid = checkIdentifier(identifier); !valid) return valid;
  return transact([&](Database& database) -> os::Status {
    auto found = database.extensions.find(identifier);
    bool asked = found != database.extensions.end() &&
                 (found->second.approval == approvalPending || !found->second.installedPath.empty());
    if (!asked) return os::refusal(identifier + ":", "no request waits for it and it is not installed");
    found->second.approval = approval;
    return {};
  });
}

os::Status setLogLevel(const std::string& identifier, const std::string& level) {
  if (auto valid = checkIdentifier(identifier); !valid) return valid;
  return transact([&](Database& database) -> os::Status {
    auto found = database.extensions.find(identifier);
    if (found == database.extensions.end() || found->second.installedPath.empty()) {
      return os::refusal(identifier + ":", "is not installed");
    }
    found->second.logLevel = level;
    return {};
  });
}

}  // namespace sysext
