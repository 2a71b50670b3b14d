// Whether anyone but the producer has a video device open: the camera runs
// for the loopback device only while someone may read it. The v4l2loopback
// module tells its producer nothing of its readers, so they are counted from
// outside: inotify hears opens and closes of the device node (it merges
// repeated ones, so it only says when to look), and a walk over /proc counts
// the descriptors of the device, those opened before the watch began too (a
// reader that went on through a restart of the camera). A process whose
// descriptors /proc hides (another user's) counts from its open until the
// next close heard.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "platform/os/Result.h"
#include "platform/os/os.h"

namespace v4l2 {

// How many descriptors under `proc` (each /proc/<pid>/fd/<n>) are the
// character device `device`. Thread rule: any thread.
size_t countOpeners(dev_t device, const std::string& proc = "/proc");

class DeviceReaders {
 public:
  // Starts watching `path`, a device this process opened already: the
  // descriptors of it that this process holds now are the producer's and
  // not counted. Thread rule: any thread.
  static os::Result<std::unique_ptr<DeviceReaders>> watch(const std::string& path,
                                                          const std::string& proc = "/proc");

  // Readable when someone opened or closed the device. Thread rule: any thread.
  int fd() const { return inotify_.get(); }
  // Reads what was heard and counts again. Thread rule: one thread at a time.
  void refresh();
  // Whether anyone else has the device open, as of the last refresh.
  // Thread rule: the thread that refreshes.
  bool any() const { return openers_ > own_ || unseenOpener_; }

 private:
  DeviceReaders(os::UniqueFd inotify, dev_t device, std::string proc);
  os::UniqueFd inotify_;
  dev_t device_;
  std::string proc_;
  size_t own_ = 0;             // the producer's descriptors
  size_t openers_ = 0;         // every descriptor seen in /proc
  bool unseenOpener_ = false;  // an open heard last that /proc does not show
};

}  // namespace v4l2
