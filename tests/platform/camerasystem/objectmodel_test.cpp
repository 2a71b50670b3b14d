// The object model's client side against providers that misbehave.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <optional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/cmio/CMIOHardware.h"
#include "platform/camerasystem/transport/Leases.h"
#include "platform/camerasystem/transport/Runtime.h"
#include "platform/camerasystem/transport/Wire.h"
#include "tests/platform/camerasystem/WireTesting.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace wire_testing;
using testing_support::waitUntil;

// The device whose UID is `uid` among those listed now, or 0.
CMIODeviceID deviceWithUID(const std::string& uid) {
  CMIOObjectPropertyAddress devices{kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal, 0};
  CMIODeviceID ids[16];
  UInt32 used = 0;
  if (CMIOObjectGetPropertyData(kCMIOObjectSystemObject, &devices, 0, nullptr, sizeof ids, &used, ids) != 0) return 0;
  for (UInt32 i = 0; i < used / sizeof(CMIODeviceID); ++i) {
    CMIOObjectPropertyAddress address{kCMIODevicePropertyDeviceUID, kCMIOObjectPropertyScopeGlobal, 0};
    CFStringRef string = nullptr;
    UInt32 size = 0;
    if (CMIOObjectGetPropertyData(ids[i], &address, 0, nullptr, sizeof string, &size, &string) != 0 || !string) continue;
    bool found = string->string() == uid;
    CFRelease(string);
    if (found) return ids[i];
  }
  return 0;
}

// The device listed now when it is the only one, else 0.
CMIODeviceID onlyDevice() {
  CMIOObjectPropertyAddress devices{kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal, 0};
  CMIODeviceID ids[2];
  UInt32 used = 0;
  if (CMIOObjectGetPropertyData(kCMIOObjectSystemObject, &devices, 0, nullptr, sizeof ids, &used, ids) != 0) return 0;
  return used == sizeof(CMIODeviceID) ? ids[0] : 0;
}

// The first stream of `device` in `scope` (input: its source streams,
// output: its sinks), or 0.
CMIOStreamID firstStream(CMIODeviceID device, CMIOObjectPropertyScope scope) {
  CMIOObjectPropertyAddress streams{kCMIODevicePropertyStreams, scope, 0};
  CMIOStreamID stream = 0;
  UInt32 used = 0;
  if (CMIOObjectGetPropertyData(device, &streams, 0, nullptr, sizeof stream, &used, &stream) != 0) return 0;
  return used == sizeof stream ? stream : 0;
}

// A ready 16x16 BGRA sample; the caller owns it.
CMSampleBufferRef sampleOf16x16() { return testing_support::bgraSample(16, 16).leak(); }

// A fake provider's side of one connection: greets (or refuses), then answers
// device listings and stream requests until `until` says so or the peer goes.
struct FakeProvider {
  wire::UUIDBytes deviceID{9, 1}, streamID{9, 2};
  std::string uid;

  // False when the client went away first.
  bool serve(int fd, const std::function<bool(const wire::Message&)>& until) {
    timeval limit{20, 0};  // a watchdog
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (!answerFirstGreeting(fd)) return false;
    wire::Message message;
    while (wire::receive(fd, message) == wire::ReceiveResult::message) {
      wire::Reader reader(message.payload);
      uint32_t request = 0;
      reader.u32(request);
      if (message.type == wire::Type::listDevices) {
        wire::Writer list(wire::Type::deviceList);
        list.u32(request).u32(1).device({deviceID, "Fake", uid, 0, {{streamID, wire::Direction::source, "out"}}});
        if (!wire::send(fd, list)) return false;
      } else if (message.type == wire::Type::startStream || message.type == wire::Type::stopStream) {
        if (!wire::send(fd, wire::Reply{request, 0, 0})) return false;
      }
      if (until(message)) return true;
    }
    return false;
  }
};

// A provider that answers the handshake and a device list, then sends a
// frame whose memory is smaller than the frame it claims.
TEST(ObjectModelClient, ProviderSendingAShortSurfaceIsDroppedWithoutHarm) {
  cmio::runtime::Endpoint endpoint;
  auto listening = cmio::runtime::listenProvider(endpoint);
  ASSERT_TRUE(listening.ok());
  os::UniqueFd listener = std::move(listening.value());
  FakeProvider fake{{1}, {2}, "FAKE-UID"};
  std::atomic<bool> sentBadFrame{false};
  std::thread provider([&] {
    os::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    fake.serve(connection.get(), [&](const wire::Message& m) {
      if (m.type != wire::Type::startStream) return false;
      int small = memfd(4096);
      wire::Writer sample(wire::Type::sample);
      sample.uuid(fake.streamID).u32(1).u32(0).u64(0).u64(0).frame(
          {1280, 720, 0x42475241, 5120, CMTimeMake(0, 1), CMTimeMake(1, 30)});
      EXPECT_TRUE(wire::send(connection.get(), sample, small));
      ::close(small);
      sentBadFrame = true;
      return false;  // served until the client hangs up
    });
  });

  CMIODeviceID device = onlyDevice();
  ASSERT_NE(device, 0u) << "the fake's device, and only it, is listed";
  CMIOStreamID stream = firstStream(device, kCMIODevicePropertyScopeInput);
  ASSERT_NE(stream, 0u);
  CMSimpleQueueRef queue = nullptr;
  ASSERT_EQ(CMIOStreamCopyBufferQueue(stream, nullptr, nullptr, &queue), 0);
  EXPECT_EQ(CMIODeviceStartStream(device, stream), 0);
  ASSERT_TRUE(waitUntil([&] { return sentBadFrame.load(); }));
  // The client closes the connection to such a provider; the provider thread sees the end.
  provider.join();
  EXPECT_EQ(CMSimpleQueueGetCount(queue), 0) << "nothing of the bad frame was kept";
  CFRelease(queue);
}

// The provider numbers its samples; numbers missing on arrival are samples
// the reader never got, and the reader's lost count says exactly how many.
TEST(ObjectModelClient, TheLostCountIsTheNumberOfSamplesMissingFromTheSequence) {
  cmio::runtime::Endpoint endpoint;
  auto listening = cmio::runtime::listenProvider(endpoint);
  ASSERT_TRUE(listening.ok());
  os::UniqueFd listener = std::move(listening.value());
  FakeProvider fake{{3}, {4}, "NUMBERED-UID"};
  // 1, 2, 3 in a row, then 4..6 and 8 missing: four lost in two gaps.
  const std::vector<uint64_t> sequences = {1, 2, 3, 7, 9};
  const uint64_t missing = 4;
  std::atomic<int> connectionFd{-1};
  std::thread provider([&] {
    os::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    connectionFd = connection.get();
    uint32_t lease = 0;
    fake.serve(connection.get(), [&](const wire::Message& m) {
      if (m.type != wire::Type::startStream) return false;
      for (uint64_t sequence : sequences) {
        int frame = memfd(64 * 16);
        wire::Writer sample(wire::Type::sample);
        sample.uuid(fake.streamID).u32(++lease).u32(0).u64(0).u64(sequence).frame(
            {16, 16, 0x42475241, 64, CMTimeMake(static_cast<int64_t>(sequence), 30), CMTimeMake(1, 30)});
        EXPECT_TRUE(wire::send(connection.get(), sample, frame));
        ::close(frame);
      }
      return false;  // served until the test shuts the connection
    });
  });

  CMIODeviceID device = onlyDevice();
  ASSERT_NE(device, 0u) << "the fake's device, and only it, is listed";
  CMIOStreamID stream = firstStream(device, kCMIODevicePropertyScopeInput);
  ASSERT_NE(stream, 0u);
  CMSimpleQueueRef queue = nullptr;
  ASSERT_EQ(CMIOStreamCopyBufferQueue(stream, nullptr, nullptr, &queue), 0);
  EXPECT_EQ(CMIODeviceStartStream(device, stream), 0);
  EXPECT_TRUE(waitUntil([&] { return CMSimpleQueueGetCount(queue) == static_cast<int32_t>(sequences.size()); }))
      << CMSimpleQueueGetCount(queue) << " of " << sequences.size() << " samples arrived";
  EXPECT_EQ(CMIOStreamGetDroppedSampleCount(stream), missing);
  while (const void* sample = CMSimpleQueueDequeue(queue)) CFRelease(static_cast<CFTypeRef>(sample));
  CFRelease(queue);
  ::shutdown(connectionFd.load(), SHUT_RDWR);
  provider.join();
}

// A provider whose readers keep every frame holds every sink buffer lent to
// it. The producer then cannot lend the next one; once a frame comes back,
// the request that waited meanwhile must still be answered, or the camera
// shows its placeholder for good.
TEST(ObjectModelClient, AProducerOutOfLeasesSendsTheWaitingBufferOnceAFrameComesBack) {
  cmio::runtime::Endpoint endpoint;
  auto listening = cmio::runtime::listenProvider(endpoint);
  ASSERT_TRUE(listening.ok());
  os::UniqueFd listener = std::move(listening.value());
  wire::UUIDBytes deviceID{7, 1}, sinkID{7, 2};
  std::atomic<size_t> lent{0};
  std::atomic<bool> gotAfterRelease{false};
  std::thread provider([&] {
    os::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    timeval limit{20, 0};  // a watchdog: a producer that never sends again ends the test here
    ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    wire::Message message;
    ASSERT_EQ(wire::receive(connection.get(), message), wire::ReceiveResult::message);
    ASSERT_TRUE(wire::send(connection.get(), wire::Hello{}));
    std::vector<uint32_t> held;  // never released, as by readers that keep every frame
    while (wire::receive(connection.get(), message) == wire::ReceiveResult::message) {
      wire::Reader reader(message.payload);
      uint32_t request = 0;
      reader.u32(request);
      if (message.type == wire::Type::listDevices) {
        wire::Writer list(wire::Type::deviceList);
        list.u32(request).u32(1).device({deviceID, "Held", "HELD-UID", 0, {{sinkID, wire::Direction::sink, "in"}}});
        ASSERT_TRUE(wire::send(connection.get(), list));
      } else if (message.type == wire::Type::openSink || message.type == wire::Type::startStream) {
        ASSERT_TRUE(wire::send(connection.get(), wire::Reply{request, 0, 8}));
        if (message.type == wire::Type::startStream) {
          ASSERT_TRUE(wire::send(connection.get(), wire::BufferRequest{sinkID}));
        }
      } else if (message.type == wire::Type::sinkBuffer) {
        wire::SinkBuffer buffer;
        ASSERT_TRUE(wire::decode(message, buffer));
        if (held.size() == cmio::kMaxSinkLeases) {
          gotAfterRelease = true;
          break;
        }
        held.push_back(buffer.lease);
        lent = held.size();
        // One request per buffer, as the camera asks each tick; the last one
        // goes out with every lease held.
        ASSERT_TRUE(wire::send(connection.get(), wire::BufferRequest{sinkID}));
        if (held.size() == cmio::kMaxSinkLeases) {
          // The producer's queue is full and it was asked: let it find no lease, then give one back.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          ASSERT_TRUE(wire::send(connection.get(), wire::Release{held.front()}));
        }
      }
    }
  });

  CMIODeviceID device = deviceWithUID("HELD-UID");
  ASSERT_NE(device, 0u);
  CMIOStreamID sink = firstStream(device, kCMIODevicePropertyScopeOutput);
  ASSERT_NE(sink, 0u);
  CMSimpleQueueRef queue = nullptr;
  ASSERT_EQ(CMIOStreamCopyBufferQueue(sink, nullptr, nullptr, &queue), 0);
  ASSERT_EQ(CMIODeviceStartStream(device, sink), 0);
  // The producer keeps its queue filled.
  std::atomic<bool> producing{true};
  std::thread producer([&] {
    while (producing) {
      if (CMSimpleQueueGetCount(queue) < CMSimpleQueueGetCapacity(queue)) {
        CMSampleBufferRef sample = sampleOf16x16();
        if (CMSimpleQueueEnqueue(queue, sample) != noErr) CFRelease(sample);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  provider.join();
  producing = false;
  producer.join();
  EXPECT_GE(lent.load(), cmio::kMaxSinkLeases) << "the producer lent its whole cap";
  EXPECT_TRUE(gotAfterRelease.load()) << "the request made while every lease was out was never answered";
  CMIODeviceStopStream(device, sink);
  // The queue waits for its provider to come back; the frames left in it are ours.
  while (const void* left = CMSimpleQueueDequeue(queue)) CFRelease(static_cast<CFTypeRef>(left));
  CFRelease(queue);
}

// A provider that closes a connection it found idle still serves: the client
// does not take its device for gone, and its next request connects again.
TEST(ObjectModelClient, AConnectionTheProviderClosedForIdlenessIsMadeAgainOnItsNextUse) {
  cmio::runtime::Endpoint endpoint;
  auto listening = cmio::runtime::listenProvider(endpoint);
  ASSERT_TRUE(listening.ok());
  os::UniqueFd listener = std::move(listening.value());
  FakeProvider fake{{9, 1}, {9, 2}, "IDLE-UID"};
  std::atomic<bool> dismissed{false}, startedAgain{false};
  std::thread provider([&] {
    os::UniqueFd first(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    int listings = 0;  // the device, then its streams
    ASSERT_TRUE(fake.serve(first.get(), [&](const wire::Message& m) {
      return m.type == wire::Type::listDevices && ++listings == 2;
    }));
    wire::refuse(first.get(), "idle for 30 s");
    ::shutdown(first.get(), SHUT_WR);
    wire::Message rest;
    while (wire::receive(first.get(), rest) == wire::ReceiveResult::message) {
    }
    dismissed = true;  // the client is done with it
    pollfd waiting{listener.get(), POLLIN, 0};
    if (::poll(&waiting, 1, 20'000) != 1) return;  // a watchdog: the client never came back
    os::UniqueFd second(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    fake.serve(second.get(), [&](const wire::Message& m) {
      if (m.type == wire::Type::startStream) startedAgain = true;
      return m.type == wire::Type::stopStream;
    });
  });
  CMIODeviceID device = deviceWithUID("IDLE-UID");
  ASSERT_NE(device, 0u);
  CMIOStreamID stream = firstStream(device, kCMIODevicePropertyScopeInput);
  ASSERT_NE(stream, 0u);
  ASSERT_TRUE(waitUntil([&] { return dismissed.load(); }));

  CMIOObjectPropertyAddress alive{kCMIODevicePropertyDeviceIsAlive, kCMIOObjectPropertyScopeGlobal, 0};
  uint32_t isAlive = 0;
  UInt32 used = 0;
  ASSERT_EQ(CMIOObjectGetPropertyData(device, &alive, 0, nullptr, sizeof isAlive, &used, &isAlive), 0);
  EXPECT_EQ(isAlive, 1u) << "a connection closed for idleness is no outage";
  EXPECT_NE(CMIODeviceGetProviderPID(device), 0) << "the provider is found again";
  EXPECT_EQ(CMIODeviceStartStream(device, stream), 0) << "the next request goes out on a new connection";
  EXPECT_EQ(CMIODeviceStopStream(device, stream), 0);
  provider.join();
  EXPECT_TRUE(startedAgain.load()) << "the provider saw the start";  // noted after its reply went out
}

// A provider that serves but turns this process away (its table is full of
// connections in use) is not the same as no camera: the reason is there to read.
TEST(ObjectModelClient, ARefusalAtTheGreetingIsReadableWithItsReason) {
  CMIOObjectPropertyAddress refusal{kCMIOHardwarePropertyServiceRefusal, kCMIOObjectPropertyScopeGlobal, 0};
  auto reason = [&]() -> std::optional<std::string> {
    CFStringRef string = nullptr;
    UInt32 used = 0;
    if (CMIOObjectGetPropertyData(kCMIOObjectSystemObject, &refusal, 0, nullptr, sizeof string, &used, &string) != 0) {
      return std::nullopt;
    }
    std::string text = string->string();
    CFRelease(string);
    return text;
  };
  cmio::runtime::Endpoint endpoint;
  auto listening = cmio::runtime::listenProvider(endpoint);
  ASSERT_TRUE(listening.ok());
  os::UniqueFd listener = std::move(listening.value());
  FakeProvider fake{{9, 3}, {9, 4}, "BUSY-UID"};
  std::thread provider([&] {
    os::UniqueFd turnedAway(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    wire::Message hello;
    ASSERT_EQ(wire::receive(turnedAway.get(), hello), wire::ReceiveResult::message);
    wire::refuse(turnedAway.get(), "too many connections (the camera service serves 32)");
    turnedAway.reset();
    os::UniqueFd served(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    fake.serve(served.get(), [](const wire::Message& m) { return m.type == wire::Type::listDevices; });
  });
  EXPECT_EQ(deviceWithUID("BUSY-UID"), 0u);
  EXPECT_EQ(reason(), std::optional<std::string>("too many connections (the camera service serves 32)"));
  EXPECT_NE(deviceWithUID("BUSY-UID"), 0u) << "served on the next try";
  EXPECT_EQ(reason(), std::nullopt) << "the listing that got through clears it";
  provider.join();
}

TEST(ObjectModelClient, AProviderThatNeverAnswersIsSkippedNotWaitedForForever) {
  cmio::runtime::Endpoint endpoint;
  auto listener = cmio::runtime::listenProvider(endpoint);  // listens, never accepts or answers
  ASSERT_TRUE(listener.ok());
  CMIOHardwareSetReplyTimeoutForTesting(std::chrono::milliseconds(100));
  CMIOObjectPropertyAddress devices{kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal, 0};
  UInt32 size = 1;
  EXPECT_EQ(CMIOObjectGetPropertyDataSize(kCMIOObjectSystemObject, &devices, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 0u);
  CMIOHardwareSetReplyTimeoutForTesting(std::chrono::milliseconds(0));
}

// Each request has the one type of answer it may get: a provider that
// answers a stream start with a device list has not started the stream.
TEST(ObjectModelClient, AnAnswerOfAnotherKindThanTheRequestAsksForIsNoSuccess) {
  cmio::runtime::Endpoint endpoint;
  auto listening = cmio::runtime::listenProvider(endpoint);
  ASSERT_TRUE(listening.ok());
  os::UniqueFd listener = std::move(listening.value());
  const wire::UUIDBytes deviceID{9, 5}, streamID{9, 6};
  std::atomic<int> connectionFd{-1};
  std::thread provider([&] {
    os::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    connectionFd = connection.get();
    timeval limit{20, 0};  // a watchdog
    ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (!answerFirstGreeting(connection.get())) return;
    wire::Message message;
    while (wire::receive(connection.get(), message) == wire::ReceiveResult::message) {
      wire::Reader reader(message.payload);
      uint32_t request = 0;
      reader.u32(request);
      wire::DeviceList list{request, {}};
      if (message.type == wire::Type::listDevices) {
        list.devices.push_back({deviceID, "Fake", "MIXED-UID", 0, {{streamID, wire::Direction::source, "out"}}});
      }
      // A list, whatever was asked.
      if (!wire::send(connection.get(), list)) return;
    }
  });

  CMIODeviceID device = deviceWithUID("MIXED-UID");
  ASSERT_NE(device, 0u);
  CMIOStreamID stream = firstStream(device, kCMIODevicePropertyScopeInput);
  ASSERT_NE(stream, 0u);
  EXPECT_NE(CMIODeviceStartStream(device, stream), 0) << "a device list is no answer to a start";
  ::shutdown(connectionFd.load(), SHUT_RDWR);
  provider.join();
}

}  // namespace
