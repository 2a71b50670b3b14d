// How the camera system hands a producer's queued buffers to the provider.
// The provider takes one buffer per request, at its frame rate; a producer
// at the same rate that fell behind once (a stalled machine, a burst) would
// otherwise keep that backlog for good, and every later frame would wait
// behind it. So the system watches the queue's depth at each request, and
// when it never fell below two for a whole window, it skips the older
// buffers and hands over the newest: a standing queue costs a few dropped
// frames once, instead of latency forever. A queue that drains now and then
// (ordinary jitter) is never trimmed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace cmio {

class SinkPacer {
 public:
  // Requests that make one window: half a second at 30 frames a second.
  static constexpr uint32_t kWindow = 15;

  // `depth`: buffers queued when the provider asks. Gives how many of the
  // oldest to skip before handing one over. Thread rule: one caller at a time.
  uint32_t onRequest(uint32_t depth) {
    minDepth_ = std::min(minDepth_, depth);
    if (++requests_ < kWindow) return 0;
    uint32_t skip = minDepth_ >= 2 ? depth - 1 : 0;
    requests_ = 0;
    minDepth_ = std::numeric_limits<uint32_t>::max();
    return skip;
  }

 private:
  uint32_t requests_ = 0;
  uint32_t minDepth_ = std::numeric_limits<uint32_t>::max();
};

}  // namespace cmio
