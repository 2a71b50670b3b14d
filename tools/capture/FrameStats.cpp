/*
 * Measures each capture's frames and summarizes them as JSON. FrameStats::arrived is called once
 * per frame. It records the gap since the previous arrival, adds to a running sum of frame ages
 * and keeps any latency it is given. summary later derives the rate, gap and latency figures from
 * that record. StampTimer decides which frames get a latency by comparing each stamp with the one
 * before it. percentile picks values by nearest rank on its own copy of the data.
 */
#include "tools/capture/FrameStats.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace orvanta::capture {

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  // Nearest rank is ceil(fraction × count). With 10 values, 0.99 gives rank 10, the largest value,
  // and 0.5 gives rank 5.
  auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  // Clamping keeps the rank between 1 and count, so a fraction of 0 still yields the smallest
  // value instead of indexing at -1.
  rank = std::clamp<size_t>(rank, 1, values.size());
  std::nth_element(values.begin(), values.begin() + static_cast<long>(rank - 1), values.end());
  return values[rank - 1];
}

std::optional<double> StampTimer::latencyMs(uint64_t stamp, uint64_t nowNanos) {
  std::optional<double> latency;
  // A zero stamp counts as unstamped. A stamp after nowNanos is skipped, since the unsigned
  // subtraction would wrap.
  if (stamp != last_ && stamp != 0 && stamp <= nowNanos) latency = static_cast<double>(nowNanos - stamp) / 1e6;
  // last_ is updated even when no latency is returned, so an immediate repeat of a zero or future
  // stamp is not timed either.
  last_ = stamp;
  return latency;
}

void FrameStats::arrived(Clock::time_point at, double ageMs, std::optional<double> latencyMs) {
  // The first frame has no predecessor, so gapsMs_ always holds one entry fewer than frames_.
  if (previous_) gapsMs_.push_back(std::chrono::duration<double, std::milli>(at - *previous_).count());
  if (!first_) first_ = at;
  previous_ = at;
  ++frames_;
  ageSumMs_ += ageMs;
  if (latencyMs) latenciesMs_.push_back(*latencyMs);
}

nlohmann::json FrameStats::summary(bool stamped) const {
  // The span runs from the first arrival to the last one.
  double span = first_ && previous_ ? std::chrono::duration<double>(*previous_ - *first_).count() : 0.0;
  // The rate counts intervals, not frames. For example, 31 frames spread over 1.0 s give 30 fps.
  nlohmann::json line = {
      {"frames", frames_},
      {"fps", frames_ > 1 && span > 0 ? static_cast<double>(frames_ - 1) / span : 0.0},
      {"maxGapMs", gapsMs_.empty() ? 0.0 : *std::max_element(gapsMs_.begin(), gapsMs_.end())},
      {"gapP50Ms", percentile(gapsMs_, 0.50)},
      {"gapP99Ms", percentile(gapsMs_, 0.99)},
      {"meanAgeMs", frames_ ? ageSumMs_ / static_cast<double>(frames_) : 0.0},
  };
  if (stamped) {
    line["distinctFrames"] = latenciesMs_.size();
    line["meanLatencyMs"] = latenciesMs_.empty() ? 0.0
                                                 : std::accumulate(latenciesMs_.begin(), latenciesMs_.end(), 0.0) /
                                                       static_cast<double>(latenciesMs_.size());
    line["maxLatencyMs"] = latenciesMs_.empty() ? 0.0 : *std::max_element(latenciesMs_.begin(), latenciesMs_.end());
    line["latencyP50Ms"] = percentile(latenciesMs_, 0.50);
    line["latencyP99Ms"] = percentile(latenciesMs_, 0.99);
  }
  return line;
}

}  // namespace orvanta::capture
