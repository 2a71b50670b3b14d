// The camera system's socket protocol, in one place.
//
// Transport: a SOCK_SEQPACKET Unix socket per client, so message boundaries
// are kept by the kernel. Every message is an 8-byte header (type, reserved,
// payload length; little-endian) and at most kMaxPayload bytes of payload.
// Frame memory travels as one sealed memfd per message (SCM_RIGHTS); no
// other message carries a descriptor, and a descriptor where none belongs,
// more than one, or a truncated control message is a protocol error.
//
// A connection opens with Hello from the client (magic, version) answered by
// Hello from the provider; a peer that speaks another version is closed.
// Every size and count is checked before use; a malformed message closes
// the connection. See docs/protocol.md for the message table.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/coremedia/CoreMedia.h"
#include "platform/os/Result.h"
#include "platform/os/os.h"

namespace cmio::wire {

inline constexpr uint32_t kMagic = 0x4F52564D;  // 'ORVM'
inline constexpr uint32_t kVersion = 2;
inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kMaxPayload = 64 * 1024;
inline constexpr size_t kMaxString = 1024;
inline constexpr uint32_t kMaxDevices = 64;
inline constexpr uint32_t kMaxStreams = 16;
// What greetProvider's refusal says before the provider's own reason.
inline constexpr std::string_view kRefusedPrefix = "the camera service refused the connection: ";

enum class Type : uint16_t {
  hello = 1,            // both ways: u32 magic, u32 version
  listDevices = 2,      // client: u32 request
  deviceList = 3,       // provider: u32 request, u32 count, count x Device (uuid, name, legacy ID, u32 running, streams)
  startStream = 4,      // client: u32 request, uuid stream
  stopStream = 5,       // client: u32 request, uuid stream
  openSink = 6,         // client: u32 request, uuid stream
  reply = 7,            // provider: u32 request, i32 status, u32 value
  bufferRequest = 8,    // provider: uuid stream -- send the next sink buffer when there is one
  sinkBuffer = 9,       // client + fd: uuid stream, u32 lease, Frame
  sample = 10,          // provider + fd: uuid stream, u32 lease, u32 discontinuity, u64 host time, u64 sequence, Frame
  scheduledOutput = 11, // provider: uuid stream, u64 sequence, u64 host time
  release = 12,         // both ways: u32 lease -- the receiver no longer maps that frame
  refusal = 13,         // provider, instead of its Hello: string reason -- then it closes
  watchScheduledOutput = 14,  // client: u32 request, uuid stream, u32 watch (0 or 1)
};
// One past the highest type: the size of a table indexed by type.
inline constexpr size_t kTypeCount = 15;

// How a message of each type is sent, chosen once here and not at each
// sender. What goes out on the frame path toward a peer that may lag (a
// sample lent to a reader, a frame given back, a buffer request, a
// scheduled-output notice) may be lost when its socket is full: the camera
// never waits on a reader. Everything else must arrive, within the socket's
// send timeout, or the connection ends: the greeting, requests and their
// answers, and a producer's sink buffer (the service asked for it and reads
// it at once, so waiting is the producer's back-pressure).
enum class Delivery { mayDrop, mustArrive };
constexpr Delivery deliveryOf(Type type) {
  switch (type) {
    case Type::sample:
    case Type::release:
    case Type::bufferRequest:
    case Type::scheduledOutput:
      return Delivery::mayDrop;
    default:
      return Delivery::mustArrive;
  }
}

using UUIDBytes = std::array<uint8_t, 16>;

enum class Direction : uint32_t {
  source = 0,  // the provider sends, clients read
  sink = 1,    // one client sends, the provider consumes
};

// The geometry and timing of one frame whose memory travels as the descriptor.
struct Frame {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pixelFormat = 0;
  uint32_t bytesPerRow = 0;
  CMTime presentation = kCMTimeInvalid;
  CMTime duration = kCMTimeInvalid;
};

struct StreamInfo {
  UUIDBytes id{};
  Direction direction = Direction::source;
  std::string name;
};

struct DeviceInfo {
  UUIDBytes id{};
  std::string name;
  std::string legacyID;
  uint32_t runningSomewhere = 0;  // some client runs one of its streams
  std::vector<StreamInfo> streams;  // at most kMaxStreams travel
};

// Appends little-endian fields. Each field type is also a call operator, so
// that a message's one field list (`fields` below) encodes it.
class Writer {
 public:
  explicit Writer(Type type) : type_(type) {}
  Writer& u32(uint32_t value);
  Writer& i32(int32_t value) { return u32(static_cast<uint32_t>(value)); }
  Writer& u64(uint64_t value);
  Writer& i64(int64_t value) { return u64(static_cast<uint64_t>(value)); }
  Writer& uuid(const UUIDBytes& id);
  Writer& string(std::string_view text);  // truncated to kMaxString
  Writer& time(const CMTime& time);
  Writer& frame(const Frame& frame);
  Writer& device(const DeviceInfo& device);
  Type type() const { return type_; }
  const std::vector<uint8_t>& payload() const { return payload_; }

  bool operator()(uint32_t value) { return u32(value), true; }
  bool operator()(int32_t value) { return i32(value), true; }
  bool operator()(uint64_t value) { return u64(value), true; }
  bool operator()(Direction value) { return u32(static_cast<uint32_t>(value)), true; }
  bool operator()(const UUIDBytes& value) { return uuid(value), true; }
  bool operator()(const Frame& value) { return frame(value), true; }
  bool operator()(const std::string& value) { return string(value), true; }
  bool operator()(const std::vector<DeviceInfo>& devices);  // u32 count (at most kMaxDevices), then each

 private:
  Type type_;
  std::vector<uint8_t> payload_;
};

// Reads fields; every read fails (and keeps failing) past the end.
class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& payload) : payload_(payload) {}
  bool u32(uint32_t& value);
  bool i32(int32_t& value);
  bool u64(uint64_t& value);
  bool i64(int64_t& value);
  bool uuid(UUIDBytes& id);
  bool string(std::string& text);
  bool time(CMTime& time);
  bool frame(Frame& frame);
  bool device(DeviceInfo& device);
  // True when every byte was read and nothing failed.
  bool finished() const { return ok_ && offset_ == payload_.size(); }

  bool operator()(uint32_t& value) { return u32(value); }
  bool operator()(int32_t& value) { return i32(value); }
  bool operator()(uint64_t& value) { return u64(value); }
  bool operator()(Direction& value);
  bool operator()(UUIDBytes& value) { return uuid(value); }
  bool operator()(Frame& value) { return frame(value); }
  bool operator()(std::string& value) { return string(value); }
  bool operator()(std::vector<DeviceInfo>& devices);

 private:
  bool take(void* out, size_t size);
  const std::vector<uint8_t>& payload_;
  size_t offset_ = 0;
  bool ok_ = true;
};

// --- The messages. Each lists its fields once; both ends encode and decode
// through that list. ---

struct Hello {
  static constexpr Type kind = Type::hello;
  uint32_t magic = kMagic;
  uint32_t version = kVersion;
  template <class Self, class Io>
  static bool fields(Self& m, Io& io) { return io(m.magic) && io(m.version); }
};

struct DeviceList;
struct Reply;

struct ListDevices {
  static constexpr Type kind = Type::listDevices;
  using Answer = DeviceList;
  uint32_t request = 0;
  template <class Self, class Io>
  static bool fields(Self& m, Io& io) { return io(m.request); }
};

struct DeviceList {
  static constexpr Type kind = Type::deviceList;
  uint32_t request = 0;
  std::vector<DeviceInfo> devices;  // at most kMaxDevices travel
  template <class Self, class Io>
  static bool fields(Self& m, Io& io) { return io(m.request) && io(m.devices); }
};

// startStream, stopStream and openSink: a request about one stream.
template <Type K>
struct StreamRequest {
  static constexpr Type kind = K;
  using Answer = Reply;
  uint32_t request = 0;
  UUIDBytes stream{};
  template <class Self, class Io>
  static bool fields(Self& m, Io& io) { return io(m.request) && io(m.stream); }
};
using StartStream = StreamRequest<Type::startStream>;
using StopStream = StreamRequest<Type::stopStream>;
using OpenSink = StreamRequest<Type::openSink>;  // the reply's value is the sink queue's capacity

struct Reply {
  static constexpr Type kind = Type::reply;
  uint32_t request = 0;
  int32_t status = 0;  // 0 or a CoreMediaIO error code
  uint32_t value = 0;
  template <class Self, class Io>
  static bool fields(Self& m, Io& io) { return io(m.request) && io(m.status) && io(m.value); }
};

struct BufferRequest {
  static constexpr Type kind = Type::bufferRequest;
  UUIDBytes stream{};
  template <class Self, class Io>
  static bool fields(Self& m, Io& io) { return io(m.stream); }
};

struct SinkBuffer {  // + the frame's descriptor
  static constexpr Type kind = Type::sinkBuffer;
  UUIDBytes stream{};
  uint32_t lease = 0;
  Frame frame;
  template <class Self, class Io>
  static bool fields(Self& m, Io& io) { return io(m.stream) && io(m.lease) && io(m.frame); }
};

struct Sample {  // + the frame's descriptor
  static constexpr Type kind = Type::sample;
  UUIDBytes stream{};
  uint32_t lease = 0;
  uint32_t discontinuity = 0;
  uint64_t hostTime = 0;
  uint64_t sequence = 0;
  Frame frame;
  template <class Self, class Io>
  static bool fields(Self& m, Io& io) {
    return io(m.stream) && io(m.lease) && io(m.discontinuity) && io(m.hostTime) && io(m.sequence) && io(m.frame);
  }
};

struct ScheduledOutput {
  static constexpr Type kind = Type::scheduledOutput;
  UUIDBytes stream{};
  uint64_t sequence = 0;
  uint64_t hostTime = 0;
  template <class Self, class Io>
  static bool fields(Self& m, Io& io) { return io(m.stream) && io(m.sequence) && io(m.hostTime); }
};

// Scheduled outputs of a sink stream are sent only to a client that watches them.
struct WatchScheduledOutput {
  static constexpr Type kind = Type::watchScheduledOutput;
  using Answer = Reply;
  uint32_t request = 0;
  UUIDBytes stream{};
  uint32_t watch = 0;
  template <class Self, class Io>
  static bool fields(Self& m, Io& io) { return io(m.request) && io(m.stream) && io(m.watch); }
};

struct Release {
  static constexpr Type kind = Type::release;
  uint32_t lease = 0;
  template <class Self, class Io>
  static bool fields(Self& m, Io& io) { return io(m.lease); }
};

// Why the provider does not serve this connection (too many, out of
// descriptors); a client reports the reason instead of a broken greeting.
struct Refusal {
  static constexpr Type kind = Type::refusal;
  std::string reason;
  template <class Self, class Io>
  static bool fields(Self& m, Io& io) { return io(m.reason); }
};

template <class M>
concept WireMessage = requires { M::kind; };

// A request: a message with a request number that is answered by a message
// of its Answer type carrying the same number.
template <class M>
concept WireRequest = WireMessage<M> && requires(M m) {
  typename M::Answer;
  m.request;
};

template <WireMessage M>
Writer encode(const M& message) {
  Writer writer(M::kind);
  M::fields(message, writer);
  return writer;
}

struct Message {
  Type type{};
  std::vector<uint8_t> payload;
  os::UniqueFd fd;  // present only for sinkBuffer and sample
  const char* refused = "";  // why receive gave `error`
};

enum class ReceiveResult { message, closed, wouldBlock, error };

// Sends one message (and `fd`, when valid). With `nonBlocking` it never
// blocks and fails with EAGAIN when the peer lags; EPIPE says the peer is
// gone. Thread rule: any thread.
os::Status send(int socket, const Writer& message, int fd = -1, bool nonBlocking = false);
template <WireMessage M>
os::Status send(int socket, const M& message, int fd = -1, bool nonBlocking = false) {
  return send(socket, encode(message), fd, nonBlocking);
}

// Receives one message, retrying EINTR. Descriptors arrive close-on-exec and
// are owned by the message; any that break the rules above are closed and the
// result is `error`. With `nonBlocking` it gives `wouldBlock` at once when
// nothing waits. Thread rule: one receiving thread per socket at a time; may block.
ReceiveResult receive(int socket, Message& message, bool nonBlocking = false);

// Why a received message ended its connection, for the one log line of the
// refusal: `why` when the handler said, else that it was malformed.
std::string refusalReason(const Message& message, const std::string& why);

// The message's fields, when it is of that kind and holds exactly them
// (no byte missing, none left over).
template <WireMessage M>
bool decode(const Message& message, M& out) {
  if (message.type != M::kind) return false;
  Reader reader(message.payload);
  return M::fields(out, reader) && reader.finished();
}

// The client's greeting: sends Hello and waits for the provider's. Refused
// when the provider speaks another protocol or version, or sent a Refusal
// (whose reason follows kRefusedPrefix). Blocks, within the socket's own
// receive timeout. Thread rule: the only thread on the socket while it runs.
os::Status greetProvider(int socket);

// The provider's half, for a first message already received: refused
// unless it is a Hello of our protocol and version, else answered.
// Thread rule: whoever reads the connection.
os::Status answerGreeting(int socket, const Message& first);

// The provider's answer to a connection it does not serve: a Refusal in
// place of its Hello. Never blocks. Thread rule: any thread.
void refuse(int socket, std::string_view reason);

// The geometry and timing of a sample buffer's image, for sending it.
// Nothing when the sample holds no image.
std::optional<Frame> frameOf(CMSampleBufferRef sample);

struct ReceivedFrame {
  bool surfaceValid = false;  // false: the descriptor does not hold the frame it claims
  std::string refused;         // if not valid, why, for the one log line of the refusal
  Ref<CMSampleBuffer> sample;  // null if it could not be made (nothing was kept)
};

// Wraps a received frame, without copying it, in a ready sample buffer.
// Takes `fd`; `onRelease` runs when the frame's pixel buffer dies, or at
// once if the surface is refused.
ReceivedFrame receiveFrame(os::UniqueFd fd, const Frame& frame, std::function<void()> onRelease);

// Whether a message of this type may carry a descriptor.
inline bool carriesFd(Type type) { return type == Type::sinkBuffer || type == Type::sample; }

}  // namespace cmio::wire
