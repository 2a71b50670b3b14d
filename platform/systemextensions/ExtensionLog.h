// The extension's log, kept by its supervisor in the extension's directory:
// what the extension writes on standard output and error, and the
// supervisor's own lines about it (starts, ends, restarts, failures).
// `sysextctl log` prints its tail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/os/os.h"

namespace sysext {

inline constexpr const char* extensionLogName = "extension.log";

class ExtensionLog {
 public:
  static constexpr size_t kCap = 1 << 20;

  // Past `cap` bytes the file moves to `path`.1, replacing the one there,
  // so at most twice `cap` is kept.
  explicit ExtensionLog(std::string path, size_t cap = kCap);

  // One line of the supervisor's, with the time in front.
  void note(std::string_view line);
  // The extension's output, as it came.
  void append(std::string_view bytes);

 private:
  void write(std::string_view bytes);
  os::Status open();

  std::string path_;
  size_t cap_;
  os::UniqueFd fd_;
  size_t size_ = 0;
  bool failing_ = false;  // a failure was said; the next is not
};

// The last `lines` lines of the log at `path`, reaching back into `path`.1
// when the log itself holds fewer. Nothing there is an empty tail.
os::Result<std::string> logTail(const std::string& path, size_t lines);

}  // namespace sysext
