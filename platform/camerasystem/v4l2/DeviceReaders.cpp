/*
 * Counts descriptors of one character device by walking /proc/<pid>/fd and stat-ing each entry,
 * and pairs that count with an inotify watch on the device node. watch() arms the watch before
 * taking its first counts and notes how many descriptors are this process's own. refresh() drains
 * pending events and walks /proc again only if any arrived.
 */
#include "platform/camerasystem/v4l2/DeviceReaders.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace v4l2 {
namespace {

// Accepts only a non-empty run of decimal digits, so ".", ".." and "self" are skipped.
bool isNumber(const char* name) {
  if (!*name) return false;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// How many of the descriptors in `fds` (a /proc/<pid>/fd) are `device`.
size_t countIn(const std::string& fds, dev_t device) {
  const os::Calls& calls = os::calls();
  // Another user's, or gone meanwhile: nothing to count here.
  DIR* descriptors = calls.opendir(fds.c_str());
  if (!descriptors) return 0;
  size_t count = 0;
  while (dirent* descriptor = calls.readdir(descriptors)) {
    if (!isNumber(descriptor->d_name)) continue;
    struct stat status {};
    // stat follows the fd entry's link to the file it names, so only a character device whose
    // device number equals `device` counts, never a socket, pipe or regular file.
    if (calls.stat((fds + "/" + descriptor->d_name).c_str(), &status) == 0 && S_ISCHR(status.st_mode) &&
        status.st_rdev == device) {
      ++count;
    }
  }
  calls.closedir(descriptors);
  return count;
}

}  // namespace

size_t countOpeners(dev_t device, const std::string& proc) {
  const os::Calls& calls = os::calls();
  DIR* processes = calls.opendir(proc.c_str());
  if (!processes) return 0;
  size_t count = 0;
  while (dirent* process = calls.readdir(processes)) {
    if (isNumber(process->d_name)) count += countIn(proc + "/" + process->d_name + "/fd", device);
  }
  calls.closedir(processes);
  return count;
}

os::Result<std::unique_ptr<DeviceReaders>> DeviceReaders::watch(const std::string& path, const std::string& proc) {
  const os::Calls& calls = os::calls();
  struct stat status {};
  if (calls.stat(path.c_str(), &status) != 0) return os::lastError("stat", path);
  os::UniqueFd inotify(calls.inotifyInit1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return os::lastError("inotify_init1", "for " + path);
  if (calls.inotifyAddWatch(inotify.get(), path.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    return os::lastError("inotify_add_watch", path);
  }
  // Watching first, then looking: an open in between is heard and seen,
  // never missed.
  std::unique_ptr<DeviceReaders> readers(new DeviceReaders(std::move(inotify), status.st_rdev, proc));
  // For anything but a character device both counts stay zero, and any() rests on heard events
  // alone.
  if (S_ISCHR(status.st_mode)) {
    // Own descriptors are counted through /proc/self and again among all processes by
    // countOpeners, so a total equal to own_ means no other visible reader.
    readers->own_ = countIn(proc + "/self/fd", status.st_rdev);
    readers->openers_ = countOpeners(status.st_rdev, proc);
  }
  return readers;
}

DeviceReaders::DeviceReaders(os::UniqueFd inotify, dev_t device, std::string proc)
    : inotify_(std::move(inotify)), device_(device), proc_(std::move(proc)) {}

void DeviceReaders::refresh() {
  alignas(inotify_event) char events[4096];
  bool heard = false;
  bool openedLast = false;
  for (;;) {
    // The descriptor is non-blocking, so the loop drains every queued event and ends once read
    // reports nothing left or fails.
    ssize_t got = os::retryInterrupted([&] { return os::calls().read(inotify_.get(), events, sizeof events); });
    if (got <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      // A close in the same record or any later one overrides an open, so openedLast reflects only
      // the last event of the whole drain.
      if (event->mask & IN_OPEN) openedLast = true;
      if (event->mask & IN_CLOSE) openedLast = false;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    heard = true;
  }
  // Nothing read means nothing changed: the earlier counts stand and /proc is not walked.
  if (!heard) return;
  openers_ = countOpeners(device_, proc_);
  // Heard opening, yet none but the producer's to be seen: /proc hides it.
  unseenOpener_ = openedLast && openers_ <= own_;
}

}  // namespace v4l2
