// Every test process gets a private runtime, state and configuration
// directory, so that tests never meet a camera system or extension the
// developer runs, nor each other, nor register login start for the developer.
// Every test must also close every descriptor it opens.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

// Process-wide objects that keep descriptors past a test, by design. Weak: a
// program without the platform layer has none of them.
// The main queue keeps its eventfd for the rest of the process once used; it
// is made before the first test so that no test is blamed for it.
[[gnu::weak]] int dispatch_main_queue_fd();
// CoreVideo keeps recycled surfaces and the mappings of received ones; what
// they hold is dropped before a test is judged, so only surfaces of buffers
// still alive count.
[[gnu::weak]] void CVSurfaceCacheFlushForTesting();

namespace {

// This process's open descriptors, each with what it refers to.
std::map<int, std::string> openDescriptors() {
  std::map<int, std::string> open;
  DIR* listing = ::opendir("/proc/self/fd");
  if (!listing) return open;
  int own = ::dirfd(listing);
  while (dirent* entry = ::readdir(listing)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    std::error_code gone;
    auto target = std::filesystem::read_symlink(std::string("/proc/self/fd/") + entry->d_name, gone);
    if (gone) continue;  // closed by another thread while listed
    open[static_cast<int>(fd)] = target.string();
  }
  ::closedir(listing);
  return open;
}

// Those open after that were not open before, or were open on something else.
std::map<int, std::string> appearedSince(const std::map<int, std::string>& before,
                                         const std::map<int, std::string>& after) {
  std::map<int, std::string> appeared;
  for (const auto& [fd, target] : after) {
    auto was = before.find(fd);
    if (was == before.end() || was->second != target) appeared[fd] = target;
  }
  return appeared;
}

// Fails a test that leaves open a descriptor it did not find open. Objects a
// test releases may close on another thread just after it returns (a queue's
// last reference, a connection the object model drops), so what is left is
// looked at again for a while before it counts as leaked; a test that closes
// everything pays nothing.
class DescriptorLeakCheck : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override { before_ = openDescriptors(); }

  void OnTestEnd(const testing::TestInfo&) override {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto appeared = appearedSince(before_, openDescriptors());
    while (!appeared.empty() && std::chrono::steady_clock::now() < deadline) {
      if (CVSurfaceCacheFlushForTesting) CVSurfaceCacheFlushForTesting();
      appeared = appearedSince(before_, openDescriptors());
      if (!appeared.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (appeared.empty()) return;
    std::string named;
    for (const auto& [fd, target] : appeared) named += "\n  " + std::to_string(fd) + " -> " + target;
    ADD_FAILURE() << appeared.size() << " descriptor(s) opened during the test are still open:" << named;
  }

 private:
  std::map<int, std::string> before_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string base = (std::filesystem::temp_directory_path() / "orvanta-test-XXXXXX").string();
  if (!::mkdtemp(base.data())) return 1;
  ::setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
  std::string state = base + "/state";
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  // Login start is registered here, never in the developer's own configuration.
  std::string config = base + "/config";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // Nothing a test does may ask the developer's desktop anything.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // The build's supervisor sits beside the test programs; nothing is installed.
  std::error_code missing;
  auto supervisor = std::filesystem::read_symlink("/proc/self/exe", missing).parent_path() / "orvanta-sysextd";
  if (!missing && std::filesystem::exists(supervisor)) ::setenv("ORVANTA_SYSEXTD", supervisor.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  if (dispatch_main_queue_fd) dispatch_main_queue_fd();
  // Appended after gtest's printer, so it reports before the printer says how the test went.
  ::testing::UnitTest::GetInstance()->listeners().Append(new DescriptorLeakCheck);
  int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
  return result;
}
