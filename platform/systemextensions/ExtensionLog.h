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

  // One line of the supervisor's, with the time and its level in front.
  void note(std::string_view line);
  // Bytes as they came, unchanged.
  void append(std::string_view bytes);
  // The extension's output, line by line with the time and its level in
  // front: a line that starts with "<N>" (the journal's level prefix, which
  // the extension writes when its output is named as the journal's stream)
  // has that level, any other is "output". A line is written once it ends.
  void output(std::string_view bytes);
  // Writes what is left of an unfinished line, as the extension ended.
  void flushOutput();

 private:
  void write(std::string_view bytes);
  os::Status open();

  static constexpr size_t kLongestLine = 16 * 1024;
  std::string path_;
  size_t cap_;
  std::string partial_;  // the start of a line of output that has not ended yet
  os::UniqueFd fd_;
  size_t size_ = 0;
  bool failing_ = false;  // a failure was said; the next is not
};

// The last `lines` lines of the log at `path`, reaching back into `path`.1
// when the log itself holds fewer. Nothing there is an empty tail.
os::Result<std::string> logTail(const std::string& path, size_t lines);

}  // namespace sysext
