#include "platform/systemextensions/ExtensionLog.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/systemextensions/ExtensionService.h"
#include "platform/systemextensions/Files.h"

namespace sysext {

ExtensionLog::ExtensionLog(std::string path, size_t cap) : path_(std::move(path)), cap_(cap) {}

os::Status ExtensionLog::open() {
  const os::Calls& kernel = os::calls();
  fd_ = os::UniqueFd(kernel.open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd_) return os::lastError("open", path_);
  struct stat status {};
  if (kernel.fstat(fd_.get(), &status) != 0) {
    fd_.reset();
    return os::lastError("fstat", path_);
  }
  size_ = static_cast<size_t>(status.st_size);
  return {};
}

void ExtensionLog::note(std::string_view line) {
  std::string stamped = utcTime(false) + " notice orvanta-sysextd: ";
  stamped.append(line);
  stamped += '\n';
  write(stamped);
}

void ExtensionLog::append(std::string_view bytes) { write(bytes); }

void ExtensionLog::output(std::string_view bytes) {
  static constexpr const char* kLevels[] = {"emergency", "alert", "critical", "error",
                                            "warning",   "notice", "info",    "debug"};
  for (size_t newline; (newline = bytes.find('\n')) != std::string_view::npos;) {
    partial_.append(bytes.substr(0, newline));
    bytes.remove_prefix(newline + 1);
    std::string_view line = partial_;
    // A "<N>" in front is the line's level, as the journal reads it.
    const char* level = "output";
    if (line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>') {
      level = kLevels[line[1] - '0'];
      line.remove_prefix(3);
    }
    std::string stamped = utcTime(false) + " " + level + " ";
    stamped.append(line);
    stamped += '\n';
    write(stamped);
    partial_.clear();
  }
  partial_.append(bytes);
  // A line without an end is kept whole up to a point, then written as it is.
  if (partial_.size() > kLongestLine) output("\n");
}

void ExtensionLog::flushOutput() {
  if (!partial_.empty()) output("\n");
}

void ExtensionLog::write(std::string_view bytes) {
  // A burst larger than the cap keeps its end.
  if (bytes.size() > cap_) bytes = bytes.substr(bytes.size() - cap_);
  os::Status ready;
  if (!fd_) ready = open();
  if (ready && size_ + bytes.size() > cap_) {
    fd_.reset();
    std::string older = path_ + ".1";
    if (os::calls().rename(path_.c_str(), older.c_str()) != 0 && errno != ENOENT) {
      ready = os::lastError("rename", older);
    } else {
      ready = open();
    }
  }
  if (ready) ready = os::writeAll(fd_.get(), bytes.data(), bytes.size(), path_);
  if (!ready) {
    // What it could not keep is lost; said once, and tried again next time.
    if (!failing_) logFailure("the extension's log is not kept", ready.error());
    failing_ = true;
    fd_.reset();  // the size is read again when the file is opened again
    return;
  }
  size_ += bytes.size();
  failing_ = false;
}

os::Result<std::string> logTail(const std::string& path, size_t lines) {
  std::string text;
  for (const std::string& file : {path, path + ".1"}) {
    auto read = files::readFile(file);
    if (!read) {
      if (read.error().code == ENOENT) continue;
      return read.error();
    }
    text.insert(0, read.value());
    size_t count = 0;
    for (char c : text) count += c == '\n';
    if (count >= lines) break;
  }
  // Keep the last `lines` lines; a last line without its newline counts too.
  size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  size_t start = end;
  for (size_t kept = 0; start > 0; --start) {
    if (text[start - 1] == '\n' && ++kept == lines) break;
  }
  if (lines == 0) start = text.size();
  return text.substr(start);
}

}  // namespace sysext
