// Helpers for tests that speak the socket protocol by hand.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/camerasystem/transport/Wire.h"

namespace wire_testing {

namespace wire = cmio::wire;

// Holds a connected pair of Unix sequenced-packet sockets, so each send arrives as one whole
// message, and closes both ends when it goes out of scope; a failed socketpair only records a test
// failure, and construction still completes.
struct SocketPair {
  int fds[2];
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

// A provider's side of the greeting, as the service does it: the first
// message is received (blocking), then answered or refused.
inline os::Status answerFirstGreeting(int socket) {
  wire::Message first;
  // Blocks until one message arrives; the result picks among answering the greeting, refusing with
  // the reason the receive left in `first.refused`, and treating any other result as the peer
  // having gone.
  switch (wire::receive(socket, first)) {
    case wire::ReceiveResult::message:
      return wire::answerGreeting(socket, first);
    case wire::ReceiveResult::error:
      return os::refusal("greeting:", first.refused);
    default:
      return os::refusal("greeting:", "the peer closed the connection");
  }
}

inline int memfd(size_t size) {
  // The memory file is sized and then sealed against shrinking, growing and future writes, so a
  // receiver mapping it sees a region whose length cannot change under it.
  int fd = ::memfd_create("wire-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE);
  return fd;
}

// Sends raw bytes with any number of descriptors, bypassing the encoder.
inline void sendRaw(int socket, const std::vector<uint8_t>& bytes, const std::vector<int>& fds) {
  iovec part{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr envelope{};
  envelope.msg_iov = &part;
  envelope.msg_iovlen = 1;
  // The control buffer is sized for at least one descriptor so `data()` is never empty, but it is
  // attached only when there are descriptors, so a zero-descriptor message carries no ancillary
  // data.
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
  // The whole byte vector has to go out as a single datagram; a short or failed send fails the
  // test and returns early.
  ASSERT_EQ(::sendmsg(socket, &envelope, 0), static_cast<ssize_t>(bytes.size()));
}

// Builds an eight-byte header (type byte, three zero bytes, then `claimedLength` little-endian)
// followed by the payload. The claimed length may differ from the payload size, e.g. 0x01020304 is
// written as 04 03 02 01.
inline std::vector<uint8_t> rawMessage(wire::Type type, const std::vector<uint8_t>& payload, uint32_t claimedLength) {
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(type), 0, 0, 0};
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(claimedLength >> (8 * i)));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

}  // namespace wire_testing
