// How the service finds its own processes. A pid alone cannot say who it
// is: one from the state file may have been reused by now. So each
// supervisor, and each extension a supervisor starts, holds a lock file in
// the extension's directory for as long as it lives, and the file names its
// pid. A process is signalled only while its lock is held, and only
// through a pidfd opened while it was held, so a pid that was reused is
// never signalled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/os/os.h"

namespace sysext {

// In <state>/extensions/<identifier>/.
inline constexpr const char* supervisorLockName = "supervisor.lock";
inline constexpr const char* extensionLockName = "extension.lock";

struct Holder {
  bool held = false;       // a live process holds the lock
  pid_t pid = 0;           // the pid it names, 0 until it has named one
  std::string executable;  // what it runs, when it says
};

// Who holds the lock file at `path`. Probed with LOCK_EX|LOCK_NB, which
// fails only while a process holds it; no file is no holder.
os::Result<Holder> lockHolder(const std::string& path);

// Takes the lock file at `path` (LOCK_EX). A probe holds a free lock for an
// instant, so a refusal is tried again for a second before it counts
// (EWOULDBLOCK: another process holds it).
os::Result<os::UniqueFd> takeLock(const std::string& path);
// takeLock, then names this process in the file.
os::Result<os::UniqueFd> claimLock(const std::string& path);

// Writes who holds the lock `fd`: its pid and, for an extension, what it runs.
os::Status nameHolder(int fd, const std::string& path, pid_t pid, const std::string& executable = {});

// Sends `signal` to the holder of the lock at `path` while it holds it.
// False when there is nobody to signal.
bool signalHolder(const std::string& path, int signal);

// Asks the holder to end (SIGTERM), makes it (SIGKILL) after `grace`, and
// waits until the lock is free. The error says when it stayed held.
os::Status stopHolder(const std::string& path, std::chrono::milliseconds grace = std::chrono::seconds(2));

// Starts `executable` with no arguments, passing it the lock `lock` as
// descriptor 3, so the lock is held exactly as long as the process (and
// whatever inherits it) lives. Standard input is /dev/null; standard output
// and error go to `output`, or /dev/null when it is -1.
os::Result<pid_t> spawnHolding(const std::string& executable, const os::UniqueFd& lock, int output,
                               const std::vector<std::string>& environment = {});

}  // namespace sysext
