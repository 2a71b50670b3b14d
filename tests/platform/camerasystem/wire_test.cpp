// The socket protocol: the messages' encoding, the greeting, the message
// and descriptor rules, and the lease table both ends use.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include "platform/camerasystem/transport/Leases.h"
#include "platform/camerasystem/transport/SinkPacer.h"
#include "platform/camerasystem/transport/Wire.h"
#include "tests/platform/camerasystem/WireTesting.h"

namespace {

using namespace wire_testing;

// A u32, a device, a frame and a negative i64 go into one payload and come back out. The payload
// carries no field tags, so the reads must follow the write order exactly. finished() then
// confirms that nothing was left unread, and the CMTime duration is compared by value through
// CMTimeCompare.
TEST(Wire, FieldsRoundTrip) {
  wire::DeviceInfo device{{1, 2, 3}, "Orvanta Camera", "5B43", 1, {{{9}, wire::Direction::sink, "Orvanta Producer"}, {{8}, wire::Direction::source, "Cam"}}};
  wire::Frame frame{1280, 720, 0x42475241, 5120, CMTimeMake(7, 1'000'000'000), CMTimeMake(1, 30)};
  wire::Writer writer(wire::Type::deviceList);
  writer.u32(42).device(device).frame(frame).i64(-5);
  wire::Reader reader(writer.payload());
  uint32_t request;
  wire::DeviceInfo readDevice;
  wire::Frame readFrame;
  int64_t negative;
  ASSERT_TRUE(reader.u32(request) && reader.device(readDevice) && reader.frame(readFrame) && reader.i64(negative));
  EXPECT_TRUE(reader.finished());
  EXPECT_EQ(request, 42u);
  EXPECT_EQ(readDevice.name, "Orvanta Camera");
  EXPECT_EQ(readDevice.runningSomewhere, 1u);
  ASSERT_EQ(readDevice.streams.size(), 2u);
  EXPECT_EQ(readDevice.streams[0].name, "Orvanta Producer");
  EXPECT_EQ(readDevice.streams[0].direction, wire::Direction::sink);
  EXPECT_EQ(readFrame.bytesPerRow, 5120u);
  EXPECT_EQ(CMTimeCompare(readFrame.duration, CMTimeMake(1, 30)), 0);
  EXPECT_EQ(negative, -5);
}

TEST(Wire, ReaderRefusesWhatDoesNotFit) {
  // Builds a payload whose u32 length prefix claims `length` bytes but is followed by `actual`
  // filler bytes. This lets a string read meet a declared length that disagrees with the bytes
  // actually present.
  auto lengthThenBytes = [](uint32_t length, size_t actual) {
    wire::Writer writer(wire::Type::hello);
    writer.u32(length);
    std::vector<uint8_t> payload = writer.payload();
    payload.resize(payload.size() + actual, 'x');
    return payload;
  };
  std::string text;
  {
    // It declares 10 bytes but supplies only 3, so the read must fail rather than run past the end
    // of the message.
    auto payload = lengthThenBytes(10, 3);
    wire::Reader reader(payload);
    EXPECT_FALSE(reader.string(text)) << "a string longer than the message";
  }
  {
    // Here every declared byte is present, so only the kMaxString cap can make the read fail.
    auto payload = lengthThenBytes(wire::kMaxString + 1, wire::kMaxString + 1);
    wire::Reader reader(payload);
    EXPECT_FALSE(reader.string(text)) << "a string longer than allowed";
  }
  {
    wire::Writer writer(wire::Type::deviceList);
    // Hand-writes a device header (uuid, name, an empty second string, a u32 of 0) and then a
    // stream count one over kMaxStreams. The count alone must make device() fail, since no stream
    // bytes follow it.
    writer.uuid({}).string("d").string("").u32(0).u32(wire::kMaxStreams + 1);
    wire::Reader reader(writer.payload());
    wire::DeviceInfo device;
    EXPECT_FALSE(reader.device(device)) << "more streams than allowed";
  }
  {
    // Three bytes cannot hold a four-byte u32, and a failed read must not leave finished()
    // reporting a clean end.
    std::vector<uint8_t> payload = {1, 2, 3};
    wire::Reader reader(payload);
    uint32_t value;
    EXPECT_FALSE(reader.u32(value));
    EXPECT_FALSE(reader.finished());
  }
}

// Sends a sample message with a 4096-byte memfd attached and closes the sender's copy right after
// the send. The received descriptor must therefore stand on its own. It must arrive marked
// close-on-exec, and its fstat size shows it refers to the same memory object.
TEST(Wire, MessageWithItsDescriptorArrives) {
  SocketPair pair;
  int fd = memfd(4096);
  ASSERT_TRUE(wire::send(pair.fds[0], wire::Writer(wire::Type::sample).u32(7), fd));
  ::close(fd);
  wire::Message message;
  ASSERT_EQ(wire::receive(pair.fds[1], message), wire::ReceiveResult::message);
  EXPECT_EQ(message.type, wire::Type::sample);
  ASSERT_TRUE(message.fd.valid());
  EXPECT_TRUE(::fcntl(message.fd.get(), F_GETFD) & FD_CLOEXEC);
  struct stat status {};
  ASSERT_EQ(::fstat(message.fd.get(), &status), 0);
  EXPECT_EQ(status.st_size, 4096);
}

// Each case is raw bytes plus a number of memfds sent alongside them through sendRaw. receive must
// report error, leave message.fd invalid and close any descriptor that came with the refused
// message.
TEST(Wire, BrokenMessagesAreRefusedAndTheirDescriptorsClosed) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int descriptors;
  };
  // The third argument of rawMessage is the length written into the header, so a case can declare
  // a length that disagrees with the bytes behind it. The release and sample cases differ only in
  // how many descriptors travel with them, so receive has to check the descriptor count against
  // the message type.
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
    // dup(0) yields the lowest free descriptor number. The same probe is repeated after the case,
    // and a descriptor from the refused message that was left open would show up as a changed
    // number.
    int probe = ::dup(0);  // the lowest free number before the test opens anything
    ::close(probe);
    std::vector<int> fds;
    for (int i = 0; i < c.descriptors; ++i) fds.push_back(memfd(64));
    sendRaw(pair.fds[0], c.bytes, fds);
    wire::Message message;
    EXPECT_EQ(wire::receive(pair.fds[1], message), wire::ReceiveResult::error) << c.name;
    EXPECT_FALSE(message.fd.valid()) << c.name;
    for (int fd : fds) ::close(fd);
    int after = ::dup(0);
    ::close(after);
    EXPECT_EQ(after, probe) << c.name << ": a received descriptor leaked";
  }
}

TEST(Wire, TruncatedControlDataIsAnErrorAndClosesWhatArrived) {
  // Wraps the real recvmsg so every call reports MSG_CTRUNC, as if the control data had been cut
  // short. receive must treat this as an error and still close the descriptor that did arrive,
  // which the dup probe around the block checks.
  os::Calls truncating = os::systemCalls();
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
    // The wrapped calls are installed only inside this block, so the send above went through the
    // real sendmsg.
    os::ScopedCalls inject(truncating);
    wire::Message message;
    EXPECT_EQ(wire::receive(pair.fds[1], message), wire::ReceiveResult::error);
  }
  int after = ::dup(0);
  ::close(after);
  EXPECT_EQ(after, probe);
}

// Countdown shared by the injected recvmsg and sendmsg below. They capture nothing, so it lives at
// namespace scope and is atomic.
std::atomic<int> gInterrupts{0};

// fetch_sub returns the old value, so after setting gInterrupts to 2 the first two calls fail with
// EINTR and the third reaches the real call. send and receive succeed only if they repeat
// interrupted calls.
TEST(Wire, InterruptedCallsAreRepeated) {
  os::Calls interrupting = os::systemCalls();
  interrupting.recvmsg = [](int fd, msghdr* message, int flags) -> ssize_t {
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
  gInterrupts = 2;
  wire::Message message;
  ASSERT_EQ(wire::receive(pair.fds[1], message), wire::ReceiveResult::message);
  EXPECT_EQ(message.type, wire::Type::release);
}

// Sends without blocking (no descriptor, last argument true) until the socket buffer is full and
// send fails. The failure must leave errno at EAGAIN instead of waiting, and the million cap ends
// the loop if the buffer never fills.
TEST(Wire, NonBlockingSendFailsInsteadOfWaitingForALaggingPeer) {
  SocketPair pair;
  int sent = 0;
  while (wire::send(pair.fds[0], wire::Writer(wire::Type::release).u32(1), -1, true)) {
    ASSERT_LT(++sent, 1'000'000) << "the socket never filled";
  }
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_GT(sent, 0);
}

// One example of every message, with fields that differ from their defaults.
using AnyMessage = std::variant<wire::Hello, wire::ListDevices, wire::DeviceList, wire::StartStream, wire::StopStream,
                                wire::OpenSink, wire::Reply, wire::BufferRequest, wire::SinkBuffer, wire::Sample,
                                wire::ScheduledOutput, wire::Release, wire::Refusal, wire::WatchScheduledOutput>;

// Gives each message field a value other than its default, so a codec that drops or swaps a field
// changes the bytes.
std::vector<AnyMessage> everyMessage() {
  wire::Frame frame{1280, 720, 0x42475241, 5120, CMTimeMake(7, 1'000'000'000), CMTimeMake(1, 30)};
  wire::DeviceInfo device{{1, 2, 3}, "Orvanta Camera", "5B43", 1,
                          {{{9}, wire::Direction::sink, "in"}, {{8}, wire::Direction::source, "out"}}};
  return {wire::Hello{wire::kMagic, 7},
          wire::ListDevices{3},
          wire::DeviceList{4, {device, device}},
          wire::StartStream{5, {0xAA}},
          wire::StopStream{6, {0xBB}},
          wire::OpenSink{7, {0xCC}},
          wire::Reply{8, -9, 10},
          wire::BufferRequest{{0xDD}},
          wire::SinkBuffer{{0xEE}, 11, frame},
          wire::Sample{{0xFF}, 12, 1, 13, 14, frame},
          wire::ScheduledOutput{{0x11}, 15, 16},
          wire::Release{17},
          wire::Refusal{"too many connections"},
          wire::WatchScheduledOutput{18, {0x22}, 1}};
}

// Field-by-field equality through the message's own field list.
struct Collect {
  std::vector<uint8_t> bytes;
  // Each field passed in by M::fields is encoded alone through Writer's call operator, and its
  // bytes are appended. Two messages can then be compared as the concatenation of their fields'
  // encodings.
  template <class T>
  bool operator()(const T& value) {
    wire::Writer writer(wire::Type::hello);
    writer(value);
    bytes.insert(bytes.end(), writer.payload().begin(), writer.payload().end());
    return true;
  }
};

// For each message kind the test encodes, checks the type tag, decodes and re-encodes to identical
// bytes, and also compares the two field by field. Then every strict prefix of the payload, a
// payload with one byte appended, and the same payload under another type must all fail to decode.
TEST(WireMessages, EachRoundTripsAndRefusesEveryTruncationAndAnyExtraByte) {
  for (const AnyMessage& any : everyMessage()) {
    std::visit(
        [](const auto& original) {
          using M = std::decay_t<decltype(original)>;
          SCOPED_TRACE(static_cast<int>(M::kind));
          wire::Writer encoded = wire::encode(original);
          ASSERT_EQ(encoded.type(), M::kind);
          wire::Message message;
          message.type = M::kind;
          message.payload = encoded.payload();
          M decoded;
          ASSERT_TRUE(wire::decode(message, decoded));
          EXPECT_EQ(wire::encode(decoded).payload(), encoded.payload()) << "every field survives the trip";
          Collect a, b;
          M::fields(original, a);
          M::fields(decoded, b);
          EXPECT_EQ(a.bytes, b.bytes);

          // The cuts start at length 0, so a decoder that accepts a message missing any trailing
          // field fails here.
          for (size_t length = 0; length < encoded.payload().size(); ++length) {
            message.payload.assign(encoded.payload().begin(), encoded.payload().begin() + static_cast<long>(length));
            M truncated;
            EXPECT_FALSE(wire::decode(message, truncated)) << "cut to " << length << " bytes";
          }
          message.payload = encoded.payload();
          message.payload.push_back(0);
          EXPECT_FALSE(wire::decode(message, decoded)) << "a byte left over";
          message.payload = encoded.payload();
          // Picks a type that is never M::kind: hello when testing release, release for every
          // other message.
          message.type = M::kind == wire::Type::release ? wire::Type::hello : wire::Type::release;
          EXPECT_FALSE(wire::decode(message, decoded)) << "another kind of message";
        },
        any);
  }
}

// Each case pairs the encoder's output with bytes written field by field through Writer's
// primitives, so any change in field order or width shows up. The sinkBuffer case spells out the
// frame as four u32s and then two CMTimes, each written as an i64 value, an i32 timescale, u32
// flags and an i64 epoch. The sample case then writes the same frame through frame(). The hello
// case also shows what a default Hello encodes.
TEST(WireMessages, LayoutsAreTheDocumentedBytes) {
  // Field order as docs/protocol.md lists it, written field by field.
  wire::Frame frame{1280, 720, 0x42475241, 5120, CMTimeMake(7, 1'000'000'000), CMTimeMake(1, 30)};
  struct Case {
    const char* name;
    wire::Writer encoded;
    wire::Writer documented;
  } cases[] = {
      {"hello", wire::encode(wire::Hello{}), wire::Writer(wire::Type::hello).u32(0x4F52564D).u32(2)},
      {"reply", wire::encode(wire::Reply{8, -9, 10}), wire::Writer(wire::Type::reply).u32(8).i32(-9).u32(10)},
      {"openSink", wire::encode(wire::OpenSink{7, {0xCC}}), wire::Writer(wire::Type::openSink).u32(7).uuid({0xCC})},
      {"sinkBuffer", wire::encode(wire::SinkBuffer{{0xEE}, 11, frame}),
       wire::Writer(wire::Type::sinkBuffer).uuid({0xEE}).u32(11).u32(1280).u32(720).u32(0x42475241).u32(5120)
           .i64(7).i32(1'000'000'000).u32(kCMTimeFlags_Valid).i64(0).i64(1).i32(30).u32(kCMTimeFlags_Valid).i64(0)},
      {"sample", wire::encode(wire::Sample{{0xFF}, 12, 1, 13, 14, frame}),
       wire::Writer(wire::Type::sample).uuid({0xFF}).u32(12).u32(1).u64(13).u64(14).frame(frame)},
      {"scheduledOutput", wire::encode(wire::ScheduledOutput{{0x11}, 15, 16}),
       wire::Writer(wire::Type::scheduledOutput).uuid({0x11}).u64(15).u64(16)},
      {"release", wire::encode(wire::Release{17}), wire::Writer(wire::Type::release).u32(17)},
      {"refusal", wire::encode(wire::Refusal{"busy"}), wire::Writer(wire::Type::refusal).string("busy")},
      {"watchScheduledOutput", wire::encode(wire::WatchScheduledOutput{18, {0x22}, 1}),
       wire::Writer(wire::Type::watchScheduledOutput).u32(18).uuid({0x22}).u32(1)},
      {"deviceList", wire::encode(wire::DeviceList{4, {{{1}, "n", "l", 1, {{{2}, wire::Direction::sink, "s"}}}}}),
       wire::Writer(wire::Type::deviceList).u32(4).u32(1).uuid({1}).string("n").string("l").u32(1).u32(1).uuid({2})
           .u32(1).string("s")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.encoded.type(), c.documented.type()) << c.name;
    EXPECT_EQ(c.encoded.payload(), c.documented.payload()) << c.name;
  }
}

// On sending, over-long lists are cut without error. A device with kMaxStreams+3 streams, repeated
// kMaxDevices+2 times, decodes to exactly kMaxDevices devices of kMaxStreams streams each. On
// receiving, a hand-written count of kMaxDevices+1 makes decode fail instead.
TEST(WireMessages, ListsOverTheirLimitsAreCutWhenSentAndRefusedWhenReceived) {
  wire::DeviceInfo device{{1}, "d", "", 0, std::vector<wire::StreamInfo>(wire::kMaxStreams + 3)};
  wire::DeviceList list{1, std::vector<wire::DeviceInfo>(wire::kMaxDevices + 2, device)};
  wire::Message message;
  message.type = wire::Type::deviceList;
  message.payload = wire::encode(list).payload();
  wire::DeviceList decoded;
  ASSERT_TRUE(wire::decode(message, decoded));
  EXPECT_EQ(decoded.devices.size(), wire::kMaxDevices);
  EXPECT_EQ(decoded.devices[0].streams.size(), wire::kMaxStreams);

  wire::Writer tooMany(wire::Type::deviceList);
  tooMany.u32(1).u32(wire::kMaxDevices + 1);
  message.payload = tooMany.payload();
  EXPECT_FALSE(wire::decode(message, decoded));
}

// First a real handshake: the provider end answers on a second thread while the client greets, and
// both must succeed. Then each bad greeting is written from the far end, and both the client and
// the provider roles must refuse it with a description containing `why`.
TEST(WireHandshake, BothSidesAgreeAndAnotherVersionOrProtocolIsRefused) {
  {
    SocketPair pair;
    os::Status provider;
    std::thread peer([&] { provider = answerFirstGreeting(pair.fds[1]); });
    os::Status client = wire::greetProvider(pair.fds[0]);
    peer.join();
    EXPECT_TRUE(client.ok()) << client.error().describe();
    EXPECT_TRUE(provider.ok()) << provider.error().describe();
  }
  struct Case {
    const char* name;
    wire::Writer greeting;
    std::string why;  // what the refusal says
  };
  Case cases[] = {
      {"a newer version", wire::encode(wire::Hello{wire::kMagic, wire::kVersion + 1}),
       "another version (" + std::to_string(wire::kVersion + 1) + ", not " + std::to_string(wire::kVersion) + ")"},
      {"an older version", wire::encode(wire::Hello{wire::kMagic, wire::kVersion - 1}),
       "another version (" + std::to_string(wire::kVersion - 1) + ", not " + std::to_string(wire::kVersion) + ")"},
      {"version 0", wire::encode(wire::Hello{wire::kMagic, 0}),
       "another version (0, not " + std::to_string(wire::kVersion) + ")"},
      // Its version field is the one we speak, so only the magic tells it apart.
      {"another magic", wire::encode(wire::Hello{0x12345678, wire::kVersion}), "another protocol (magic 0x12345678)"},
      {"a greeting with a byte too many", wire::Writer(wire::Type::hello).u32(wire::kMagic).u32(wire::kVersion).u32(0),
       "not a greeting"},
      {"another message first", wire::encode(wire::ListDevices{1}), "not a greeting"},
  };
  for (auto& c : cases) {
    for (bool provider : {false, true}) {
      SocketPair pair;
      ASSERT_TRUE(wire::send(pair.fds[1], c.greeting));
      os::Status status = provider ? answerFirstGreeting(pair.fds[0]) : wire::greetProvider(pair.fds[0]);
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_NE(status.error().describe().find(c.why), std::string::npos) << c.name << ": " << status.error().describe();
      // A provider that refuses a greeting must send nothing back. A zero-timeout poll returning 0
      // shows that no data is waiting at the client end.
      if (provider) {
        pollfd answered{pair.fds[1], POLLIN, 0};
        EXPECT_EQ(::poll(&answered, 1, 0), 0) << c.name << ": a refused client gets no greeting";
      }
    }
  }
}

// Fills the socket without blocking until send fails with EAGAIN, meaning the peer is only
// lagging. After the peer shuts down, the next send must fail with EPIPE instead, so a caller can
// drop a gone peer while waiting on a slow one. The loop relies on a Status testing true when ok.
TEST(WireSend, TellsALaggingPeerFromAGoneOne) {
  SocketPair pair;
  os::Status status;
  while ((status = wire::send(pair.fds[0], wire::Release{1}, -1, true))) {
  }
  EXPECT_EQ(status.error().code, EAGAIN);
  ::shutdown(pair.fds[1], SHUT_RDWR);
  status = wire::send(pair.fds[0], wire::Release{1}, -1, true);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code, EPIPE);
}

// With a cap of 3, take returns a distinct nonzero lease and retains the buffer each time. It
// returns 0 for a null buffer or once three leases are out. CVPixelBufferCreate leaves a count of
// 1, so three leases make 4. giveBack accepts only leases currently out, and dropAll releases
// every one.
TEST(LeaseTable, TakesUpToItsCapNeverLeaseZeroAndGivesBackOnlyWhatIsOut) {
  CVPixelBufferRef pixel = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, 16, 16, kCVPixelFormatType_32BGRA, nullptr, &pixel), 0);
  {
    cmio::LeaseTable table(3);
    EXPECT_EQ(table.take(nullptr), 0u) << "nothing to lend";
    uint32_t a = table.take(pixel), b = table.take(pixel), c = table.take(pixel);
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_NE(c, 0u);
    EXPECT_TRUE(a != b && b != c && a != c);
    EXPECT_EQ(table.take(pixel), 0u) << "the cap is reached";
    EXPECT_EQ(CFGetRetainCount(pixel), 4) << "each lease holds the buffer";
    EXPECT_TRUE(table.giveBack(b));
    EXPECT_FALSE(table.giveBack(b)) << "released twice";
    EXPECT_FALSE(table.giveBack(0)) << "never a lease";
    EXPECT_FALSE(table.giveBack(999)) << "forged";
    EXPECT_EQ(CFGetRetainCount(pixel), 3);
    EXPECT_NE(table.take(pixel), 0u) << "room again after a release";
    table.dropAll();
    EXPECT_EQ(table.count(), 0u);
    EXPECT_EQ(CFGetRetainCount(pixel), 1);
    EXPECT_FALSE(table.giveBack(a)) << "dropped leases are gone";
  }
  CVPixelBufferRelease(pixel);
}

// The shared budget here allows 4 in all. The stalled table stops at 4 although its own cap is 8.
// The keeper still gets a first lease at 4 held and a second at 5, but not a third. After the
// other table takes one, 6 are held. The stalled table returns one (5 held) yet still holding 3 it
// gets none. dropAll leaves 2, so the other table can take twice more.
TEST(LeaseTable, ASharedBudgetStopsTheSlowestFirstAndNeverStarvesAPeerThatKeepsItsLastFrame) {
  CVPixelBufferRef pixel = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, 16, 16, kCVPixelFormatType_32BGRA, nullptr, &pixel), 0);
  {
    auto budget = std::make_shared<cmio::LeaseBudget>(4, 100);
    cmio::LeaseTable stalled(8, budget), keeper(8, budget), other(8, budget);
    std::vector<uint32_t> held;
    for (uint32_t lease; (lease = stalled.take(pixel)) != 0;) held.push_back(lease);
    EXPECT_EQ(held.size(), 4u) << "the budget, not the peer's own cap, stops a stalled peer";
    EXPECT_EQ(budget->held(), 4u);
    // A reader that keeps the frame it shows, and takes each next one.
    uint32_t shown = keeper.take(pixel);
    EXPECT_NE(shown, 0u) << "a peer holding nothing still gets the newest frame";
    for (int frame = 0; frame < 5; ++frame) {
      uint32_t next = keeper.take(pixel);
      ASSERT_NE(next, 0u) << "a peer keeping its last frame still gets the next, frame " << frame;
      EXPECT_EQ(keeper.take(pixel), 0u) << "but not a third while the budget is spent";
      EXPECT_TRUE(keeper.giveBack(shown));
      shown = next;
    }
    EXPECT_NE(other.take(pixel), 0u);
    EXPECT_EQ(budget->held(), 6u) << "4 from the stalled peer, 1 each from the others";
    EXPECT_TRUE(stalled.giveBack(held.back()));
    held.pop_back();
    EXPECT_EQ(stalled.take(pixel), 0u) << "one given back leaves the budget spent (5 of 4): the slowest gets none";
    stalled.dropAll();
    EXPECT_EQ(budget->held(), 2u) << "a peer that goes gives back all it held";
    EXPECT_NE(other.take(pixel), 0u) << "room again";
    EXPECT_NE(other.take(pixel), 0u);
  }
  EXPECT_EQ(CFGetRetainCount(pixel), 1) << "tables that go drop what they lent";
  CVPixelBufferRelease(pixel);
}

// Readers hold the producer's own frames, so what they hold in all must stay
// below what a producer lends, however many readers there are.
TEST(LeaseTable, TheBudgetsCeilingBoundsEvenTheFramesEveryPeerMayAlwaysHold) {
  // Compile-time check that reader leases plus the provider's own frames fit within
  // kMaxSinkLeases, as the comment above the test requires.
  static_assert(cmio::kMaxReaderLeases + cmio::kProviderOwnFrames <= cmio::kMaxSinkLeases,
                "readers and the camera together never pin every lease a producer has");
  CVPixelBufferRef pixel = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, 16, 16, kCVPixelFormatType_32BGRA, nullptr, &pixel), 0);
  {
    // Four tables each take until refused against a budget with nothing shared beyond the per-peer
    // two and a ceiling of 5. That gives 2, 2, then 1 when the ceiling is hit, and 0 for the
    // fourth. Once the first table drops its two, the fourth can take again.
    auto budget = std::make_shared<cmio::LeaseBudget>(0, 5);  // nothing beyond the two each, five in all
    std::vector<std::unique_ptr<cmio::LeaseTable>> peers;
    size_t lent = 0;
    for (int peer = 0; peer < 4; ++peer) {
      peers.push_back(std::make_unique<cmio::LeaseTable>(8, budget));
      while (peers.back()->take(pixel) != 0) ++lent;
    }
    EXPECT_EQ(lent, 5u) << "two each for the first two, one for the third, none for the fourth";
    EXPECT_EQ(peers[3]->count(), 0u);
    peers[0]->dropAll();
    EXPECT_NE(peers[3]->take(pixel), 0u) << "what comes back is lent again";
  }
  CVPixelBufferRelease(pixel);
}

// Each case feeds onRequest one queue depth per request and sums what it returns as the number of
// buffers skipped. For example, {0,0,3,0,0} skips 2 because at depth 3 only the newest goes out.
// Depth 3 held for a whole window skips 2 at each of the first w-1 requests and all 3 at the
// window's end. Depth 1 held for w requests is trimmed once, but held for only w-1 requests it is
// never trimmed.
TEST(SinkPacer, SendsTheNewestWhenSeveralWaitTrimsAQueueThatStandsAWindowAndNeverJitter) {
  struct Case {
    const char* name;
    std::vector<uint32_t> depths;  // one per request
    uint32_t skipped;              // in all
  };
  auto repeat = [](std::vector<uint32_t> pattern, size_t times) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < times; ++i) out.insert(out.end(), pattern.begin(), pattern.end());
    return out;
  };
  constexpr size_t w = cmio::SinkPacer::kWindow;
  const Case cases[] = {
      {"in step, each buffer out as it arrives: nothing waits at a request", repeat({0}, 4 * w), 0},
      {"one buffer waiting at every request: a period behind, trimmed once", repeat({1}, w), 1},
      {"a waiting buffer that stands on is trimmed each window", repeat({1}, 3 * w), 3},
      {"jitter: one waiting now and then", repeat({0, 1, 0}, 4 * w), 0},
      {"a queue that drains once a window", repeat([&] { std::vector<uint32_t> v(w - 1, 1); v.push_back(0); return v; }(), 4), 0},
      {"catching up after a stall: only the newest goes out", {0, 0, 3, 0, 0}, 2},
      {"two waiting: the older is skipped at once", {0, 2, 0}, 1},
      {"three standing at the window's end: every waiting buffer skipped", repeat({3}, w), 2 * (w - 1) + 3},
      {"one window short of standing", repeat({1}, w - 1), 0},
  };
  for (const auto& c : cases) {
    cmio::SinkPacer pacer;
    uint32_t skipped = 0;
    for (uint32_t depth : c.depths) skipped += pacer.onRequest(depth);
    EXPECT_EQ(skipped, c.skipped) << c.name;
  }
}

}  // namespace
