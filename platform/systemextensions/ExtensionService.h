// The pieces of the system-extension service shared by requests, the
// supervisor (orvanta-sysextd) and sysextctl.
#pragma once

#include <sys/types.h>

#include <string>

namespace sysext {

struct Bundled {
  std::string path;        // the .systemextension inside the main bundle
  std::string version;     // CFBundleVersion
  std::string executable;  // CFBundleExecutable, in Contents/MacOS
};

// The extension with this identifier inside the main bundle.
bool findInMainBundle(const std::string& identifier, Bundled& out);

// Whether a camera published by that extension process is streaming now.
bool cameraInUse(pid_t extensionPid);

// Starts the identifier's supervisor unless one runs.
bool ensureSupervisor(const std::string& identifier);

// Stops the extension and forgets it, files and record.
void removeExtension(const std::string& identifier);

// The supervisor's loop (orvanta-sysextd): keeps the installed extension
// running, restarting it with backoff, applies staged changes once the
// camera is idle, and ends when the extension is removed. Returns the exit code.
int supervise(const std::string& identifier);

// Stops every supervisor and extension of this state directory and removes
// all of it (sysextctl reset).
void resetAll();

}  // namespace sysext
