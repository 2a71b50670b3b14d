// The floor for the relay's work per frame: read each frame of the relay's
// pipe format whole from standard input, with the relay's own reader and
// pipe size, and copy its pixels once, nothing else. bench/compare.py runs
// it beside the relay, fed the same way, and reports the relay's CPU
// against this.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/Constants.h"
#include "platform/foundation/Pipe.h"
#include "relay/FramePipe.h"

int main() {
  using namespace orvanta;
  pipes::widen(STDIN_FILENO);
  relay::ByteReader read = relay::pipeReader(STDIN_FILENO);
  std::vector<uint8_t> payload(framePayloadBytes), frame(framePayloadBytes);
  uint8_t header[relay::frameHeaderBytes];
  uint64_t frames = 0;
  auto whole = [&](uint8_t* into, size_t count) {
    auto got = relay::exactRead(read, into, count);
    return got && got.value() == relay::ReadEnd::whole;
  };
  while (whole(header, sizeof header) && whole(payload.data(), payload.size())) {
    std::memcpy(frame.data(), payload.data(), payload.size());
    ++frames;
  }
  std::printf("%llu frames, last byte %u\n", static_cast<unsigned long long>(frames), frame.back());
  return 0;
}
