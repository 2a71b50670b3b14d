// The floor for the relay's work per frame: read each frame of the relay's
// pipe format whole from standard input and copy its pixels once, nothing
// else. bench/compare.py runs it beside the relay, fed the same way, and
// reports the relay's CPU against this.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/Constants.h"
#include "relay/FramePipe.h"

namespace {

// Whole `count` bytes, or false at the end of input or on an error.
bool readWhole(int fd, uint8_t* into, size_t count) {
  while (count > 0) {
    ssize_t got = read(fd, into, count);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    count -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

int main() {
  // As large as the relay makes its own input pipe.
  fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
  std::vector<uint8_t> payload(orvanta::framePayloadBytes), frame(orvanta::framePayloadBytes);
  uint8_t header[orvanta::relay::frameHeaderBytes];
  uint64_t frames = 0;
  while (readWhole(STDIN_FILENO, header, sizeof header) &&
         readWhole(STDIN_FILENO, payload.data(), payload.size())) {
    std::memcpy(frame.data(), payload.data(), payload.size());
    ++frames;
  }
  std::printf("%llu frames, last byte %u\n", static_cast<unsigned long long>(frames), frame.back());
  return 0;
}
