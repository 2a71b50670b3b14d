// The file trees of the system-extension service (installed copies, the
// state directory) made and removed through the os call table, so that tests
// can make any step fail.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/os/os.h"

namespace sysext::files {

// Makes `path` and each missing parent with `mode` (less the umask); an
// existing directory is fine, anything else there is refused.
os::Status makeDirectories(const std::string& path, mode_t mode = 0777);

// The names in a directory but "." and "..".
os::Result<std::vector<std::string>> entries(const std::string& path);

// Copies what the directory `from` holds into the directory `to`, which may
// exist: directories and regular files with their permission bits, symlinks
// followed, existing files overwritten.
os::Status copyTree(const std::string& from, const std::string& to);

// Removes `path` and everything below it, never following a symlink. A
// missing path is already removed.
os::Status removeTree(const std::string& path);

// The whole file; a symlink is refused, not followed (ELOOP).
os::Result<std::string> readFile(const std::string& path);

// Writes `text` beside `path` (in `path`.new, made anew, mode 0600) and
// renames it over, so that a reader sees the old file or the new one, never
// half of one. A symlink in the way is removed, never followed. The caller
// holds a lock that keeps other writers out.
os::Status replaceFile(const std::string& path, const std::string& text);

// Whether `path` exists (following symlinks); the error says why not.
os::Status present(const std::string& path);

}  // namespace sysext::files
