// Admission to the socket service: who is served and for how long, what a
// peer past a cap, one that never greets or only sits there is told, and
// what the service does out of descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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

TEST(ProviderService, PeersPastTheConnectionCapsAreToldWhyAndAFreedSlotIsServedAgain) {
  namespace wire = cmio::wire;
  struct Case {
    const char* name;
    cmio::Service::Limits limits;
    size_t served;
    std::string reason;
  };
  const Case cases[] = {
      // Connections quiet for an hour would make room; these never are.
      {"the service's cap", {2, 8, std::chrono::hours(1), std::chrono::hours(1)}, 2,
       "too many connections (the camera service serves 2)"},
      {"one process's cap", {8, 3, std::chrono::hours(1), std::chrono::hours(1)}, 3,
       "too many connections from process " + std::to_string(::getpid())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph graph;
    ASSERT_TRUE(graph.link());
    auto service = cmio::Service::start(cmio::ProviderHost::hostWithProvider(graph.provider.get()), c.limits);
    ASSERT_TRUE(service.ok());
    std::vector<os::UniqueFd> served;
    for (size_t i = 0; i < c.served; ++i) {
      served.push_back(connectWithTimeout(std::chrono::seconds(20)));
      ASSERT_TRUE(wire::greetProvider(served.back().get()));
    }
    os::UniqueFd extra = connectWithTimeout(std::chrono::seconds(20));
    os::Status refused = wire::greetProvider(extra.get());
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().describe().find("refused the connection: " + c.reason), std::string::npos)
        << refused.error().describe();
    wire::Message after;
    EXPECT_EQ(wire::receive(extra.get(), after), wire::ReceiveResult::closed) << "and it is closed";

    served.pop_back();
    EXPECT_TRUE(waitUntil([&] {
      os::UniqueFd again = connectWithTimeout(std::chrono::seconds(20));
      return wire::greetProvider(again.get()).ok();
    })) << "a slot that frees is served again";
  }
}

TEST(ProviderService, APeerThatNeverGreetsIsClosed) {
  namespace wire = cmio::wire;
  Graph graph;
  ASSERT_TRUE(graph.link());
  auto service = cmio::Service::start(cmio::ProviderHost::hostWithProvider(graph.provider.get()));
  ASSERT_TRUE(service.ok());
  // Far longer than the deadline: a service without one leaves us waiting until this runs out.
  os::UniqueFd silent = connectWithTimeout(std::chrono::seconds(30));
  wire::Message message;
  EXPECT_EQ(wire::receive(silent.get(), message), wire::ReceiveResult::closed);
}

// The greeting deadline is for peers that never greet: one that greeted
// and then stays quiet, as a reader between streams does, is still served
// long after it.
TEST(ProviderService, AGreetedPeerThatStaysQuietIsServedPastTheGreetingDeadline) {
  namespace wire = cmio::wire;
  Graph graph;
  ASSERT_TRUE(graph.link());
  auto service = cmio::Service::start(cmio::ProviderHost::hostWithProvider(graph.provider.get()));
  ASSERT_TRUE(service.ok());
  os::UniqueFd quiet = connectWithTimeout(std::chrono::seconds(30));
  ASSERT_TRUE(wire::greetProvider(quiet.get()));
  // A peer that connects later and never greets: once it is closed, the
  // quiet peer's greeting deadline has passed too.
  os::UniqueFd silent = connectWithTimeout(std::chrono::seconds(30));
  wire::Message message;
  ASSERT_EQ(wire::receive(silent.get(), message), wire::ReceiveResult::closed);
  ASSERT_TRUE(wire::send(quiet.get(), wire::ListDevices{5}));
  ASSERT_EQ(wire::receive(quiet.get(), message), wire::ReceiveResult::message) << "the greeted peer was cut off";
  wire::DeviceList list;
  ASSERT_TRUE(wire::decode(message, list));
  EXPECT_EQ(list.request, 5u);
  EXPECT_EQ(list.devices.size(), 1u);
}

std::atomic<int> gAccepts{0};

TEST(ProviderService, OutOfDescriptorsAWaitingPeerIsToldSoAndTheNextIsServed) {
  namespace wire = cmio::wire;
  gAccepts = 0;  // the first accept of this run fails
  os::Calls exhausted = os::systemCalls();
  exhausted.accept4 = [](int fd, sockaddr* address, socklen_t* length, int flags) {
    if (gAccepts.fetch_add(1) == 0) {
      errno = EMFILE;
      return -1;
    }
    return ::accept4(fd, address, length, flags);
  };
  os::ScopedCalls inject(exhausted);
  Graph graph;
  ASSERT_TRUE(graph.link());
  auto service = cmio::Service::start(cmio::ProviderHost::hostWithProvider(graph.provider.get()));
  ASSERT_TRUE(service.ok());
  os::UniqueFd first = connectWithTimeout(std::chrono::seconds(20));
  os::Status refused = wire::greetProvider(first.get());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().describe().find("out of descriptors"), std::string::npos) << refused.error().describe();
  os::UniqueFd next = connectWithTimeout(std::chrono::seconds(20));
  EXPECT_TRUE(wire::greetProvider(next.get()));
}

std::atomic<bool> gOutOfDescriptors{false};
std::atomic<int> gRefusedAccepts{0};

// Out of descriptors with no spare to be had (another thread took the one
// freed for the waiting peer), the service neither spins on the listener
// nor stops reading the connections it has; once descriptors are free
// again, the peer that waited is served.
TEST(ProviderService, OutOfDescriptorsForGoodTheServiceKeepsServingAndAcceptsOnceSomeAreFree) {
  namespace wire = cmio::wire;
  gOutOfDescriptors = false;
  gRefusedAccepts = 0;
  os::Calls exhausted = os::systemCalls();
  exhausted.accept4 = [](int fd, sockaddr* address, socklen_t* length, int flags) {
    if (gOutOfDescriptors) {
      gRefusedAccepts.fetch_add(1);
      errno = EMFILE;
      return -1;
    }
    return ::accept4(fd, address, length, flags);
  };
  exhausted.open = [](const char* path, int flags, mode_t mode) {
    // The spare descriptor the service keeps for this case; the test's own lookups still open files.
    if (gOutOfDescriptors && std::string_view(path) == "/dev/null") {
      errno = EMFILE;
      return -1;
    }
    return ::open(path, flags, mode);
  };
  os::ScopedCalls inject(exhausted);
  Graph graph;
  ASSERT_TRUE(graph.link());
  auto service = cmio::Service::start(cmio::ProviderHost::hostWithProvider(graph.provider.get()));
  ASSERT_TRUE(service.ok());
  os::UniqueFd served = connectWithTimeout(std::chrono::seconds(20));
  ASSERT_TRUE(wire::greetProvider(served.get()));

  gOutOfDescriptors = true;
  os::UniqueFd waiting = connectWithTimeout(std::chrono::seconds(20));  // in the backlog
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(wire::send(waiting.get(), wire::Hello{}));
  ASSERT_TRUE(waitUntil([] { return gRefusedAccepts.load() > 0; })) << "the service tried to take it";
  // The one already served is still read and answered.
  ASSERT_TRUE(wire::send(served.get(), wire::ListDevices{5}));
  wire::Message message;
  ASSERT_EQ(wire::receive(served.get(), message), wire::ReceiveResult::message)
      << "a service stuck on its listener answers no one";
  EXPECT_EQ(message.type, wire::Type::deviceList);
  // And it does not spin on the listener meanwhile: it tries again now and then.
  int before = gRefusedAccepts.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(gRefusedAccepts.load() - before, 50) << "accept tried in a loop";

  gOutOfDescriptors = false;
  ASSERT_EQ(wire::receive(waiting.get(), message), wire::ReceiveResult::message)
      << "the peer that waited is served once descriptors are free";
  wire::Hello hello;
  EXPECT_TRUE(wire::decode(message, hello));
  ASSERT_TRUE(wire::send(waiting.get(), wire::ListDevices{6}));
  ASSERT_EQ(wire::receive(waiting.get(), message), wire::ReceiveResult::message);
  EXPECT_EQ(message.type, wire::Type::deviceList);
}

// What a peer the service closed was told, or why it was not.
std::string dismissalOf(int fd) {
  namespace wire = cmio::wire;
  wire::Message message;
  for (;;) {
    auto received = wire::receive(fd, message);
    if (received == wire::ReceiveResult::closed) return "closed without a reason";
    if (received != wire::ReceiveResult::message) return "still open";
    wire::Refusal refusal;
    if (wire::decode(message, refusal)) return refusal.reason;
  }
}

// Whether the service still answers the peer.
bool answered(int fd) {
  namespace wire = cmio::wire;
  if (!wire::send(fd, wire::ListDevices{77})) return false;
  wire::Message message;
  while (wire::receive(fd, message) == wire::ReceiveResult::message) {
    if (message.type == wire::Type::deviceList) return true;
  }
  return false;
}

// A connection that only sits there does not hold its slot for good: it is
// closed, told why, and one line says so; one that runs a stream or opened
// a sink (a producer waiting for its input) is never idle.
TEST(ProviderService, AConnectionThatRunsNothingAndAsksNothingIsClosedAfterAWhileAndToldWhy) {
  namespace wire = cmio::wire;
  testing_support::LogLines log;
  Graph graph;
  ASSERT_TRUE(graph.link());
  cmio::Service::Limits limits;
  limits.idleExpiry = std::chrono::milliseconds(200);
  auto service = cmio::Service::start(cmio::ProviderHost::hostWithProvider(graph.provider.get()), limits);
  ASSERT_TRUE(service.ok());
  auto call = [](int fd, auto request) {
    EXPECT_TRUE(wire::send(fd, request));
    wire::Message reply;
    EXPECT_EQ(wire::receive(fd, reply), wire::ReceiveResult::message);
  };
  SocketReader reader(graph);
  ASSERT_TRUE(reader.started());
  os::UniqueFd producer = connectWithTimeout(std::chrono::seconds(20));
  ASSERT_TRUE(wire::greetProvider(producer.get()));
  call(producer.get(), wire::OpenSink{1, graph.sinkStream->streamID()->bytes()});
  os::UniqueFd idle = connectWithTimeout(std::chrono::seconds(20));
  ASSERT_TRUE(wire::greetProvider(idle.get()));
  call(idle.get(), wire::ListDevices{1});

  EXPECT_EQ(dismissalOf(idle.get()), "idle for 200 ms");  // within the socket's 20 s watchdog
  wire::Message after;
  EXPECT_EQ(wire::receive(idle.get(), after), wire::ReceiveResult::closed);
  EXPECT_TRUE(waitUntil([&] {
    auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("pid " + std::to_string(::getpid()) + ": closed: idle for 200 ms") != std::string::npos;
    });
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // three times the expiry, at least
  EXPECT_TRUE(answered(reader.fd())) << "a reader is not idle";
  EXPECT_TRUE(answered(producer.get())) << "a producer waiting for its input is not idle";
}

// The service's thread reads the clock, then a connection's queue hears
// from it and stamps a later time: that connection has been quiet for no
// time at all, and is served on. Here the clock steps back between the two.
TEST(ProviderService, AConnectionHeardJustAfterTheServiceReadTheClockIsNotIdle) {
  testing_support::StoppedClock clock(1'000'000'000'000);
  Graph graph;
  ASSERT_TRUE(graph.link());
  auto service = cmio::Service::start(cmio::ProviderHost::hostWithProvider(graph.provider.get()));
  ASSERT_TRUE(service.ok());
  os::UniqueFd heard = connectWithTimeout(std::chrono::seconds(20));
  ASSERT_TRUE(cmio::wire::greetProvider(heard.get()));
  ASSERT_TRUE(answered(heard.get()));  // its request was stamped before it was answered

  clock.rewind(1'000'000);
  // A new peer wakes the service's thread, which looks for idle connections.
  os::UniqueFd another = connectWithTimeout(std::chrono::seconds(20));
  ASSERT_TRUE(cmio::wire::greetProvider(another.get()));
  EXPECT_TRUE(answered(heard.get()));
  EXPECT_TRUE(answered(another.get()));
}

// The table full of connections that only sit there (from any number of
// processes, or descriptors passed on to one): a new peer is served, and the
// connection quiet longest makes room. Only when every connection is in use
// is the new peer refused, with the reason.
TEST(ProviderService, AFullTableMakesRoomByClosingTheConnectionQuietLongest) {
  namespace wire = cmio::wire;
  Graph graph;
  ASSERT_TRUE(graph.link());
  cmio::Service::Limits limits;
  limits.connections = 4;
  limits.evictableAfter = std::chrono::milliseconds(0);
  auto service = cmio::Service::start(cmio::ProviderHost::hostWithProvider(graph.provider.get()), limits);
  ASSERT_TRUE(service.ok());
  SocketReader first(graph), second(graph);
  ASSERT_TRUE(first.started() && second.started());
  auto greeted = [] {
    os::UniqueFd fd = connectWithTimeout(std::chrono::seconds(20));
    EXPECT_TRUE(wire::greetProvider(fd.get()));
    return fd;
  };
  os::UniqueFd older = greeted();
  os::UniqueFd newer = greeted();
  ASSERT_TRUE(answered(older.get()));  // now the other one is the quietest

  const std::string madeRoom = " ms, closed to make room for pid " + std::to_string(::getpid());
  os::UniqueFd third = greeted();
  std::string told = dismissalOf(newer.get());
  EXPECT_TRUE(told.starts_with("idle for ") && told.ends_with(madeRoom)) << told;
  EXPECT_TRUE(answered(older.get())) << "only the quietest made room";
  EXPECT_TRUE(answered(third.get()));  // now the older one is the quietest again
  os::UniqueFd fourth = greeted();
  told = dismissalOf(older.get());
  EXPECT_TRUE(told.starts_with("idle for ") && told.ends_with(madeRoom)) << told;

  // With every connection streaming, none is closed for a newcomer, which is told why.
  ASSERT_TRUE(wire::send(third.get(), wire::StartStream{1, graph.sourceStream->streamID()->bytes()}));
  ASSERT_TRUE(wire::send(fourth.get(), wire::StartStream{1, graph.sourceStream->streamID()->bytes()}));
  wire::Message reply;
  ASSERT_EQ(wire::receive(third.get(), reply), wire::ReceiveResult::message);
  ASSERT_EQ(wire::receive(fourth.get(), reply), wire::ReceiveResult::message);
  os::UniqueFd refused = connectWithTimeout(std::chrono::seconds(20));
  os::Status status = wire::greetProvider(refused.get());
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().describe().find("refused the connection: too many connections (the camera service serves 4)"),
            std::string::npos)
      << status.error().describe();
  EXPECT_TRUE(answered(first.fd()) && answered(second.fd())) << "no reader made room";
}


}  // namespace
