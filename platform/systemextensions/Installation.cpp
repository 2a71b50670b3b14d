#include "platform/systemextensions/Installation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/foundation/NSBundle.h"

namespace sysext {

os::Status checkProgram(const std::string& path) {
  if (path.empty() || path[0] != '/') return os::refusal("not an absolute path:", path);
  struct stat status {};
  if (os::calls().stat(path.c_str(), &status) != 0) return os::lastError("stat", path);
  if (!S_ISREG(status.st_mode)) return os::refusal("not a regular file:", path);
  if ((status.st_mode & 0111) == 0) return os::refusal("not executable:", path);
  if (status.st_uid != 0 && status.st_uid != ::getuid()) return os::refusal("owned by another user:", path);
  if ((status.st_mode & 0022) != 0) return os::refusal("writable by other users:", path);
  return {};
}

os::Result<std::string> supervisorProgram() {
  if (const char* set = std::getenv(supervisorProgramSetting); set && *set) {
    if (auto usable = checkProgram(set); !usable) {
      return os::refusal(std::string(supervisorProgramSetting) + " names no usable program:",
                         usable.error().describe());
    }
    return std::string(set);
  }
  // Beside the bundle: <bundle>/<relative path>, as the install lays them out.
  if (NSBundle* bundle = NSBundle::mainBundle(); bundle && bundle->bundlePath()) {
    std::filesystem::path beside =
        (std::filesystem::path(bundle->bundlePath()->string()) / ORVANTA_SYSEXTD_FROM_BUNDLE).lexically_normal();
    if (checkProgram(beside.string())) return beside.string();
  }
  std::string installed = ORVANTA_SYSEXTD_INSTALLED;
  if (auto usable = checkProgram(installed); !usable) {
    return os::refusal("no supervisor program (install the package, or set " + std::string(supervisorProgramSetting) +
                           "):",
                       usable.error().describe());
  }
  return installed;
}

}  // namespace sysext
