// The connection core both ends use: lending frames and taking them back,
// wrapping received frames, and the table that hands each message type to
// its handler.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/camerasystem/transport/Peer.h"
#include "tests/platform/camerasystem/WireTesting.h"

namespace {

using namespace wire_testing;
using cmio::Peer;

// Creates a 16 x 16 BGRA pixel buffer and adopts the one reference that creation returns.
// EXPECT_EQ is used rather than ASSERT_EQ because this function returns a value.
Ref<CVPixelBuffer> makePixel() {
  CVPixelBufferRef pixel = nullptr;
  EXPECT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, 16, 16, kCVPixelFormatType_32BGRA, nullptr, &pixel), 0);
  return Ref<CVPixelBuffer>::adopt(pixel);
}

// The 64 matches 16 pixels of 4 BGRA bytes each, so a whole surface is 64 × 16 = 1024 bytes. That
// is the memfd size the accepting tests treat as large enough.
wire::Frame frameOf16x16() { return {16, 16, kCVPixelFormatType_32BGRA, 64, CMTimeMake(0, 1), CMTimeMake(1, 30)}; }

// A zero timeout makes this a check that never blocks. poll also reports a hang-up, so an ended
// socket counts as readable too.
bool readable(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) == 1;
}

// A peer over one end of a socket pair, whose socket it owns.
struct PeerPair {
  // The raw descriptor of the far end, which the tests read and write directly. The destructor
  // closes it.
  int other;
  std::unique_ptr<Peer> peer;
  explicit PeerPair(size_t leaseCap) {
    int fds[2];
    // SOCK_SEQPACKET keeps message boundaries, so each receive on `other` yields exactly one
    // message the peer sent.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    other = fds[1];
    // The Peer takes ownership of fds[0] through UniqueFd. Only the far end stays a raw descriptor
    // here.
    peer = std::make_unique<Peer>(os::UniqueFd(fds[0]), "pid 7", "peer test", leaseCap);
  }
  ~PeerPair() {
    // The peer is destroyed first, while the far end is still open. Then the far end is closed.
    peer.reset();
    ::close(other);
  }
};

TEST(Peer, LendsUnderALeaseUntilTheOtherEndReleasesIt) {
  // The other end receives the lease it must give back, with the frame's surface.
  wire::Message message;
  Ref<CVPixelBuffer> second = makePixel();
  // A cap of 2 lets exactly two lends out at once, so the third lend in this test meets the cap.
  PeerPair sampler(2);
  wire::Sample sample{{1}, 0, 0, 0, 0, frameOf16x16()};
  ASSERT_EQ(sampler.peer->lend(second.get(), sample), Peer::Lent::sent);
  ASSERT_EQ(wire::receive(sampler.other, message, true), wire::ReceiveResult::message);
  wire::Sample received;
  ASSERT_TRUE(wire::decode(message, received));
  // The peer fills in the lease itself. A nonzero value is what the other end must send back in
  // its release.
  EXPECT_NE(received.lease, 0u);
  // The frame's surface travels as a descriptor attached to the message, not in the payload.
  EXPECT_TRUE(message.fd);
  EXPECT_EQ(sampler.peer->leases().count(), 1u);

  // Past the cap the frame is not sent at all.
  ASSERT_EQ(sampler.peer->lend(second.get(), sample), Peer::Lent::sent);
  // Two leases are now out against a cap of 2. The third lend is refused with noLease and nothing
  // is written.
  EXPECT_EQ(sampler.peer->lend(second.get(), sample), Peer::Lent::noLease);
  // This drains the second frame's message, so the readable check below can only catch a third
  // one.
  ASSERT_EQ(wire::receive(sampler.other, message, true), wire::ReceiveResult::message);
  EXPECT_FALSE(readable(sampler.other)) << "a frame past the lease cap went out";

  // A release gives that lease back; a forged or repeated one changes nothing.
  wire::Message release;
  release.type = wire::Type::release;
  release.payload = wire::encode(wire::Release{received.lease}).payload();
  // Leases 1 and 2 are out and this releases the first one. The repeat still returns true as a
  // well-formed message, but the count stays at 1, so a lease is only given back once.
  EXPECT_TRUE(sampler.peer->takeRelease(release));
  EXPECT_TRUE(sampler.peer->takeRelease(release));
  EXPECT_EQ(sampler.peer->leases().count(), 1u);
  release.payload.push_back(0);
  // One extra payload byte makes the release malformed. So false from takeRelease means a bad
  // message, not an unknown or repeated lease.
  EXPECT_FALSE(sampler.peer->takeRelease(release)) << "a release with a byte too many";
}

TEST(Peer, AFrameTheSocketDoesNotTakeGivesItsLeaseBack) {
  // The cap of 1024 is meant to be higher than what the socket buffer holds. That way the socket,
  // not the cap, stops the loop.
  PeerPair pair(1024);
  Ref<CVPixelBuffer> pixel = makePixel();
  wire::Sample sample{{1}, 0, 0, 0, 0, frameOf16x16()};
  Peer::Lent lent;
  size_t sent = 0;
  while ((lent = pair.peer->lend(pixel.get(), sample)) == Peer::Lent::sent) ++sent;
  EXPECT_EQ(lent, Peer::Lent::notSent);
  // Every lease counted here belongs to a frame that went out. The lend that failed to send must
  // have returned its own lease.
  EXPECT_EQ(pair.peer->leases().count(), sent) << "the lease of the frame that was not sent is still out";
}

TEST(Peer, AReceivedFrameIsGivenBackWhenItDiesAndARefusedOneAtOnce) {
  PeerPair pair(1);
  wire::Frame frame = frameOf16x16();
  int called = 0;
  {
    wire::Message message;
    message.type = wire::Type::sample;
    // This makes a 64 × 16 = 1024-byte surface, exactly the frame's size, so the frame is
    // accepted.
    message.fd = os::UniqueFd(memfd(64 * 16));
    Ref<CMSampleBuffer> sample;
    std::string why;
    // The arguments are the lease 5, a label used in error text, a callback, the wrapped sample as
    // output, and the reason on failure.
    ASSERT_TRUE(pair.peer->acceptFrame(message, frame, 5, "a sample", [&] { ++called; }, sample, why)) << why;
    ASSERT_TRUE(sample);
    // While the wrapped sample is alive, no release may reach the other end.
    EXPECT_FALSE(readable(pair.other)) << "released while still held";
  }
  // Leaving the scope destroyed the sample. That ran the callback once and sent a release carrying
  // lease 5.
  EXPECT_EQ(called, 1);
  wire::Message released;
  ASSERT_EQ(wire::receive(pair.other, released, true), wire::ReceiveResult::message);
  wire::Release release;
  ASSERT_TRUE(wire::decode(released, release));
  EXPECT_EQ(release.lease, 5u);

  // A surface smaller than its frame is refused, and its lease goes back at once.
  wire::Message small;
  small.type = wire::Type::sample;
  // A 64-byte surface is one row of a frame that needs 1024 bytes.
  small.fd = os::UniqueFd(memfd(64));
  Ref<CMSampleBuffer> sample;
  std::string why;
  EXPECT_FALSE(pair.peer->acceptFrame(small, frame, 6, "a sample", [&] { ++called; }, sample, why));
  // rfind at position 0 is a prefix check. The reason must start with the label passed in.
  EXPECT_EQ(why.rfind("a sample's ", 0), 0u) << why;
  EXPECT_FALSE(sample);
  // A refused frame still runs the callback and sends its release straight away.
  EXPECT_EQ(called, 2);
  ASSERT_EQ(wire::receive(pair.other, released, true), wire::ReceiveResult::message);
  ASSERT_TRUE(wire::decode(released, release));
  EXPECT_EQ(release.lease, 6u);
}

TEST(Peer, AFrameOutlivingItsConnectionIsNotGivenBackToASocketReused) {
  auto pair = std::make_unique<PeerPair>(1);
  wire::Message message;
  message.type = wire::Type::sample;
  message.fd = os::UniqueFd(memfd(64 * 16));
  Ref<CMSampleBuffer> sample;
  std::string why;
  // A null callback is accepted.
  ASSERT_TRUE(pair->peer->acceptFrame(message, frameOf16x16(), 5, "a sample", nullptr, sample, why)) << why;
  // The duplicate keeps the far end open after PeerPair closes its own copy. This lets the test
  // see what the peer sent before it ended.
  int other = ::dup(pair->other);
  pair.reset();
  // Dropping the sample after its peer is gone must neither crash nor write anything.
  sample = nullptr;  // no crash, and nothing sent after the end
  wire::Message after;
  // Closed with no message first means no release was written after the peer ended.
  EXPECT_EQ(wire::receive(other, after, true), wire::ReceiveResult::closed);
  ::close(other);
}

// Per-connection state passed to each handler. When `fail` is set, the release handler fails on
// purpose.
struct Seen {
  int hellos = 0;
  uint32_t lease = 0;
  bool fail = false;
};

TEST(MessageHandlers, HandsEachTypeItsDecodedMessageAndRefusesTheRest) {
  cmio::MessageHandlers<Seen> handlers;
  handlers.on<wire::Hello>([](Seen& seen, wire::Hello& hello, wire::Message&, std::string&) {
    // A wrong magic would add 100, so a total of exactly 1 means the Hello decoded correctly.
    seen.hellos += hello.magic == wire::kMagic ? 1 : 100;
    return true;
  });
  handlers.on<wire::Release>([](Seen& seen, wire::Release& release, wire::Message&, std::string& why) {
    seen.lease = release.lease;
    if (seen.fail) why = "told to fail";
    return !seen.fail;
  });
  // Builds a received message from a writer's type and payload, with no socket involved.
  auto messageOf = [](const wire::Writer& writer) {
    wire::Message message;
    message.type = writer.type();
    message.payload = writer.payload();
    return message;
  };
  Seen seen;
  std::string why;
  // A default Hello counts as 1 here, so its magic must decode as kMagic.
  wire::Message hello = messageOf(wire::encode(wire::Hello{}));
  EXPECT_TRUE(handlers.handle(seen, hello, why));
  EXPECT_EQ(seen.hellos, 1);
  wire::Message release = messageOf(wire::encode(wire::Release{9}));
  EXPECT_TRUE(handlers.handle(seen, release, why));
  EXPECT_EQ(seen.lease, 9u);

  struct Case {
    const char* name;
    wire::Message message;
  };
  // Extra bytes: a release is written with two u32 values. Missing bytes: a hello is written with
  // only its magic. The last two cases use a type equal to kTypeCount and type 0, both outside the
  // handler table.
  Case refused[] = {
      {"a type with no handler", messageOf(wire::encode(wire::ListDevices{1}))},
      {"a byte too many", messageOf(wire::Writer(wire::Type::release).u32(3).u32(0))},
      {"a byte missing", messageOf(wire::Writer(wire::Type::hello).u32(wire::kMagic))},
      {"a type past the table", messageOf(wire::Writer(static_cast<wire::Type>(wire::kTypeCount)))},
      {"type 0", messageOf(wire::Writer(static_cast<wire::Type>(0)))},
  };
  for (auto& c : refused) {
    std::string malformed;
    EXPECT_FALSE(handlers.handle(seen, c.message, malformed)) << c.name;
    // Malformed messages leave `why` empty. Only a handler's own failure fills it in, as the last
    // check shows.
    EXPECT_TRUE(malformed.empty()) << c.name << ": a malformed message has no reason of its own";
  }
  // The release that had an extra byte carried lease 3. It never reached the handler, so lease
  // stays 9.
  EXPECT_EQ(seen.lease, 9u) << "a malformed release reached its handler";
  EXPECT_EQ(seen.hellos, 1);

  seen.fail = true;
  // A handler that returns false makes handle return false, and the handler's reason is passed
  // through.
  EXPECT_FALSE(handlers.handle(seen, release, why));
  EXPECT_EQ(why, "told to fail");
}

// Whether the other end of a socket pair has seen the connection end.
bool endedAtTheOtherEnd(int fd) {
  pollfd ready{fd, POLLIN, 0};
  // Nothing pending means the end has not been seen yet.
  if (::poll(&ready, 1, 0) != 1) return false;
  char byte;
  // recv returning 0 marks an orderly end. MSG_PEEK leaves any pending message in place. A pending
  // message returns a positive count, so this reports false even if the end follows it.
  return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

// What must arrive and cannot be sent ends the connection, so its reader
// sees the end at once; what may be lost leaves it as it was.
TEST(Peer, AMessageThatMustArriveButCannotBeSentShutsTheConnectionAndOneThatMayDropDoesNot) {
  // It is static so the capture-less lambda below can read it.
  static std::atomic<int> failWith{0};
  os::Calls failing = os::systemCalls();
  // While failWith is set, each send fails with that errno. Otherwise the call goes to the real
  // system call.
  failing.sendmsg = [](int fd, const msghdr* message, int flags) -> ssize_t {
    if (failWith.load() != 0) {
      errno = failWith.load();
      return -1;
    }
    return os::systemCalls().sendmsg(fd, message, flags);
  };
  struct Case {
    const char* name;
    int error;
    std::function<os::Status(Peer&)> post;
    bool ends;
  };
  // Answers and requests must arrive, so a failed send of either ends the connection. A buffer
  // request and a release may be lost, so a failure there leaves the connection open.
  Case cases[] = {
      {"an answer", ENOBUFS, [](Peer& peer) { return peer.post(wire::Reply{1, 0, 0}); }, true},
      {"a request", EPIPE, [](Peer& peer) { return peer.post(wire::StartStream{2, {}}); }, true},
      {"a buffer request", EAGAIN, [](Peer& peer) { return peer.post(wire::BufferRequest{}); }, false},
      {"a release", EAGAIN, [](Peer& peer) { return peer.post(wire::Release{3}); }, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh pair, because an ended connection cannot serve the next case.
    PeerPair pair(4);
    {
      // The failing calls are in effect only inside this scope. failWith is also cleared before
      // the scope ends.
      os::ScopedCalls scoped(failing);
      failWith = c.error;
      EXPECT_FALSE(c.post(*pair.peer).ok());
      failWith = 0;
    }
    EXPECT_EQ(endedAtTheOtherEnd(pair.other), c.ends);
    if (!c.ends) {
      // After a send that was allowed to drop, the next send still goes out and reaches the far
      // end.
      EXPECT_TRUE(c.post(*pair.peer).ok()) << "the connection still carries messages";
      EXPECT_TRUE(readable(pair.other));
    }
  }
}

struct Reading {
  std::vector<uint32_t> released;
};

// The turn's filter. Only release messages are taken, and any other type ends the read as
// declined.
bool takesReleases(const Reading&, wire::Type type) { return type == wire::Type::release; }

// The one read loop: messages are handled in order until the socket is
// empty, the turn's bound, a message the turn does not take (left to the
// caller), a message that breaks the protocol, or the other end's close.
TEST(Peer, ReadHandlesInOrderUntilEmptyBoundedDeclinedRefusedOrClosed) {
  cmio::MessageHandlers<Reading> handlers;
  handlers.on<wire::Release>([](Reading& reading, wire::Release& release, wire::Message&, std::string&) {
    reading.released.push_back(release.lease);
    return true;
  });
  PeerPair pair(4);
  for (uint32_t lease : {1u, 2u, 3u}) ASSERT_TRUE(wire::send(pair.other, wire::Release{lease}));
  // This queues three releases, a ListDevices message, and then one more release.
  ASSERT_TRUE(wire::send(pair.other, wire::ListDevices{7}));
  ASSERT_TRUE(wire::send(pair.other, wire::Release{4}));
  Reading reading;
  wire::Message message;
  // The 2 caps each read call at two handled messages. The filter takes releases only.
  cmio::ReadTurn<Reading> turn{false, 2, takesReleases};

  // Releases 1 and 2 are handled, and then the bound stops the read.
  cmio::ReadResult read = pair.peer->read(reading, handlers, message, turn);
  EXPECT_EQ(read.end, cmio::ReadEnd::bounded);
  EXPECT_EQ(read.handled, 2);
  // Release 3 is handled. Then the filter declines ListDevices and leaves it in `message`.
  read = pair.peer->read(reading, handlers, message, turn);
  EXPECT_EQ(read.end, cmio::ReadEnd::declined);
  EXPECT_EQ(read.handled, 1);
  wire::ListDevices declined;
  EXPECT_TRUE(wire::decode(message, declined) && declined.request == 7) << "the declined message is the caller's";
  // Release 4 is handled, and then the socket is empty.
  read = pair.peer->read(reading, handlers, message, turn);
  EXPECT_EQ(read.end, cmio::ReadEnd::drained);
  EXPECT_EQ(read.handled, 1);
  EXPECT_EQ(reading.released, (std::vector<uint32_t>{1, 2, 3, 4}));

  // Taking every type, a type with no handler ends the connection.
  ASSERT_TRUE(wire::send(pair.other, wire::ListDevices{8}));
  // A default turn takes every type. ListDevices has no handler, so the read is refused.
  read = pair.peer->read(reading, handlers, message, cmio::ReadTurn<Reading>{});
  EXPECT_EQ(read.end, cmio::ReadEnd::refused);
  ::shutdown(pair.other, SHUT_RDWR);
  read = pair.peer->read(reading, handlers, message, cmio::ReadTurn<Reading>{true});
  EXPECT_EQ(read.end, cmio::ReadEnd::closed);
}

// The close sequence: the other end sees the end, and every frame lent comes back.
TEST(Peer, CloseShutsTheSocketAndTakesEveryLentFrameBack) {
  PeerPair pair(4);
  Ref<CVPixelBuffer> pixel = makePixel();
  wire::Sample sample{{}, 0, 0, 0, 0, frameOf16x16()};
  ASSERT_EQ(pair.peer->lend(pixel.get(), sample), Peer::Lent::sent);
  ASSERT_EQ(pair.peer->leases().count(), 1u);
  // close hands every outstanding lease back, even though the other end never released it.
  pair.peer->close();
  EXPECT_EQ(pair.peer->leases().count(), 0u);
  wire::Message message;
  // The frame lent before close is still delivered, and then the end follows.
  EXPECT_EQ(wire::receive(pair.other, message), wire::ReceiveResult::message) << "what was sent still arrives";
  EXPECT_EQ(wire::receive(pair.other, message), wire::ReceiveResult::closed);
  // After close, lending fails and takes no lease.
  EXPECT_EQ(pair.peer->lend(pixel.get(), sample), Peer::Lent::notSent) << "nothing is lent after the close";
  EXPECT_EQ(pair.peer->leases().count(), 0u);
}

}  // namespace
