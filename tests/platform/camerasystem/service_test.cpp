// The socket service's endpoint and lifetime: where peers find the camera,
// and that it stays findable while its socket and lock files are taken away.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/camerasystem/host/ProviderHost.h"
#include "platform/camerasystem/service/Service.h"
#include "platform/camerasystem/transport/Runtime.h"
#include "platform/camerasystem/transport/Wire.h"
#include "platform/os/Log.h"
#include "tests/support/TestSupport.h"
#include "tests/platform/ProviderTesting.h"
#include "tests/platform/camerasystem/ServiceTesting.h"

namespace {

using namespace provider_testing;
using namespace service_testing;
using testing_support::waitUntil;

// A running camera stays findable whatever happens to its lock file: removed,
// or replaced by another file, it is made again (with the socket) within
// the service's check, and a new reader connects and is greeted.
TEST(ProviderService, ALockFileRemovedOrReplacedIsMadeAgainSoTheCameraStaysFindable) {
  Graph graph;
  ASSERT_TRUE(graph.link());
  ServedProvider served(graph.provider.get());
  ASSERT_EQ(cmio::runtime::liveProviderSockets().size(), 1u);
  auto dir = cmio::runtime::directory();
  ASSERT_TRUE(dir.ok());
  const std::string lock = dir.value() + "/" + cmio::runtime::providerLockName(::getpid());
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    ASSERT_EQ(::unlink(lock.c_str()), 0);
    if (replaced) ::close(::open(lock.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    EXPECT_TRUE(testing_support::waitUntil([] {
      auto sockets = cmio::runtime::liveProviderSockets();
      if (sockets.size() != 1) return false;
      auto connected = cmio::runtime::connectProvider(sockets[0]);
      return connected.ok() && cmio::wire::greetProvider(connected.value().get()).ok();
    })) << "the camera is findable again";
  }
  served.stop();
}

// A provider whose socket cannot be made is not served, and the log says
// that alone: no line claims the device is published.
TEST(ProviderService, AProviderThatCannotBeServedIsNotSaidToPublishItsDevice) {
  const std::string runtime = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/unservable";
  std::filesystem::create_directories(runtime + "/orvanta-camera");
  ASSERT_EQ(::chmod((runtime + "/orvanta-camera").c_str(), 0755), 0);  // open to others: refused
  std::vector<std::string> lines;
  std::mutex linesMutex;
  Graph graph;
  ASSERT_TRUE(graph.link());  // its device ID taken where the directory is fine
  {
    testing_support::ScopedEnvironment environment{{"XDG_RUNTIME_DIR", runtime.c_str()},
                                                   {"ORVANTA_LOG_LEVEL", "info"}};
    os::setLogSinkForTesting([&](const std::string& line) {
      std::lock_guard lock(linesMutex);
      lines.push_back(line);
    });
    ServedProvider served(graph.provider.get());
    served.stop();
    os::setLogSinkForTesting(nullptr);
  }
  std::string said;
  for (const auto& line : lines) said += line;
  EXPECT_NE(said.find("the provider is not served"), std::string::npos) << said;
  EXPECT_EQ(said.find("publishes the device"), std::string::npos) << said;
}

// A device's ID lock file removed while the camera runs: the camera takes
// it again, so a second provider cannot publish the device too; if a second
// one took it first, the camera withdraws the device instead.
TEST(ProviderService, ADeviceLockFileRemovedIsTakenAgainOrTheDeviceWithdrawn) {
  for (bool takenByAnother : {false, true}) {
    SCOPED_TRACE(takenByAnother ? "another provider took it" : "nobody took it");
    Graph graph;
    ASSERT_TRUE(graph.link());
    ServedProvider served(graph.provider.get());
    auto dir = cmio::runtime::directory();
    ASSERT_TRUE(dir.ok());
    const std::string uuid = graph.device->deviceID()->UUIDString()->string();
    const std::string lock = dir.value() + "/device-" + uuid + ".lock";
    ASSERT_EQ(::unlink(lock.c_str()), 0);
    std::optional<os::UniqueFd> another;
    if (takenByAnother) {
      auto taken = cmio::runtime::lockDevice(uuid);
      ASSERT_TRUE(taken.ok()) << taken.error().describe();
      another = std::move(taken.value());
      EXPECT_TRUE(waitUntil([&] { return graph.provider->devices()->count() == 0; }))
          << "the camera withdraws the device another provider now publishes";
    } else {
      // Looked for among this process's descriptors: a probe that took the
      // lock itself could race the camera taking it.
      EXPECT_TRUE(waitUntil([&] {
        std::error_code error;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error)) {
          if (std::filesystem::read_symlink(fd.path(), error) == lock) return true;
        }
        return false;
      })) << "the camera holds a lock file by that name again";
      EXPECT_FALSE(cmio::runtime::lockDevice(uuid).ok()) << "so a second provider is refused";
      EXPECT_EQ(graph.provider->devices()->count(), 1u);
    }
    served.stop();
  }
}

// As at logout, the runtime directory goes while the camera serves: peers
// connected before go on, and once the directory is back, new peers find the
// camera at a fresh socket without a restart.
TEST(ProviderService, WhenItsSocketIsRemovedItServesNewPeersAtAFreshOne) {
  namespace wire = cmio::wire;
  Graph graph;
  ASSERT_TRUE(graph.link());
  auto service = cmio::Service::start(cmio::ProviderHost::hostWithProvider(graph.provider.get()));
  ASSERT_TRUE(service.ok());
  os::UniqueFd before = connectWithTimeout(std::chrono::seconds(20));
  ASSERT_TRUE(wire::greetProvider(before.get()));
  auto dir = cmio::runtime::directory();
  ASSERT_TRUE(dir.ok());
  std::filesystem::remove_all(dir.value());
  EXPECT_TRUE(waitUntil([&] { return cmio::runtime::liveProviderSockets().size() == 1; }))
      << "no socket again in " << dir.value();
  os::UniqueFd after = connectWithTimeout(std::chrono::seconds(20));
  ASSERT_TRUE(after);
  EXPECT_TRUE(wire::greetProvider(after.get()));
  for (int fd : {before.get(), after.get()}) {
    ASSERT_TRUE(wire::send(fd, wire::ListDevices{7}));
    wire::Message message;
    ASSERT_EQ(wire::receive(fd, message), wire::ReceiveResult::message);
    wire::DeviceList list;
    ASSERT_TRUE(wire::decode(message, list));
    EXPECT_EQ(list.devices.size(), 1u);
  }
}

size_t threadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST(ProviderService, IdleConnectionsHoldNoThreadAndAreAllServed) {
  namespace wire = cmio::wire;
  Graph graph;
  ASSERT_TRUE(graph.link());
  auto service = cmio::Service::start(cmio::ProviderHost::hostWithProvider(graph.provider.get()), {32, 32});
  ASSERT_TRUE(service.ok());
  size_t before = threadCount();
  std::vector<os::UniqueFd> idle;
  for (int i = 0; i < 24; ++i) {
    idle.push_back(connectWithTimeout(std::chrono::seconds(20)));
    ASSERT_TRUE(wire::greetProvider(idle.back().get()));
  }
  // Pool threads that served the greetings retire once idle; a thread per
  // connection would stay blocked for as long as the connection lives.
  EXPECT_TRUE(waitUntil([&] { return threadCount() < before + 8; }))
      << threadCount() - before << " threads more for 24 greeted connections that say nothing more";
  // And each is still served when it speaks.
  for (size_t i = 0; i < idle.size(); ++i) {
    ASSERT_TRUE(wire::send(idle[i].get(), wire::ListDevices{static_cast<uint32_t>(i)}));
  }
  for (size_t i = 0; i < idle.size(); ++i) {
    wire::Message message;
    ASSERT_EQ(wire::receive(idle[i].get(), message), wire::ReceiveResult::message) << i;
    wire::DeviceList list;
    ASSERT_TRUE(wire::decode(message, list)) << i;
    EXPECT_EQ(list.request, i);
    EXPECT_EQ(list.devices.size(), 1u);
  }
}

}  // namespace
