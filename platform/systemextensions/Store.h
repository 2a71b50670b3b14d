// What the system-extension service knows, kept in the user's state
// directory ($XDG_STATE_HOME/orvanta-sysext, or ~/.local/state/orvanta-sysext):
// one JSON file, read and written under a file lock, so that requests,
// supervisors and sysextctl in different processes agree.
//
// Any process of the user can write that file, and it outlives reboots, so
// it is input to check, not truth: every field is checked on reading, every
// path must lie in the extension's own directory, and the pids in it are
// never signalled (processes are found through their lock files, see
// Processes.h).
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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
  pid_t supervisorPid = 0;  // for the reader; never signalled
  pid_t extensionPid = 0;   // for the reader; never signalled
  std::string lastExit;     // how the extension last ended, as the supervisor saw it
  std::string logLevel;     // ORVANTA_LOG_LEVEL for the extension; "" for its default
  bool operator==(const Record&) const = default;
};

struct Database {
  bool developerMode = false;
  std::map<std::string, Record> extensions;
  // Not stored: neither the state file nor its last good copy could be
  // read, and the records were rebuilt from the installed copies on disk.
  bool rebuilt = false;
  bool operator==(const Database&) const = default;
};

// Whether a request for this extension may go ahead without asking.
inline bool approved(const Database& database, const std::string& identifier) {
  auto found = database.extensions.find(identifier);
  return database.developerMode || (found != database.extensions.end() && found->second.approval == approvalApproved);
}

// Whether `identifier` may name an extension: a reverse-DNS name, two or
// more labels of ASCII letters, digits and '-' joined by '.', at most 128
// characters. Every path of an extension is made from its identifier.
os::Status checkIdentifier(const std::string& identifier);

// The state home: $XDG_STATE_HOME, or ~/.local/state. Neither made nor
// checked. Thread rule: any thread.
os::Result<std::string> stateRoot();

// The state directory, created 0700 and refused unless it is a directory
// of this user closed to everyone else; a symlink is never followed.
os::Result<std::string> stateDirectory();
// The same, checked alike, but never made: nothing when it does not exist
// yet, as for a user who never installed anything.
os::Result<std::optional<std::string>> existingStateDirectory();
// Where an extension's installed copies, lock files and log live:
// <state>/extensions/<identifier>. Refused for a bad identifier, or when
// either directory exists as anything but a directory (a symlink included).
os::Result<std::string> extensionDirectory(const std::string& identifier);
// `path` as the record names an installed copy (`executable` false) or the
// executable inside one: in the identifier's extension directory, one
// component deep (a copy) or at Contents/MacOS/<name> of a copy, with no
// symlink on the way. Checked again before a copy is run or removed.
os::Status checkInsideExtension(const std::string& identifier, const std::string& path, bool executable);

// The database in a state file's text, its paths checked against the state
// directory `dir` (lexically: no file is touched), or the first bad field.
os::Result<Database> parseDatabase(std::string_view text, const std::string& dir);
// The state file's text for `database`; parseDatabase reads it back as is.
std::string serializeDatabase(const Database& database);

// A snapshot; no state directory or file yet is an empty database, and
// reading makes no file. A file that is not a valid database is moved aside
// (state.json.corrupt-<time>) and the last state written whole
// (state.json.last-good, written after every update, read only as a regular
// file that parses) stands in for it, with a log line; without one the
// error names the first bad field and where the file went. Once neither
// file can be read, the snapshot is rebuilt from the installed copies in
// the extensions directory (`rebuilt` set, with a log line), never read as
// empty: each extension directory's copy (the one its extension runs, else
// the newest) as installed and approved, since a copy is only made for an
// approved request. Thread rule: any thread; may block on the lock.
os::Result<Database> read();
// The identifier's record in a snapshot, empty when there is none.
os::Result<Record> readRecord(const std::string& identifier);
// Read-modify-write under the lock. The file is replaced whole, so a reader
// never sees half of it; a state that would not read back is refused and
// nothing is written. A rebuilt snapshot is written back with the change.
os::Status update(const std::function<void(Database&)>& change);

// After both state files were lost: writes back the rebuilt state with what
// `remembered` (the last snapshot the caller read) says of it: developer
// mode, and each record whose copies are still on disk, in place of the
// rebuilt one. True when it wrote; false when the state reads (or was put
// back meanwhile) and nothing needed restoring.
os::Result<bool> restore(const Database& remembered);

// The user's answer (approvalApproved or approvalDenied) to the
// identifier's request. Refused when nothing asked for it: no request
// waits and nothing is installed.
os::Status answer(const std::string& identifier, const char* approval);

// The log level of an installed extension ("" for its default). Refused
// when it is not installed.
os::Status setLogLevel(const std::string& identifier, const std::string& level);

}  // namespace sysext
