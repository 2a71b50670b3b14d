#include "platform/camerasystem/transport/Runtime.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace cmio::runtime {
namespace {

constexpr std::string_view kProviderPrefix = "provider-";
constexpr std::string_view kSocketSuffix = ".sock";
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kRestartPrefix = "restart-";

bool fillAddress(const std::string& path, sockaddr_un& address) {
  if (path.size() >= sizeof address.sun_path) return false;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

os::Result<std::string> directory() { return directory(kSessionRuntimeBase); }

os::Result<std::string> directory(const std::string& sessionRuntimeBase) {
  std::string path;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Without the variable (su, cron, an ssh session without a login
  // manager), the directory the user's session has, if it has one, is what
  // a camera started in that session used.
  std::string session = sessionRuntimeBase + "/" + std::to_string(::getuid());
  struct stat sessionStatus {};
  bool sessionRuntime = !(runtime && runtime[0] == '/') && os::calls().lstat(session.c_str(), &sessionStatus) == 0 &&
                        S_ISDIR(sessionStatus.st_mode) && sessionStatus.st_uid == ::getuid() &&
                        (sessionStatus.st_mode & 0077) == 0;
  if (sessionRuntime) runtime = session.c_str();
  if (runtime && runtime[0] == '/') {
    path = std::string(runtime) + "/orvanta-camera";
  } else {
    // Under the user's own state directory, which no other user can create
    // first, as anyone can a name in /tmp.
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    if (home.empty() || home[0] != '/') {
      // A service started without HOME still has one in the user database.
      struct passwd entry {};
      struct passwd* found = nullptr;
      std::vector<char> buffer(16384);
      if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        home = found->pw_dir;
      }
    }
    std::string root;
    if (state && state[0] == '/') {
      root = state;
    } else if (!home.empty() && home[0] == '/') {
      root = home + "/.local/state";
    } else {
      return os::refusal("runtime directory:",
                         "none of XDG_RUNTIME_DIR, XDG_STATE_HOME and HOME is an absolute path, and the user "
                         "database gives no home directory");
    }
    path = root + "/orvanta-camera/run";
  }
  // Every provider's socket path must fit in sun_path.
  constexpr size_t kLongestName = sizeof("/provider-4194304.sock") - 1;
  constexpr size_t kLongest = sizeof(sockaddr_un::sun_path) - 1 - kLongestName;
  if (path.size() > kLongest) {
    return os::refusal("runtime directory too long for socket paths (more than " + std::to_string(kLongest) +
                           " bytes; set XDG_RUNTIME_DIR to a shorter directory):",
                       path);
  }
  if (!runtime || runtime[0] != '/') {
    std::string parent = path.substr(0, path.rfind('/'));
    // Missing directories above are made private, as XDG asks of the state directory.
    for (size_t at = parent.find('/', 1); at != std::string::npos; at = parent.find('/', at + 1)) {
      std::string step = parent.substr(0, at);
      if (os::calls().mkdir(step.c_str(), 0700) != 0 && errno != EEXIST) return os::lastError("mkdir", step);
    }
    if (os::Status mine = os::privateDirectory(parent); !mine) return mine.error();
  }
  if (os::Status made = os::privateDirectory(path); !made) return made.error();
  return path;
}

std::string providerSocketName(pid_t pid) {
  return std::string(kProviderPrefix) + std::to_string(pid) + std::string(kSocketSuffix);
}

std::string providerLockName(pid_t pid) {
  return std::string(kProviderPrefix) + std::to_string(pid) + std::string(kLockSuffix);
}

pid_t providerOfSocket(const std::string& socketPath) {
  std::string_view name = socketPath;
  name = name.substr(name.rfind('/') + 1);
  if (name.rfind(kProviderPrefix, 0) != 0 || !endsWith(name, kSocketSuffix)) return 0;
  std::string digits(name.substr(kProviderPrefix.size(), name.size() - kProviderPrefix.size() - kSocketSuffix.size()));
  if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return 0;
  return static_cast<pid_t>(std::stol(digits));
}

os::Result<os::UniqueFd> lockDevice(const std::string& deviceUUID) {
  auto dir = directory();
  if (!dir) return dir.error();
  auto lock = os::lockFile(dir.value() + "/device-" + deviceUUID + ".lock", LOCK_EX | LOCK_NB);
  if (!lock && lock.error().code == EWOULDBLOCK) {
    return os::refusal("device " + deviceUUID, "is published by another provider");
  }
  return lock;
}

os::Result<os::UniqueFd> listenProvider(Endpoint& endpoint) {
  auto dir = directory();
  if (!dir) return dir.error();
  // Whoever next finds a dead provider's files removes them.
  liveProviderSockets();
  pid_t self = ::getpid();
  // Named by our pid, it is only ever held by others while they probe it.
  auto lock = os::takeLockFile(dir.value() + "/" + providerLockName(self), std::chrono::seconds(2));
  if (!lock) return lock.error();
  endpoint.lock = std::move(lock.value());
  endpoint.socketPath = dir.value() + "/" + providerSocketName(self);
  const os::Calls& kernel = os::calls();
  kernel.unlink(endpoint.socketPath.c_str());  // a leftover of a dead process with our pid
  sockaddr_un address{};
  if (!fillAddress(endpoint.socketPath, address)) return os::refusal("socket path too long:", endpoint.socketPath);
  os::UniqueFd fd(kernel.socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return os::lastError("socket");
  if (kernel.bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return os::lastError("bind", endpoint.socketPath);
  }
  if (kernel.chmod(endpoint.socketPath.c_str(), 0600) != 0) return os::lastError("chmod", endpoint.socketPath);
  if (kernel.listen(fd.get(), 64) != 0) return os::lastError("listen", endpoint.socketPath);
  struct stat bound {};
  if (kernel.lstat(endpoint.socketPath.c_str(), &bound) != 0) return os::lastError("lstat", endpoint.socketPath);
  endpoint.device = bound.st_dev;
  endpoint.inode = bound.st_ino;
  return fd;
}

namespace {

// Whether the file open at `fd` is the one `path` names. Only a name that is
// gone (or a file in its place) says no.
bool namesHeldFile(const std::string& path, int fd) {
  const os::Calls& kernel = os::calls();
  struct stat held {};
  if (fd < 0 || kernel.fstat(fd, &held) != 0) return true;
  struct stat named {};
  if (kernel.lstat(path.c_str(), &named) != 0) return errno != ENOENT && errno != ENOTDIR;
  return named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

}  // namespace

bool deviceLockIntact(const os::UniqueFd& lock, const std::string& deviceUUID) {
  auto dir = directory();
  if (!dir) return dir.error().code != ENOENT;
  return namesHeldFile(dir.value() + "/device-" + deviceUUID + ".lock", lock.get());
}

bool endpointIntact(const Endpoint& endpoint) {
  const os::Calls& kernel = os::calls();
  struct stat now {};
  if (kernel.lstat(endpoint.socketPath.c_str(), &now) != 0) return errno != ENOENT && errno != ENOTDIR;
  if (now.st_dev != endpoint.device || now.st_ino != endpoint.inode) return false;
  // Others tell a live provider from a dead one's leftovers by the lock
  // beside the socket: without it, or with another file in its place, the
  // camera runs on but nobody finds it.
  std::string lockPath =
      endpoint.socketPath.substr(0, endpoint.socketPath.size() - kSocketSuffix.size()) + std::string(kLockSuffix);
  return namesHeldFile(lockPath, endpoint.lock.get());
}

os::Result<os::UniqueFd> announceRestart(const std::string& name) {
  auto dir = directory();
  if (!dir) return dir.error();
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') {
    return os::refusal("not a name for a restart announcement:", name);
  }
  return os::lockFile(dir.value() + "/" + std::string(kRestartPrefix) + name + std::string(kLockSuffix), LOCK_EX);
}

namespace {

// The paths in `dir` whose names are `prefix`, something, then `suffix`.
std::vector<std::string> namedIn(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  std::vector<std::string> paths;
  const os::Calls& kernel = os::calls();
  if (DIR* listing = kernel.opendir(dir.c_str())) {
    while (dirent* entry = kernel.readdir(listing)) {
      std::string_view name = entry->d_name;
      if (name.size() >= prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 && endsWith(name, suffix)) {
        paths.push_back(dir + "/" + std::string(name));
      }
    }
    kernel.closedir(listing);
  }
  return paths;
}

}  // namespace

bool restartAnnounced() {
  auto dir = directory();
  if (!dir) return false;
  const os::Calls& kernel = os::calls();
  bool announced = false;
  for (const auto& path : namedIn(dir.value(), kRestartPrefix, kLockSuffix)) {
    auto probe = os::probeLock(path);
    if (!probe) continue;
    if (probe.value().held) {
      announced = true;
    } else {
      kernel.unlink(path.c_str());  // under the probe's lock, as for a dead provider's files
    }
  }
  return announced;
}

std::vector<std::string> liveProviderSockets() {
  std::vector<std::string> sockets;
  auto dir = directory();
  if (!dir) return sockets;
  std::vector<std::string> stems = namedIn(dir.value(), kProviderPrefix, kLockSuffix);
  for (auto& stem : stems) stem.resize(stem.size() - kLockSuffix.size());
  const os::Calls& kernel = os::calls();
  std::sort(stems.begin(), stems.end());
  for (const auto& stem : stems) {
    std::string lockPath = stem + std::string(kLockSuffix);
    std::string socketPath = stem + std::string(kSocketSuffix);
    auto probe = os::probeLock(lockPath);
    if (!probe) continue;
    if (!probe.value().held) {
      // Nobody holds it: the provider is gone. Clear its files while we hold the lock.
      kernel.unlink(socketPath.c_str());
      kernel.unlink(lockPath.c_str());
      continue;
    }
    sockets.push_back(socketPath);
  }
  return sockets;
}

bool providerServes(pid_t pid) {
  if (pid <= 0) return false;
  std::vector<std::string> live = liveProviderSockets();
  return std::any_of(live.begin(), live.end(),
                     [pid](const std::string& path) { return providerOfSocket(path) == pid; });
}

os::Result<os::UniqueFd> connectProviderProcess(pid_t pid) {
  auto dir = directory();
  if (!dir) return dir.error();
  std::string path = dir.value() + "/" + providerSocketName(pid);
  auto connected = connectProvider(path);
  if (!connected) return connected;
  // A socket put in its place by another process is not that provider.
  pid_t peer = 0;
  peerIsSameUser(connected.value().get(), &peer);
  if (peer != pid) return os::refusal("peer of", path + " is pid " + std::to_string(peer) + ", not the provider");
  return connected;
}

bool peerIsSameUser(int fd, pid_t* pid, uid_t* uid) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (os::calls().getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials) {
    return false;
  }
  if (pid) *pid = credentials.pid;
  if (uid) *uid = credentials.uid;
  return credentials.uid == ::getuid();
}

os::Result<os::UniqueFd> connectProvider(const std::string& socketPath) {
  sockaddr_un address{};
  if (!fillAddress(socketPath, address)) return os::refusal("socket path too long:", socketPath);
  const os::Calls& kernel = os::calls();
  os::UniqueFd fd(kernel.socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return os::lastError("socket");
  auto connect = [&] { return kernel.connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address); };
  if (os::retryInterrupted(connect) != 0) return os::lastError("connect", socketPath);
  if (!peerIsSameUser(fd.get())) return os::refusal("peer of", socketPath + " is another user");
  return fd;
}

}  // namespace cmio::runtime
