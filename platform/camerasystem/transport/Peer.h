// One end of a camera-system connection, the same at both ends: the socket,
// the one way messages leave it (post, with the delivery its type calls
// for), the one read loop (drain, decode, dispatch to a table of typed
// handlers), the one close sequence, the frames this end lent the other
// (its lease table), lending a frame, taking a release back, wrapping a
// received frame, and the one log line of a refusal. The service's
// RemotePort and the object model's ProviderConnection are thin users of
// it: what they add is only what their end does with a message.
#pragma once

#include <array>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/camerasystem/transport/Leases.h"
#include "platform/camerasystem/transport/Wire.h"
#include "platform/coremedia/CoreMedia.h"
#include "platform/corevideo/CoreVideo.h"
#include "platform/os/os.h"

namespace cmio {

template <class Context>
class MessageHandlers;

// How a turn of reading a connection ended.
enum class ReadEnd {
  drained,   // the socket is empty (a turn that does not wait)
  bounded,   // the turn handled its most messages; the socket may hold more
  declined,  // the turn did not take a message: it is left for the caller
  closed,    // the other end closed the connection
  refused,   // a message broke the protocol, or a handler ended the connection (logged)
};

// What one turn of reading may do. Thread rule: built by the reader.
template <class Context>
struct ReadTurn {
  bool wait = false;         // block for messages; else stop when the socket is empty
  int limit = INT_MAX;       // most messages handled in the turn, so a busy peer cannot hold the reader
  // Whether the turn handles a message of this type now; null takes all.
  bool (*takes)(const Context&, wire::Type) = nullptr;
};

struct ReadResult {
  ReadEnd end;
  int handled = 0;
};

class Peer {
 public:
  // `who` names the other end in log lines ("pid 42", a socket's path);
  // `logName` is the component that logs. At most `leaseCap` frames are
  // lent at once, within `budget` when one is shared.
  Peer(os::UniqueFd fd, std::string who, std::string_view logName, size_t leaseCap,
       std::shared_ptr<LeaseBudget> budget = nullptr);
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Thread rule for everything below: any thread, unless it says otherwise.
  int fd() const { return socket_->fd.get(); }
  const std::string& who() const { return who_; }
  LeaseTable& leases() { return leases_; }

  enum class Lent {
    sent,
    noLease,  // this end holds too many of our frames (or all we may lend are out): it loses this one
    notSent,  // the socket did not take it (a lagging reader, or gone); the lease came back
  };
  // Lends `pixel` under a new lease and posts `message` (a Sample or a
  // SinkBuffer; its `lease` is set here) with the frame's surface.
  template <class M>
  Lent lend(CVPixelBufferRef pixel, M message) {
    uint32_t lease = leases_.take(pixel);
    if (lease == 0) return Lent::noLease;
    return lendLeased(lease, pixel, std::move(message));
  }
  // The same for a lease the caller took itself (under a lock of its own).
  template <class M>
  Lent lendLeased(uint32_t lease, CVPixelBufferRef pixel, M message) {
    message.lease = lease;
    return sendLent(lease, wire::encode(message), pixel);
  }

  // The one way a message leaves this end (with `passedFd`, when valid),
  // as its type's delivery says (wire::deliveryOf): one that may be lost
  // never blocks; one that must arrive blocks within the socket's send
  // timeout, and when it cannot be sent the connection is shut down, so
  // its reader ends it. Thread rule: any thread.
  template <wire::WireMessage M>
  os::Status post(const M& message, int passedFd = -1) {
    return socket_->post(wire::encode(message), passedFd);
  }

  // Reads and handles the other end's messages in order, each through
  // `handlers`, until `turn` ends (ReadEnd). A declined message is left in
  // `message`; a refusal leaves its one log line. `message` is the
  // reader's, so its buffer is reused. Thread rule: the one thread that
  // holds this connection's reads.
  template <class Context>
  ReadResult read(Context& context, const MessageHandlers<Context>& handlers, wire::Message& message,
                  const ReadTurn<Context>& turn);
  // Handles one message read earlier; false ends the connection, after its
  // one log line. Thread rule: whoever reads or handles the connection now.
  template <class Context>
  bool handle(Context& context, const MessageHandlers<Context>& handlers, wire::Message& message);

  // The close sequence, once the owner stopped reading the connection: the
  // socket is shut down, so nothing more is sent or read and the other end
  // sees the end; then every frame this end lent comes back. The owner's
  // own steps (marking it dead, telling its side, forgetting it) go around
  // it. Thread rule: whoever ends the connection, once.
  void close();

  // A Release from the other end: that frame comes back. A forged or
  // repeated lease changes nothing. False when the message is malformed.
  bool takeRelease(const wire::Message& message);

  // Wraps a frame the other end lent us, without copying it. When its
  // pixel buffer dies the other end is told (if the connection still
  // lives) and `then` runs. False when the surface does not hold the frame
  // it claims: the peer is broken, and `why` says so after `what` ("a
  // sample"). True with a null `sample` when no sample could be made of it.
  // Thread rule: the connection's receiving thread.
  bool acceptFrame(wire::Message& message, const wire::Frame& frame, uint32_t lease, std::string_view what,
                   std::function<void()> then, Ref<CMSampleBuffer>& sample, std::string& why);

  // The one log line of a message that ends the connection: `why` when the
  // handler said, else that the message was malformed.
  void logRefusal(const wire::Message& message, const std::string& why) const;
  // The one log line of a refusal that is not about a message's content.
  void logRefusal(std::string_view why) const;

 private:
  struct Socket {
    os::UniqueFd fd;
    os::Status post(const wire::Writer& message, int passedFd) const;
  };
  Lent sendLent(uint32_t lease, const wire::Writer& message, CVPixelBufferRef pixel);

  // Shared with the release callbacks of frames still held, which hold it
  // only weakly: once the connection is gone nobody is told.
  std::shared_ptr<Socket> socket_;
  std::string who_;
  std::string_view logName_;
  LeaseTable leases_;
};

// The geometry of a frame a stream takes.
struct FrameShape {
  uint32_t width;
  uint32_t height;
  uint32_t pixelFormat;
};

// Whether a received frame is one of `shapes`, with a row stride no larger
// than its pixels need plus padding: so a peer cannot make us map and pin
// more than a frame of the stream's size.
bool frameFits(const wire::Frame& frame, const std::vector<FrameShape>& shapes);

// One end's handlers, one per message type it takes; a type with none ends
// the connection. Each handler gets the message decoded (a message that
// does not decode exactly is malformed and ends the connection) and the
// message itself (for its descriptor). A handler returns false to end the
// connection, setting `why` unless the message was malformed. Built once
// per end; the table holds plain function pointers, so handling allocates
// nothing. Thread rule: handle() on whichever thread reads the connection.
template <class Context>
class MessageHandlers {
 public:
  template <wire::WireMessage M>
  using Handler = bool (*)(Context&, M&, wire::Message&, std::string& why);

  template <wire::WireMessage M>
  MessageHandlers& on(Handler<M> handler) {
    Entry& entry = entries_.at(static_cast<size_t>(M::kind));
    entry.thunk = &thunk<M>;
    entry.handler = reinterpret_cast<void (*)()>(handler);
    return *this;
  }

  bool handle(Context& context, wire::Message& message, std::string& why) const {
    auto index = static_cast<size_t>(message.type);
    if (index >= entries_.size() || !entries_[index].thunk) return false;
    return entries_[index].thunk(entries_[index].handler, context, message, why);
  }

 private:
  template <wire::WireMessage M>
  static bool thunk(void (*handler)(), Context& context, wire::Message& message, std::string& why) {
    M decoded;
    if (!wire::decode(message, decoded)) return false;
    return reinterpret_cast<Handler<M>>(handler)(context, decoded, message, why);
  }
  struct Entry {
    bool (*thunk)(void (*)(), Context&, wire::Message&, std::string&) = nullptr;
    void (*handler)() = nullptr;
  };
  std::array<Entry, wire::kTypeCount> entries_{};
};

template <class Context>
ReadResult Peer::read(Context& context, const MessageHandlers<Context>& handlers, wire::Message& message,
                      const ReadTurn<Context>& turn) {
  ReadResult result{ReadEnd::bounded, 0};
  while (result.handled < turn.limit) {
    wire::ReceiveResult received = wire::receive(fd(), message, !turn.wait);
    if (received == wire::ReceiveResult::wouldBlock) return {ReadEnd::drained, result.handled};
    if (received == wire::ReceiveResult::closed) return {ReadEnd::closed, result.handled};
    if (received == wire::ReceiveResult::error) {
      logRefusal(message.refused);
      return {ReadEnd::refused, result.handled};
    }
    if (turn.takes && !turn.takes(context, message.type)) return {ReadEnd::declined, result.handled};
    if (!handle(context, handlers, message)) return {ReadEnd::refused, result.handled};
    ++result.handled;
  }
  return result;
}

template <class Context>
bool Peer::handle(Context& context, const MessageHandlers<Context>& handlers, wire::Message& message) {
  std::string why;
  if (handlers.handle(context, message, why)) return true;
  logRefusal(message, why);
  return false;
}

}  // namespace cmio
