#include "relay/StreamPump.h"

#include <libyuv/convert_argb.h>

#include <cinttypes>
#include <cstdio>
#include <memory>

#include "common/Constants.h"
#include "common/FrameBuffers.h"
#include "common/Discovery.h"
#include "platform/foundation/Pipe.h"
#include "relay/ExitCode.h"
#include "relay/FramePipe.h"
#include "relay/Status.h"

namespace orvanta::relay {

void altered(CMIOStreamID, void*, void*) {}

bool queueFull(int32_t count, int32_t capacity) {
  float ratio = capacity == 0 ? 0.0f : static_cast<float>(count) / static_cast<float>(capacity);
  return static_cast<double>(ratio) >= 1.0;
}

void convertPayload(const uint8_t* payload, uint8_t* base, size_t bytesPerRow) {
  // libyuv names formats by 32-bit word order: its "ABGR" is R,G,B,A in
  // memory, its "ARGB" is B,G,R,A. Alpha is carried unchanged.
  libyuv::ABGRToARGB(payload, static_cast<int>(frameWidth * bytesPerPixel), base, static_cast<int>(bytesPerRow),
                     static_cast<int>(frameWidth), static_cast<int>(frameHeight));
}

namespace {

// One line on standard error saying what a refused header held.
void describeHeader(const uint8_t* header) {
  FrameHeader fields{};
  uint32_t* values[] = {&fields.magic, &fields.width, &fields.height, &fields.payloadLength};
  for (size_t i = 0; i < 4; ++i) {
    for (int b = 3; b >= 0; --b) *values[i] = *values[i] << 8 | header[i * 4 + static_cast<size_t>(b)];
  }
  std::fprintf(stderr,
               "orvanta-relay: expected a frame header with magic 0x%08X, %ux%u, %u payload bytes; got magic 0x%08X, "
               "%ux%u, %u payload bytes\n",
               frameMagic, frameWidth, frameHeight, static_cast<unsigned>(framePayloadBytes), fields.magic, fields.width,
               fields.height, fields.payloadLength);
}

}  // namespace

int stream() { return stream(0); }

int stream(int input) {
  CMIODeviceID camera = device();
  if (camera == kCMIOObjectUnknown) {
    // Installed and serving, but busy: that is no reason to install it again.
    if (auto why = serviceRefusal()) {
      emit("unavailable", ("Camera service refused the connection: " + *why + ".").c_str());
      return exitNoSink;
    }
    emit("not-installed", "Camera device does not enumerate.");
    return exitUsage;
  }
  CMIOStreamID sink = findSinkStream(camera);
  if (sink == kCMIOObjectUnknown) {
    emit("unavailable", "Camera producer sink does not enumerate.");
    return exitNoSink;
  }
  CMSimpleQueueRef queue = nullptr;
  if (CMIOStreamCopyBufferQueue(sink, altered, nullptr, &queue) != 0 || !queue) {
    emit("unavailable", "Cannot open camera producer queue.");
    return exitNoSink;
  }
  if (CMIODeviceStartStream(camera, sink) != 0) {
    CFRelease(queue);
    emit("unavailable", "Cannot start camera producer sink.");
    return exitNoSink;
  }
  pipes::widen(input);
  emit("streaming", "Producer sink opened.");

  ByteReader read = pipeReader(input);
  auto payload = std::make_unique<uint8_t[]>(framePayloadBytes);
  int failure = exitDone;
  uint64_t dropped = 0;
  uint8_t header[frameHeaderBytes];
  for (;;) {
    // One pass; everything made in it is released before the next header is read.
    auto got = exactRead(read, header, frameHeaderBytes);
    if (got && got.value() == ReadEnd::endOfInput) break;
    if (!got || !headerValid(header)) {
      if (got) describeHeader(header);
      emit("error", "Invalid or truncated frame header.");
      failure = exitBadInput;
      break;
    }
    auto body = exactRead(read, payload.get(), framePayloadBytes);
    if (!body || body.value() != ReadEnd::whole) {
      emit("error", "Truncated frame payload.");
      failure = exitBadInput;
      break;
    }
    // A full queue is found before any pixel work; the frame was read whole, so the pipe stays in step.
    if (queueFull(CMSimpleQueueGetCount(queue), CMSimpleQueueGetCapacity(queue))) {
      // Nobody takes frames: a camera that went away and did not come back ends the stream.
      if (deviceLost(camera)) {
        emit("error", "Camera device went away.");
        failure = exitNoSink;
        break;
      }
      ++dropped;
      continue;
    }
    CVPixelBufferRef pixel = newPixel();
    if (!pixel) {
      failure = exitNoFrameBuffer;
      break;
    }
    CVPixelBufferLockBaseAddress(pixel, 0);
    convertPayload(payload.get(), static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(pixel)),
                   CVPixelBufferGetBytesPerRow(pixel));
    CVPixelBufferUnlockBaseAddress(pixel, 0);
    CMSampleBufferRef sample = sampleForPixel(pixel);
    CVPixelBufferRelease(pixel);
    if (!sample) {
      failure = exitNoFrameBuffer;
      break;
    }
    if (CMSimpleQueueEnqueue(queue, sample) != noErr) {
      CFRelease(sample);
      ++dropped;
    }
  }

  CMIODeviceStopStream(camera, sink);
  CFRelease(queue);
  char message[96];
  std::snprintf(message, sizeof message, "Producer stopped; %" PRIu64 " frames dropped.", dropped);
  emit(failure == exitDone ? "stopped" : "error", message);
  return failure;
}

}  // namespace orvanta::relay
