// The socket protocol: encoding, the message and descriptor rules, the
// runtime directory, and a provider that sends what it must not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/cmio/CMIOHardware.h"
#include "platform/cmio/Runtime.h"
#include "platform/cmio/Wire.h"
#include "tests/support/TestSupport.h"

namespace {

namespace wire = cmio::wire;
using testing_support::waitUntil;

// A SEQPACKET pair keeps each message whole, as the protocol needs; both ends are closed when the
// pair is destroyed.
struct SocketPair {
  int fds[2];
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

// Shared memory of a fixed size: the seals forbid shrinking and growing, so fstat on the receiving
// side sees exactly the size asked for.
int memfd(size_t size) {
  int fd = ::memfd_create("wire-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
  return fd;
}

// Sends raw bytes with any number of descriptors, bypassing the encoder.
void sendRaw(int socket, const std::vector<uint8_t>& bytes, const std::vector<int>& fds) {
  iovec part{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr envelope{};
  envelope.msg_iov = &part;
  envelope.msg_iovlen = 1;
  // The buffer holds at least one descriptor's space, but is attached only when there are
  // descriptors, so a message with none carries no control data.
  std::vector<char> control(CMSG_SPACE(sizeof(int) * std::max<size_t>(fds.size(), 1)));
  if (!fds.empty()) {
    envelope.msg_control = control.data();
    envelope.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* rights = CMSG_FIRSTHDR(&envelope);
    ASSERT_NE(rights, nullptr);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(rights), fds.data(), sizeof(int) * fds.size());
  }
  ASSERT_EQ(::sendmsg(socket, &envelope, 0), static_cast<ssize_t>(bytes.size()));
}

// Builds a header by hand: the type, then three reserved zero bytes, then the claimed length in
// little-endian order, and then the payload. A claimed length of 9 becomes the bytes 9, 0, 0, 0,
// whatever the payload really is.
std::vector<uint8_t> rawMessage(wire::Type type, const std::vector<uint8_t>& payload, uint32_t claimedLength) {
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(type), 0, 0, 0};
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(claimedLength >> (8 * i)));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// The reader must take the fields in the same order the writer chained them; nested device and
// stream data must come back intact.
TEST(Wire, FieldsRoundTrip) {
  wire::DeviceInfo device{{1, 2, 3}, "Orvanta Camera", "5B43", 1, {{{9}, 1, "Orvanta Producer"}, {{8}, 0, "Cam"}}};
  // The frame is 1280 pixels wide at 4 bytes each, giving 5120 bytes per row.
  wire::Frame frame{1280, 720, 0x42475241, 5120, CMTimeMake(7, 1'000'000'000), CMTimeMake(1, 30)};
  wire::Writer writer(wire::Type::deviceList);
  writer.u32(42).device(device).frame(frame).i64(-5);
  wire::Reader reader(writer.payload());
  uint32_t request;
  wire::DeviceInfo readDevice;
  wire::Frame readFrame;
  int64_t negative;
  // The && chain stops at the first failed read, so one ASSERT covers all four fields.
  ASSERT_TRUE(reader.u32(request) && reader.device(readDevice) && reader.frame(readFrame) && reader.i64(negative));
  // Every byte written was consumed by the four reads.
  EXPECT_TRUE(reader.finished());
  EXPECT_EQ(request, 42u);
  EXPECT_EQ(readDevice.name, "Orvanta Camera");
  EXPECT_EQ(readDevice.runningSomewhere, 1u);
  ASSERT_EQ(readDevice.streams.size(), 2u);
  EXPECT_EQ(readDevice.streams[0].name, "Orvanta Producer");
  EXPECT_EQ(readDevice.streams[0].direction, 1u);
  EXPECT_EQ(readFrame.bytesPerRow, 5120u);
  EXPECT_EQ(CMTimeCompare(readFrame.duration, CMTimeMake(1, 30)), 0);
  EXPECT_EQ(negative, -5);
}

TEST(Wire, ReaderRefusesWhatDoesNotFit) {
  // Writes a 32-bit length followed by the given number of filler bytes, which can disagree with
  // it.
  auto lengthThenBytes = [](uint32_t length, size_t actual) {
    wire::Writer writer(wire::Type::hello);
    writer.u32(length);
    std::vector<uint8_t> payload = writer.payload();
    payload.resize(payload.size() + actual, 'x');
    return payload;
  };
  std::string text;
  {
    // The length claims 10 bytes, but only 3 follow.
    auto payload = lengthThenBytes(10, 3);
    wire::Reader reader(payload);
    EXPECT_FALSE(reader.string(text)) << "a string longer than the message";
  }
  {
    auto payload = lengthThenBytes(wire::kMaxString + 1, wire::kMaxString + 1);
    wire::Reader reader(payload);
    EXPECT_FALSE(reader.string(text)) << "a string longer than allowed";
  }
  {
    wire::Writer writer(wire::Type::deviceList);
    // The device fields are written by hand so that the stream count can be one over
    // wire::kMaxStreams.
    writer.uuid({}).string("d").string("").u32(0).u32(wire::kMaxStreams + 1);
    wire::Reader reader(writer.payload());
    wire::DeviceInfo device;
    EXPECT_FALSE(reader.device(device)) << "more streams than allowed";
  }
  {
    // Three bytes cannot hold a 32-bit value; finished() stays false after the failed read.
    std::vector<uint8_t> payload = {1, 2, 3};
    wire::Reader reader(payload);
    uint32_t value;
    EXPECT_FALSE(reader.u32(value));
    EXPECT_FALSE(reader.finished());
  }
}

TEST(Wire, MessageWithItsDescriptorArrives) {
  SocketPair pair;
  int fd = memfd(4096);
  ASSERT_TRUE(wire::send(pair.fds[0], wire::Writer(wire::Type::sample).u32(7), fd));
  ::close(fd);
  wire::Message message;
  ASSERT_EQ(wire::receive(pair.fds[1], message), wire::ReceiveResult::message);
  EXPECT_EQ(message.type, wire::Type::sample);
  ASSERT_TRUE(message.fd.valid());
  // A received descriptor must carry close-on-exec.
  EXPECT_TRUE(::fcntl(message.fd.get(), F_GETFD) & FD_CLOEXEC);
  struct stat status {};
  ASSERT_EQ(::fstat(message.fd.get(), &status), 0);
  EXPECT_EQ(status.st_size, 4096);
}

TEST(Wire, BrokenMessagesAreRefusedAndTheirDescriptorsClosed) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int descriptors;
  };
  // Each case breaks exactly one rule: the descriptor count for its type, the length against the
  // bytes, the size limit, the header size, or the reserved bytes.
  const Case cases[] = {
      {"descriptor on a message that carries none", rawMessage(wire::Type::release, {1, 0, 0, 0}, 4), 1},
      {"two descriptors", rawMessage(wire::Type::sample, {1, 0, 0, 0}, 4), 2},
      {"frame message without its descriptor", rawMessage(wire::Type::sample, {1, 0, 0, 0}, 4), 0},
      {"length that disagrees with the message", rawMessage(wire::Type::release, {1, 0, 0, 0}, 9), 0},
      {"length past the limit", rawMessage(wire::Type::release, {}, wire::kMaxPayload + 1), 0},
      {"payload past the limit, honestly declared",
       rawMessage(wire::Type::release, std::vector<uint8_t>(wire::kMaxPayload + 1), wire::kMaxPayload + 1), 0},
      {"shorter than a header", {1, 0, 0}, 0},
      {"reserved bytes set", [] { auto b = rawMessage(wire::Type::release, {1, 0, 0, 0}, 4); b[2] = 1; return b; }(), 0},
  };
  for (const auto& c : cases) {
    SocketPair pair;
    // dup returns the lowest free number; if that number differs after receive, a descriptor taken
    // from the message was left open.
    int probe = ::dup(0);  // the lowest free number before the test opens anything
    ::close(probe);
    std::vector<int> fds;
    for (int i = 0; i < c.descriptors; ++i) fds.push_back(memfd(64));
    sendRaw(pair.fds[0], c.bytes, fds);
    wire::Message message;
    EXPECT_EQ(wire::receive(pair.fds[1], message), wire::ReceiveResult::error) << c.name;
    EXPECT_FALSE(message.fd.valid()) << c.name;
    // Only the sender's copies are closed here; anything receive accepted must already be closed
    // by receive.
    for (int fd : fds) ::close(fd);
    int after = ::dup(0);
    ::close(after);
    EXPECT_EQ(after, probe) << c.name << ": a received descriptor leaked";
  }
}

TEST(Wire, TruncatedControlDataIsAnErrorAndClosesWhatArrived) {
  os::Calls truncating = os::systemCalls();
  // The real call still delivers the descriptor, and only the flag claims truncation, so receive
  // must close what did arrive.
  truncating.recvmsg = [](int fd, msghdr* message, int flags) -> ssize_t {
    ssize_t got = ::recvmsg(fd, message, flags);
    message->msg_flags |= MSG_CTRUNC;
    return got;
  };
  SocketPair pair;
  int fd = memfd(64);
  ASSERT_TRUE(wire::send(pair.fds[0], wire::Writer(wire::Type::sample).u32(1), fd));
  ::close(fd);
  int probe = ::dup(0);
  ::close(probe);
  {
    os::ScopedCalls inject(truncating);
    wire::Message message;
    EXPECT_EQ(wire::receive(pair.fds[1], message), wire::ReceiveResult::error);
  }
  int after = ::dup(0);
  ::close(after);
  EXPECT_EQ(after, probe);
}

// The replaced calls capture nothing, so the remaining count lives in this global shared by both
// of them.
std::atomic<int> gInterrupts{0};

TEST(Wire, InterruptedCallsAreRepeated) {
  os::Calls interrupting = os::systemCalls();
  interrupting.recvmsg = [](int fd, msghdr* message, int flags) -> ssize_t {
    // fetch_sub returns the old value, so with a count of 2 the first two calls fail with EINTR
    // and the third reaches the real call.
    if (gInterrupts.fetch_sub(1) > 0) {
      errno = EINTR;
      return -1;
    }
    return ::recvmsg(fd, message, flags);
  };
  interrupting.sendmsg = [](int fd, const msghdr* message, int flags) -> ssize_t {
    if (gInterrupts.fetch_sub(1) > 0) {
      errno = EINTR;
      return -1;
    }
    return ::sendmsg(fd, message, flags);
  };
  SocketPair pair;
  os::ScopedCalls inject(interrupting);
  gInterrupts = 2;
  ASSERT_TRUE(wire::send(pair.fds[0], wire::Writer(wire::Type::release).u32(5)));
  // The send used up the count, so it is set again before the receive.
  gInterrupts = 2;
  wire::Message message;
  ASSERT_EQ(wire::receive(pair.fds[1], message), wire::ReceiveResult::message);
  EXPECT_EQ(message.type, wire::Type::release);
}

TEST(Wire, NonBlockingSendFailsInsteadOfWaitingForALaggingPeer) {
  SocketPair pair;
  int sent = 0;
  // Sends without waiting until the peer's buffer fills and send fails; the cap stops the loop if
  // it never does.
  while (wire::send(pair.fds[0], wire::Writer(wire::Type::release).u32(1), -1, true)) {
    ASSERT_LT(++sent, 1'000'000) << "the socket never filled";
  }
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_GT(sent, 0);
}

// The runtime directory must have mode 0700; any other mode, or a symlink at its path, makes
// directory() return an empty string.
TEST(RuntimeDirectory, IsPrivateAndRefusedOtherwise) {
  std::string path = cmio::runtime::directory();
  ASSERT_FALSE(path.empty());
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // Any bit for the group or others is refused, not only the world's.
  for (mode_t mode : std::initializer_list<mode_t>{0755, 0750, 0770, 0710, 0701, 0720}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    std::string error;
    EXPECT_TRUE(cmio::runtime::directory(&error).empty()) << "mode " << std::oct << mode;
    EXPECT_FALSE(error.empty()) << "mode " << std::oct << mode;
  }
  // Once the mode is back to 0700, the same path is returned again.
  ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
  EXPECT_EQ(cmio::runtime::directory(), path);

  // A symlink planted in its place is never followed.
  std::string real = path + "-real";
  // The real directory is moved aside and a symlink to it takes its name; both are restored
  // afterwards.
  ASSERT_EQ(::rename(path.c_str(), real.c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), path.c_str()), 0);
  EXPECT_TRUE(cmio::runtime::directory().empty());
  ::unlink(path.c_str());
  ASSERT_EQ(::rename(real.c_str(), path.c_str()), 0);
}

TEST(RuntimeDirectory, DeadProvidersLeaveNothingThatDiscoveryUses) {
  std::string dir = cmio::runtime::directory();
  ASSERT_FALSE(dir.empty());
  // Files of a provider that died: nobody holds the lock.
  std::string stem = dir + "/provider-999999";
  ::close(::open((stem + ".lock").c_str(), O_CREAT | O_WRONLY, 0600));
  ::close(::open((stem + ".sock").c_str(), O_CREAT | O_WRONLY, 0600));
  cmio::runtime::Endpoint endpoint;
  os::UniqueFd listener = cmio::runtime::listenProvider(endpoint);
  ASSERT_TRUE(listener);
  // Only the endpoint this test just opened counts as live; the unheld stale pair is not listed.
  auto live = cmio::runtime::liveProviderSockets();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0], endpoint.socketPath);
  EXPECT_NE(::access((stem + ".lock").c_str(), F_OK), 0) << "stale files are removed";
  EXPECT_NE(::access((stem + ".sock").c_str(), F_OK), 0);
}

TEST(RuntimeDirectory, DeviceIDIsHeldByOneOwnerAtATime) {
  // The returned descriptor holds the lock; a second lock on the same ID fails until it is reset.
  os::UniqueFd first = cmio::runtime::lockDevice("ABC");
  ASSERT_TRUE(first);
  EXPECT_FALSE(cmio::runtime::lockDevice("ABC"));
  first.reset();
  EXPECT_TRUE(cmio::runtime::lockDevice("ABC"));
}

// A provider that answers the handshake and a device list, then sends a
// frame whose memory is smaller than the frame it claims.
TEST(ObjectModelClient, ProviderSendingAShortSurfaceIsDroppedWithoutHarm) {
  cmio::runtime::Endpoint endpoint;
  os::UniqueFd listener = cmio::runtime::listenProvider(endpoint);
  ASSERT_TRUE(listener);
  wire::UUIDBytes deviceID{1}, streamID{2};
  std::atomic<bool> sentBadFrame{false};
  std::thread provider([&] {
    // One connection is accepted; its first message is the client's, answered with the magic and
    // version.
    os::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    wire::Message message;
    ASSERT_EQ(wire::receive(connection.get(), message), wire::ReceiveResult::message);
    wire::send(connection.get(), wire::Writer(wire::Type::hello).u32(wire::kMagic).u32(wire::kVersion));
    // The loop ends when receive stops returning messages, which happens when the client closes
    // the connection.
    while (wire::receive(connection.get(), message) == wire::ReceiveResult::message) {
      wire::Reader reader(message.payload);
      uint32_t request = 0;
      // The request number is echoed back in each answer.
      reader.u32(request);
      if (message.type == wire::Type::listDevices) {
        wire::Writer list(wire::Type::deviceList);
        // One device with one stream.
        list.u32(request).u32(1).device({deviceID, "Fake", "FAKE-UID", 0, {{streamID, 0, "out"}}});
        wire::send(connection.get(), list);
      } else if (message.type == wire::Type::startStream) {
        wire::send(connection.get(), wire::Writer(wire::Type::reply).u32(request).i32(0).u32(0));
        // The frame claims 720 rows of 5120 bytes, 3,686,400 bytes in all, but the memory sent
        // with it holds 4096.
        int small = memfd(4096);
        wire::Writer sample(wire::Type::sample);
        sample.uuid(streamID).u32(1).u32(0).u64(0).u64(0).frame(
            {1280, 720, 0x42475241, 5120, CMTimeMake(0, 1), CMTimeMake(1, 30)});
        wire::send(connection.get(), sample, small);
        ::close(small);
        sentBadFrame = true;
      }
    }
  });

  CMIOObjectPropertyAddress devices{kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal, 0};
  UInt32 size = 0;
  ASSERT_EQ(CMIOObjectGetPropertyDataSize(kCMIOObjectSystemObject, &devices, 0, nullptr, &size), 0);
  // 4 bytes is the size of one CMIODeviceID.
  ASSERT_EQ(size, 4u);
  CMIODeviceID device = 0;
  UInt32 used = 0;
  ASSERT_EQ(CMIOObjectGetPropertyData(kCMIOObjectSystemObject, &devices, 0, nullptr, size, &used, &device), 0);
  CMIOObjectPropertyAddress streams{kCMIODevicePropertyStreams, kCMIODevicePropertyScopeInput, 0};
  CMIOStreamID stream = 0;
  ASSERT_EQ(CMIOObjectGetPropertyData(device, &streams, 0, nullptr, 4, &used, &stream), 0);
  ASSERT_EQ(used, 4u);
  CMSimpleQueueRef queue = nullptr;
  // The queue is taken before streaming starts, so any part of the frame the client kept would
  // land in it.
  ASSERT_EQ(CMIOStreamCopyBufferQueue(stream, nullptr, nullptr, &queue), 0);
  EXPECT_EQ(CMIODeviceStartStream(device, stream), 0);
  ASSERT_TRUE(waitUntil([&] { return sentBadFrame.load(); }));
  // The client closes the connection to such a provider; the provider thread sees the end.
  provider.join();
  EXPECT_EQ(CMSimpleQueueGetCount(queue), 0) << "nothing of the bad frame was kept";
  CFRelease(queue);
}

}  // namespace

namespace {

// The listener never accepts or answers, so listing devices must give up after the 100 ms reply
// timeout. It then reports no devices, and the timeout is set to 0 again afterwards.
TEST(ObjectModelClient, AProviderThatNeverAnswersIsSkippedNotWaitedForForever) {
  cmio::runtime::Endpoint endpoint;
  os::UniqueFd listener = cmio::runtime::listenProvider(endpoint);  // listens, never accepts or answers
  ASSERT_TRUE(listener);
  CMIOHardwareSetReplyTimeoutForTesting(std::chrono::milliseconds(100));
  CMIOObjectPropertyAddress devices{kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal, 0};
  // Starting from 1 shows that the call really wrote the 0.
  UInt32 size = 1;
  EXPECT_EQ(CMIOObjectGetPropertyDataSize(kCMIOObjectSystemObject, &devices, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 0u);
  CMIOHardwareSetReplyTimeoutForTesting(std::chrono::milliseconds(0));
}

}  // namespace
