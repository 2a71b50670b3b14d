/*
 * File-system helpers for the system-extension service: listing, reading, copying and removing
 * directory trees, creating directories, and replacing a file in place. Every system call goes
 * through os::calls(), so tests can inject failures. A failure is returned as an os::Error naming
 * the call and the path, and a recursive operation stops at the first one.
 */
#include "platform/systemextensions/Files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace sysext::files {

// Read whole before any is changed.
os::Result<std::vector<std::string>> entries(const std::string& path) {
  DIR* directory = os::calls().opendir(path.c_str());
  if (!directory) return os::lastError("opendir", path);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; only a cleared errno tells the two apart.
    errno = 0;
    struct dirent* entry = os::calls().readdir(directory);
    if (!entry) break;
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  // Saved before closedir, which may set errno itself.
  int readError = errno;
  os::calls().closedir(directory);
  if (readError != 0) return os::Error{readError, "readdir", path};
  return names;
}

namespace {

os::Result<std::string> readAll(int fd, const std::string& path) {
  std::string text;
  char chunk[64 * 1024];
  for (;;) {
    // The loop reads until end of file (0); interrupted reads are repeated.
    ssize_t got = os::retryInterrupted([&] { return os::calls().read(fd, chunk, sizeof chunk); });
    if (got == 0) return text;
    if (got < 0) return os::lastError("read", path);
    text.append(chunk, static_cast<size_t>(got));
  }
}

os::Status copyFile(const std::string& from, const std::string& to, mode_t mode) {
  os::UniqueFd in(os::calls().open(from.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (!in) return os::lastError("open", from);
  // The mode passed to open applies only to a newly created file. The chmod after writing sets
  // `mode` exactly, also on a file that already existed.
  os::UniqueFd out(os::calls().open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) return os::lastError("open", to);
  char chunk[64 * 1024];
  for (;;) {
    ssize_t got = os::retryInterrupted([&] { return os::calls().read(in.get(), chunk, sizeof chunk); });
    if (got == 0) break;
    if (got < 0) return os::lastError("read", from);
    if (auto wrote = os::writeAll(out.get(), chunk, static_cast<size_t>(got), to); !wrote) return wrote;
  }
  // A failed close can be the first sign of a failed write.
  if (os::calls().close(out.release()) != 0) return os::lastError("close", to);
  if (os::calls().chmod(to.c_str(), mode) != 0) return os::lastError("chmod", to);
  return {};
}

}  // namespace

os::Status makeDirectories(const std::string& path, mode_t mode) {
  // The search starts after index 0, so a leading slash never yields an empty prefix. For "/a/b"
  // this makes "/a", then "/a/b", then stops.
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    std::string prefix = path.substr(0, at);
    // EEXIST is accepted for every prefix. The stat below then refuses a final path that exists
    // but is not a directory.
    if (!prefix.empty() && os::calls().mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return os::lastError("mkdir", prefix);
    }
    if (at == std::string::npos) break;
  }
  struct stat status {};
  if (os::calls().stat(path.c_str(), &status) != 0) return os::lastError("stat", path);
  if (!S_ISDIR(status.st_mode)) return os::Error{ENOTDIR, "mkdir", path};
  return {};
}

os::Status copyTree(const std::string& from, const std::string& to) {
  auto names = entries(from);
  if (!names) return names.error();
  for (const std::string& name : names.value()) {
    std::string source = from + "/" + name;
    std::string target = to + "/" + name;
    struct stat status {};
    // stat follows symlinks, so a link is copied as the file or directory it points to.
    if (os::calls().stat(source.c_str(), &status) != 0) return os::lastError("stat", source);
    // Keeps the permission bits together with setuid, setgid and sticky.
    mode_t mode = status.st_mode & 07777;
    if (S_ISDIR(status.st_mode)) {
      // An existing target directory is reused and filled. A failure midway leaves a partial copy.
      if (os::calls().mkdir(target.c_str(), mode) != 0 && errno != EEXIST) return os::lastError("mkdir", target);
      if (auto copied = copyTree(source, target); !copied) return copied;
    } else if (S_ISREG(status.st_mode)) {
      if (auto copied = copyFile(source, target, mode); !copied) return copied;
    } else {
      return os::refusal("copy", source + " (neither a file nor a directory)");
    }
  }
  return {};
}

os::Status removeTree(const std::string& path) {
  struct stat status {};
  // lstat, so a symlink is unlinked itself and never followed into. A path that is already gone
  // counts as removed.
  if (os::calls().lstat(path.c_str(), &status) != 0) {
    return errno == ENOENT ? os::Status{} : os::lastError("lstat", path);
  }
  if (!S_ISDIR(status.st_mode)) {
    if (os::calls().unlink(path.c_str()) != 0 && errno != ENOENT) return os::lastError("unlink", path);
    return {};
  }
  auto names = entries(path);
  if (!names) return names.error();
  for (const std::string& name : names.value()) {
    // Children go first, since rmdir needs an empty directory.
    if (auto removed = removeTree(path + "/" + name); !removed) return removed;
  }
  if (os::calls().rmdir(path.c_str()) != 0 && errno != ENOENT) return os::lastError("rmdir", path);
  return {};
}

os::Result<std::string> readFile(const std::string& path) {
  // O_NOFOLLOW makes a symlink as the last component fail the open instead of being read.
  os::UniqueFd fd(os::calls().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
  if (!fd) return os::lastError("open", path);
  return readAll(fd.get(), path);
}

os::Status replaceFile(const std::string& path, const std::string& text) {
  std::string temporary = path + ".new";
  // Only a file made here is written: whatever is in the way (a leftover,
  // a planted symlink) is unlinked, never followed, and the file made anew.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  os::UniqueFd fd(os::calls().open(temporary.c_str(), kFlags, 0600));
  // Only EEXIST gets a second try; any other open failure is returned below.
  if (!fd && errno == EEXIST) {
    if (os::calls().unlink(temporary.c_str()) != 0 && errno != ENOENT) return os::lastError("unlink", temporary);
    fd = os::UniqueFd(os::calls().open(temporary.c_str(), kFlags, 0600));
  }
  if (!fd) return os::lastError("open", temporary);
  os::Status written = os::writeAll(fd.get(), text.data(), text.size(), temporary);
  // On the disk before the rename makes it the file: a power cut then
  // leaves the old file or the new one, never an empty or torn one.
  if (written && os::calls().fsync(fd.get()) != 0) written = os::lastError("fsync", temporary);
  if (written && os::calls().close(fd.release()) != 0) written = os::lastError("close", temporary);
  if (written && os::calls().rename(temporary.c_str(), path.c_str()) != 0) written = os::lastError("rename", path);
  if (!written) {
    // The temporary is removed on any failure, and the result of that unlink is not checked.
    os::calls().unlink(temporary.c_str());
    return written;
  }
  // The rename itself lasts once the directory is on the disk; failing
  // that only risks the old file coming back, so it is not an error.
  std::string parent = path.substr(0, path.rfind('/'));
  if (os::UniqueFd dir(os::calls().open(parent.empty() ? "/" : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
      dir) {
    os::calls().fsync(dir.get());
  }
  return written;
}

os::Status present(const std::string& path) {
  struct stat status {};
  // stat follows symlinks, so a link whose target is missing counts as absent.
  if (os::calls().stat(path.c_str(), &status) != 0) return os::lastError("stat", path);
  return {};
}

}  // namespace sysext::files
