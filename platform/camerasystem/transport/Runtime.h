// Where the camera system of one user meets: a private runtime directory
// holding, for each running provider, a listening socket and a lock file the
// provider holds for as long as it lives, and for each published device a
// lock file that keeps its ID unique among running providers.
//
// A provider that died leaves files whose lock nobody holds; discovery sees
// that at once, never connects to them and removes them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/os/os.h"

namespace cmio::runtime {

// $XDG_RUNTIME_DIR/orvanta-camera. When that variable is unset or not
// absolute: /run/user/<uid>/orvanta-camera if the user's login session
// has that directory (private, theirs), so that a tool run without the
// variable finds the camera the session started; else
// $XDG_STATE_HOME/orvanta-camera/run (~/.local/state/... without
// XDG_STATE_HOME, the home directory from HOME or the user database).
// Created 0700. Refused if it exists but is not a directory owned by this
// user with no permission for others, or if it is too long for a socket
// path.
os::Result<std::string> directory();
// Where a login session keeps each user's runtime directory, named by uid.
inline constexpr const char* kSessionRuntimeBase = "/run/user";
// directory(), with the session's runtime directories under
// `sessionRuntimeBase` (a test's stand-in for /run/user).
os::Result<std::string> directory(const std::string& sessionRuntimeBase);

// The socket and lock file names of the provider process `pid`, without the directory.
std::string providerSocketName(pid_t pid);
std::string providerLockName(pid_t pid);
// The provider process of a socket path named by providerSocketName; 0 if it is not one.
pid_t providerOfSocket(const std::string& socketPath);

// Takes the device ID's lock; refused when another live provider holds it
// or the directory is unusable.
os::Result<os::UniqueFd> lockDevice(const std::string& deviceUUID);
// Whether `lock` (from lockDevice) is still the file its name leads to:
// false once that file is removed or replaced. A directory that cannot be
// looked at says nothing, so true.
bool deviceLockIntact(const os::UniqueFd& lock, const std::string& deviceUUID);

struct Endpoint {
  std::string socketPath;
  os::UniqueFd lock;  // held while the endpoint is served
  dev_t device = 0;   // of the socket's file, as bound
  ino_t inode = 0;
};

// Creates, binds and listens on this process's provider socket (a
// SOCK_SEQPACKET socket, mode 0600) under a held lock. Files that dead
// providers left in the directory are removed first.
os::Result<os::UniqueFd> listenProvider(Endpoint& endpoint);

// Whether the endpoint's socket file is still the one listenProvider bound,
// and its lock file the one it locked: false once either or the runtime
// directory is removed (as at logout) or replaced, and peers can no longer
// find the provider.
bool endpointIntact(const Endpoint& endpoint);

// Held by whoever starts a provider again after it died or hung (the
// supervisor of an extension, named by `name`), until the new one serves:
// clients that look for devices meanwhile wait for it rather than find
// none. Taken waiting, since a probe holds it only for an instant.
os::Result<os::UniqueFd> announceRestart(const std::string& name);
// Whether some live process holds a restart announcement. Leftover files
// are removed.
bool restartAnnounced();

// Sockets of live providers. Files of dead providers are removed.
std::vector<std::string> liveProviderSockets();

// Whether the process `pid` is a live provider: its socket is among
// liveProviderSockets(). Callers need not know how sockets are named.
bool providerServes(pid_t pid);

// Connects to the provider process `pid`'s socket, as connectProvider does,
// and refuses a socket that another process listens on.
os::Result<os::UniqueFd> connectProviderProcess(pid_t pid);

// Connects to a provider socket and checks that the peer is this user.
os::Result<os::UniqueFd> connectProvider(const std::string& socketPath);

// Whether the socket's peer runs as this user (SO_PEERCRED).
bool peerIsSameUser(int fd, pid_t* pid = nullptr, uid_t* uid = nullptr);

}  // namespace cmio::runtime
