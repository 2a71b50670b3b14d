// The socket protocol's receiving side, fed what a hostile peer could send:
// any bytes as one SOCK_SEQPACKET message, with the descriptors the first
// input bytes choose. Every received message is decoded as every message
// type; what decodes must encode back to the same payload, and a frame's
// descriptor is wrapped by receiveFrame and every byte it claims is read.
// No descriptor may outlive the input.
//
// Input: byte 0 = descriptor choice (low 3 bits) | 0x08 pads the message past
// the size limit; bytes 1..2 = the memfd's size / 16 (little-endian); the
// rest is the message, header included.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/camerasystem/transport/Wire.h"
#include "platform/corevideo/CoreVideo.h"

namespace wire = cmio::wire;

namespace {

enum Descriptors : uint8_t {
  none = 0,
  sealedMemfd = 1,      // what a well-behaved peer sends
  unsealedMemfd = 2,    // could be truncated under the mapping
  shrinkSealOnly = 3,   // may still grow
  pipeEnd = 4,          // not a regular file
  twoMemfds = 5,        // one too many
  manyMemfds = 6,       // more than the control buffer holds
  devNull = 7,          // a character device
};
constexpr uint8_t kOversize = 0x08;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "wire_fuzz: %s\n", what);
  std::abort();
}

int openDescriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) fail("cannot list /proc/self/fd");
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

int memfd(size_t size, unsigned seals) {
  int fd = ::memfd_create("wire-fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) fail("memfd");
  if (seals != 0 && ::fcntl(fd, F_ADD_SEALS, seals) != 0) fail("seals");
  return fd;
}

std::vector<int> descriptors(uint8_t choice, size_t size) {
  switch (choice & 7) {
    case sealedMemfd:
      return {memfd(size, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE)};
    case unsealedMemfd:
      return {memfd(size, 0)};
    case shrinkSealOnly:
      return {memfd(size, F_SEAL_SHRINK)};
    case pipeEnd: {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe");
      ::close(ends[1]);
      return {ends[0]};
    }
    case twoMemfds:
      return {memfd(size, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE),
              memfd(size, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE)};
    case manyMemfds: {
      std::vector<int> fds;
      for (int i = 0; i < 6; ++i) fds.push_back(memfd(size, F_SEAL_SHRINK | F_SEAL_GROW));
      return fds;
    }
    case devNull: {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) fail("/dev/null");
      return {fd};
    }
    default:
      return {};
  }
}

bool sendRaw(int socket, const std::vector<uint8_t>& bytes, const std::vector<int>& fds) {
  iovec part{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr envelope{};
  envelope.msg_iov = &part;
  envelope.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())));
  if (!fds.empty()) {
    envelope.msg_control = control.data();
    envelope.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* rights = CMSG_FIRSTHDR(&envelope);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(rights), fds.data(), sizeof(int) * fds.size());
  }
  return ::sendmsg(socket, &envelope, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(bytes.size());
}

// What decodes as M encodes back to the very payload it came from.
template <class M>
bool decodes(const wire::Message& message, M& out) {
  if (!wire::decode(message, out)) return false;
  if (wire::encode(out).payload() != message.payload) fail("a decoded message does not encode back to its payload");
  return true;
}

template <class M>
void tryDecode(const wire::Message& message) {
  M out;
  decodes(message, out);
}

// Wraps the frame's descriptor, lets the sender try to shrink the file as a
// hostile one would, and reads every byte the frame claims: a mapping that
// is shorter than the frame, or that can shrink, faults here.
void wrapFrame(wire::Message& message, const wire::Frame& frame, const std::vector<int>& senderFds) {
  int released = 0;
  {
    wire::ReceivedFrame received = wire::receiveFrame(std::move(message.fd), frame, [&released] { ++released; });
    for (int fd : senderFds) (void)::ftruncate(fd, 0);  // refused by a shrink seal
    if (received.sample) {
      CVPixelBufferRef pixel = CMSampleBufferGetImageBuffer(received.sample.get());
      if (!pixel) fail("a sample without its image");
      CVPixelBufferLockBaseAddress(pixel, kCVPixelBufferLock_ReadOnly);
      const auto* bytes = static_cast<const volatile uint8_t*>(CVPixelBufferGetBaseAddress(pixel));
      size_t size = CVPixelBufferGetBytesPerRow(pixel) * CVPixelBufferGetHeight(pixel);
      if (size != static_cast<size_t>(frame.bytesPerRow) * frame.height) fail("the pixel buffer is not the frame's size");
      uint8_t sum = 0;
      for (size_t at = 0; at < size; at += 512) sum = static_cast<uint8_t>(sum + bytes[at]);
      if (size != 0) sum = static_cast<uint8_t>(sum + bytes[size - 1]);
      CVPixelBufferUnlockBaseAddress(pixel, kCVPixelBufferLock_ReadOnly);
      (void)sum;
    }
  }
  if (released != 1) fail("a received frame was not given back exactly once");
}

void receiveOne(int socket, const std::vector<int>& senderFds) {
  wire::Message message;
  wire::ReceiveResult result = wire::receive(socket, message);
  if (result != wire::ReceiveResult::message) {
    if (message.fd) fail("a refused message kept a descriptor");
    return;
  }
  if (message.fd.valid() != wire::carriesFd(message.type)) fail("a descriptor on the wrong message");

  tryDecode<wire::Hello>(message);
  tryDecode<wire::ListDevices>(message);
  tryDecode<wire::DeviceList>(message);
  tryDecode<wire::StartStream>(message);
  tryDecode<wire::StopStream>(message);
  tryDecode<wire::OpenSink>(message);
  tryDecode<wire::Reply>(message);
  tryDecode<wire::BufferRequest>(message);
  tryDecode<wire::ScheduledOutput>(message);
  tryDecode<wire::Release>(message);
  tryDecode<wire::Refusal>(message);
  tryDecode<wire::WatchScheduledOutput>(message);
  wire::Sample sample;
  wire::SinkBuffer sink;
  if (decodes(message, sample)) {
    wrapFrame(message, sample.frame, senderFds);
  } else if (decodes(message, sink)) {
    wrapFrame(message, sink.frame, senderFds);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int sockets[2] = {-1, -1};
  if (sockets[0] < 0 && ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) fail("socketpair");
  if (size < 3) return 0;
  int before = openDescriptors();

  uint8_t choice = data[0];
  size_t fileSize = (static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8) * 16;
  std::vector<uint8_t> bytes(data + 3, data + size);
  if ((choice & kOversize) != 0) bytes.resize(wire::kHeaderSize + wire::kMaxPayload + 1 + bytes.size());

  std::vector<int> fds = descriptors(choice, fileSize);
  if (sendRaw(sockets[0], bytes, fds)) receiveOne(sockets[1], fds);
  for (int fd : fds) ::close(fd);

  // Received mappings are kept for reuse, each with its descriptor; drop
  // them so that only a leak remains.
  CVSurfaceCacheFlushForTesting();
  if (openDescriptors() > before) fail("a descriptor leaked");
  return 0;
}
