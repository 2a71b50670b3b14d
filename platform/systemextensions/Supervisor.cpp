#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/os/os.h"
#include "platform/systemextensions/ExtensionService.h"
#include "platform/systemextensions/Store.h"

extern char** environ;

namespace sysext {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::atomic<bool> gStop{false};

void onTerminate(int) { gStop = true; }

// Asks a process to end, then makes it. Reaps it when it is our child.
void terminate(pid_t pid, bool child) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    bool gone = child ? ::waitpid(pid, nullptr, WNOHANG) == pid : !alive(pid);
    if (gone) return;
    if (Clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  if (child) ::waitpid(pid, nullptr, 0);
}

pid_t spawn(const std::string& executable) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv = {const_cast<char*>(executable.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

int supervise(const std::string& identifier) {
  std::string dir = extensionDirectory(identifier);
  std::error_code error;
  fs::create_directories(dir, error);
  os::UniqueFd lock(::open((dir + "/supervisor.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return 0;  // another supervisor keeps it

  struct sigaction action {};
  action.sa_handler = onTerminate;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  update([&](Database& database) { database.extensions[identifier].supervisorPid = ::getpid(); });

  pid_t child = 0;
  std::string childExecutable;
  auto startedAt = Clock::now();
  auto nextStart = Clock::now();
  auto backoff = std::chrono::milliseconds(500);
  auto setExtensionPid = [&](pid_t pid) {
    update([&](Database& database) {
      auto found = database.extensions.find(identifier);
      if (found != database.extensions.end()) found->second.extensionPid = pid;
    });
  };
  auto stopChild = [&] {
    terminate(child, true);
    child = 0;
    setExtensionPid(0);
  };

  for (;; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    if (gStop) {
      stopChild();
      return 0;
    }
    if (child && ::waitpid(child, nullptr, WNOHANG) == child) {
      // It died: restart it, waiting longer each time it dies young.
      bool young = Clock::now() - startedAt < std::chrono::seconds(5);
      backoff = young ? std::min(backoff * 2, std::chrono::milliseconds(8000)) : std::chrono::milliseconds(500);
      nextStart = Clock::now() + backoff;
      child = 0;
      setExtensionPid(0);
    }
    Database database = read();
    auto found = database.extensions.find(identifier);
    if (found == database.extensions.end()) {
      stopChild();
      return 0;
    }
    Record record = found->second;
    if (record.state == stateUninstalling) {
      stopChild();
      removeExtension(identifier);
      return 0;
    }
    bool staged = record.removeStaged || !record.stagedPath.empty();
    if (staged && !cameraInUse(child)) {
      stopChild();
      if (record.removeStaged) {
        removeExtension(identifier);
        return 0;
      }
      update([&](Database& changed) {
        Record& entry = changed.extensions[identifier];
        entry.installedPath = entry.stagedPath;
        entry.executable = entry.stagedExecutable;
        entry.version = entry.stagedVersion;
        entry.stagedPath.clear();
        entry.stagedExecutable.clear();
        entry.stagedVersion.clear();
        entry.state = stateEnabled;
      });
      if (!record.installedPath.empty() && record.installedPath != record.stagedPath) {
        fs::remove_all(record.installedPath, error);
      }
      nextStart = Clock::now();
      continue;
    }
    if (child && record.executable != childExecutable) stopChild();  // replaced while idle
    if (!child && !record.executable.empty() && Clock::now() >= nextStart) {
      child = spawn(record.executable);
      childExecutable = record.executable;
      startedAt = Clock::now();
      if (child) {
        setExtensionPid(child);
      } else {
        nextStart = Clock::now() + backoff;
      }
    }
  }
}

void resetAll() {
  Database database = read();
  for (const auto& [identifier, record] : database.extensions) {
    terminate(record.supervisorPid, false);
    terminate(record.extensionPid, false);
  }
  std::string dir = stateDirectory();
  if (dir.empty()) return;
  std::error_code error;
  fs::remove_all(dir + "/extensions", error);
  update([](Database& changed) { changed = Database{}; });
}

}  // namespace sysext
