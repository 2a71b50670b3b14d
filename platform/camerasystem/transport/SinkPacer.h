// How the camera system hands a producer's queued buffers to the provider.
// The provider asks for one buffer per tick and shows what it got at the
// tick after. A buffer that arrives while a request is outstanding goes out
// at once and is shown at the next tick; one that arrives after the tick's
// request was answered waits for the next request, so it is shown a whole
// frame period later. With the producer and the provider at the same rate,
// that second state keeps itself going: one late frame, a burst or a stalled
// machine puts every later frame a period behind, for good.
// So the system watches the queue's depth at each request:
// - more than one buffer waiting means each of them waited a period or more
//   (a producer catching up after a stall): the newest goes out and the
//   older ones are skipped at once;
// - a buffer waiting at every request of a whole window means the queue
//   stands a period behind: every waiting buffer is skipped once and the
//   request left outstanding, so the producer's next buffer goes out as it
//   arrives.
// A standing queue costs a dropped frame or two once, instead of a frame
// period of latency from then on. A queue that is empty at some request of
// the window (ordinary jitter) is never trimmed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace cmio {

class SinkPacer {
 public:
  // Requests that make one window: two thirds of a second at 30 frames a
  // second, so the latency is back at its floor within a second of a burst.
  static constexpr uint32_t kWindow = 20;

  // `depth`: buffers queued when the provider asks. Gives how many of the
  // oldest to skip before handing one over; skipping all of them leaves the
  // request outstanding. Thread rule: one caller at a time.
  uint32_t onRequest(uint32_t depth) {
    minDepth_ = std::min(minDepth_, depth);
    if (++requests_ >= kWindow) {
      bool standing = minDepth_ >= 1;
      requests_ = 0;
      minDepth_ = std::numeric_limits<uint32_t>::max();
      if (standing) return depth;
    }
    return depth >= 2 ? depth - 1 : 0;
  }

 private:
  uint32_t requests_ = 0;
  uint32_t minDepth_ = std::numeric_limits<uint32_t>::max();
};

}  // namespace cmio
