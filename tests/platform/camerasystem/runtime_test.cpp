// The runtime directory where one user's camera system meets: privacy,
// provider endpoints and their locks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/camerasystem/transport/Runtime.h"
#include "platform/os/os.h"
#include "tests/support/TestSupport.h"

namespace {

using testing_support::ScopedEnvironment;

TEST(RuntimeDirectory, IsPrivateAndRefusedOtherwise) {
  auto made = cmio::runtime::directory();
  ASSERT_TRUE(made.ok()) << made.error().describe();
  std::string path = made.value();
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // Any bit for the group or others is refused, not only the world's.
  for (mode_t mode : std::initializer_list<mode_t>{0755, 0750, 0770, 0710, 0701, 0720}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    auto refused = cmio::runtime::directory();
    ASSERT_FALSE(refused.ok()) << "mode " << std::oct << mode;
    EXPECT_NE(refused.error().describe().find(path), std::string::npos) << "the reason names the directory";
  }
  ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
  ASSERT_TRUE(cmio::runtime::directory().ok());
  EXPECT_EQ(cmio::runtime::directory().value(), path);

  // A symlink planted in its place is never followed.
  std::string real = path + "-real";
  ASSERT_EQ(::rename(path.c_str(), real.c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), path.c_str()), 0);
  EXPECT_FALSE(cmio::runtime::directory().ok());
  ::unlink(path.c_str());
  ASSERT_EQ(::rename(real.c_str(), path.c_str()), 0);
}

mode_t modeOf(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Without XDG_RUNTIME_DIR the directory is one no other user can make
// first: under the user's state directory, never a shared one like /tmp.
// (Without HOME either, the home directory comes from the user database;
// that is not run here, as it would write into the real home.)
TEST(RuntimeDirectory, WithoutXdgRuntimeDirItLivesUnderTheUsersStateDirectory) {
  std::string scratch = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/fallback";
  std::string state = scratch + "/state";
  std::string home = scratch + "/home";
  std::string longState = scratch + "/" + std::string(60, 's');  // leaves the directory 86 bytes or more
  // The login session's runtime directories (/run/user), here a stand-in.
  std::string sessions = scratch + "/sessions";
  std::string session = sessions + "/" + std::to_string(::getuid());
  struct Case {
    const char* name;
    const char* runtime;
    const char* stateHome;
    const char* homeDir;
    mode_t sessionMode;    // the session's directory, 0 for none
    std::string expected;  // the directory, or "" when refused
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"XDG_RUNTIME_DIR", scratch.c_str(), state.c_str(), home.c_str(), 0700, scratch + "/orvanta-camera", ""},
      {"XDG_STATE_HOME", nullptr, state.c_str(), home.c_str(), 0, state + "/orvanta-camera/run", ""},
      {"XDG_RUNTIME_DIR relative", "run", state.c_str(), home.c_str(), 0, state + "/orvanta-camera/run", ""},
      {"HOME", nullptr, nullptr, home.c_str(), 0, home + "/.local/state/orvanta-camera/run", ""},
      {"HOME, XDG_STATE_HOME relative", "", "state", home.c_str(), 0, home + "/.local/state/orvanta-camera/run", ""},
      {"the session's runtime directory", nullptr, state.c_str(), home.c_str(), 0700, session + "/orvanta-camera",
       ""},
      {"a session directory others may enter is passed over", nullptr, state.c_str(), home.c_str(), 0755,
       state + "/orvanta-camera/run", ""},
      {"too long for a socket path", nullptr, longState.c_str(), home.c_str(), 0, "",
       "runtime directory too long for socket paths (more than 85 bytes; set XDG_RUNTIME_DIR to a shorter "
       "directory): " + longState + "/orvanta-camera/run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    std::filesystem::create_directories(scratch);
    if (c.sessionMode != 0) {
      std::filesystem::create_directories(session);
      ASSERT_EQ(::chmod(session.c_str(), c.sessionMode), 0);
    }
    ScopedEnvironment environment{{"XDG_RUNTIME_DIR", c.runtime}, {"XDG_STATE_HOME", c.stateHome}, {"HOME", c.homeDir}};
    auto dir = cmio::runtime::directory(sessions);
    if (c.expected.empty()) {
      ASSERT_FALSE(dir.ok()) << dir.value();
      EXPECT_NE(dir.error().describe().find(c.refusal), std::string::npos) << dir.error().describe();
      continue;
    }
    ASSERT_TRUE(dir.ok()) << dir.error().describe();
    EXPECT_EQ(dir.value(), c.expected);
    EXPECT_EQ(modeOf(c.expected), 0700u);
    if (c.expected.ends_with("/orvanta-camera/run")) {
      EXPECT_EQ(modeOf(c.expected.substr(0, c.expected.rfind('/'))), 0700u) << "the directory above is private too";
    }
    // A provider's socket fits there: made through directory() itself, so
    // only where this machine's own session directory is not in the way.
    bool runtimeSet = c.runtime && c.runtime[0] == '/';
    if (!runtimeSet && (c.sessionMode != 0 || std::filesystem::exists("/run/user/" + std::to_string(::getuid())))) {
      continue;
    }
    cmio::runtime::Endpoint endpoint;
    EXPECT_TRUE(cmio::runtime::listenProvider(endpoint).ok());
  }
  // A directory made first by another user is refused, as is one another
  // user could enter.
  if (::getuid() == 0) {
    std::filesystem::remove_all(scratch);
    std::string squatted = state + "/orvanta-camera/run";
    std::filesystem::create_directories(squatted);
    ASSERT_EQ(::chmod((state + "/orvanta-camera").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(squatted.c_str(), 0700), 0);
    ASSERT_EQ(::chown(squatted.c_str(), 65534, 65534), 0);
    ScopedEnvironment environment{{"XDG_RUNTIME_DIR", nullptr}, {"XDG_STATE_HOME", state.c_str()}};
    auto dir = cmio::runtime::directory(scratch + "/no-sessions");
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().describe(), "owned by another user: " + squatted);
  }
}

TEST(RuntimeDirectory, DeadProvidersLeaveNothingThatDiscoveryUses) {
  auto made = cmio::runtime::directory();
  ASSERT_TRUE(made.ok());
  std::string dir = made.value();
  // Files of a provider that died: nobody holds the lock.
  std::string stem = dir + "/provider-999999";
  ::close(::open((stem + ".lock").c_str(), O_CREAT | O_WRONLY, 0600));
  ::close(::open((stem + ".sock").c_str(), O_CREAT | O_WRONLY, 0600));
  cmio::runtime::Endpoint endpoint;
  auto listener = cmio::runtime::listenProvider(endpoint);
  ASSERT_TRUE(listener.ok());
  EXPECT_NE(::access((stem + ".lock").c_str(), F_OK), 0) << "a provider that starts removes what dead ones left";
  auto live = cmio::runtime::liveProviderSockets();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0], endpoint.socketPath);
  EXPECT_NE(::access((stem + ".lock").c_str(), F_OK), 0) << "stale files are removed";
  EXPECT_NE(::access((stem + ".sock").c_str(), F_OK), 0);
}

TEST(RuntimeDirectory, AProviderServesWhileItHoldsItsLockAndOnlyUnderItsOwnPid) {
  auto made = cmio::runtime::directory();
  ASSERT_TRUE(made.ok());
  std::string dir = made.value();
  pid_t self = ::getpid();
  EXPECT_FALSE(cmio::runtime::providerServes(self)) << "nothing published yet";
  EXPECT_FALSE(cmio::runtime::providerServes(0));

  // Another live provider whose pid has ours as its tail is not us; a dead
  // one's files under our pid are not us either.
  std::string other = std::to_string(self) == "1" ? "21" : "1" + std::to_string(self);
  auto otherLock = os::lockFile(dir + "/provider-" + other + ".lock", LOCK_EX | LOCK_NB);
  ASSERT_TRUE(otherLock.ok());
  EXPECT_TRUE(cmio::runtime::providerServes(static_cast<pid_t>(std::stol(other))));
  EXPECT_FALSE(cmio::runtime::providerServes(self));

  cmio::runtime::Endpoint endpoint;
  auto listener = cmio::runtime::listenProvider(endpoint);
  ASSERT_TRUE(listener.ok()) << listener.error().describe();
  EXPECT_TRUE(cmio::runtime::providerServes(self));
  EXPECT_FALSE(cmio::runtime::providerServes(self + 1));

  // Its lock released, it no longer serves, though its socket file is still there.
  endpoint.lock.reset();
  EXPECT_EQ(::access(endpoint.socketPath.c_str(), F_OK), 0);
  EXPECT_FALSE(cmio::runtime::providerServes(self));
  otherLock.value().reset();
  EXPECT_FALSE(cmio::runtime::providerServes(static_cast<pid_t>(std::stol(other))));
}

std::atomic<int> gFlockInterruptions{0};

TEST(LockFiles, AProbeTellsAFreeLockFromAHeldOneThroughInterruptions) {
  auto made = cmio::runtime::directory();
  ASSERT_TRUE(made.ok());
  std::string path = made.value() + "/probe-test.lock";
  EXPECT_EQ(os::probeLock(path).error().code, ENOENT) << "never created by a probe";
  os::Calls interrupting = os::systemCalls();
  interrupting.flock = [](int fd, int operation) {
    if (gFlockInterruptions.fetch_sub(1) > 0) {
      errno = EINTR;
      return -1;
    }
    return ::flock(fd, operation);
  };
  os::ScopedCalls inject(interrupting);
  struct Case {
    const char* name;
    bool heldByAnother;
    int interruptions;
  } cases[] = {
      {"free", false, 0}, {"free, after two signals", false, 2}, {"held", true, 0}, {"held, after a signal", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = os::lockFile(path, LOCK_EX | LOCK_NB);
    ASSERT_TRUE(holder.ok());
    if (!c.heldByAnother) holder.value().reset();
    gFlockInterruptions = c.interruptions;
    auto probe = os::probeLock(path);
    ASSERT_TRUE(probe.ok()) << probe.error().describe();
    EXPECT_EQ(probe.value().held, c.heldByAnother);
    if (!c.heldByAnother) {
      EXPECT_TRUE(os::probeLock(path).value().held) << "a free lock is held while the probe is open";
    }
  }
  ::unlink(path.c_str());
}

TEST(RuntimeDirectory, DeviceIDIsHeldByOneOwnerAtATime) {
  auto first = cmio::runtime::lockDevice("ABC");
  ASSERT_TRUE(first.ok());
  auto second = cmio::runtime::lockDevice("ABC");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().describe(), "device ABC is published by another provider");
  first.value().reset();
  EXPECT_TRUE(cmio::runtime::lockDevice("ABC").ok());
}


// A restart is announced for as long as its announcement is held; one whose
// holder is gone leaves nothing behind, and names that would leave the
// directory are refused.
TEST(RuntimeDirectory, ARestartIsAnnouncedWhileItsHolderLives) {
  auto dir = cmio::runtime::directory();
  ASSERT_TRUE(dir.ok());
  EXPECT_FALSE(cmio::runtime::restartAnnounced());
  {
    auto announced = cmio::runtime::announceRestart("com.example.camera");
    ASSERT_TRUE(announced.ok()) << announced.error().describe();
    EXPECT_TRUE(cmio::runtime::restartAnnounced());
  }
  EXPECT_TRUE(std::filesystem::exists(dir.value() + "/restart-com.example.camera.lock"));
  EXPECT_FALSE(cmio::runtime::restartAnnounced());
  EXPECT_FALSE(std::filesystem::exists(dir.value() + "/restart-com.example.camera.lock"));
  for (const char* name : {"", "../escape", ".hidden"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(cmio::runtime::announceRestart(name).ok());
  }
}

TEST(RuntimeDirectory, ProviderNamesAreSpelledInOnePlaceAndReadBack) {
  EXPECT_EQ(cmio::runtime::providerSocketName(1234), "provider-1234.sock");
  EXPECT_EQ(cmio::runtime::providerLockName(1234), "provider-1234.lock");
  struct Case {
    std::string path;
    pid_t pid;
  } cases[] = {
      {"/run/user/1/orvanta-camera/provider-1234.sock", 1234},
      {"provider-7.sock", 7},
      {"/x/provider-.sock", 0},
      {"/x/provider-12a.sock", 0},
      {"/x/provider-12.lock", 0},
      {"/x/other-12.sock", 0},
      {"/x/provider-99999999999.sock", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(cmio::runtime::providerOfSocket(c.path), c.pid) << c.path;
}

}  // namespace
