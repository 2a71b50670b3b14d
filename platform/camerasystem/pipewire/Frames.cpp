// One frame into one buffer, on the PipeWire thread: the newest sample is
// converted into a free buffer, or dropped when the consumers hold them all.
#include <spa/buffer/meta.h>

#include "platform/camerasystem/pipewire/PublisherState.h"
#include "platform/corevideo/CoreVideo.h"
#include "platform/os/Log.h"

namespace pipewire {
namespace {

// Five seconds at 30 fps: far longer than a consumer that is merely behind,
// or one still starting on a loaded machine, keeps every buffer.
constexpr uint32_t kStarvedFrames = 150;

uint64_t nanosOf(CMTime time) {
  if (!CMTIME_IS_VALID(time) || time.timescale <= 0 || time.value < 0) return 0;
  auto value = static_cast<uint64_t>(time.value);
  auto scale = static_cast<uint64_t>(time.timescale);
  return value / scale * 1'000'000'000u + value % scale * 1'000'000'000u / scale;
}

}  // namespace

void Publisher::State::onProcess(void* data) {
  auto& node = *static_cast<Node*>(data);
  Ref<CMSampleBuffer> sample = Ref<CMSampleBuffer>::adopt(node.port->take());
  if (!sample || !node.layout) return;
  CVPixelBufferRef pixel = CMSampleBufferGetImageBuffer(sample.get());
  if (!pixel || CVPixelBufferGetWidth(pixel) != node.width || CVPixelBufferGetHeight(pixel) != node.height ||
      CVPixelBufferGetPixelFormatType(pixel) != cmio::kSourceFormat) {
    return;
  }
  // No free buffer: the consumers are behind, and this frame is lost to them.
  pw_buffer* buffer = pw_stream_dequeue_buffer(node.pwStream);
  if (!buffer) {
    // Every buffer stays with the consumers. A consumer that the session
    // manager linked again after a restart never hands them back, and the
    // node then sends nothing to anyone: that consumer is disconnected.
    // Whoever else holds them all for long gets the node published afresh:
    // its links go and the session manager deals with the consumers.
    ++node.starved;
    if (node.starved == kStarvedFramesWithStaleConsumer && node.owner->hasStaleConsumers(node)) {
      node.owner->disconnectStaleConsumers(node);
    } else if (node.starved == kStarvedFrames) {
      os::logNotice(kLogName, "no consumer of node " + node.name + " took a frame in " +
                                  std::to_string(kStarvedFrames) + " frames; the node is published afresh");
      node.owner->renewLater(node);
    }
    return;
  }
  node.starved = 0;
  spa_data& block = buffer->buffer->datas[0];
  bool filled = false;
  if (block.data && CVPixelBufferLockBaseAddress(pixel, kCVPixelBufferLock_ReadOnly) == kCVReturnSuccess) {
    filled = cmio::convertFromBGRA(static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(pixel)),
                                   CVPixelBufferGetBytesPerRow(pixel), *node.layout,
                                   static_cast<uint8_t*>(block.data), block.maxsize, node.scratch.data(),
                                   node.scratch.size());
    CVPixelBufferUnlockBaseAddress(pixel, kCVPixelBufferLock_ReadOnly);
  }
  block.chunk->offset = 0;
  block.chunk->size = filled ? node.layout->size : 0;
  block.chunk->stride = static_cast<int32_t>(node.layout->stride);
  block.chunk->flags = filled ? SPA_CHUNK_FLAG_NONE : SPA_CHUNK_FLAG_CORRUPTED;
  if (auto* header = static_cast<spa_meta_header*>(
          spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
    header->flags = 0;
    header->offset = 0;
    header->pts = static_cast<int64_t>(nanosOf(CMSampleBufferGetPresentationTimeStamp(sample.get())));
    header->dts_offset = 0;
    header->seq = node.sequence++;
  }
  pw_stream_queue_buffer(node.pwStream, buffer);
}

}  // namespace pipewire
