// The pieces of the system-extension service shared by requests, the
// supervisor (orvanta-sysextd) and sysextctl.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/os.h"

namespace sysext {

struct Bundled {
  std::string path;        // the .systemextension inside the main bundle
  std::string version;     // CFBundleVersion
  std::string executable;  // CFBundleExecutable, in Contents/MacOS
};

// The extension with this identifier inside the main bundle, or why not.
os::Result<Bundled> findInMainBundle(const std::string& identifier);

// Whether a camera published by that extension process is streaming now.
bool cameraInUse(pid_t extensionPid);

// The pid of the identifier's running extension, as its lock file names
// it; 0 when none runs (see Processes.h).
pid_t runningExtension(const std::string& identifier);

// The pids of every extension of this state directory that runs now, as
// their lock files name them; nothing is made.
std::vector<pid_t> runningExtensions();

// Removes what the camera processes `stopped` left in the camera system's
// runtime directory (their socket and lock file), and device lock files
// that nobody holds: only files of those names, each only while this
// process holds its lock, so nothing a live process holds goes.
os::Status removeProviderFiles(const std::vector<pid_t>& stopped);

// Starts the identifier's supervisor unless one runs.
os::Status ensureSupervisor(const std::string& identifier);

// Stops the extension and forgets it, files and record.
os::Status removeExtension(const std::string& identifier);

// The supervisor's loop (orvanta-sysextd): keeps the installed extension
// running, restarting it with backoff, applies staged changes once the
// camera is idle, and ends when the extension is removed. Returns the exit code.
int supervise(const std::string& identifier);

// Supervises every installed extension (orvanta-sysextd --all, what login
// start runs): one supervisor each, in a child process when there are
// several; an extension that another supervisor keeps is left to it.
// Returns 0 when nothing is installed or every supervisor ended cleanly.
int superviseAll();

// Stops every supervisor and extension of this state directory and removes
// all of it (sysextctl reset).
os::Status resetAll();

// One stderr line for a failure the user would not otherwise see: what
// failed and why.
void logFailure(const std::string& what, const os::Error& why);

// The time of day in UTC from the os table's clock:
// 2025-01-31T12:00:00.123Z, or 20250131T120000.123456789Z for a file name.
std::string utcTime(bool forFileName);

// A time limit on the os table's monotonic clock, so that a clock injected
// by a test reaches every wait. A failing clock counts as past the limit,
// so it cannot make a wait endless.
class Deadline {
 public:
  explicit Deadline(std::chrono::nanoseconds after)
      : at_(os::monotonicNanos() + static_cast<uint64_t>(after.count())) {}
  bool passed() const {
    uint64_t now = os::monotonicNanos();
    return now == 0 || now >= at_;
  }

 private:
  uint64_t at_;
};

// When the supervisor starts a dead extension again: at once, unless it
// died young (within kStableRun of its start) after an earlier restart; then
// after 1, 2, 4, then 8 s. A run of kStableRun starts the count afresh.
// Used by the supervisor's one thread.
class RestartBackoff {
 public:
  static constexpr std::chrono::seconds kStableRun{10};
  // The wait before the next start, for a death `young` or not.
  std::chrono::milliseconds afterDeath(bool young) {
    using std::chrono::milliseconds;
    delay_ = young && restarted_ ? std::clamp(delay_ * 2, milliseconds(1000), milliseconds(8000)) : milliseconds(0);
    restarted_ = true;
    return delay_;
  }
  // The wait before retrying a start that failed.
  std::chrono::milliseconds afterFailedStart() const { return std::max(delay_, std::chrono::milliseconds(500)); }

 private:
  std::chrono::milliseconds delay_{0};
  bool restarted_ = false;
};

// The supervisor's decisions about its one extension, apart from the
// processes it manages, on the os table's clock so tests can move it.
// Used by the supervisor's one thread.
class SupervisorPolicy {
 public:
  // The extension was started now.
  void started() { youth_ = Deadline(RestartBackoff::kStableRun); }
  // It died now: the wait before its next start. A death within kStableRun
  // of its start is young and backs off; a later one starts at once.
  std::chrono::milliseconds died() { return backoff_.afterDeath(!youth_.passed()); }
  // A start failed: the wait before trying again.
  std::chrono::milliseconds startFailed() const { return backoff_.afterFailedStart(); }
  // Whether a staged change (a new version, or a removal) is applied now:
  // not while a reader streams the camera, which applying it would cut off.
  // `cameraStreams` is asked only when something is staged.
  template <class CameraStreams>
  static bool applyStagedNow(bool staged, CameraStreams cameraStreams) {
    return staged && !cameraStreams();
  }

 private:
  Deadline youth_{RestartBackoff::kStableRun};
  RestartBackoff backoff_;
};

}  // namespace sysext
