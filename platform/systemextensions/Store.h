// What the system-extension service knows, kept in the user's state
// directory ($XDG_STATE_HOME/orvanta-sysext, or ~/.local/state/orvanta-sysext):
// one JSON file, read and written under a file lock, so that requests,
// supervisors and sysextctl in different processes agree.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>

#include "platform/os/Result.h"

namespace sysext {

// Approval of one extension by the user.
inline constexpr const char* approvalPending = "pending";
inline constexpr const char* approvalApproved = "approved";
inline constexpr const char* approvalDenied = "denied";

// Lifecycle states, as the user sees them in `sysextctl list`.
inline constexpr const char* stateWaitingForUser = "activated_waiting_for_user";
inline constexpr const char* stateEnabled = "activated_enabled";
inline constexpr const char* stateWaitingForRestart = "activated_waiting_for_restart";
inline constexpr const char* stateUninstallOnRestart = "terminated_waiting_to_uninstall_on_reboot";
inline constexpr const char* stateUninstalling = "terminating_for_uninstall";

struct Record {
  std::string version;  // of the installed (or requested) extension
  std::string state;
  std::string approval;       // "", pending, approved, denied
  std::string installedPath;  // the copied .systemextension, "" when none
  std::string executable;     // inside installedPath
  std::string stagedPath;     // a replacement waiting for the camera to go idle
  std::string stagedVersion;
  std::string stagedExecutable;
  bool removeStaged = false;  // a removal waiting for the camera to go idle
  pid_t supervisorPid = 0;
  pid_t extensionPid = 0;
};

struct Database {
  bool developerMode = false;
  std::map<std::string, Record> extensions;
};

// Whether a request for this extension may go ahead without asking.
inline bool approved(const Database& database, const std::string& identifier) {
  auto found = database.extensions.find(identifier);
  return database.developerMode || (found != database.extensions.end() && found->second.approval == approvalApproved);
}

// The state directory, created 0700 and refused unless it is a directory
// of this user closed to everyone else; a symlink is never followed.
os::Result<std::string> stateDirectory();
// Where an extension's installed copies and supervisor lock live.
os::Result<std::string> extensionDirectory(const std::string& identifier);

// A snapshot; no file yet is an empty database. Thread rule: any thread;
// may block on the lock.
os::Result<Database> read();
// The identifier's record in a snapshot, empty when there is none.
os::Result<Record> readRecord(const std::string& identifier);
// Read-modify-write under the lock. The file is replaced whole, so a reader
// never sees half of it.
os::Status update(const std::function<void(Database&)>& change);

// Whether the process exists.
bool alive(pid_t pid);

}  // namespace sysext
