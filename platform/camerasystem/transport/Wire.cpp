/*
 * Encodes and decodes the protocol's messages and moves them over a socket. Writer appends
 * little-endian fields to a growing payload. Reader consumes a fixed payload and latches the first
 * failure in ok_, so every later read fails too. Both are driven by each message's single fields
 * list. send prefixes the 8-byte header and attaches at most one descriptor; receive checks
 * header, length and descriptors before it fills a Message. The Hello exchange goes through
 * checkGreeting on both ends, and receiveFrame wraps a received descriptor in a sample buffer.
 */
#include "platform/camerasystem/transport/Wire.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace cmio::wire {

// Lowest byte first: 0x01020304 goes out as 04 03 02 01, the order Reader::u32 reverses.
Writer& Writer::u32(uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) payload_.push_back(static_cast<uint8_t>(value >> shift));
  return *this;
}

Writer& Writer::u64(uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) payload_.push_back(static_cast<uint8_t>(value >> shift));
  return *this;
}

Writer& Writer::uuid(const UUIDBytes& id) {
  payload_.insert(payload_.end(), id.begin(), id.end());
  return *this;
}

Writer& Writer::string(std::string_view text) {
  // Truncating before the length is written keeps the prefix equal to the bytes that follow. A
  // 2000-byte name travels as 1024 bytes, which Reader::string accepts.
  text = text.substr(0, kMaxString);
  u32(static_cast<uint32_t>(text.size()));
  payload_.insert(payload_.end(), text.begin(), text.end());
  return *this;
}

Writer& Writer::time(const CMTime& value) {
  // 24 bytes in this order (i64 value, i32 timescale, u32 flags, i64 epoch), matched field for
  // field by Reader::time.
  return i64(value.value).i32(value.timescale).u32(value.flags).i64(value.epoch);
}

Writer& Writer::frame(const Frame& value) {
  return u32(value.width).u32(value.height).u32(value.pixelFormat).u32(value.bytesPerRow).time(value.presentation).time(
      value.duration);
}

Writer& Writer::device(const DeviceInfo& value) {
  // Only the first kMaxStreams streams are written and the count says so, so the reader's limit
  // check holds: a device with 20 streams sends 16.
  size_t streams = std::min<size_t>(value.streams.size(), kMaxStreams);
  uuid(value.id).string(value.name).string(value.legacyID).u32(value.runningSomewhere).u32(
      static_cast<uint32_t>(streams));
  for (size_t i = 0; i < streams; ++i) {
    const StreamInfo& stream = value.streams[i];
    uuid(stream.id).u32(static_cast<uint32_t>(stream.direction)).string(stream.name);
  }
  return *this;
}

// Always true so it fits a fields chain. Devices past kMaxDevices are dropped, with the count
// written to match.
bool Writer::operator()(const std::vector<DeviceInfo>& devices) {
  size_t count = std::min<size_t>(devices.size(), kMaxDevices);
  u32(static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) device(devices[i]);
  return true;
}

bool Reader::take(void* out, size_t size) {
  // offset_ never passes the payload size, so the subtraction cannot wrap. Setting ok_ to false
  // makes every later take fail even when bytes remain.
  if (!ok_ || payload_.size() - offset_ < size) return ok_ = false;
  std::memcpy(out, payload_.data() + offset_, size);
  offset_ += size;
  return true;
}

bool Reader::u32(uint32_t& value) {
  uint8_t bytes[4];
  if (!take(bytes, sizeof bytes)) return false;
  value = 0;
  // Built from the highest byte down: bytes 04 03 02 01 give 0x01020304.
  for (int i = 3; i >= 0; --i) value = value << 8 | bytes[i];
  return true;
}

bool Reader::i32(int32_t& value) {
  uint32_t raw;
  if (!u32(raw)) return false;
  value = static_cast<int32_t>(raw);
  return true;
}

bool Reader::u64(uint64_t& value) {
  uint8_t bytes[8];
  if (!take(bytes, sizeof bytes)) return false;
  value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return true;
}

bool Reader::i64(int64_t& value) {
  uint64_t raw;
  if (!u64(raw)) return false;
  value = static_cast<int64_t>(raw);
  return true;
}

bool Reader::uuid(UUIDBytes& id) { return take(id.data(), id.size()); }

bool Reader::string(std::string& text) {
  uint32_t length;
  if (!u32(length)) return false;
  // The limit is checked before resize, so a forged length cannot allocate more than kMaxString
  // bytes. A length within the limit but past the end still fails in take.
  if (length > kMaxString) return ok_ = false;
  text.resize(length);
  return take(text.data(), length);
}

bool Reader::time(CMTime& value) {
  return i64(value.value) && i32(value.timescale) && u32(value.flags) && i64(value.epoch);
}

bool Reader::frame(Frame& value) {
  return u32(value.width) && u32(value.height) && u32(value.pixelFormat) && u32(value.bytesPerRow) &&
         time(value.presentation) && time(value.duration);
}

bool Reader::device(DeviceInfo& value) {
  uint32_t count;
  if (!uuid(value.id) || !string(value.name) || !string(value.legacyID) || !u32(value.runningSomewhere) || !u32(count)) {
    return false;
  }
  // Checked before resize, for the same reason as the string length: a forged count allocates at
  // most kMaxStreams entries.
  if (count > kMaxStreams) return ok_ = false;
  value.streams.resize(count);
  for (auto& stream : value.streams) {
    if (!uuid(stream.id) || !(*this)(stream.direction) || !string(stream.name)) return false;
  }
  return true;
}

// Any value is carried; the object model shows a stream of another value in neither scope.
bool Reader::operator()(Direction& value) {
  uint32_t raw = 0;
  if (!u32(raw)) return false;
  value = static_cast<Direction>(raw);
  return true;
}

bool Reader::operator()(std::vector<DeviceInfo>& devices) {
  uint32_t count = 0;
  if (!u32(count)) return false;
  // At most kMaxDevices entries are allocated before any of them is read.
  if (count > kMaxDevices) return ok_ = false;
  devices.resize(count);
  for (auto& entry : devices) {
    if (!device(entry)) return false;
  }
  return true;
}

os::Status send(int socket, const Writer& message, int fd, bool nonBlocking) {
  const auto& payload = message.payload();
  // Checked before building the header, so the u32 length field cannot overflow.
  if (payload.size() > kMaxPayload) return os::Error{EMSGSIZE, "send", "payload over the limit"};
  uint8_t header[kHeaderSize];
  auto type = static_cast<uint16_t>(message.type());
  auto length = static_cast<uint32_t>(payload.size());
  // Header bytes 0–1 hold the type, 2–3 are reserved zero, and 4–7 hold the length, all
  // little-endian. A deviceList with a 300-byte payload starts 03 00 00 00 2C 01 00 00.
  header[0] = static_cast<uint8_t>(type);
  header[1] = static_cast<uint8_t>(type >> 8);
  header[2] = header[3] = 0;
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<uint8_t>(length >> (8 * i));

  iovec parts[2] = {{header, kHeaderSize}, {const_cast<uint8_t*>(payload.data()), payload.size()}};
  msghdr envelope{};
  envelope.msg_iov = parts;
  // An empty payload sends the header alone.
  envelope.msg_iovlen = payload.empty() ? 1 : 2;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  // msg_control stays null unless a descriptor is given, so no rights message goes out with fd -1.
  if (fd >= 0) {
    std::memset(control, 0, sizeof control);
    envelope.msg_control = control;
    envelope.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&envelope);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
  }
  // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
  int flags = MSG_NOSIGNAL | (nonBlocking ? MSG_DONTWAIT : 0);
  ssize_t sent = os::retryInterrupted([&] { return os::calls().sendmsg(socket, &envelope, flags); });
  if (sent < 0) return os::lastError("sendmsg");
  // A SOCK_SEQPACKET message goes whole or not at all.
  if (sent != static_cast<ssize_t>(kHeaderSize + payload.size())) return os::Error{EMSGSIZE, "sendmsg", "short send"};
  return {};
}

std::string refusalReason(const Message& message, const std::string& why) {
  if (!why.empty()) return why;
  return "malformed message of type " + std::to_string(static_cast<unsigned>(message.type));
}

ReceiveResult receive(int socket, Message& message, bool nonBlocking) {
  // Cleared field by field, so a reused message keeps its payload's buffer.
  message.type = {};
  message.payload.clear();
  message.fd.reset();
  message.refused = "";
  // thread_local gives each receiving thread one buffer, allocated once. It holds the largest
  // valid message plus one byte.
  thread_local std::vector<uint8_t> buffer(kHeaderSize + kMaxPayload + 1);
  iovec part{buffer.data(), buffer.size()};
  msghdr envelope{};
  envelope.msg_iov = &part;
  envelope.msg_iovlen = 1;
  // Room for more descriptors than allowed, so that extras are seen (and closed).
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  envelope.msg_control = control;
  envelope.msg_controllen = sizeof control;
  ssize_t received;
  // A peer that closed while what we sent was unread leaves ECONNRESET, and
  // the kernel reports it before the messages the peer sent first (say, its
  // Refusal). The error is reported once; the next read gets them, then the end.
  bool reset = false;
  do {
    received = os::calls().recvmsg(socket, &envelope, MSG_CMSG_CLOEXEC | (nonBlocking ? MSG_DONTWAIT : 0));
  } while (received < 0 && (errno == EINTR || (errno == ECONNRESET && !std::exchange(reset, true))));
  if (received < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReceiveResult::wouldBlock;
    message.refused = "the socket failed";
    return ReceiveResult::error;
  }

  // Take ownership of every descriptor first, so that each error path closes them.
  std::vector<os::UniqueFd> fds;
  for (cmsghdr* rights = CMSG_FIRSTHDR(&envelope); rights; rights = CMSG_NXTHDR(&envelope, rights)) {
    if (rights->cmsg_level != SOL_SOCKET || rights->cmsg_type != SCM_RIGHTS || rights->cmsg_len < CMSG_LEN(0)) continue;
    // The descriptor count comes from the control length. 4 descriptors give CMSG_LEN(16), so
    // (CMSG_LEN(16) − CMSG_LEN(0)) / 4 = 4.
    size_t count = (rights->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(rights) + i * sizeof(int), sizeof fd);
      fds.emplace_back(fd);
    }
  }
  // Checked only after the descriptors are owned, so any sent with an end of stream are closed
  // when fds goes out of scope.
  if (received == 0) return ReceiveResult::closed;
  auto refuse = [&](const char* why) {
    message.refused = why;
    return ReceiveResult::error;
  };
  // MSG_CTRUNC means the kernel dropped descriptors that did not fit, so what arrived is
  // incomplete.
  if ((envelope.msg_flags & MSG_CTRUNC) != 0) return refuse("truncated control message");
  if ((envelope.msg_flags & MSG_TRUNC) != 0) return refuse("message over the size limit");
  if (static_cast<size_t>(received) < kHeaderSize) return refuse("message shorter than its header");
  uint32_t length = 0;
  // The same little-endian decode as Reader::u32.
  for (int i = 3; i >= 0; --i) length = length << 8 | buffer[4 + static_cast<size_t>(i)];
  if (buffer[2] != 0 || buffer[3] != 0) return refuse("reserved header bytes set");
  if (length > kMaxPayload) return refuse("payload over the size limit");
  // The header must describe the whole datagram: length 300 requires exactly 308 bytes received.
  if (kHeaderSize + length != static_cast<size_t>(received)) return refuse("length field disagrees with the message");
  message.type = static_cast<Type>(buffer[0] | buffer[1] << 8);
  // On each refusal here, the descriptors still in fds close when the function returns.
  if (fds.size() > 1) return refuse("more than one descriptor");
  if (!fds.empty() && !carriesFd(message.type)) return refuse("a descriptor on a message that carries none");
  if (fds.empty() && carriesFd(message.type)) return refuse("a frame without its descriptor");
  if (!fds.empty()) message.fd = std::move(fds.front());
  // Copied out of the shared thread buffer, so the next receive on this thread leaves this message
  // intact.
  message.payload.assign(buffer.begin() + kHeaderSize, buffer.begin() + static_cast<long>(received));
  return ReceiveResult::message;
}

namespace {

// Whether a received greeting is ours. Another protocol says so by its
// magic; its version field then means nothing, so it is not reported as a
// version. Both ends check here.
os::Status checkGreeting(const Message& message) {
  Hello hello;
  // decode also requires exactly two u32 fields and no leftover bytes.
  if (!decode(message, hello)) return os::refusal("greeting:", "not a greeting");
  if (hello.magic != kMagic) {
    char magic[16];
    std::snprintf(magic, sizeof magic, "0x%08X", hello.magic);
    return os::refusal("greeting:", std::string("another protocol (magic ") + magic + ")");
  }
  if (hello.version != kVersion) {
    return os::refusal("greeting:", "another version (" + std::to_string(hello.version) + ", not " +
                                        std::to_string(kVersion) + ")");
  }
  return {};
}

}  // namespace

os::Status greetProvider(int socket) {
  // The send result is checked only after the answer is read, so a queued Refusal is reported
  // ahead of the send error.
  os::Status sent = send(socket, Hello{});
  // A provider that refused us may have closed already; its reason is still queued.
  Message message;
  switch (receive(socket, message)) {
    case ReceiveResult::message:
      break;
    case ReceiveResult::closed:
      return os::refusal("greeting:", "the peer closed the connection");
    case ReceiveResult::wouldBlock:
      return os::Error{ETIMEDOUT, "greeting:", "no answer in time"};
    case ReceiveResult::error:
      return os::refusal("greeting:", message.refused);
  }
  // A Refusal is tried before the Hello, since a refusing provider sends it in place of its
  // greeting.
  if (Refusal refusal; decode(message, refusal)) {
    return os::refusal("greeting:", std::string(kRefusedPrefix) + refusal.reason);
  }
  if (!sent) return sent;
  return checkGreeting(message);
}

os::Status answerGreeting(int socket, const Message& first) {
  // The provider answers only a first message that passes the same check the client applies.
  if (os::Status theirs = checkGreeting(first); !theirs) return theirs;
  return send(socket, Hello{});
}

// Sent non-blocking with the result ignored, so a full or closed socket never stalls the provider.
void refuse(int socket, std::string_view reason) {
  (void)send(socket, Refusal{std::string(reason)}, -1, true);
}

std::optional<Frame> frameOf(CMSampleBufferRef sample) {
  CVPixelBufferRef pixel = CMSampleBufferGetImageBuffer(sample);
  // An image-less sample gives nothing, and the caller does not send it.
  if (!pixel) return std::nullopt;
  return Frame{static_cast<uint32_t>(CVPixelBufferGetWidth(pixel)),
               static_cast<uint32_t>(CVPixelBufferGetHeight(pixel)),
               CVPixelBufferGetPixelFormatType(pixel),
               static_cast<uint32_t>(CVPixelBufferGetBytesPerRow(pixel)),
               CMSampleBufferGetPresentationTimeStamp(sample),
               CMSampleBufferGetDuration(sample)};
}

ReceivedFrame receiveFrame(os::UniqueFd fd, const Frame& frame, std::function<void()> onRelease) {
  ReceivedFrame received;
  CVPixelBufferRef pixel = nullptr;
  // fd.release hands the descriptor to CVPixelBufferCreateWithSurfaceFd, which fills
  // received.refused when it rejects the surface.
  if (CVPixelBufferCreateWithSurfaceFd(kCFAllocatorDefault, fd.release(), frame.width, frame.height, frame.pixelFormat,
                                       frame.bytesPerRow, &pixel, onRelease, &received.refused) != kCVReturnSuccess) {
    // The pixel buffer never existed, so its release callback is run here instead.
    if (onRelease) onRelease();
    return received;
  }
  // From here the surface is valid. A later failure leaves sample null, but surfaceValid stays
  // true.
  received.surfaceValid = true;
  Ref<CVPixelBuffer> owned = Ref<CVPixelBuffer>::adopt(pixel);
  CMVideoFormatDescriptionRef format = nullptr;
  if (CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, pixel, &format) != noErr) return received;
  // CMSampleTimingInfo takes duration, then presentation time, then decode time, which is left
  // invalid.
  CMSampleTimingInfo timing{frame.duration, frame.presentation, kCMTimeInvalid};
  CMSampleBufferRef sample = nullptr;
  CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, pixel, format, &timing, &sample);
  CFRelease(format);
  received.sample = Ref<CMSampleBuffer>::adopt(sample);
  return received;
}

}  // namespace cmio::wire
