// What each message to the socket service does: the lease cap on what a
// reader holds, scheduled outputs, a producer's sink buffers, the frames lent
// to readers, and answers a peer never reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/camerasystem/host/ProviderHost.h"
#include "platform/camerasystem/service/Service.h"
#include "platform/camerasystem/transport/Runtime.h"
#include "platform/camerasystem/transport/Wire.h"
#include "platform/cmio/StreamClients.h"
#include "platform/os/Log.h"
#include "tests/support/TestSupport.h"
#include "tests/platform/ProviderTesting.h"
#include "tests/platform/camerasystem/ServiceTesting.h"

namespace {

using namespace provider_testing;
using namespace service_testing;
using testing_support::waitUntil;

TEST(ProviderService, AReaderThatNeverReleasesHoldsAtMostTheLeaseCapAndLosesTheRest) {
  namespace wire = cmio::wire;
  constexpr size_t kLeaseCap = 8;
  Graph graph;
  ASSERT_TRUE(graph.link());
  ServedProvider served(graph.provider.get());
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
  served.stop();
  EXPECT_EQ(CFGetRetainCount(CMSampleBufferGetImageBuffer(frame.get())), 1) << "leases die with the connection";
}

// A producer is told of the buffers the provider took only while it asks
// to be: otherwise that is a message, and a wake-up, per frame for nothing.
TEST(ProviderService, AProducerHearsOfScheduledOutputsOnlyWhileItWatchesThem) {
  namespace wire = cmio::wire;
  Graph graph;
  ASSERT_TRUE(graph.link());
  ServedProvider served(graph.provider.get());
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
  served.stop();
}

std::atomic<size_t> gLargestMapping{0};

// A producer's sink buffers are checked for their sender and their geometry
// before anything is mapped.
TEST(ProviderService, SinkBuffersFromAnyoneButTheProducerOrOfAnotherShapeAreRefusedUnmapped) {
  namespace wire = cmio::wire;
  Graph graph;
  ASSERT_TRUE(graph.link());
  ServedProvider served(graph.provider.get());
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
  served.stop();
}

TEST(ProviderService, APeerThatNeverReadsItsAnswersIsDroppedAndOthersAreServedMeanwhile) {
  namespace wire = cmio::wire;
  testing_support::LogLines log;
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
    auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string& line) { return line.find("an answer could not be sent") != std::string::npos; });
  }));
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

}  // namespace
