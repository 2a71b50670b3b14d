// Where the programs of the system-extension service are, found from where
// they are installed rather than from where they were built, so that an
// installed system and an app bundle copied anywhere both work.
#pragma once

#include <string>

#include "platform/os/os.h"

namespace sysext {

// The environment variable that names the supervisor program for a system
// that is not installed (a build tree, a test).
inline constexpr const char* supervisorProgramSetting = "ORVANTA_SYSEXTD";

// The supervisor program (orvanta-sysextd), in this order:
// - $ORVANTA_SYSEXTD when set: it must then name a usable program, or this
//   fails with the reason (a wrong setting is never passed over);
// - the one installed with the main bundle, by the install layout's relative
//   path from the bundle to the supervisor;
// - the one in the system's installation directory.
// A usable program is an absolute path to a regular executable file owned by
// this user or root and writable by no one else, reached through
// directories and links that are all owned by this user or root and in
// which no one else may replace an entry (a sticky directory is fine), since
// it runs as this user at every login. The answer is that path with every
// link resolved: what is checked is what gets written into the login entry.
// Thread rule: any thread.
os::Result<std::string> supervisorProgram();

// The resolved path of `path` if it is such a program, else why not.
os::Result<std::string> trustedProgramPath(const std::string& path);
// Whether `path` is such a program, or why not.
os::Status checkProgram(const std::string& path);

}  // namespace sysext
