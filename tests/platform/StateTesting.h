// Helpers for tests of the system-extension service's state: where this
// test process's private state lives, whole files, and sleeping processes
// that stand in for whatever a stale pid may name now.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/systemextensions/Store.h"

extern char** environ;

namespace state_testing {

inline std::string stateRoot() { return std::getenv("XDG_STATE_HOME"); }
inline std::string stateDir() { return stateRoot() + "/orvanta-sysext"; }
inline constexpr const char* kIdentifier = "com.example.camera";
inline std::string extensionDir() { return stateDir() + "/extensions/" + kIdentifier; }

inline std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Starts each case from no state directory at all.
inline void clearState() {
  std::error_code ignored;
  std::filesystem::remove_all(stateRoot(), ignored);
}

// An installed copy of the test's extension, as the service lays it out.
inline std::string copyDir() { return extensionDir() + "/1-1-1"; }
inline std::string executable() { return copyDir() + "/Contents/MacOS/camera"; }

struct FakeInstall {
  std::filesystem::perms mode = std::filesystem::perms::owner_all;  // of the executable
  // What only the state file knows as well: developer mode (recorded first,
  // as a request records its approval before it copies) and a log level.
  bool stateOnlyFields = false;
};

// An installed extension whose executable is the shell script `script`.
inline void installFake(const std::string& script, FakeInstall how = {}) {
  ASSERT_TRUE(sysext::stateDirectory().ok());
  if (how.stateOnlyFields) {
    ASSERT_TRUE(sysext::update([](sysext::Database& database) { database.developerMode = true; }).ok());
  }
  std::filesystem::create_directories(copyDir() + "/Contents/MacOS");
  std::ofstream(executable()) << "#!/bin/sh\n" << script << "\n";
  std::filesystem::permissions(executable(), how.mode);
  ASSERT_TRUE(sysext::update([&](sysext::Database& database) {
                sysext::Record& record = database.extensions[kIdentifier];
                record.version = "1";
                record.state = sysext::stateEnabled;
                record.approval = sysext::approvalApproved;
                record.installedPath = copyDir();
                record.executable = executable();
                if (how.stateOnlyFields) {
                  database.developerMode = true;
                  record.logLevel = "debug";
                }
              }).ok());
}

// The files beside state.json whose names start with `prefix`.
inline std::vector<std::string> besideState(const std::string& prefix) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(stateDir(), ignored)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path().string());
  }
  return found;
}

// A child that sleeps until it is stopped, holding no lock of the service:
// what a pid in a stale state file may name by now. Killed and reaped at
// the end of its scope.
class Sleeper {
 public:
  Sleeper() {
    std::vector<char*> argv = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
    if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Sleeper() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  pid_t pid() const { return pid_; }
  // Ends it with SIGUSR2, which nothing else sends, and says whether that
  // is what ended it. A fatal signal sent earlier decides the exit status
  // when it is sent, so this holds even if that process had no time to die.
  bool neverSignalled() {
    if (pid_ <= 0 || reaped_) return false;
    ::kill(pid_, SIGUSR2);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR2;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace state_testing
