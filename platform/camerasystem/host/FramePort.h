// An outlet's client port (the PipeWire node's, the V4L2 output's): it keeps
// only the newest sample of the stream it reads, in a one-slot handoff, and
// wakes the outlet's thread through an eventfd. The camera's queue never
// waits for that thread; a sample the outlet has not taken when the next one
// comes is dropped.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/cmio/ClientPort.h"
#include "platform/os/os.h"

namespace cmio {

class FramePort final : public cmio::ClientPort {
 public:
  // Null when no eventfd can be made. Thread rule: any thread.
  static Ref<FramePort> make();
  // Releases a sample left in the slot. Thread rule: any thread.
  ~FramePort() override;

  // Thread rule (both): any thread; never blocks, allocates nothing.
  void deliverSample(CMIOExtensionStream* stream, CMSampleBufferRef sampleBuffer,
                     CMIOExtensionStreamDiscontinuityFlags discontinuity, uint64_t hostTimeInNanoseconds) override;
  void scheduledOutputChanged(CMIOExtensionStream*, CMIOExtensionScheduledOutput*) override {}

  // The eventfd that becomes readable when a sample was delivered.
  // Thread rule: any thread.
  int wakeFd() const { return wake_.get(); }
  // Reads the eventfd back to not readable. Thread rule: the one thread
  // that waits on it (the outlet's).
  void clearWake();
  // The newest sample, which the caller then owns, or null; the slot is
  // empty afterwards. Thread rule: any thread.
  CMSampleBufferRef take();
  // Releases a sample still in the slot. Thread rule: any thread.
  void clear();
  // Samples replaced in the slot before anyone took them. Thread rule: any thread.
  uint64_t replaced() const { return replaced_.load(std::memory_order_relaxed); }

 private:
  explicit FramePort(os::UniqueFd wake) : wake_(std::move(wake)) {}

  os::UniqueFd wake_;
  std::atomic<CMSampleBufferRef> latest_{nullptr};  // owns one reference
  std::atomic<uint64_t> replaced_{0};
};

}  // namespace cmio
