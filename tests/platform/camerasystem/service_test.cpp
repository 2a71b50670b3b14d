// The socket service: what readers and producers in other processes get,
// and what a peer that breaks the rules or hoards cannot take.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/camerasystem/host/ProviderHost.h"
#include "platform/camerasystem/transport/Runtime.h"
#include "platform/camerasystem/service/Service.h"
#include "platform/cmio/StreamClients.h"
#include "platform/camerasystem/transport/Wire.h"
#include "platform/os/Log.h"
#include "tests/support/TestSupport.h"
#include "tests/platform/ProviderTesting.h"

namespace {

using namespace provider_testing;
using testing_support::RecordingPort;
using testing_support::waitUntil;

// A running camera stays findable whatever happens to its lock file: removed,
// or replaced by another file, it is made again (with the socket) within
// the service's check, and a new reader connects and is greeted.
TEST(ProviderService, ALockFileRemovedOrReplacedIsMadeAgainSoTheCameraStaysFindable) {
  Graph graph;
  ASSERT_TRUE(graph.link());
  CMIOExtensionProvider::startServiceWithProvider(graph.provider.get());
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
  CMIOExtensionProvider::stopServiceWithProvider(graph.provider.get());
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
    CMIOExtensionProvider::startServiceWithProvider(graph.provider.get());
    CMIOExtensionProvider::stopServiceWithProvider(graph.provider.get());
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
    CMIOExtensionProvider::startServiceWithProvider(graph.provider.get());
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
    CMIOExtensionProvider::stopServiceWithProvider(graph.provider.get());
  }
}

TEST(ProviderService, AReaderThatNeverReleasesHoldsAtMostTheLeaseCapAndLosesTheRest) {
  namespace wire = cmio::wire;
  constexpr size_t kLeaseCap = 8;
  Graph graph;
  ASSERT_TRUE(graph.link());
  CMIOExtensionProvider::startServiceWithProvider(graph.provider.get());
  auto sockets = cmio::runtime::liveProviderSockets();
  ASSERT_EQ(sockets.size(), 1u);
  auto connected = cmio::runtime::connectProvider(sockets[0]);
  ASSERT_TRUE(connected.ok());
  os::UniqueFd reader = std::move(connected.value());
  wire::Message message;
  ASSERT_TRUE(wire::greetProvider(reader.get()));
  ASSERT_TRUE(wire::send(reader.get(), wire::StartStream{1, graph.sourceStream->streamID()->bytes()}));
  ASSERT_EQ(wire::receive(reader.get(), message), wire::ReceiveResult::message);
  ASSERT_EQ(message.type, wire::Type::reply);

  struct Got {
    uint32_t lease;
    uint64_t sequence;
  };
  // Sends are synchronous and never block, so what was sent is queued on the socket already.
  auto drain = [&] {
    std::vector<Got> got;
    wire::Message sample;
    while (true) {
      pollfd ready{reader.get(), POLLIN, 0};
      if (::poll(&ready, 1, 0) != 1) break;
      if (wire::receive(reader.get(), sample) != wire::ReceiveResult::message) break;
      if (sample.type != wire::Type::sample) continue;
      wire::Sample fields;
      EXPECT_TRUE(wire::decode(sample, fields));
      got.push_back({fields.lease, fields.sequence});
    }
    return got;
  };
  auto frame = makeSample();
  for (int i = 0; i < 12; ++i) graph.sourceStream->sendSampleBuffer(frame.get(), 0, 1);
  auto held = drain();
  ASSERT_EQ(held.size(), kLeaseCap) << "exactly the cap is leased, the rest is lost";
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held[i].sequence, i);
    EXPECT_NE(held[i].lease, 0u);
  }
  EXPECT_GT(CFGetRetainCount(CMSampleBufferGetImageBuffer(frame.get())), static_cast<long>(kLeaseCap))
      << "each lease holds the frame";

  // One release frees one slot. A request's reply proves the release was handled.
  ASSERT_TRUE(wire::send(reader.get(), wire::Release{held[0].lease}));
  ASSERT_TRUE(wire::send(reader.get(), wire::ListDevices{2}));
  ASSERT_EQ(wire::receive(reader.get(), message), wire::ReceiveResult::message);
  ASSERT_EQ(message.type, wire::Type::deviceList);
  graph.sourceStream->sendSampleBuffer(frame.get(), 0, 1);
  graph.sourceStream->sendSampleBuffer(frame.get(), 0, 1);
  auto after = drain();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].sequence, 12u) << "the sequence tells the reader how many it lost";

  reader.reset();
  CMIOExtensionProvider::stopServiceWithProvider(graph.provider.get());
  EXPECT_EQ(CFGetRetainCount(CMSampleBufferGetImageBuffer(frame.get())), 1) << "leases die with the connection";
}

// A connection to the one provider socket of this process, with a receive
// timeout so that a test fails instead of waiting for an answer that never comes.
os::UniqueFd connectWithTimeout(std::chrono::seconds timeout) {
  auto sockets = cmio::runtime::liveProviderSockets();
  EXPECT_EQ(sockets.size(), 1u);
  if (sockets.empty()) return {};
  auto connected = cmio::runtime::connectProvider(sockets[0]);
  EXPECT_TRUE(connected.ok());
  if (!connected) return {};
  timeval limit{timeout.count(), 0};
  ::setsockopt(connected.value().get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return std::move(connected.value());
}

// A reader over the socket that has started the graph's source stream.
class SocketReader {
 public:
  explicit SocketReader(Graph& graph) : fd_(connectWithTimeout(std::chrono::seconds(20))) {
    namespace wire = cmio::wire;
    if (!fd_) return;
    EXPECT_TRUE(wire::greetProvider(fd_.get()));
    EXPECT_TRUE(wire::send(fd_.get(), wire::StartStream{1, graph.sourceStream->streamID()->bytes()}));
    started_ = nextOf(cmio::wire::Type::reply, std::chrono::seconds(20)).has_value();
  }

  bool started() const { return started_; }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }
  int release() { return fd_.release(); }

  // The next message of `type` within `limit`, skipping others; nothing if none came.
  std::optional<cmio::wire::Message> nextOf(cmio::wire::Type type, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    cmio::wire::Message message;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      if (cmio::wire::receive(fd_.get(), message) != cmio::wire::ReceiveResult::message) return std::nullopt;
      if (message.type == type) return message;
    }
  }

  // The lease of the next sample within `limit`, or 0.
  uint32_t nextLease(std::chrono::milliseconds limit) {
    auto message = nextOf(cmio::wire::Type::sample, limit);
    cmio::wire::Sample fields;
    if (!message || !cmio::wire::decode(*message, fields)) return 0;
    return fields.lease;
  }

 private:
  os::UniqueFd fd_;
  bool started_ = false;
};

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
  CMIOExtensionProvider::startServiceWithProvider(graph.provider.get());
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
  CMIOExtensionProvider::stopServiceWithProvider(graph.provider.get());
}

// A reader whose returns wait for its next frame is still heard without
// one: when it asks for something after the camera stopped lending frames,
// and when it goes away.
TEST(ProviderService, AReaderIsHeardWhenItsFramesStop) {
  namespace wire = cmio::wire;
  Graph graph;
  ASSERT_TRUE(graph.link());
  CMIOExtensionProvider::startServiceWithProvider(graph.provider.get());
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
  CMIOExtensionProvider::stopServiceWithProvider(graph.provider.get());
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
  CMIOExtensionProvider::startServiceWithProvider(graph.provider.get());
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
  CMIOExtensionProvider::stopServiceWithProvider(graph.provider.get());
}

// A producer is told of the buffers the provider took only while it asks
// to be: otherwise that is a message, and a wake-up, per frame for nothing.
TEST(ProviderService, AProducerHearsOfScheduledOutputsOnlyWhileItWatchesThem) {
  namespace wire = cmio::wire;
  Graph graph;
  ASSERT_TRUE(graph.link());
  CMIOExtensionProvider::startServiceWithProvider(graph.provider.get());
  os::UniqueFd producer = connectWithTimeout(std::chrono::seconds(20));
  ASSERT_TRUE(producer);
  ASSERT_TRUE(wire::greetProvider(producer.get()));
  wire::UUIDBytes sink = graph.sinkStream->streamID()->bytes();
  constexpr int32_t kNoAnswer = INT32_MIN;
  uint32_t request = 0;
  // The status answering a request (0 for a device list), after noting the
  // sequence numbers of the scheduled outputs that came before it.
  auto ask = [&](auto message, std::vector<uint64_t>* outputs = nullptr) {
    message.request = ++request;
    EXPECT_TRUE(wire::send(producer.get(), message));
    wire::Message received;
    while (wire::receive(producer.get(), received) == wire::ReceiveResult::message) {
      if (received.type == wire::Type::scheduledOutput) {
        wire::ScheduledOutput output;
        EXPECT_TRUE(wire::decode(received, output));
        if (outputs) outputs->push_back(output.sequence);
      }
      wire::Reply reply;
      if (received.type == wire::Type::reply && wire::decode(received, reply)) return reply.status;
      if (received.type == wire::Type::deviceList) return 0;
    }
    return kNoAnswer;
  };
  auto output = [&](uint64_t sequence) {
    auto scheduled = CMIOExtensionScheduledOutput::initWithSequenceNumber(sequence, 1000 + sequence);
    graph.sourceStream->notifyScheduledOutputChanged(scheduled.get());  // not watched: never sent
    graph.sinkStream->notifyScheduledOutputChanged(scheduled.get());
  };
  ASSERT_EQ(ask(wire::OpenSink{0, sink}), 0);
  ASSERT_EQ(ask(wire::StartStream{0, sink}), 0);
  // It reads the source stream too, so the source's outputs would reach it
  // if the watch were not kept per stream.
  ASSERT_EQ(ask(wire::StartStream{0, graph.sourceStream->streamID()->bytes()}), 0);

  std::vector<uint64_t> heard;
  output(1);
  ASSERT_EQ(ask(wire::ListDevices{0}, &heard), 0);
  EXPECT_TRUE(heard.empty()) << "not watched yet";

  EXPECT_EQ(ask(wire::WatchScheduledOutput{0, graph.sourceStream->streamID()->bytes(), 1}),
            kCMIOHardwareBadStreamError)
      << "only a sink's outputs are scheduled";
  EXPECT_EQ(ask(wire::WatchScheduledOutput{0, {0x5A}, 1}), kCMIOHardwareBadStreamError);
  ASSERT_EQ(ask(wire::WatchScheduledOutput{0, sink, 1}), 0);
  output(2);
  output(3);
  ASSERT_EQ(ask(wire::WatchScheduledOutput{0, sink, 0}, &heard), 0);
  EXPECT_EQ(heard, (std::vector<uint64_t>{2, 3}));
  output(4);
  heard.clear();
  ASSERT_EQ(ask(wire::ListDevices{0}, &heard), 0);
  EXPECT_TRUE(heard.empty()) << "no longer watched";

  // A watch that is neither on nor off is a broken peer.
  ASSERT_TRUE(wire::send(producer.get(), wire::WatchScheduledOutput{99, sink, 2}));
  wire::Message last;
  EXPECT_EQ(wire::receive(producer.get(), last), wire::ReceiveResult::closed);
  CMIOExtensionProvider::stopServiceWithProvider(graph.provider.get());
}

std::atomic<size_t> gLargestMapping{0};

// A producer's sink buffers are checked for their sender and their geometry
// before anything is mapped.
TEST(ProviderService, SinkBuffersFromAnyoneButTheProducerOrOfAnotherShapeAreRefusedUnmapped) {
  namespace wire = cmio::wire;
  Graph graph;
  ASSERT_TRUE(graph.link());
  CMIOExtensionProvider::startServiceWithProvider(graph.provider.get());
  auto sockets = cmio::runtime::liveProviderSockets();
  ASSERT_EQ(sockets.size(), 1u);
  auto connect = [&] {
    auto connected = cmio::runtime::connectProvider(sockets[0]);
    EXPECT_TRUE(connected.ok());
    os::UniqueFd fd = std::move(connected.value());
    EXPECT_TRUE(wire::greetProvider(fd.get()));
    return fd;
  };
  auto call = [](int fd, const auto& request) {
    EXPECT_TRUE(wire::send(fd, request));
    wire::Message reply;
    EXPECT_EQ(wire::receive(fd, reply), wire::ReceiveResult::message);
    return reply;
  };
  auto sinkID = graph.sinkStream->streamID()->bytes();
  auto surface = [](size_t size, int seals) {
    int fd = ::memfd_create("sink", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    if (seals != 0) ::fcntl(fd, F_ADD_SEALS, seals);
    return os::UniqueFd(fd);
  };
  constexpr int kLentSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE;
  // Whether the provider still talks to us: a request gets its answer.
  auto stillServed = [&](int fd) {
    if (!wire::send(fd, wire::ListDevices{9})) return false;
    wire::Message reply;
    while (wire::receive(fd, reply) == wire::ReceiveResult::message) {
      if (reply.type == wire::Type::deviceList) return true;  // releases and requests may come first
    }
    return false;
  };
  os::Calls counting = os::systemCalls();
  counting.mmap = [](void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    size_t seen = gLargestMapping.load();
    while (length > seen && !gLargestMapping.compare_exchange_weak(seen, length)) {
    }
    return ::mmap(address, length, protection, flags, fd, offset);
  };
  os::ScopedCalls inject(counting);

  enum class Role { stranger, openedOnly, producer };
  struct Case {
    const char* name;
    Role role;
    wire::Frame frame;
    size_t fileSize;
    bool accepted;
    const char* why;  // what the one refusal line says
    int seals = kLentSeals;
  };
  const wire::Frame good{16, 16, kCVPixelFormatType_32BGRA, 64, CMTimeMake(0, 1), CMTimeMake(1, 30)};
  const Case cases[] = {
      {"the producer's frame of the stream's format", Role::producer, good, 64 * 16, true, ""},
      {"a client that does not produce", Role::stranger, good, 64 * 16, false,
       "a sink buffer from a client that does not produce into that stream"},
      {"a client that opened the sink but does not run it", Role::openedOnly, good, 64 * 16, false,
       "a sink buffer from a client that does not produce into that stream"},
      {"a stride of a mebibyte", Role::producer, {16, 16, kCVPixelFormatType_32BGRA, 1 << 20, good.presentation, good.duration},
       (1u << 20) * 16, false, "a sink buffer of 16x16, stride 1048576, not of the stream's formats"},
      {"another size", Role::producer, {32, 16, kCVPixelFormatType_32BGRA, 128, good.presentation, good.duration}, 128 * 16, false,
       "a sink buffer of 32x16, stride 128, not of the stream's formats"},
      {"another pixel format", Role::producer, {16, 16, kCVPixelFormatType_32ARGB, 64, good.presentation, good.duration}, 64 * 16,
       false, "a sink buffer of 16x16, stride 64, not of the stream's formats"},
      {"a surface without seals", Role::producer, good, 64 * 16, false,
       "a sink buffer's surface not sealed against shrinking", 0},
      // The provider lends it on to every reader, any of which could write into it.
      {"a surface its other holders may write", Role::producer, good, 64 * 16, false,
       "a sink buffer's surface not sealed against writing", F_SEAL_SHRINK | F_SEAL_GROW},
  };
  std::mutex linesMutex;
  std::vector<std::string> refusals;
  auto collect = [&](const std::string& line) {
    std::lock_guard lock(linesMutex);
    if (line.find("refused: ") != std::string::npos) refusals.push_back(line);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os::UniqueFd client = connect();
    if (c.role != Role::stranger) {
      ASSERT_EQ(call(client.get(), wire::OpenSink{1, sinkID}).type, wire::Type::reply);
    }
    if (c.role == Role::producer) {
      ASSERT_EQ(call(client.get(), wire::StartStream{2, sinkID}).type, wire::Type::reply);
    }
    gLargestMapping = 0;
    {
      std::lock_guard lock(linesMutex);
      refusals.clear();
    }
    os::setLogSinkForTesting(collect);  // a fresh rate limit for each case
    os::UniqueFd memory = surface(c.fileSize, c.seals);
    ASSERT_TRUE(wire::send(client.get(), wire::SinkBuffer{sinkID, 1, c.frame}, memory.get()));
    EXPECT_EQ(stillServed(client.get()), c.accepted);
    if (!c.accepted) {
      EXPECT_LT(gLargestMapping.load(), c.fileSize) << "refused before mapping";
      std::lock_guard lock(linesMutex);
      EXPECT_EQ(refusals.size(), 1u) << "one line per refusal";
      std::string line = refusals.empty() ? "" : refusals[0];
      EXPECT_NE(line.find(std::string("refused: pid ") + std::to_string(::getpid()) + ": " + c.why),
                std::string::npos)
          << line;
    }
  }
  os::setLogSinkForTesting(nullptr);
  CMIOExtensionProvider::stopServiceWithProvider(graph.provider.get());
}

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

TEST(ProviderService, APeerThatNeverReadsItsAnswersIsDroppedAndOthersAreServedMeanwhile) {
  namespace wire = cmio::wire;
  std::mutex linesMutex;
  std::vector<std::string> lines;
  os::setLogSinkForTesting([&](const std::string& line) {
    std::lock_guard lock(linesMutex);
    lines.push_back(line);
  });
  Graph graph;
  ASSERT_TRUE(graph.link());
  auto service = cmio::Service::start(cmio::ProviderHost::hostWithProvider(graph.provider.get()));
  ASSERT_TRUE(service.ok());
  os::UniqueFd deaf = connectWithTimeout(std::chrono::seconds(20));
  ASSERT_TRUE(wire::greetProvider(deaf.get()));
  // Asks and asks, and reads nothing: the answers fill what the service may
  // have in flight to it, and its next answer cannot leave.
  auto hungUp = [&] {
    pollfd hangup{deaf.get(), POLLRDHUP, 0};
    return ::poll(&hangup, 1, 0) == 1 && (hangup.revents & (POLLRDHUP | POLLHUP));
  };
  std::atomic<bool> stopAsking{false};
  std::thread asker([&] {
    for (uint32_t asked = 0; !stopAsking && !hungUp();) {
      if (wire::send(deaf.get(), wire::ListDevices{asked}, -1, true)) {
        ++asked;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  });

  os::UniqueFd other = connectWithTimeout(std::chrono::seconds(20));
  ASSERT_TRUE(wire::greetProvider(other.get()));
  ASSERT_TRUE(wire::send(other.get(), wire::ListDevices{7}));
  wire::Message message;
  ASSERT_EQ(wire::receive(other.get(), message), wire::ReceiveResult::message);
  EXPECT_EQ(message.type, wire::Type::deviceList);

  EXPECT_TRUE(waitUntil(hungUp)) << "the deaf peer's connection ends";
  stopAsking = true;
  asker.join();
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard lock(linesMutex);
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& line) { return line.find("an answer could not be sent") != std::string::npos; });
  }));
  os::setLogSinkForTesting(nullptr);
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

}  // namespace

namespace {

std::atomic<bool> gOutOfDescriptors{false};
std::atomic<int> gRefusedAccepts{0};

}  // namespace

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

// A reader gets the frame's own descriptor, and every other reader gets the
// same file: one that writes into it would change what the others show.
TEST(ProviderService, AReaderCannotWriteIntoTheFramesLentToIt) {
  namespace wire = cmio::wire;
  Graph graph;
  ASSERT_TRUE(graph.link());
  auto service = cmio::Service::start(cmio::ProviderHost::hostWithProvider(graph.provider.get()));
  ASSERT_TRUE(service.ok());
  SocketReader reader(graph);
  ASSERT_TRUE(reader.started());
  auto frame = makeSample();
  auto* pixels = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(CMSampleBufferGetImageBuffer(frame.get())));
  std::memset(pixels, 0x11, 16);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the start's queue gave the reads back
  graph.sourceStream->sendSampleBuffer(frame.get(), 0, 1);
  auto lent = reader.nextOf(wire::Type::sample, std::chrono::seconds(20));
  ASSERT_TRUE(lent.has_value());
  ASSERT_TRUE(lent->fd);
  wire::Sample fields;
  ASSERT_TRUE(wire::decode(*lent, fields));
  size_t size = size_t{fields.frame.bytesPerRow} * fields.frame.height;
  void* writable = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, lent->fd.get(), 0);
  EXPECT_EQ(writable, MAP_FAILED) << "a shared writable mapping of a lent frame";
  if (writable != MAP_FAILED) ::munmap(writable, size);
  EXPECT_EQ(::pwrite(lent->fd.get(), "\xEE", 1, 0), -1) << "a write into a lent frame";
  void* readable = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, lent->fd.get(), 0);
  ASSERT_NE(readable, MAP_FAILED) << "reading it is what it is lent for";
  EXPECT_EQ(static_cast<const uint8_t*>(readable)[0], 0x11);
  ::munmap(readable, size);
  EXPECT_EQ(pixels[0], 0x11) << "the frame is as its maker wrote it";
}

namespace {

std::atomic<int> gBufferRequestsToRefuse{0};

// A producer's socket that has no room: the provider's next buffer request cannot leave.
ssize_t refuseBufferRequests(int fd, const msghdr* message, int flags) {
  const auto* header = static_cast<const uint8_t*>(message->msg_iov[0].iov_base);
  if (header[0] == static_cast<uint8_t>(cmio::wire::Type::bufferRequest) && gBufferRequestsToRefuse.load() > 0) {
    gBufferRequestsToRefuse.fetch_sub(1);
    errno = EAGAIN;
    return -1;
  }
  return ::sendmsg(fd, message, flags);
}

}  // namespace

// The camera asks for its next buffer once and waits for it. An ask that
// could not be sent would leave it waiting for good, showing the placeholder
// to every reader: it goes out when a frame next goes back to the producer.
TEST(ProviderService, ABufferRequestThatCouldNotBeSentGoesOutWhenAFrameGoesBackToTheProducer) {
  namespace wire = cmio::wire;
  gBufferRequestsToRefuse = 0;
  os::Calls lagging = os::systemCalls();
  lagging.sendmsg = refuseBufferRequests;
  os::ScopedCalls inject(lagging);
  Graph graph;
  ASSERT_TRUE(graph.link());
  auto service = cmio::Service::start(cmio::ProviderHost::hostWithProvider(graph.provider.get()));
  ASSERT_TRUE(service.ok());
  os::UniqueFd producer = connectWithTimeout(std::chrono::seconds(20));
  ASSERT_TRUE(wire::greetProvider(producer.get()));
  wire::UUIDBytes sink = graph.sinkStream->streamID()->bytes();
  wire::Message message;
  // The next message of `type`, skipping others; false after the socket's receive timeout.
  auto next = [&](wire::Type type) {
    while (wire::receive(producer.get(), message) == wire::ReceiveResult::message) {
      if (message.type == type) return true;
    }
    return false;
  };
  ASSERT_TRUE(wire::send(producer.get(), wire::OpenSink{1, sink}));
  ASSERT_TRUE(next(wire::Type::reply));
  ASSERT_TRUE(wire::send(producer.get(), wire::StartStream{2, sink}));
  ASSERT_TRUE(next(wire::Type::reply));
  auto running = graph.sinkStream->clients().snapshot();
  ASSERT_EQ(running.size(), 1u);
  Ref<CMIOExtensionClient> client = running[0];

  // One frame arrives and the camera keeps it (its newest frame).
  std::atomic<CMSampleBufferRef> kept{nullptr};
  graph.sinkStream->consumeSampleBufferFromClient(client.get(),
                                                  [&](CMSampleBufferRef sample, uint64_t, uint32_t, bool, NSError*) {
                                                    if (!sample) return;
                                                    CFRetain(sample);
                                                    kept = sample;
                                                  });
  ASSERT_TRUE(next(wire::Type::bufferRequest));
  CVPixelBufferRef pixel = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, 16, 16, kCVPixelFormatType_32BGRA, nullptr, &pixel), 0);
  ASSERT_TRUE(wire::send(producer.get(),
                         wire::SinkBuffer{sink, 1, {16, 16, kCVPixelFormatType_32BGRA,
                                                    static_cast<uint32_t>(CVPixelBufferGetBytesPerRow(pixel)),
                                                    CMTimeMake(0, 1), CMTimeMake(1, 30)}},
                         CVPixelBufferGetSurfaceFdForLease(pixel)));
  ASSERT_TRUE(waitUntil([&] { return kept.load() != nullptr; }));

  // Its next ask finds the producer's socket full.
  gBufferRequestsToRefuse = 1;
  graph.sinkStream->consumeSampleBufferFromClient(client.get(), [](CMSampleBufferRef, uint64_t, uint32_t, bool, NSError*) {});
  ASSERT_TRUE(waitUntil([] { return gBufferRequestsToRefuse.load() == 0; })) << "the ask was tried";

  // The camera's newest frame is replaced: the old one goes back, and the ask goes out.
  CFRelease(kept.exchange(nullptr));
  ASSERT_TRUE(next(wire::Type::release)) << "the frame went back";
  EXPECT_TRUE(next(wire::Type::bufferRequest)) << "the camera waits for good for a buffer it never asked for";
  CVPixelBufferRelease(pixel);
}

namespace {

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

}  // namespace

// A connection that only sits there does not hold its slot for good: it is
// closed, told why, and one line says so; one that runs a stream or opened
// a sink (a producer waiting for its input) is never idle.
TEST(ProviderService, AConnectionThatRunsNothingAndAsksNothingIsClosedAfterAWhileAndToldWhy) {
  namespace wire = cmio::wire;
  std::mutex linesMutex;
  std::vector<std::string> lines;
  os::setLogSinkForTesting([&](const std::string& line) {
    std::lock_guard lock(linesMutex);
    lines.push_back(line);
  });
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
    std::lock_guard lock(linesMutex);
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("pid " + std::to_string(::getpid()) + ": closed: idle for 200 ms") != std::string::npos;
    });
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // three times the expiry, at least
  EXPECT_TRUE(answered(reader.fd())) << "a reader is not idle";
  EXPECT_TRUE(answered(producer.get())) << "a producer waiting for its input is not idle";
  os::setLogSinkForTesting(nullptr);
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
