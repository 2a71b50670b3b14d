#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/os/os.h"
#include "platform/systemextensions/ExtensionService.h"
#include "platform/systemextensions/Files.h"
#include "platform/systemextensions/Store.h"

extern char** environ;

namespace sysext {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::atomic<bool> gStop{false};

void onTerminate(int) { gStop = true; }

// Asks a process to end, then makes it. Reaps it when it is our child.
void terminate(pid_t pid, bool child) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  Deadline deadline(seconds(2));
  for (;;) {
    bool gone = child ? ::waitpid(pid, nullptr, WNOHANG) == pid : !alive(pid);
    if (gone) return;
    if (deadline.passed()) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  if (child) ::waitpid(pid, nullptr, 0);
}

os::Result<pid_t> spawn(const std::string& executable) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv = {const_cast<char*>(executable.c_str()), nullptr};
  pid_t pid = 0;
  int failed = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return os::Error{failed, "posix_spawn", executable};
  return pid;
}

}  // namespace

int supervise(const std::string& identifier) {
  auto dir = extensionDirectory(identifier);
  if (!dir) {
    logFailure("orvanta-sysextd cannot supervise " + identifier, dir.error());
    return 0;
  }
  if (auto made = files::makeDirectories(dir.value()); !made) {
    logFailure("orvanta-sysextd cannot supervise " + identifier, made.error());
    return 0;
  }
  auto lock = os::lockFile(dir.value() + "/supervisor.lock", LOCK_EX | LOCK_NB);
  if (!lock) {
    if (lock.error().code != EWOULDBLOCK) logFailure("orvanta-sysextd cannot supervise " + identifier, lock.error());
    return 0;  // EWOULDBLOCK: another supervisor keeps it
  }

  struct sigaction action {};
  action.sa_handler = onTerminate;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  // A supervisor that cannot record itself would be started again and again.
  if (auto recorded = update([&](Database& database) { database.extensions[identifier].supervisorPid = ::getpid(); });
      !recorded) {
    logFailure("orvanta-sysextd cannot supervise " + identifier, recorded.error());
    return 0;
  }

  pid_t child = 0;
  std::string childExecutable;
  Deadline youth(RestartBackoff::kStableRun);
  Deadline nextStart(milliseconds(0));
  RestartBackoff backoff;
  bool spawnFailing = false;
  auto setExtensionPid = [&](pid_t pid) {
    auto recorded = update([&](Database& database) {
      auto found = database.extensions.find(identifier);
      if (found != database.extensions.end()) found->second.extensionPid = pid;
    });
    if (!recorded) logFailure("the extension's process could not be recorded", recorded.error());
  };
  auto stopChild = [&] {
    terminate(child, true);
    child = 0;
    setExtensionPid(0);
  };

  for (;; std::this_thread::sleep_for(milliseconds(100))) {
    if (gStop) {
      stopChild();
      return 0;
    }
    if (child && ::waitpid(child, nullptr, WNOHANG) == child) {
      // It died: restart it, waiting longer each time it dies young.
      nextStart = Deadline(backoff.afterDeath(!youth.passed()));
      child = 0;
      setExtensionPid(0);
    }
    auto database = read();
    if (!database) {
      // Without its state it cannot tell what to run: it ends, as it does
      // when the extension is removed.
      logFailure("orvanta-sysextd stops supervising " + identifier, database.error());
      stopChild();
      return 0;
    }
    auto found = database.value().extensions.find(identifier);
    if (found == database.value().extensions.end()) {
      stopChild();
      return 0;
    }
    Record record = found->second;
    if (record.state == stateUninstalling) {
      stopChild();
      if (auto removed = removeExtension(identifier); !removed) {
        logFailure(identifier + " could not be removed", removed.error());
      }
      return 0;
    }
    bool staged = record.removeStaged || !record.stagedPath.empty();
    if (staged && !cameraInUse(child)) {
      stopChild();
      if (record.removeStaged) {
        if (auto removed = removeExtension(identifier); !removed) {
          logFailure(identifier + " could not be removed", removed.error());
        }
        return 0;
      }
      auto applied = update([&](Database& changed) {
        Record& entry = changed.extensions[identifier];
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
        logFailure("orvanta-sysextd cannot apply the staged change of " + identifier, applied.error());
        return 0;
      }
      if (!record.installedPath.empty() && record.installedPath != record.stagedPath) {
        if (auto removed = files::removeTree(record.installedPath); !removed) {
          logFailure("the replaced copy of " + identifier + " could not be removed", removed.error());
        }
      }
      nextStart = Deadline(milliseconds(0));
      continue;
    }
    if (child && record.executable != childExecutable) stopChild();  // replaced while idle
    if (!child && !record.executable.empty() && nextStart.passed()) {
      auto started = spawn(record.executable);
      childExecutable = record.executable;
      youth = Deadline(RestartBackoff::kStableRun);
      if (started) {
        child = started.value();
        spawnFailing = false;
        setExtensionPid(child);
      } else {
        // Said once, not at every retry.
        if (!spawnFailing) logFailure(identifier + " could not be started", started.error());
        spawnFailing = true;
        nextStart = Deadline(backoff.afterFailedStart());
      }
    }
  }
}

os::Status resetAll() {
  auto database = read();
  if (!database) return database.error();
  for (const auto& [identifier, record] : database.value().extensions) {
    terminate(record.supervisorPid, false);
    terminate(record.extensionPid, false);
  }
  auto dir = stateDirectory();
  if (!dir) return dir.error();
  // The record goes even when some files stay, so nothing is left running.
  os::Status removed = files::removeTree(dir.value() + "/extensions");
  os::Status cleared = update([](Database& changed) { changed = Database{}; });
  return removed ? cleared : removed;
}

}  // namespace sysext
