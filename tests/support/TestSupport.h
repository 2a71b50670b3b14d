// Helpers shared by the in-process tests: a host clock the test moves by
// hand, a watchdog-bounded wait, and a client port that records what the
// camera framework delivers to it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/cmio/CMIOExtensionHost.h"
#include "platform/coremedia/CoreMedia.h"

namespace testing_support {

// Replaces the host time clock for the life of the object.
class FakeHostClock {
 public:
  explicit FakeHostClock(uint64_t startNanos) {
    nanos().store(startNanos);
    CMClockSetHostTimeSourceForTesting(
        [] { return CMTimeMake(static_cast<CMTimeValue>(nanos().load()), 1'000'000'000); });
  }
  ~FakeHostClock() { CMClockSetHostTimeSourceForTesting(nullptr); }
  FakeHostClock(const FakeHostClock&) = delete;
  FakeHostClock& operator=(const FakeHostClock&) = delete;

  void set(uint64_t value) { nanos().store(value); }
  uint64_t now() const { return nanos().load(); }

 private:
  static std::atomic<uint64_t>& nanos() {
    static std::atomic<uint64_t> value{0};
    return value;
  }
};

// Polls `condition` until it holds; false after a generous watchdog, so a
// hang fails the test instead of blocking the run.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds watchdog = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + watchdog;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct DeliveredSample {
  Ref<CMSampleBuffer> sample;
  CMIOExtensionStream* stream;
  uint32_t discontinuity;
  uint64_t hostTime;
};

struct ScheduledOutputRecord {
  CMIOExtensionStream* stream;
  uint64_t sequenceNumber;
  uint64_t hostTime;
};

class RecordingPort final : public cmio::ClientPort {
 public:
  void deliverSample(CMIOExtensionStream* stream, CMSampleBufferRef sampleBuffer, uint32_t discontinuity,
                     uint64_t hostTime) override {
    std::lock_guard lock(mutex_);
    samples_.push_back({Ref<CMSampleBuffer>::retain(sampleBuffer), stream, discontinuity, hostTime});
  }
  void scheduledOutputChanged(CMIOExtensionStream* stream, CMIOExtensionScheduledOutput* output) override {
    std::lock_guard lock(mutex_);
    outputs_.push_back({stream, output->sequenceNumber(), output->hostTimeInNanoseconds()});
  }

  std::vector<DeliveredSample> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  std::vector<ScheduledOutputRecord> outputs() const {
    std::lock_guard lock(mutex_);
    return outputs_;
  }
  size_t sampleCount() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    samples_.clear();
    outputs_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DeliveredSample> samples_;
  std::vector<ScheduledOutputRecord> outputs_;
};

// Holds the pump timers for a test, so that the test drives every tick.
class HeldTimers {
 public:
  HeldTimers() { dispatch_hold_timers_for_testing(true); }
  ~HeldTimers() { dispatch_hold_timers_for_testing(false); }
  HeldTimers(const HeldTimers&) = delete;
  HeldTimers& operator=(const HeldTimers&) = delete;
};

}  // namespace testing_support
