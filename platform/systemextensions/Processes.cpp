#include "platform/systemextensions/Processes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "platform/systemextensions/ExtensionService.h"

extern char** environ;

namespace sysext {
namespace {

using std::chrono::milliseconds;

constexpr pid_t kMaxPid = 4194304;  // PID_MAX_LIMIT
constexpr size_t kMaxContent = 8192;

// "<pid>\n<executable>\n" as a holder wrote it; a pid of 0 when it is not
// (yet) that.
void parseContent(const std::string& content, Holder& holder) {
  size_t end = content.find('\n');
  if (end == std::string::npos || end == 0 || end > 7) return;
  pid_t pid = 0;
  for (size_t i = 0; i < end; ++i) {
    if (content[i] < '0' || content[i] > '9') return;
    pid = pid * 10 + (content[i] - '0');
  }
  if (pid <= 0 || pid > kMaxPid) return;
  holder.pid = pid;
  size_t next = content.find('\n', end + 1);
  if (next != std::string::npos) holder.executable = content.substr(end + 1, next - end - 1);
}

}  // namespace

os::Result<Holder> lockHolder(const std::string& path) {
  auto probe = os::probeLock(path);
  if (!probe) {
    if (probe.error().code == ENOENT && probe.error().call == "open") return Holder{};
    return probe.error();
  }
  if (!probe.value().held) return Holder{};  // nobody holds it; closing the probe frees it again
  const os::Calls& kernel = os::calls();
  os::UniqueFd fd = std::move(probe.value().fd);
  Holder holder;
  holder.held = true;
  std::string content;
  char chunk[512];
  while (content.size() < kMaxContent) {
    ssize_t got = os::retryInterrupted([&] { return kernel.read(fd.get(), chunk, sizeof chunk); });
    if (got < 0) return os::lastError("read", path);
    if (got == 0) break;
    content.append(chunk, static_cast<size_t>(got));
  }
  parseContent(content, holder);
  return holder;
}

os::Result<os::UniqueFd> takeLock(const std::string& path) { return os::takeLockFile(path, std::chrono::seconds(1)); }

os::Result<os::UniqueFd> claimLock(const std::string& path) {
  auto lock = takeLock(path);
  if (!lock) return lock;
  if (auto named = nameHolder(lock.value().get(), path, ::getpid()); !named) return named.error();
  return lock;
}

os::Status nameHolder(int fd, const std::string& path, pid_t pid, const std::string& executable) {
  const os::Calls& kernel = os::calls();
  if (kernel.ftruncate(fd, 0) != 0) return os::lastError("ftruncate", path);
  std::string content = std::to_string(pid) + "\n" + executable + "\n";
  return os::writeAll(fd, content.data(), content.size(), path);
}

// The pidfd syscalls are exempt from the os table (see docs/architecture.md)
// and called directly, as glibc 2.36's wrappers lack C linkage in C++.
bool signalHolder(const std::string& path, int signal) {
  auto first = lockHolder(path);
  if (!first || !first.value().held || first.value().pid <= 0) return false;
  pid_t pid = first.value().pid;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0 && errno != ENOSYS) return false;  // ESRCH: gone already
  os::UniqueFd owned(pidfd);
  // The pidfd stays with the process it was opened for. If the holder still
  // holds the lock now, that process is it; a pid reused in between fails here.
  auto again = lockHolder(path);
  if (!again || !again.value().held || again.value().pid != pid) return false;
  if (owned) return ::syscall(SYS_pidfd_send_signal, owned.get(), signal, nullptr, 0) == 0;
  return os::calls().kill(pid, signal) == 0;  // a kernel without pidfds
}

os::Status stopHolder(const std::string& path, milliseconds grace) {
  bool asked = false;
  Deadline polite(grace);
  for (;;) {
    auto holder = lockHolder(path);
    if (!holder) return holder.error();
    if (!holder.value().held) return {};
    // Asked again until it has named itself.
    if (!asked) asked = signalHolder(path, SIGTERM);
    if (polite.passed()) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  Deadline hard(std::chrono::seconds(2));
  for (;;) {
    auto holder = lockHolder(path);
    if (!holder) return holder.error();
    if (!holder.value().held) return {};
    if (hard.passed()) return os::refusal("still held after SIGKILL:", path);
    signalHolder(path, SIGKILL);
    std::this_thread::sleep_for(milliseconds(10));
  }
}

os::Result<pid_t> spawnHolding(const std::string& executable, const os::UniqueFd& lock, int output,
                               const std::vector<std::string>& environment) {
  constexpr int kLockFd = 3;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  for (int fd : {1, 2}) {
    if (output >= 0) {
      posix_spawn_file_actions_adddup2(&actions, output, fd);
    } else {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
    }
  }
  // dup2 onto itself clears close-on-exec as well.
  posix_spawn_file_actions_adddup2(&actions, lock.get(), kLockFd);
  std::vector<char*> argv = {const_cast<char*>(executable.c_str()), nullptr};
  // Ours, with `environment`'s NAME=value entries in place of any of the same name.
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  for (char** entry = environ; *entry; ++entry) {
    std::string_view inherited = *entry;
    bool replaced = std::any_of(environment.begin(), environment.end(), [&](const std::string& given) {
      size_t name = given.find('=');
      return inherited.substr(0, name + 1) == std::string_view(given).substr(0, name + 1);
    });
    if (!replaced) envp.push_back(*entry);
  }
  envp.push_back(nullptr);
  pid_t pid = 0;
  int failed = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return os::Error{failed, "posix_spawn", executable};
  return pid;
}

}  // namespace sysext
