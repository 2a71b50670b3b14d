/*
 * Runs the per-user rendezvous where providers publish themselves and clients find them. A
 * provider holds an exclusive flock on provider-<pid>.lock for as long as it lives and listens on
 * the matching .sock; a device is claimed by locking device-<uuid>.lock. A client lists the lock
 * files and drops, and deletes, any it can lock itself, since nobody holds them. Each entry point
 * calls directory() first, so the directory is checked on every use.
 */
#include "platform/cmio/Runtime.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace cmio::runtime {
namespace {

// Builds a provider's file stem and also recognises stems when the directory is listed.
constexpr const char* kProviderPrefix = "provider-";

void setError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
  // sizeof sun_path counts the terminating NUL, so a path as long as the array is refused and the
  // memcpy below always copies the NUL.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Opens (creating) a lock file and takes its exclusive lock without waiting.
os::UniqueFd takeLock(const std::string& path) {
  os::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fd;
  // LOCK_NB makes a lock held elsewhere fail at once. The descriptor is then closed and the caller
  // gets an empty fd. Otherwise the lock lasts while the returned fd stays open.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) fd.reset();
  return fd;
}

}  // namespace

std::string directory(std::string* error) {
  const char* base = std::getenv("XDG_RUNTIME_DIR");
  // An unset or relative XDG_RUNTIME_DIR falls back to a per-uid path under /tmp.
  std::string path = (base && base[0] == '/') ? std::string(base) + "/orvanta-camera"
                                               : "/tmp/orvanta-camera-" + std::to_string(::getuid());
  // EEXIST is accepted; the lstat check below decides whether the existing entry may be used.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    setError(error, "cannot create " + path + ": " + std::strerror(errno));
    return {};
  }
  struct stat status {};
  // lstat: a symlink planted at the path is refused, never followed.
  if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::getuid() ||
      (status.st_mode & 0777) != 0700) {
    setError(error, path + " is not a private directory of this user");
    return {};
  }
  return path;
}

os::UniqueFd lockDevice(const std::string& deviceUUID, std::string* error) {
  std::string dir = directory(error);
  if (dir.empty()) return {};
  // The caller keeps the device claimed by keeping this fd open, and a second provider gets an
  // empty fd.
  os::UniqueFd lock = takeLock(dir + "/device-" + deviceUUID + ".lock");
  if (!lock) setError(error, "device " + deviceUUID + " is published by another provider");
  return lock;
}

os::UniqueFd listenProvider(Endpoint& endpoint, std::string* error) {
  std::string dir = directory(error);
  if (dir.empty()) return {};
  std::string stem = dir + "/" + kProviderPrefix + std::to_string(::getpid());
  // The lock is taken before the socket exists, so a lister that finds the lock held may find the
  // socket not yet bound.
  endpoint.lock = takeLock(stem + ".lock");
  if (!endpoint.lock) {
    setError(error, "cannot lock " + stem + ".lock");
    return {};
  }
  endpoint.socketPath = stem + ".sock";
  ::unlink(endpoint.socketPath.c_str());  // a leftover of a dead process with our pid
  sockaddr_un address{};
  if (!fillAddress(endpoint.socketPath, address)) {
    setError(error, "socket path too long: " + endpoint.socketPath);
    return {};
  }
  os::UniqueFd fd(os::calls().socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(endpoint.socketPath.c_str(), 0600) != 0 || ::listen(fd.get(), 64) != 0) {
    setError(error, "cannot listen on " + endpoint.socketPath + ": " + std::strerror(errno));
    return {};
  }
  return fd;
}

std::vector<std::string> liveProviderSockets() {
  std::vector<std::string> sockets;
  std::string dir = directory();
  if (dir.empty()) return sockets;
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return sockets;
  std::vector<std::string> stems;
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    // Keeps provider-*.lock names and strips ".lock" to get the stem.
    if (name.rfind(kProviderPrefix, 0) == 0 && name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0) {
      stems.push_back(dir + "/" + name.substr(0, name.size() - 5));
    }
  }
  ::closedir(listing);
  // The sort is by name, not pid: provider-10 comes before provider-9.
  std::sort(stems.begin(), stems.end());
  for (const auto& stem : stems) {
    std::string lockPath = stem + ".lock";
    os::UniqueFd probe(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!probe) continue;
    // A lock taken here means no live process holds it.
    if (::flock(probe.get(), LOCK_EX | LOCK_NB) == 0) {
      // Nobody holds it: the provider is gone. Clear its files while we hold the lock.
      ::unlink((stem + ".sock").c_str());
      ::unlink(lockPath.c_str());
      continue;
    }
    sockets.push_back(stem + ".sock");
  }
  return sockets;
}

bool peerIsSameUser(int fd, pid_t* pid) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return false;
  }
  // The pid is reported even when the uid check below fails.
  if (pid) *pid = credentials.pid;
  return credentials.uid == ::getuid();
}

os::UniqueFd connectProvider(const std::string& socketPath) {
  sockaddr_un address{};
  if (!fillAddress(socketPath, address)) return {};
  os::UniqueFd fd(os::calls().socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  int result;
  do {
    result = os::calls().connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  // A failed connect, or a peer of another user, gives an empty fd.
  if (result != 0 || !peerIsSameUser(fd.get())) fd.reset();
  return fd;
}

}  // namespace cmio::runtime
