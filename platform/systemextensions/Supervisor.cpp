#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/camerasystem/transport/Runtime.h"
#include "platform/os/os.h"
#include "platform/systemextensions/ExtensionLog.h"
#include "platform/systemextensions/ExtensionService.h"
#include "platform/systemextensions/Files.h"
#include "platform/systemextensions/Liveness.h"
#include "platform/systemextensions/LoginStart.h"
#include "platform/systemextensions/Processes.h"
#include "platform/systemextensions/Store.h"

namespace sysext {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::atomic<bool> gStop{false};

void onTerminate(int) { gStop = true; }

// How a wait status ended a process, for the log and `sysextctl log`.
std::string describeEnd(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return "was killed by " + (name ? "SIG" + std::string(name) : "signal " + std::to_string(WTERMSIG(status)));
  }
  return "ended with wait status " + std::to_string(status);
}

// Asks our child to end, then makes it; reaps it and gives its wait status.
int terminateChild(pid_t pid) {
  os::calls().kill(pid, SIGTERM);
  Deadline deadline(seconds(2));
  int status = 0;
  for (;;) {
    if (os::calls().waitpid(pid, &status, WNOHANG) == pid) return status;
    if (deadline.passed()) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  os::calls().kill(pid, SIGKILL);
  os::retryInterrupted([&] { return os::calls().waitpid(pid, &status, 0); });
  return status;
}

// The supervisor of one extension (orvanta-sysextd). Single-threaded.
class Supervisor {
 public:
  Supervisor(std::string identifier, std::string dir)
      : identifier_(std::move(identifier)), dir_(std::move(dir)), log_(dir_ + "/" + extensionLogName) {}

  int run() {
    auto lock = claimLock(dir_ + "/" + supervisorLockName);
    if (!lock) {
      if (lock.error().code == EWOULDBLOCK) {
        // Not a failure, but said, so that a unit that ends at once is explained.
        auto holder = lockHolder(dir_ + "/" + supervisorLockName);
        pid_t pid = holder ? holder.value().pid : 0;
        std::string who = pid > 0 ? "pid " + std::to_string(pid) : "another process";
        std::fprintf(stderr, "orvanta-sysextd: %s: already supervised by %s; nothing to do\n", identifier_.c_str(),
                     who.c_str());
        return 0;
      }
      say("cannot supervise " + identifier_ + ": " + lock.error().describe());
      return 1;
    }
    struct sigaction action {};
    action.sa_handler = onTerminate;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    // A supervisor that cannot record itself would be started again and again.
    bool installed = false;
    auto recorded = update([&](Database& database) {
      auto found = database.extensions.find(identifier_);
      installed = found != database.extensions.end() &&
                  (!found->second.installedPath.empty() || !found->second.stagedPath.empty());
      if (installed) found->second.supervisorPid = ::getpid();
    });
    if (!recorded) {
      say("cannot supervise " + identifier_ + ": " + recorded.error().describe());
      return 1;
    }
    if (!installed) {
      say("nothing to supervise: " + identifier_ + " is not installed");
      return 1;
    }
    say("supervises " + identifier_ + " as pid " + std::to_string(::getpid()));
    for (;; std::this_thread::sleep_for(milliseconds(100))) {
      drain();
      if (gStop) {
        stopChild("the supervisor was asked to stop");
        return 0;
      }
      reapChild();
      watchChild();
      endRestartOnceServing();
      if (auto ended = step()) return *ended;
    }
  }

 private:
  // One poll: an exit code when the supervisor is done.
  std::optional<int> step() {
    auto database = read();
    if (!database || database.value().rebuilt) {
      // An unreadable state says nothing about the extension: what runs
      // keeps running, and the state is put back from what this supervisor
      // last read and what is installed. Said once.
      if (!stateFailing_) {
        say(!database ? "cannot read the state; keeps what runs: " + database.error().describe()
                      : std::string("cannot read the state; keeps what runs and rebuilds it from the installed copies"));
      }
      stateFailing_ = true;
      auto restored = restore(remembered_.value_or(Database{}));
      if (restored && restored.value()) say("the state is restored from what it last read and the installed copies");
      return std::nullopt;
    }
    stateFailing_ = false;
    remembered_ = database.value();
    auto found = database.value().extensions.find(identifier_);
    if (found == database.value().extensions.end()) {
      stopChild(identifier_ + " was forgotten");
      return 0;
    }
    Record record = found->second;
    if (record.state == stateUninstalling) {
      stopChild(identifier_ + " is being removed");
      if (auto removed = removeExtension(identifier_); !removed) {
        say(identifier_ + " could not be removed: " + removed.error().describe());
      }
      return 0;
    }
    bool staged = record.removeStaged || !record.stagedPath.empty();
    if (SupervisorPolicy::applyStagedNow(staged, [&] { return cameraInUse(child_); })) return applyStaged(record);
    if (child_ && record.executable != childExecutable_) stopChild("it was replaced");  // while idle
    // A new log level takes a restart, which waits, as a staged change does,
    // until no reader streams.
    if (child_ && record.logLevel != childLogLevel_) {
      if (SupervisorPolicy::applyStagedNow(true, [&] { return cameraInUse(child_); })) {
        stopChild("its log level is now " + (record.logLevel.empty() ? "the default" : record.logLevel));
      } else if (!levelWaits_) {
        say("the log level " + (record.logLevel.empty() ? "default" : record.logLevel) +
            " applies once the camera is idle");
        levelWaits_ = true;
      }
    }
    if (!child_ && !record.executable.empty() && nextStart_.passed()) start(record.executable, record.logLevel);
    return std::nullopt;
  }

  std::optional<int> applyStaged(const Record& record) {
    stopChild("a staged change waits");
    if (record.removeStaged) {
      if (auto removed = removeExtension(identifier_); !removed) {
        say(identifier_ + " could not be removed: " + removed.error().describe());
      }
      return 0;
    }
    auto applied = update([&](Database& changed) {
      Record& entry = changed.extensions[identifier_];
      entry.installedPath = entry.stagedPath;
      entry.executable = entry.stagedExecutable;
      entry.version = entry.stagedVersion;
      entry.stagedPath.clear();
      entry.stagedExecutable.clear();
      entry.stagedVersion.clear();
      entry.state = stateEnabled;
    });
    if (!applied) {
      // Trying again every poll would only fail again.
      say("cannot apply the staged change: " + applied.error().describe());
      return 1;
    }
    say("applied the staged version " + record.stagedVersion);
    if (!record.installedPath.empty() && record.installedPath != record.stagedPath) {
      os::Status removed = checkInsideExtension(identifier_, record.installedPath, false);
      if (removed) removed = files::removeTree(record.installedPath);
      if (!removed) say("the replaced copy could not be removed: " + removed.error().describe());
    }
    nextStart_ = Deadline(milliseconds(0));
    return std::nullopt;
  }

  void start(const std::string& executable, const std::string& logLevel) {
    childExecutable_ = executable;
    childLogLevel_ = logLevel;
    policy_.started();
    auto started = spawnChild(executable, logLevel);
    if (started) {
      child_ = started.value();
      startFailing_ = false;
      levelWaits_ = false;
      nextProbe_ = Deadline(kProbeEvery);
      silentProbes_ = 0;
      say("started " + executable + " as pid " + std::to_string(child_));
      record(child_, std::nullopt);
      return;
    }
    nextStart_ = Deadline(policy_.startFailed());
    // Said once, not at every retry.
    if (startFailing_) return;
    startFailing_ = true;
    std::string why = "could not be started: " + started.error().describe();
    say(why);
    record(0, why);
  }

  // Starts the extension holding its lock, its output into our pipe.
  os::Result<pid_t> spawnChild(const std::string& executable, const std::string& logLevel) {
    if (auto inside = checkInsideExtension(identifier_, executable, true); !inside) return inside.error();
    std::string lockPath = dir_ + "/" + extensionLockName;
    auto lock = takeLock(lockPath);
    if (!lock && lock.error().code == EWOULDBLOCK) {
      // An extension of an earlier supervisor still runs: it goes first.
      auto earlier = lockHolder(lockPath);
      say("stops an earlier extension process" +
          (earlier && earlier.value().pid > 0 ? " " + std::to_string(earlier.value().pid) : std::string()));
      if (auto stopped = stopHolder(lockPath); !stopped) return stopped.error();
      lock = takeLock(lockPath);
    }
    if (!lock) return lock.error();
    const os::Calls& kernel = os::calls();
    int ends[2];
    if (kernel.pipe(ends) != 0) return os::lastError("pipe");
    os::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    kernel.fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
    // Room for a burst between two polls; a smaller pipe only means the
    // extension waits a little when it writes a lot.
    kernel.fcntl(readEnd.get(), F_SETPIPE_SZ, static_cast<int>(ExtensionLog::kCap));
    // The pipe is named as the journal's stream, so the extension puts each
    // line's level in front ("<N>"), as it does for the journal; and the
    // log level the user set for it, if any.
    std::vector<std::string> environment;
    struct stat pipe {};
    if (kernel.fstat(writeEnd.get(), &pipe) == 0) {
      environment.push_back("JOURNAL_STREAM=" + std::to_string(pipe.st_dev) + ":" + std::to_string(pipe.st_ino));
    }
    if (!logLevel.empty()) environment.push_back("ORVANTA_LOG_LEVEL=" + logLevel);
    auto pid = spawnHolding(executable, lock.value(), writeEnd.get(), environment);
    if (!pid) return pid.error();
    if (auto named = nameHolder(lock.value().get(), lockPath, pid.value(), executable); !named) {
      say("the extension's lock could not name it: " + named.error().describe());
    }
    output_ = std::move(readEnd);
    return pid;
  }

  // The extension's output so far, into the log.
  void drain() {
    if (!output_) return;
    char chunk[64 * 1024];
    for (;;) {
      ssize_t got = os::retryInterrupted([&] { return os::calls().read(output_.get(), chunk, sizeof chunk); });
      if (got > 0) {
        log_.output(std::string_view(chunk, static_cast<size_t>(got)));
        continue;
      }
      if (got == 0) {
        output_.reset();  // every writer is gone
        log_.flushOutput();
      }
      return;
    }
  }

  // It died: restart it at once, then waiting longer each time it dies young;
  // a stable run resets the wait.
  void reapChild() {
    int status = 0;
    if (!child_ || os::calls().waitpid(child_, &status, WNOHANG) != child_) return;
    drain();
    milliseconds wait = policy_.died();
    nextStart_ = Deadline(wait);
    announceRestart();
    std::string end = "pid " + std::to_string(child_) + " " + describeEnd(status);
    child_ = 0;
    say(end + "; restarting in " + std::to_string(wait.count()) + " ms");
    record(0, end);
  }

  // An extension that accepts connections but no longer answers them is
  // hung (stopped, deadlocked): its readers and producer wait on it for
  // nothing. After kSilentProbes probes in a row without an answer it is
  // killed, and reapChild restarts it.
  void watchChild() {
    if (!child_ || !nextProbe_.passed()) return;
    nextProbe_ = Deadline(kProbeEvery);
    Liveness heard = probeProvider(child_, kProbeTimeout);
    silentProbes_ = heard == Liveness::silent ? silentProbes_ + 1 : 0;
    if (silentProbes_ == 0) return;
    if (silentProbes_ < kSilentProbes) {
      say("pid " + std::to_string(child_) + " did not answer a greeting within " +
          std::to_string(kProbeTimeout.count()) + " ms (" + std::to_string(silentProbes_) + " of " +
          std::to_string(kSilentProbes) + ")");
      return;
    }
    silentProbes_ = 0;
    say("pid " + std::to_string(child_) + " stopped answering (" + std::to_string(kSilentProbes) +
        " greetings in a row unanswered for " + std::to_string(kProbeTimeout.count()) + " ms each); restarting it");
    announceRestart();
    os::calls().kill(child_, SIGKILL);
  }

  // Clients that look for the camera while it is started again wait for it
  // instead of finding none, until the new one serves.
  void announceRestart() {
    restartEnds_ = Deadline(kRestartAnnouncedAtMost);
    if (restartAnnounced_) return;
    auto announced = cmio::runtime::announceRestart(identifier_);
    if (announced) {
      restartAnnounced_ = std::move(announced.value());
    } else {
      say("clients cannot be told of the restart: " + announced.error().describe());
    }
  }
  void endRestartOnceServing() {
    if (!restartAnnounced_) return;
    // Greeted, as a client would be: a provider has its lock before its socket.
    if ((child_ && probeProvider(child_, kProbeTimeout) == Liveness::answered) || restartEnds_.passed()) {
      restartAnnounced_.reset();
    }
  }

  void stopChild(const std::string& why) {
    if (!child_) return;
    int status = terminateChild(child_);
    drain();
    output_.reset();
    std::string end = "stopped pid " + std::to_string(child_) + " (" + why + "); it " + describeEnd(status);
    child_ = 0;
    say(end);
    record(0, end);
  }

  // The running extension's pid, and how the last one ended, for the reader.
  void record(pid_t pid, const std::optional<std::string>& lastExit) {
    auto recorded = update([&](Database& database) {
      auto found = database.extensions.find(identifier_);
      if (found == database.extensions.end()) return;
      found->second.extensionPid = pid;
      // Kept short, well within what reading the state accepts.
      if (lastExit) found->second.lastExit = (utcTime(false) + " " + *lastExit).substr(0, 1024);
    });
    if (!recorded) say("the extension's process could not be recorded: " + recorded.error().describe());
  }

  // Into the log, and on stderr for a supervisor that was not detached.
  void say(const std::string& line) {
    log_.note(line);
    std::fprintf(stderr, "orvanta-sysextd: %s: %s\n", identifier_.c_str(), line.c_str());
  }

  std::string identifier_;
  std::string dir_;
  ExtensionLog log_;
  pid_t child_ = 0;
  std::string childExecutable_;
  std::string childLogLevel_;
  bool levelWaits_ = false;
  os::UniqueFd output_;
  Deadline nextStart_{milliseconds(0)};
  SupervisorPolicy policy_;
  bool startFailing_ = false;
  bool stateFailing_ = false;
  std::optional<Database> remembered_;  // the last state read whole
  static constexpr milliseconds kProbeEvery{2000};
  static constexpr milliseconds kProbeTimeout{2000};
  static constexpr int kSilentProbes = 3;
  Deadline nextProbe_{kProbeEvery};
  int silentProbes_ = 0;
  os::UniqueFd restartAnnounced_;
  static constexpr milliseconds kRestartAnnouncedAtMost{15000};
  Deadline restartEnds_{milliseconds(0)};
};

// A damaged state file is refused once and moved aside; read again, the
// state comes from its last good copy or what is installed, which is what
// a supervisor started at login must find.
os::Result<Database> readAtStart() {
  auto database = read();
  if (database) return database;
  logFailure("orvanta-sysextd cannot read the state; reads it again", database.error());
  return read();
}

}  // namespace

int supervise(const std::string& identifier) {
  auto dir = extensionDirectory(identifier);
  auto database = dir ? readAtStart() : os::Result<Database>(dir.error());
  auto record = database ? os::Result<Record>(database.value().extensions[identifier]) : database.error();
  if (!record) {
    logFailure("orvanta-sysextd cannot supervise " + identifier, record.error());
    return 1;
  }
  // Nothing is made for what is not installed (it is checked again under the lock).
  if (record.value().installedPath.empty() && record.value().stagedPath.empty()) {
    logFailure("orvanta-sysextd has nothing to supervise", os::refusal(identifier, "is not installed"));
    return 1;
  }
  if (auto made = files::makeDirectories(dir.value()); !made) {
    logFailure("orvanta-sysextd cannot supervise " + identifier, made.error());
    return 1;
  }
  return Supervisor(identifier, dir.value()).run();
}

int superviseAll() {
  auto database = readAtStart();
  if (!database) {
    logFailure("orvanta-sysextd cannot read what is installed", database.error());
    return 1;
  }
  std::vector<std::string> installed;
  for (const auto& [identifier, record] : database.value().extensions) {
    if (!record.installedPath.empty() || !record.stagedPath.empty()) installed.push_back(identifier);
  }
  if (installed.empty()) {
    std::fprintf(stderr, "orvanta-sysextd: no system extension is installed\n");
    return 0;
  }
  if (installed.size() == 1) return supervise(installed.front());
  // One process each, so that each keeps its own lock, child and signals.
  std::vector<pid_t> children;
  for (const std::string& identifier : installed) {
    pid_t child = ::fork();
    if (child == 0) ::_exit(supervise(identifier));
    if (child < 0) {
      logFailure("orvanta-sysextd cannot supervise " + identifier, os::lastError("fork"));
      continue;
    }
    children.push_back(child);
  }
  struct sigaction action {};
  action.sa_handler = onTerminate;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  int result = children.size() == installed.size() ? 0 : 1;
  bool forwarded = false;
  while (!children.empty()) {
    if (gStop && !forwarded) {
      for (pid_t child : children) os::calls().kill(child, SIGTERM);
      forwarded = true;
    }
    int status = 0;
    pid_t ended = os::calls().waitpid(-1, &status, WNOHANG);
    if (ended > 0) {
      std::erase(children, ended);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result = 1;
      continue;
    }
    if (ended < 0 && errno != EINTR) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return result;
}

os::Status resetAll() {
  auto dir = stateDirectory();
  if (!dir) {
    // Nothing in a state directory that is refused is touched, but the login
    // entries are not in it: they go, so nothing starts from it at login.
    (void)login::unregisterSupervisor();
    return dir.error();
  }
  // Everything is tried; the first failure is reported at the end.
  os::Status first;
  auto keep = [&](os::Status status) {
    if (first && !status) first = std::move(status);
  };
  std::set<std::string> identifiers;
  auto database = read();  // a corrupt file is moved aside; what runs still goes
  if (database) {
    for (const auto& entry : database.value().extensions) identifiers.insert(entry.first);
  } else {
    keep(database.error());
  }
  std::string extensions = dir.value() + "/extensions";
  if (auto listed = files::entries(extensions); listed) {
    for (const std::string& name : listed.value()) {
      if (checkIdentifier(name)) identifiers.insert(name);
    }
  } else if (listed.error().code != ENOENT) {
    keep(listed.error());
  }
  for (const std::string& identifier : identifiers) {
    auto own = extensionDirectory(identifier);
    if (!own) {
      keep(own.error());
      continue;
    }
    // The supervisor first, so it does not start the extension again.
    keep(stopHolder(own.value() + "/" + supervisorLockName));
    keep(stopHolder(own.value() + "/" + extensionLockName));
  }
  // The record goes even when some files stay, so nothing is left running.
  keep(files::removeTree(extensions));
  keep(update([](Database& changed) { changed = Database{}; }));
  keep(login::unregisterSupervisor());
  return first;
}

}  // namespace sysext
