// What the service does for one connected client when the framework sends
// to it: lends it samples, tells it of scheduled outputs it watches, asks
// it for sink buffers. Thread rule: any thread; nothing here blocks.
#include <algorithm>

#include "platform/camerasystem/service/ServiceState.h"

namespace cmio::service {

void RemotePort::watchScheduledOutput(const wire::UUIDBytes& stream, bool watch) {
  std::lock_guard lock(watchedMutex_);
  std::erase(watched_, stream);
  if (watch) watched_.push_back(stream);
}

void RemotePort::deliverSample(CMIOExtensionStream* stream, CMSampleBufferRef sample, uint32_t discontinuity,
                               uint64_t hostTime) {
  CVPixelBufferRef pixel = CMSampleBufferGetImageBuffer(sample);
  uint64_t sequence = nextSequence_.fetch_add(1, std::memory_order_relaxed);
  if (!pixel) return;
  if (beforeLending_) beforeLending_();
  lastLent_.store(os::monotonicNanos(), std::memory_order_relaxed);
  // Never block the camera queue: a reader that holds too many frames, or
  // cannot take this one now, loses it.
  (void)peer_.lend(pixel,
                   wire::Sample{bytesOf(stream->streamID()), 0, discontinuity, hostTime, sequence, *wire::frameOf(sample)});
}

void RemotePort::scheduledOutputChanged(CMIOExtensionStream* stream, CMIOExtensionScheduledOutput* output) {
  {
    std::lock_guard lock(watchedMutex_);
    if (std::find(watched_.begin(), watched_.end(), bytesOf(stream->streamID())) == watched_.end()) return;
  }
  (void)peer_.post(
      wire::ScheduledOutput{bytesOf(stream->streamID()), output->sequenceNumber(), output->hostTimeInNanoseconds()});
}

bool RemotePort::requestSinkBuffer(CMIOExtensionStream* stream) {
  // Never blocks the camera: a producer whose socket is full is asked again when a frame goes back to it.
  return peer_.post(wire::BufferRequest{bytesOf(stream->streamID())}).ok();
}

}  // namespace cmio::service
