// The object model's client side against providers that misbehave.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/cmio/CMIOHardware.h"
#include "platform/cmio/Runtime.h"
#include "platform/cmio/Wire.h"
#include "tests/platform/WireTesting.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace wire_testing;
using testing_support::waitUntil;

// A provider that answers the handshake and a device list, then sends a
// frame whose memory is smaller than the frame it claims.
TEST(ObjectModelClient, ProviderSendingAShortSurfaceIsDroppedWithoutHarm) {
  cmio::runtime::Endpoint endpoint;
  // The CMIO calls below connect to this endpoint, and the provider thread accepts that
  // connection.
  auto listening = cmio::runtime::listenProvider(endpoint);
  ASSERT_TRUE(listening.ok());
  os::UniqueFd listener = std::move(listening.value());
  wire::UUIDBytes deviceID{1}, streamID{2};
  std::atomic<bool> sentBadFrame{false};
  std::thread provider([&] {
    os::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    wire::Message message;
    // The client's first message is its handshake; the provider answers with `Hello`, then serves
    // requests until the client closes.
    ASSERT_EQ(wire::receive(connection.get(), message), wire::ReceiveResult::message);
    ASSERT_TRUE(wire::send(connection.get(), wire::Hello{}));
    while (wire::receive(connection.get(), message) == wire::ReceiveResult::message) {
      // Each request's payload begins with a request number that the answer echoes.
      wire::Reader reader(message.payload);
      uint32_t request = 0;
      reader.u32(request);
      if (message.type == wire::Type::listDevices) {
        wire::Writer list(wire::Type::deviceList);
        // One device with one source stream, so the client finds exactly one device ID and one
        // stream ID.
        list.u32(request).u32(1).device({deviceID, "Fake", "FAKE-UID", 0, {{streamID, wire::Direction::source, "out"}}});
        ASSERT_TRUE(wire::send(connection.get(), list));
      } else if (message.type == wire::Type::startStream) {
        ASSERT_TRUE(wire::send(connection.get(), wire::Writer(wire::Type::reply).u32(request).i32(0).u32(0)));
        // The frame claims 720 rows at a stride of 5120 bytes, which is 3,686,400 bytes, but the
        // memory sent holds only 4096.
        int small = memfd(4096);
        wire::Writer sample(wire::Type::sample);
        sample.uuid(streamID).u32(1).u32(0).u64(0).u64(0).frame(
            {1280, 720, 0x42475241, 5120, CMTimeMake(0, 1), CMTimeMake(1, 30)});
        ASSERT_TRUE(wire::send(connection.get(), sample, small));
        ::close(small);
        // Set only after the bad sample is sent, so the main thread waits for it before expecting
        // the connection to end.
        sentBadFrame = true;
      }
    }
  });

  CMIOObjectPropertyAddress devices{kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal, 0};
  UInt32 size = 0;
  ASSERT_EQ(CMIOObjectGetPropertyDataSize(kCMIOObjectSystemObject, &devices, 0, nullptr, &size), 0);
  // A size of 4 bytes means one device ID.
  ASSERT_EQ(size, 4u);
  CMIODeviceID device = 0;
  UInt32 used = 0;
  ASSERT_EQ(CMIOObjectGetPropertyData(kCMIOObjectSystemObject, &devices, 0, nullptr, size, &used, &device), 0);
  CMIOObjectPropertyAddress streams{kCMIODevicePropertyStreams, kCMIODevicePropertyScopeInput, 0};
  CMIOStreamID stream = 0;
  ASSERT_EQ(CMIOObjectGetPropertyData(device, &streams, 0, nullptr, 4, &used, &stream), 0);
  ASSERT_EQ(used, 4u);
  CMSimpleQueueRef queue = nullptr;
  // The queue is taken before the stream starts, so any sample the client kept would land in it.
  ASSERT_EQ(CMIOStreamCopyBufferQueue(stream, nullptr, nullptr, &queue), 0);
  EXPECT_EQ(CMIODeviceStartStream(device, stream), 0);
  ASSERT_TRUE(waitUntil([&] { return sentBadFrame.load(); }));
  // The client closes the connection to such a provider; the provider thread sees the end.
  provider.join();
  EXPECT_EQ(CMSimpleQueueGetCount(queue), 0) << "nothing of the bad frame was kept";
  // The queue was a copy, so the test releases it.
  CFRelease(queue);
}

// The provider numbers its samples; numbers missing on arrival are samples
// the reader never got, and the reader's lost count says exactly how many.
TEST(ObjectModelClient, TheLostCountIsTheNumberOfSamplesMissingFromTheSequence) {
  cmio::runtime::Endpoint endpoint;
  auto listening = cmio::runtime::listenProvider(endpoint);
  ASSERT_TRUE(listening.ok());
  os::UniqueFd listener = std::move(listening.value());
  wire::UUIDBytes deviceID{3}, streamID{4};
  // 1, 2, 3 in a row, then 4..6 and 8 missing: four lost in two gaps.
  const std::vector<uint64_t> sequences = {1, 2, 3, 7, 9};
  // The sequence 1, 2, 3, 7, 9 lacks 4 to 6 (three) and 8 (one), which is four in all.
  const uint64_t missing = 4;
  std::atomic<int> connectionFd{-1};
  std::thread provider([&] {
    os::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Published so the main thread can shut the socket down and end the provider's loop, since the
    // client keeps its connection open.
    connectionFd = connection.get();
    wire::Message message;
    ASSERT_EQ(wire::receive(connection.get(), message), wire::ReceiveResult::message);
    ASSERT_TRUE(wire::send(connection.get(), wire::Hello{}));
    // Incremented for each sample, so every sample sent carries a different number.
    uint32_t lease = 0;
    while (wire::receive(connection.get(), message) == wire::ReceiveResult::message) {
      wire::Reader reader(message.payload);
      uint32_t request = 0;
      reader.u32(request);
      if (message.type == wire::Type::listDevices) {
        wire::Writer list(wire::Type::deviceList);
        list.u32(request).u32(1).device({deviceID, "Numbered", "NUMBERED-UID", 0, {{streamID, wire::Direction::source, "out"}}});
        ASSERT_TRUE(wire::send(connection.get(), list));
      } else if (message.type == wire::Type::startStream) {
        ASSERT_TRUE(wire::send(connection.get(), wire::Writer(wire::Type::reply).u32(request).i32(0).u32(0)));
        for (uint64_t sequence : sequences) {
          // Sized to match the claimed frame: 16 rows of 64 bytes is 1024, which is `64 * 16`.
          int frame = memfd(64 * 16);
          wire::Writer sample(wire::Type::sample);
          sample.uuid(streamID).u32(++lease).u32(0).u64(0).u64(sequence).frame(
              {16, 16, 0x42475241, 64, CMTimeMake(static_cast<int64_t>(sequence), 30), CMTimeMake(1, 30)});
          ASSERT_TRUE(wire::send(connection.get(), sample, frame));
          ::close(frame);
        }
      }
    }
  });

  CMIOObjectPropertyAddress devices{kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal, 0};
  UInt32 size = 0;
  ASSERT_EQ(CMIOObjectGetPropertyDataSize(kCMIOObjectSystemObject, &devices, 0, nullptr, &size), 0);
  ASSERT_EQ(size, 4u);
  CMIODeviceID device = 0;
  UInt32 used = 0;
  ASSERT_EQ(CMIOObjectGetPropertyData(kCMIOObjectSystemObject, &devices, 0, nullptr, size, &used, &device), 0);
  CMIOObjectPropertyAddress streams{kCMIODevicePropertyStreams, kCMIODevicePropertyScopeInput, 0};
  CMIOStreamID stream = 0;
  ASSERT_EQ(CMIOObjectGetPropertyData(device, &streams, 0, nullptr, 4, &used, &stream), 0);
  CMSimpleQueueRef queue = nullptr;
  ASSERT_EQ(CMIOStreamCopyBufferQueue(stream, nullptr, nullptr, &queue), 0);
  EXPECT_EQ(CMIODeviceStartStream(device, stream), 0);
  // All five samples must arrive before the lost count is read, so that it counts gaps only.
  EXPECT_TRUE(waitUntil([&] { return CMSimpleQueueGetCount(queue) == static_cast<int32_t>(sequences.size()); }))
      << CMSimpleQueueGetCount(queue) << " of " << sequences.size() << " samples arrived";
  EXPECT_EQ(CMIOStreamGetDroppedSampleCount(stream), missing);
  while (const void* sample = CMSimpleQueueDequeue(queue)) CFRelease(static_cast<CFTypeRef>(sample));
  CFRelease(queue);
  ::shutdown(connectionFd.load(), SHUT_RDWR);
  provider.join();
}

TEST(ObjectModelClient, AProviderThatNeverAnswersIsSkippedNotWaitedForForever) {
  cmio::runtime::Endpoint endpoint;
  // The listening socket stays open but nothing is ever accepted, so the client's handshake gets
  // no answer.
  auto listener = cmio::runtime::listenProvider(endpoint);  // listens, never accepts or answers
  ASSERT_TRUE(listener.ok());
  // With a 100 ms reply timeout, the query gives up instead of blocking.
  CMIOHardwareSetReplyTimeoutForTesting(std::chrono::milliseconds(100));
  CMIOObjectPropertyAddress devices{kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal, 0};
  // Starting at 1 shows that the call really wrote 0, meaning the silent provider contributed no
  // devices.
  UInt32 size = 1;
  EXPECT_EQ(CMIOObjectGetPropertyDataSize(kCMIOObjectSystemObject, &devices, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 0u);
  // The timeout is reset so later tests do not run with 100 ms.
  CMIOHardwareSetReplyTimeoutForTesting(std::chrono::milliseconds(0));
}

}  // namespace
