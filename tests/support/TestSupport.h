// Helpers shared by the in-process tests: the log's lines, variables of
// the environment for a scope, a host clock the test moves by hand, a
// watchdog-bounded wait, a client port that records what the camera
// framework delivers to it, and a provider source to derive from.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/camerasystem/host/ProviderHost.h"
#include "platform/coremedia/CoreMedia.h"
#include "platform/os/Log.h"
#include "platform/os/os.h"

namespace testing_support {

// Collects the log's lines for the life of the object, in place of stderr.
class LogLines {
 public:
  LogLines() {
    os::setLogSinkForTesting([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~LogLines() { os::setLogSinkForTesting(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Sets (or, for a null value, unsets) environment variables until
// destroyed, then puts back each as it was, set or unset.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (auto [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      it->second ? ::setenv(it->first, it->second->c_str(), 1) : ::unsetenv(it->first);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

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

// Replaces the monotonic clock of the OS layer's call table with one that
// moves only when the test moves it, for the life of the object.
class StoppedClock {
 public:
  explicit StoppedClock(uint64_t startNanos) : inject_(withClock(startNanos)) {}
  StoppedClock(const StoppedClock&) = delete;
  StoppedClock& operator=(const StoppedClock&) = delete;

  void set(uint64_t value) { nanos().store(value); }
  void advance(uint64_t delta) { nanos().fetch_add(delta); }
  void rewind(uint64_t delta) { nanos().fetch_sub(delta); }

 private:
  static std::atomic<uint64_t>& nanos() {
    static std::atomic<uint64_t> value{0};
    return value;
  }
  static os::Calls withClock(uint64_t startNanos) {
    nanos().store(startNanos);
    os::Calls calls = os::systemCalls();
    calls.clockGettime = [](clockid_t, struct timespec* now) {
      uint64_t value = nanos().load();
      now->tv_sec = static_cast<time_t>(value / 1'000'000'000);
      now->tv_nsec = static_cast<long>(value % 1'000'000'000);
      return 0;
    };
    return calls;
  }
  os::ScopedCalls inject_;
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

// A provider, device and stream source that admits every client, allows
// every start, offers no format and answers property calls with empty
// properties (a sink queue of 3). Tests override what they watch.
class PermissiveSource : public NSObject,
                         public CMIOExtensionProviderSource,
                         public CMIOExtensionDeviceSource,
                         public CMIOExtensionStreamSource {
 public:
  bool connectClient(CMIOExtensionClient*, NSErrorOut) override { return true; }
  void disconnectClient(CMIOExtensionClient*) override {}
  Ref<CMIOExtensionProviderProperties> providerPropertiesForProperties(NSSet*, NSErrorOut) override {
    return CMIOExtensionProviderProperties::initWithDictionary(nullptr);
  }
  bool setProviderProperties(CMIOExtensionProviderProperties*, NSErrorOut) override { return true; }
  Ref<NSSet> availableProperties() override { return NSSet::set(); }
  Ref<CMIOExtensionDeviceProperties> devicePropertiesForProperties(NSSet*, NSErrorOut) override {
    return CMIOExtensionDeviceProperties::initWithDictionary(nullptr);
  }
  bool setDeviceProperties(CMIOExtensionDeviceProperties*, NSErrorOut) override { return true; }
  Ref<CMIOExtensionStreamProperties> streamPropertiesForProperties(NSSet*, NSErrorOut) override {
    auto properties = CMIOExtensionStreamProperties::initWithDictionary(nullptr);
    properties->setSinkBufferQueueSize(NSNumber::numberWithInt(3));
    return properties;
  }
  bool setStreamProperties(CMIOExtensionStreamProperties*, NSErrorOut) override { return true; }
  bool authorizedToStartStreamForClient(CMIOExtensionClient*) override { return true; }
  bool startStreamAndReturnError(NSErrorOut) override { return true; }
  bool stopStreamAndReturnError(NSErrorOut) override { return true; }
  Ref<NSArray> formats() override { return NSArray::arrayWithObjects({}); }
};

// One stream format: `width` x `height` BGRA at 30 frames a second.
inline Ref<NSArray> bgraFormat(int32_t width, int32_t height) {
  CMVideoFormatDescriptionRef description = nullptr;
  EXPECT_EQ(
      CMVideoFormatDescriptionCreate(kCFAllocatorDefault, kCVPixelFormatType_32BGRA, width, height, nullptr, &description),
      0);
  auto format =
      CMIOExtensionStreamFormat::initWithFormatDescription(description, CMTimeMake(1, 30), CMTimeMake(1, 30), nullptr);
  CFRelease(description);
  return NSArray::arrayWithObjects({format});
}

// A ready `width` x `height` BGRA sample, 1/30 s long at time 0; null (and a
// test failure) if it cannot be made.
inline Ref<CMSampleBuffer> bgraSample(size_t width, size_t height) {
  CVPixelBufferRef pixel = nullptr;
  EXPECT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, width, height, kCVPixelFormatType_32BGRA, nullptr, &pixel), 0);
  if (!pixel) return nullptr;
  CMVideoFormatDescriptionRef format = nullptr;
  EXPECT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, pixel, &format), 0);
  CMSampleTimingInfo timing{CMTimeMake(1, 30), CMTimeMake(0, 1), kCMTimeInvalid};
  CMSampleBufferRef sample = nullptr;
  EXPECT_EQ(CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, pixel, format, &timing, &sample), 0);
  if (format) CFRelease(format);
  CVPixelBufferRelease(pixel);
  return Ref<CMSampleBuffer>::adopt(sample);
}

}  // namespace testing_support
