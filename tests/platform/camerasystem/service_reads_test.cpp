// Who reads a connection to the socket service, and when: a reader's
// returns collected at its next frame at the latest, and a reader heard when
// its frames stop or it hangs up.
#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>
#include <string>
#include <mutex>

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

// How long a parked reader's returns may wait for its next frame, for one
// test; the default again after it, also when it fails.
class ParkingWindow {
 public:
  explicit ParkingWindow(std::chrono::milliseconds window) { cmio::Service::setParkedReaderWindowForTesting(window); }
  ~ParkingWindow() { cmio::Service::setParkedReaderWindowForTesting(std::chrono::milliseconds(0)); }
  ParkingWindow(const ParkingWindow&) = delete;
  ParkingWindow& operator=(const ParkingWindow&) = delete;
};

// Lends a frame to `reader`, which returns it at once.
void lendOnceAndReturn(Graph& graph, SocketReader& reader, CMSampleBufferRef frame) {
  graph.sourceStream->sendSampleBuffer(frame, 0, 1);
  uint32_t lease = reader.nextLease(std::chrono::seconds(5));
  ASSERT_NE(lease, 0u);
  ASSERT_TRUE(cmio::wire::send(reader.fd(), cmio::wire::Release{lease}));
}

// Lends a frame to `reader`, which returns it at once, `times` over; then
// waits until the returns were read, and a moment longer, so that the
// reader's returns now wait for its next frame. More than once only with
// the default parking window, which lets the epoll thread read the last.
void lendAndReturn(Graph& graph, SocketReader& reader, CMSampleBufferRef frame, int times) {
  CVPixelBufferRef pixel = CMSampleBufferGetImageBuffer(frame);
  long unleased = CFGetRetainCount(pixel);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the start's queue gave the reads back
  for (int i = 0; i < times; ++i) {
    lendOnceAndReturn(graph, reader, frame);
    if (::testing::Test::HasFatalFailure()) return;
  }
  ASSERT_TRUE(waitUntil([&] { return CFGetRetainCount(pixel) <= unleased; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A reader's returns are read when its next frame is lent, at the latest.
TEST(ProviderService, AReadersReturnsAreTakenBackWhenItsNextFrameIsLent) {
  ParkingWindow longEnough(std::chrono::minutes(1));  // that only the lending reads them
  Graph graph;
  ASSERT_TRUE(graph.link());
  ServedProvider served(graph.provider.get());
  SocketReader reader(graph);
  ASSERT_TRUE(reader.started());
  auto frame = makeSample();
  CVPixelBufferRef pixel = CMSampleBufferGetImageBuffer(frame.get());
  long unleased = CFGetRetainCount(pixel);
  lendAndReturn(graph, reader, frame.get(), 1);
  for (int i = 0; i < 5; ++i) {
    ASSERT_NO_FATAL_FAILURE(lendOnceAndReturn(graph, reader, frame.get()));
  }
  graph.sourceStream->sendSampleBuffer(frame.get(), 0, 1);
  ASSERT_NE(reader.nextLease(std::chrono::seconds(5)), 0u);
  EXPECT_TRUE(waitUntil([&] { return CFGetRetainCount(pixel) == unleased + 1; }))
      << "only the last frame is still lent, held " << CFGetRetainCount(pixel) - unleased;
  reader.close();
  served.stop();
}

// A reader whose returns wait for its next frame is still heard without
// one: when it asks for something after the camera stopped lending frames,
// and when it goes away.
TEST(ProviderService, AReaderIsHeardWhenItsFramesStop) {
  namespace wire = cmio::wire;
  Graph graph;
  ASSERT_TRUE(graph.link());
  ServedProvider served(graph.provider.get());
  auto frame = makeSample();
  CVPixelBufferRef pixel = CMSampleBufferGetImageBuffer(frame.get());
  long unleased = CFGetRetainCount(pixel);

  SocketReader asking(graph);
  ASSERT_TRUE(asking.started());
  lendAndReturn(graph, asking, frame.get(), 3);
  ASSERT_TRUE(wire::send(asking.fd(), wire::ListDevices{7}));
  EXPECT_TRUE(asking.nextOf(wire::Type::deviceList, std::chrono::seconds(10)).has_value())
      << "a request waits at most a moment once frames stop";
  asking.close();

  SocketReader leaving(graph);
  ASSERT_TRUE(leaving.started());
  lendAndReturn(graph, leaving, frame.get(), 3);
  graph.sourceStream->sendSampleBuffer(frame.get(), 0, 1);
  ASSERT_NE(leaving.nextLease(std::chrono::seconds(5)), 0u);
  EXPECT_GT(CFGetRetainCount(pixel), unleased);
  leaving.close();
  EXPECT_TRUE(waitUntil([&] { return CFGetRetainCount(pixel) == unleased; }))
      << "a reader that went away gives back what it held";
  served.stop();
}

std::atomic<int> gHangingUpReader{-1};
std::thread::id gLendingThread;

// The reader hangs up just after the lending thread found nothing more to
// read from it, before that thread parks it again: the hang-up must still
// end the connection, though no frame is lent to it any more.
TEST(ProviderService, AReaderThatHangsUpWhileItsReturnsAreReadIsStillHeard) {
  ParkingWindow longEnough(std::chrono::minutes(1));  // that only a hang-up ends it here
  Graph graph;
  ASSERT_TRUE(graph.link());
  ServedProvider served(graph.provider.get());
  SocketReader reader(graph);
  ASSERT_TRUE(reader.started());
  auto frame = makeSample();
  CVPixelBufferRef pixel = CMSampleBufferGetImageBuffer(frame.get());
  long unleased = CFGetRetainCount(pixel);
  lendAndReturn(graph, reader, frame.get(), 1);
  graph.sourceStream->sendSampleBuffer(frame.get(), 0, 1);
  ASSERT_NE(reader.nextLease(std::chrono::seconds(5)), 0u) << "a frame it keeps";

  os::Calls racing = os::systemCalls();
  racing.recvmsg = [](int fd, msghdr* message, int flags) {
    ssize_t got = ::recvmsg(fd, message, flags);
    if (got < 0 && errno == EAGAIN && std::this_thread::get_id() == gLendingThread) {
      if (int peer = gHangingUpReader.exchange(-1); peer >= 0) {
        ::close(peer);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the epoll thread sees it meanwhile
      }
      errno = EAGAIN;
    }
    return got;
  };
  {
    os::ScopedCalls inject(racing);
    gLendingThread = std::this_thread::get_id();
    gHangingUpReader = reader.release();
    graph.sourceStream->sendSampleBuffer(frame.get(), 0, 1);
    EXPECT_EQ(gHangingUpReader.load(), -1) << "the lending read the reader";
  }
  EXPECT_TRUE(waitUntil([&] { return CFGetRetainCount(pixel) == unleased; }))
      << "the frame it kept comes back when it is gone";
  served.stop();
}

// A connection whose socket cannot be watched again would never be read
// again: it is ended, with one line saying why, instead of left hanging.
TEST(ProviderService, AConnectionWhoseSocketCannotBeWatchedAgainIsEndedNotLeftUnread) {
  namespace wire = cmio::wire;
  static std::atomic<bool> failRearming{false};
  os::Calls failing = os::systemCalls();
  failing.epollCtl = [](int epoll, int operation, int fd, epoll_event* event) {
    if (failRearming.load() && operation == EPOLL_CTL_MOD) {
      errno = ENOMEM;
      return -1;
    }
    return ::epoll_ctl(epoll, operation, fd, event);
  };
  os::ScopedCalls inject(failing);
  testing_support::LogLines log;
  Graph graph;
  ASSERT_TRUE(graph.link());
  auto service = cmio::Service::start(cmio::ProviderHost::hostWithProvider(graph.provider.get()));
  ASSERT_TRUE(service.ok());
  os::UniqueFd peer = connectWithTimeout(std::chrono::seconds(20));
  failRearming = true;
  // The greeting is answered on the connection's queue, which then cannot watch the socket again.
  EXPECT_TRUE(wire::greetProvider(peer.get()));
  wire::Message message;
  EXPECT_EQ(wire::receive(peer.get(), message), wire::ReceiveResult::closed) << "the connection is ended";
  failRearming = false;
  service.value().reset();
  std::string said;
  for (const auto& line : log.lines()) said += line + "\n";
  EXPECT_NE(said.find("epoll_ctl"), std::string::npos) << said;
}

}  // namespace
