// The runtime directory where one user's camera system meets: privacy,
// provider endpoints and their locks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/cmio/Runtime.h"

namespace {

// directory() must create the directory with exactly mode 0700 and refuse it once any group or
// other bit is set, naming the path in the error. The mode is put back to 0700 before the symlink
// case, so that case fails for the symlink alone.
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
  // The real directory is renamed aside and a symlink to it takes its name. The unlink and the
  // rename back below restore the layout for the tests that follow.
  ASSERT_EQ(::rename(path.c_str(), real.c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), path.c_str()), 0);
  EXPECT_FALSE(cmio::runtime::directory().ok());
  ::unlink(path.c_str());
  ASSERT_EQ(::rename(real.c_str(), path.c_str()), 0);
}

// The stale .lock and .sock are plain files that no process has locked. With one live provider
// listening, discovery must list only that provider's socket and delete both stale files.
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
  auto live = cmio::runtime::liveProviderSockets();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0], endpoint.socketPath);
  EXPECT_NE(::access((stem + ".lock").c_str(), F_OK), 0) << "stale files are removed";
  EXPECT_NE(::access((stem + ".sock").c_str(), F_OK), 0);
}

// Locks are exclusive per device ID. The second attempt fails with exactly the message below, and
// resetting the first handle frees the ID for a new owner.
TEST(RuntimeDirectory, DeviceIDIsHeldByOneOwnerAtATime) {
  auto first = cmio::runtime::lockDevice("ABC");
  ASSERT_TRUE(first.ok());
  auto second = cmio::runtime::lockDevice("ABC");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().describe(), "device ABC is published by another provider");
  first.value().reset();
  EXPECT_TRUE(cmio::runtime::lockDevice("ABC").ok());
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
  // providerOfSocket gives 0 for anything but provider-<digits>.sock: an empty or non-numeric pid,
  // the .lock suffix, another prefix, or a pid of eleven digits.
  for (const auto& c : cases) EXPECT_EQ(cmio::runtime::providerOfSocket(c.path), c.pid) << c.path;
}

}  // namespace
