// Every test process gets a private runtime and state directory, so that
// tests never meet a camera system or extension the developer runs, nor each
// other.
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
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
  return result;
}
