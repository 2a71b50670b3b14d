// What a reader measures about the frames it gets: rate, gaps between
// arrivals, age on arrival and, for stamped frames, the time from the
// producer's write; with percentiles, for the benchmark.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvanta::capture {

using Clock = std::chrono::steady_clock;

class FrameStats {
 public:
  // One frame arrived at `at`, `ageMs` after its presentation time;
  // `latencyMs` when it carried a new stamp.
  void arrived(Clock::time_point at, double ageMs, std::optional<double> latencyMs);
  long frames() const { return frames_; }
  // The summary line's members.
  nlohmann::json summary(bool stamped) const;

 private:
  long frames_ = 0;
  std::optional<Clock::time_point> first_, previous_;
  double ageSumMs_ = 0;
  std::vector<double> gapsMs_;
  std::vector<double> latenciesMs_;
};

// Times stamped frames: a frame whose stamp differs from the one before is
// a new write and gets its latency; a repeat of the last frame (the reader
// outran the producer) is not timed again.
class StampTimer {
 public:
  // The milliseconds from `stamp` to `nowNanos`, or nothing for a repeat, an
  // unstamped frame or a stamp from the future.
  std::optional<double> latencyMs(uint64_t stamp, uint64_t nowNanos);

 private:
  uint64_t last_ = 0;
};

// The value below which `fraction` of `values` lie (nearest rank); 0 if empty.
double percentile(std::vector<double> values, double fraction);

}  // namespace orvanta::capture
