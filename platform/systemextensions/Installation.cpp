#include "platform/systemextensions/Installation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>
#include <algorithm>

#include "platform/foundation/NSBundle.h"

namespace sysext {

namespace {

bool trustedOwner(const struct stat& status) { return status.st_uid == 0 || status.st_uid == ::getuid(); }

// A directory others may write into can have an entry renamed and replaced
// under us, unless it is sticky: then only an entry's owner may.
bool othersCanReplaceEntries(const struct stat& status) {
  return (status.st_mode & 0022) != 0 && (status.st_mode & S_ISVTX) == 0;
}

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> names;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) names.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

}  // namespace

os::Result<std::string> trustedProgramPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return os::refusal("not an absolute path:", path);
  const os::Calls& kernel = os::calls();
  struct stat status {};
  if (kernel.lstat("/", &status) != 0) return os::lastError("lstat", "/");
  if (!trustedOwner(status) || othersCanReplaceEntries(status)) return os::refusal("not trusted:", "/");
  // Walked one name at a time from the root, following links by hand, so
  // that every directory and link on the way is checked, as ssh and sudo
  // check their files: another user who can replace any of them could
  // make this user run a program of theirs.
  std::vector<std::string> pending = components(path);
  std::reverse(pending.begin(), pending.end());
  std::string resolved;  // "" is the root
  int linksFollowed = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      resolved = resolved.substr(0, resolved.rfind('/'));
      continue;
    }
    std::string candidate = resolved + "/" + name;
    if (kernel.lstat(candidate.c_str(), &status) != 0) return os::lastError("lstat", candidate);
    if (!trustedOwner(status)) return os::refusal("owned by another user:", candidate);
    if (S_ISLNK(status.st_mode)) {
      if (++linksFollowed > 40) return os::refusal("too many symbolic links:", path);
      char target[PATH_MAX];
      ssize_t length = kernel.readlink(candidate.c_str(), target, sizeof target);
      if (length < 0) return os::lastError("readlink", candidate);
      if (static_cast<size_t>(length) >= sizeof target) return os::refusal("link target too long:", candidate);
      std::string to(target, static_cast<size_t>(length));
      if (!to.empty() && to[0] == '/') resolved.clear();
      std::vector<std::string> more = components(to);
      for (auto it = more.rbegin(); it != more.rend(); ++it) pending.push_back(*it);
      continue;
    }
    resolved = candidate;
    if (pending.empty()) break;
    if (!S_ISDIR(status.st_mode)) return os::refusal("not a directory:", candidate);
    if (othersCanReplaceEntries(status)) return os::refusal("in a directory other users may write to:", candidate);
  }
  if (resolved.empty()) return os::refusal("not a regular file:", path);
  if (!S_ISREG(status.st_mode)) return os::refusal("not a regular file:", resolved);
  if ((status.st_mode & 0111) == 0) return os::refusal("not executable:", resolved);
  if ((status.st_mode & 0022) != 0) return os::refusal("writable by other users:", resolved);
  return resolved;
}

os::Status checkProgram(const std::string& path) {
  auto trusted = trustedProgramPath(path);
  if (!trusted) return trusted.error();
  return {};
}

os::Result<std::string> supervisorProgram() {
  if (const char* set = std::getenv(supervisorProgramSetting); set && *set) {
    auto usable = trustedProgramPath(set);
    if (!usable) {
      return os::refusal(std::string(supervisorProgramSetting) + " names no usable program:",
                         usable.error().describe());
    }
    return usable.value();
  }
  // Beside the bundle: <bundle>/<relative path>, as the install lays them out.
  if (NSBundle* bundle = NSBundle::mainBundle(); bundle && bundle->bundlePath()) {
    std::filesystem::path beside =
        (std::filesystem::path(bundle->bundlePath()->string()) / ORVANTA_SYSEXTD_FROM_BUNDLE).lexically_normal();
    if (auto usable = trustedProgramPath(beside.string())) return usable.value();
  }
  auto installed = trustedProgramPath(ORVANTA_SYSEXTD_INSTALLED);
  if (!installed) {
    return os::refusal("no supervisor program (install the package, or set " + std::string(supervisorProgramSetting) +
                           "):",
                       installed.error().describe());
  }
  return installed.value();
}

}  // namespace sysext
