/*
 * Encodes and decodes the messages sent over a service connection's socket. Writer appends
 * little-endian fixed-width integers, length-prefixed strings and records built from them; Reader
 * reads them back in the same order, and its failure flag sticks, so a chain of reads needs only
 * one check. send frames one Writer as a header (type, two zero bytes, payload length) plus
 * payload in a single sendmsg, and can pass one descriptor with it; receive takes one message with
 * recvmsg and checks its framing and its descriptors. frameOf and receiveFrame turn a sample
 * buffer into a Frame description and back, with the pixels arriving as a surface descriptor.
 */
#include "platform/cmio/Wire.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace cmio::wire {

Writer& Writer::u32(uint32_t value) {
  // Least significant byte first: 0x01020304 is appended as 04 03 02 01.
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
  // Text longer than kMaxString is cut rather than refused, so Reader's length limit always holds
  // for what was written. "abc" becomes 03 00 00 00 'a' 'b' 'c'.
  text = text.substr(0, kMaxString);
  u32(static_cast<uint32_t>(text.size()));
  payload_.insert(payload_.end(), text.begin(), text.end());
  return *this;
}

Writer& Writer::time(const CMTime& value) {
  // The field order here must match Reader::time: value, timescale, flags, epoch, which is 8+4+4+8
  // = 24 bytes.
  return i64(value.value).i32(value.timescale).u32(value.flags).i64(value.epoch);
}

Writer& Writer::frame(const Frame& value) {
  return u32(value.width).u32(value.height).u32(value.pixelFormat).u32(value.bytesPerRow).time(value.presentation).time(
      value.duration);
}

Writer& Writer::device(const DeviceInfo& value) {
  uuid(value.id).string(value.name).string(value.legacyID).u32(value.runningSomewhere).u32(
      static_cast<uint32_t>(value.streams.size()));
  // The stream count is written before the streams, and Reader::device refuses any count above
  // kMaxStreams.
  for (const auto& stream : value.streams) uuid(stream.id).u32(stream.direction).string(stream.name);
  return *this;
}

bool Reader::take(void* out, size_t size) {
  // Once a read fails, every later read fails too. The check is written as a subtraction so that
  // offset_ + size cannot overflow, which relies on offset_ never passing the payload's size.
  if (!ok_ || payload_.size() - offset_ < size) return ok_ = false;
  std::memcpy(out, payload_.data() + offset_, size);
  offset_ += size;
  return true;
}

bool Reader::u32(uint32_t& value) {
  uint8_t bytes[4];
  if (!take(bytes, sizeof bytes)) return false;
  value = 0;
  // Rebuilt from byte 3 down to byte 0, so 04 03 02 01 reads back as 0x01020304.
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
  // The length is checked before the resize, so a forged length field cannot force a large
  // allocation.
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
  if (count > kMaxStreams) return ok_ = false;
  value.streams.resize(count);
  for (auto& stream : value.streams) {
    // On failure, value may be left partly filled.
    if (!uuid(stream.id) || !u32(stream.direction) || !string(stream.name)) return false;
  }
  return true;
}

bool send(int socket, const Writer& message, int fd, bool nonBlocking) {
  const auto& payload = message.payload();
  // An oversized payload is refused before anything is sent, so the 32-bit length in the header
  // always fits and receive's limit holds.
  if (payload.size() > kMaxPayload) return false;
  uint8_t header[kHeaderSize];
  auto type = static_cast<uint16_t>(message.type());
  auto length = static_cast<uint32_t>(payload.size());
  header[0] = static_cast<uint8_t>(type);
  header[1] = static_cast<uint8_t>(type >> 8);
  header[2] = header[3] = 0;
  // Bytes 0–1 hold the type and bytes 4–7 the payload length, both little-endian; bytes 2–3 stay
  // zero, and receive refuses a message otherwise.
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<uint8_t>(length >> (8 * i));

  iovec parts[2] = {{header, kHeaderSize}, {const_cast<uint8_t*>(payload.data()), payload.size()}};
  msghdr envelope{};
  envelope.msg_iov = parts;
  // An empty payload goes as the header alone.
  envelope.msg_iovlen = payload.empty() ? 1 : 2;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  // A negative fd means that no descriptor travels with the message.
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
  // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE; MSG_DONTWAIT makes a
  // full socket fail instead of wait.
  int flags = MSG_NOSIGNAL | (nonBlocking ? MSG_DONTWAIT : 0);
  ssize_t sent;
  do {
    sent = os::calls().sendmsg(socket, &envelope, flags);
  } while (sent < 0 && errno == EINTR);
  // A partial send counts as failure, just like an error.
  return sent == static_cast<ssize_t>(kHeaderSize + payload.size());
}

ReceiveResult receive(int socket, Message& message) {
  message = Message{};
  // Each thread reuses its own buffer. It is one byte larger than the largest valid message, so a
  // longer message is either truncated or has a length that fails the checks below.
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
  do {
    // MSG_CMSG_CLOEXEC marks each received descriptor close-on-exec as it arrives.
    received = os::calls().recvmsg(socket, &envelope, MSG_CMSG_CLOEXEC);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? ReceiveResult::wouldBlock : ReceiveResult::error;

  // Take ownership of every descriptor first, so that each error path closes them.
  std::vector<os::UniqueFd> fds;
  for (cmsghdr* part2 = CMSG_FIRSTHDR(&envelope); part2; part2 = CMSG_NXTHDR(&envelope, part2)) {
    if (part2->cmsg_level != SOL_SOCKET || part2->cmsg_type != SCM_RIGHTS || part2->cmsg_len < CMSG_LEN(0)) continue;
    size_t count = (part2->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(part2) + i * sizeof(int), sizeof fd);
      fds.emplace_back(fd);
    }
  }
  // A peer that closed the connection gives 0 bytes; any descriptors already taken are closed when
  // fds is destroyed.
  if (received == 0) return ReceiveResult::closed;
  // A truncated message or truncated control data is refused, since its length or descriptors
  // could not be trusted.
  if ((envelope.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0) return ReceiveResult::error;
  if (static_cast<size_t>(received) < kHeaderSize) return ReceiveResult::error;
  uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = length << 8 | buffer[4 + static_cast<size_t>(i)];
  // The declared length must match exactly what arrived: a 20-byte payload needs received ==
  // kHeaderSize + 20.
  if (buffer[2] != 0 || buffer[3] != 0 || length > kMaxPayload || kHeaderSize + length != static_cast<size_t>(received)) {
    return ReceiveResult::error;
  }
  message.type = static_cast<Type>(buffer[0] | buffer[1] << 8);
  // A message may carry at most one descriptor, and must carry one exactly when carriesFd says its
  // type does.
  if (fds.size() > 1 || (!fds.empty() && !carriesFd(message.type)) || (fds.empty() && carriesFd(message.type))) {
    return ReceiveResult::error;
  }
  if (!fds.empty()) message.fd = std::move(fds.front());
  message.payload.assign(buffer.begin() + kHeaderSize, buffer.begin() + static_cast<long>(received));
  return ReceiveResult::message;
}

}  // namespace cmio::wire

namespace cmio::wire {

std::optional<Frame> frameOf(CMSampleBufferRef sample) {
  CVPixelBufferRef pixel = CMSampleBufferGetImageBuffer(sample);
  // Gives nothing when the sample holds no image buffer.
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
  if (CVPixelBufferCreateWithSurfaceFd(kCFAllocatorDefault, fd.release(), frame.width, frame.height, frame.pixelFormat,
                                       frame.bytesPerRow, &pixel, onRelease) != kCVReturnSuccess) {
    // On refusal, onRelease is called here and an empty result is returned, with surfaceValid
    // false and no sample.
    if (onRelease) onRelease();
    return received;
  }
  received.surfaceValid = true;
  Ref<CVPixelBuffer> owned = Ref<CVPixelBuffer>::adopt(pixel);
  CMVideoFormatDescriptionRef format = nullptr;
  // From here surfaceValid stays true even when no sample is made.
  if (CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, pixel, &format) != noErr) return received;
  CMSampleTimingInfo timing{frame.duration, frame.presentation, kCMTimeInvalid};
  CMSampleBufferRef sample = nullptr;
  CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, pixel, format, &timing, &sample);
  CFRelease(format);
  received.sample = Ref<CMSampleBuffer>::adopt(sample);
  return received;
}

}  // namespace cmio::wire
