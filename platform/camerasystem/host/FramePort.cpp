/*
 * Implements the one-slot frame handoff. deliverSample swaps the newest sample into an atomic slot
 * and signals the eventfd, and the outlet's thread clears the wake and takes the sample.
 */
#include "platform/camerasystem/host/FramePort.h"

#include <sys/eventfd.h>

namespace cmio {

Ref<FramePort> FramePort::make() {
  // Non-blocking, so neither the write nor the read ever waits.
  os::UniqueFd wake(os::calls().eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return nullptr;
  return Ref<FramePort>::adopt(new FramePort(std::move(wake)));
}

FramePort::~FramePort() { clear(); }

void FramePort::deliverSample(CMIOExtensionStream*, CMSampleBufferRef sampleBuffer, CMIOExtensionStreamDiscontinuityFlags,
                              uint64_t) {
  if (!sampleBuffer) return;
  // The exchange puts the new reference in the slot; an untaken older sample is counted and
  // released.
  CMSampleBufferRef older = latest_.exchange(Ref<CMSampleBuffer>::retain(sampleBuffer).leak());
  if (older) {
    replaced_.fetch_add(1, std::memory_order_relaxed);
    CFRelease(older);
  }
  // A full counter (EAGAIN) still wakes the reader; nothing to do about it.
  uint64_t one = 1;
  (void)os::calls().write(wake_.get(), &one, sizeof one);
}

void FramePort::clearWake() {
  uint64_t count = 0;
  (void)os::calls().read(wake_.get(), &count, sizeof count);
}

CMSampleBufferRef FramePort::take() { return latest_.exchange(nullptr); }

void FramePort::clear() {
  if (CMSampleBufferRef left = take()) CFRelease(left);
}

}  // namespace cmio
