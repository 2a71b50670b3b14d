// The object model's client across a provider that goes away and comes
// back: a provider of the test's making, speaking the socket protocol from
// this process, so each request the client sends again can be counted.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "common/Discovery.h"
#include "common/FrameBuffers.h"
#include "platform/cmio/CMIOHardware.h"
#include "platform/camerasystem/transport/Runtime.h"
#include "platform/camerasystem/transport/Wire.h"
#include "platform/os/os.h"
#include "tests/support/TestSupport.h"

namespace {

namespace wire = cmio::wire;
using testing_support::waitUntil;

constexpr const char* kUID = "REATTACH-UID";
const wire::UUIDBytes kDevice{7}, kSource{8}, kSink{9};

// One device with a source and a sink stream; serves one connection and
// counts the starts and sink openings it is asked for.
class WireProvider {
 public:
  WireProvider() {
    auto listening = cmio::runtime::listenProvider(endpoint_);
    EXPECT_TRUE(listening.ok());
    if (listening) listener_ = std::move(listening.value());
    thread_ = std::thread([this] { serve(); });
  }
  ~WireProvider() { goAway(); }
  WireProvider(const WireProvider&) = delete;
  WireProvider& operator=(const WireProvider&) = delete;

  // As a provider that dies: its connection and its endpoint end.
  void goAway() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    ::shutdown(connection_.load(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    connection_ = -1;
    listener_.reset();
    endpoint_.lock.reset();
  }
  void askForSinkBuffer() { EXPECT_TRUE(wire::send(connection_.load(), wire::BufferRequest{kSink})); }
  void tellScheduledOutput(uint64_t sequence, uint64_t hostTime) {
    EXPECT_TRUE(wire::send(connection_.load(), wire::ScheduledOutput{kSink, sequence, hostTime}));
  }

  std::atomic<int> starts{0};
  std::atomic<int> sinkOpenings{0};
  std::atomic<int> sinkBuffers{0};
  std::atomic<int> outputWatches{0};

 private:
  void serve() {
    os::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) return;
    if (wire::Message hello; wire::receive(connection.get(), hello) != wire::ReceiveResult::message ||
                              !wire::answerGreeting(connection.get(), hello)) {
      return;
    }
    connection_ = connection.get();
    wire::Message message;
    while (wire::receive(connection.get(), message) == wire::ReceiveResult::message) {
      if (message.type == wire::Type::sinkBuffer) {
        ++sinkBuffers;
        continue;
      }
      wire::Reader reader(message.payload);
      uint32_t request = 0;
      reader.u32(request);
      if (message.type == wire::Type::listDevices) {
        wire::Writer list(wire::Type::deviceList);
        list.u32(request).u32(1).device({kDevice, "Fake", kUID, 0,
                                         {{kSource, wire::Direction::source, "out"}, {kSink, wire::Direction::sink, "in"}}});
        EXPECT_TRUE(wire::send(connection.get(), list));
        continue;
      }
      if (message.type == wire::Type::startStream) ++starts;
      if (message.type == wire::Type::openSink) ++sinkOpenings;
      if (message.type == wire::Type::watchScheduledOutput) ++outputWatches;
      EXPECT_TRUE(wire::send(connection.get(), wire::Writer(wire::Type::reply).u32(request).i32(0).u32(3)));
    }
  }

  cmio::runtime::Endpoint endpoint_;
  os::UniqueFd listener_;
  std::atomic<int> connection_{-1};
  std::thread thread_;
};

uint32_t isAlive(CMIODeviceID device) {
  CMIOObjectPropertyAddress address{kCMIODevicePropertyDeviceIsAlive, kCMIOObjectPropertyScopeGlobal, 0};
  uint32_t alive = 99;
  UInt32 used = 0;
  EXPECT_EQ(CMIOObjectGetPropertyData(device, &address, 0, nullptr, sizeof alive, &used, &alive), 0);
  return alive;
}

// What a producer heard of the buffers the provider took.
struct HeardOutputs {
  std::atomic<uint64_t> sequence{0};
  std::atomic<uint64_t> hostTime{0};
  static void heard(UInt64 sequence, UInt64 hostTime, void* refCon) {
    auto* self = static_cast<HeardOutputs*>(refCon);
    self->hostTime = hostTime;
    self->sequence = sequence;
  }
};

TEST(Reattach, AProviderBackWithTheSameDeviceKeepsItsIDsQueuesAndStartedStreams) {
  CMIOHardwareSetOutageBoundForTesting(std::chrono::seconds(120));  // never reached here
  auto first = std::make_unique<WireProvider>();
  CMIODeviceID device = orvanta::deviceWithUID(kUID);
  ASSERT_NE(device, kCMIOObjectUnknown);
  CMIOStreamID source = orvanta::findSourceStream(device), sink = orvanta::findSinkStream(device);
  CMSimpleQueueRef sourceQueue = nullptr, sinkQueue = nullptr;
  ASSERT_EQ(CMIOStreamCopyBufferQueue(source, nullptr, nullptr, &sourceQueue), 0);
  ASSERT_EQ(CMIOStreamCopyBufferQueue(sink, nullptr, nullptr, &sinkQueue), 0);
  ASSERT_EQ(CMIODeviceStartStream(device, sink), 0);
  ASSERT_EQ(CMIODeviceStartStream(device, source), 0);
  EXPECT_EQ(first->starts, 2);
  HeardOutputs outputs;
  CMIOStreamScheduledOutputNotificationProcAndRefCon watcher{HeardOutputs::heard, &outputs};
  CMIOObjectPropertyAddress scheduled{kCMIOStreamPropertyScheduledOutputNotificationProc,
                                      kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
  EXPECT_EQ(CMIOObjectSetPropertyData(source, &scheduled, 0, nullptr, sizeof watcher, &watcher),
            kCMIOHardwareUnknownPropertyError)
      << "a source stream schedules no output";
  EXPECT_EQ(CMIOObjectSetPropertyData(sink, &scheduled, 0, nullptr, sizeof watcher - 1, &watcher),
            kCMIOHardwareBadPropertySizeError);
  ASSERT_EQ(CMIOObjectSetPropertyData(sink, &scheduled, 0, nullptr, sizeof watcher, &watcher), 0);
  EXPECT_EQ(first->outputWatches, 1);
  first->tellScheduledOutput(5, 50);
  EXPECT_TRUE(waitUntil([&] { return outputs.sequence == 5; }));
  EXPECT_EQ(outputs.hostTime, 50u);

  first->goAway();
  ASSERT_TRUE(waitUntil([&] { return CMIODeviceGetProviderPID(device) == 0; })) << "the client saw it go";
  EXPECT_EQ(isAlive(device), 1u) << "within the outage bound";
  WireProvider second;
  EXPECT_TRUE(waitUntil([&] { return second.starts == 2; }, std::chrono::seconds(60)))
      << "both started streams are started again; " << second.starts << " were";
  EXPECT_EQ(second.sinkOpenings, 1) << "the sink is opened again";
  EXPECT_TRUE(waitUntil([&] { return second.outputWatches == 1; })) << "its scheduled outputs are watched again";
  second.tellScheduledOutput(6, 60);
  EXPECT_TRUE(waitUntil([&] { return outputs.sequence == 6; }));
  EXPECT_EQ(outputs.hostTime, 60u);
  EXPECT_EQ(orvanta::deviceWithUID(kUID), device);
  EXPECT_EQ(orvanta::findSourceStream(device), source);
  EXPECT_EQ(orvanta::findSinkStream(device), sink);
  CMSimpleQueueRef again = nullptr;
  ASSERT_EQ(CMIOStreamCopyBufferQueue(source, nullptr, nullptr, &again), 0);
  EXPECT_EQ(again, sourceQueue) << "the reader's queue is the same object";
  CFRelease(again);

  // The producer's queue, held across the outage, now feeds the new provider
  // when a buffer is enqueued. The list answer comes after the request on the
  // same socket, so the request was handled before the enqueue.
  second.askForSinkBuffer();
  ASSERT_EQ(orvanta::deviceWithUID(kUID), device);
  CVPixelBufferRef pixel = orvanta::newPixel();
  ASSERT_TRUE(pixel);
  CMSampleBufferRef sample = orvanta::sampleForPixel(pixel);
  CVPixelBufferRelease(pixel);
  ASSERT_TRUE(sample);
  ASSERT_EQ(CMSimpleQueueEnqueue(sinkQueue, sample), noErr);
  EXPECT_TRUE(waitUntil([&] { return second.sinkBuffers == 1; })) << "the buffer reached the new provider";

  // The bound is measured on the OS seam's clock: two minutes on, the device is dead.
  second.goAway();
  ASSERT_TRUE(waitUntil([&] { return CMIODeviceGetProviderPID(device) == 0; }));
  EXPECT_EQ(isAlive(device), 1u);
  {
    // Only this thread's clock jumps: the client's own thread stamps the
    // loss at the real time, just after the provider's pid reads 0.
    static thread_local bool jumped = false;
    os::Calls later = os::systemCalls();
    later.clockGettime = [](clockid_t clock, struct timespec* now) {
      int result = ::clock_gettime(clock, now);
      if (jumped) now->tv_sec += 121;
      return result;
    };
    os::ScopedCalls jump(later);
    jumped = true;
    // Watched for less than the 10 s bound, so only the injected clock can end it.
    EXPECT_TRUE(waitUntil([&] { return isAlive(device) == 0; }, std::chrono::seconds(5)))
        << "past the bound by the injected clock";
    jumped = false;
  }

  // Gone for longer than the bound: the device is dead, and starts are refused.
  CMIOHardwareSetOutageBoundForTesting(std::chrono::milliseconds(1));
  EXPECT_TRUE(waitUntil([&] { return isAlive(device) == 0; }));
  EXPECT_NE(CMIODeviceStartStream(device, source), 0);
  CMIOHardwareSetOutageBoundForTesting(std::chrono::milliseconds(0));
  CFRelease(sourceQueue);
  CFRelease(sinkQueue);
}

}  // namespace
