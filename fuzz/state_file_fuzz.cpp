// The system-extension service's state file: any process of the user can
// write it, so its reader takes any bytes. What it accepts must survive
// being written back (parse, serialize, parse gives the same database and
// the same text), and every path it lets through names one of the
// extension's own copies.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/systemextensions/Store.h"

namespace {

// The state directory paths in the file are checked against; the seeds use it.
const std::string kStateDir = "/home/user/.local/state/orvanta-sysext";

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "state_file_fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

bool plain(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string_view::npos;
}

// An accepted copy is <extension directory>/<copy>, an accepted executable
// <copy>/Contents/MacOS/<name> of that copy; nothing else may get through.
void checkPaths(const std::string& identifier, const std::string& copy, const std::string& executable) {
  std::string dir = kStateDir + "/extensions/" + identifier + "/";
  if (!copy.empty()) {
    if (!copy.starts_with(dir)) fail("an accepted copy outside its extension's directory", copy);
    auto parts = components(std::string_view(copy).substr(dir.size()));
    if (parts.size() != 1 || !plain(parts[0])) fail("an accepted copy that is not one plain name deep", copy);
  }
  if (!executable.empty()) {
    if (copy.empty() || !executable.starts_with(copy + "/")) fail("an accepted executable outside its copy", executable);
    auto parts = components(std::string_view(executable).substr(copy.size() + 1));
    if (parts.size() != 3 || parts[0] != "Contents" || parts[1] != "MacOS" || !plain(parts[2])) {
      fail("an accepted executable not at Contents/MacOS/<name>", executable);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = sysext::parseDatabase(text, kStateDir);
  if (!first) {
    if (first.error().call.empty()) fail("a refusal that names nothing", std::string(text));
    return 0;
  }
  for (const auto& [identifier, record] : first.value().extensions) {
    checkPaths(identifier, record.installedPath, record.executable);
    checkPaths(identifier, record.stagedPath, record.stagedExecutable);
  }
  std::string written = sysext::serializeDatabase(first.value());
  auto second = sysext::parseDatabase(written, kStateDir);
  if (!second) fail("what was accepted is refused once written back", second.error().describe() + "\n" + written);
  if (!(second.value() == first.value())) fail("written back, it reads as another database", written);
  if (sysext::serializeDatabase(second.value()) != written) fail("written twice, the text changed", written);
  return 0;
}
