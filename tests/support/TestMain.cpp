// Every test process gets a private runtime, state and configuration
// directory, so that tests never meet a camera system or extension the
// developer runs, nor each other, nor register login start for the developer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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
  int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
  return result;
}
