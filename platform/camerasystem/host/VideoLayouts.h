// The pixel formats the outlets offer (the PipeWire node and the V4L2
// output), and the one conversion from the camera's BGRA frames into each. Each format's strides,
// plane offsets and frame size are the pixel-format table's (GStreamer's
// default layout, which pipewiresrc and the V4L2 shim assume of a buffer
// with one data block).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/corevideo/PixelFormats.h"

namespace cmio {

// The camera's pixels, which every conversion here starts from.
inline constexpr OSType kSourceFormat = kCVPixelFormatType_32BGRA;

// Every format convertFromBGRA writes, in the order a PipeWire node offers
// them: the camera's own pixels first (its bytes as they are: BGRx to a
// consumer, which leaves the alpha alone), then I420, NV12 and YUY2.
inline constexpr OSType kConvertibleFormats[] = {kCVPixelFormatType_32BGRA, kCVPixelFormatType_420YpCbCr8Planar,
                                                 kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                                                 kCVPixelFormatType_422YpCbCr8_yuvs};

struct FrameLayout {
  OSType format;
  uint32_t width;
  uint32_t height;
  uint32_t stride;        // bytes per row of the first plane: what a chunk's stride says
  uint32_t planes;        // 1, 2 (NV12) or 3 (I420)
  uint32_t offset[kCVPixelFormatMaxPlanes];  // of each plane from the start of the block
  uint32_t planeStride[kCVPixelFormatMaxPlanes];
  uint32_t size;          // bytes of one frame: what a chunk's size says
};

// The layout of a width x height frame of `format`; nothing for a zero size
// or a format not in the table.
std::optional<FrameLayout> frameLayout(OSType format, uint32_t width, uint32_t height);

// Working memory convertFromBGRA needs for this layout (made once per
// negotiation, not per frame).
size_t scratchBytes(const FrameLayout& layout);

// Writes one frame of `out`'s layout into `destination` (at least out.size
// bytes) from a BGRA picture of the same size; BGRA keeps the bytes as they
// are, the YUV formats are BT.601 limited range. False for a format not in
// kConvertibleFormats. Thread rule: any thread; allocates nothing (libyuv's
// one-call NV12 and YUY2 conversions would).
bool convertFromBGRA(const uint8_t* source, size_t sourceBytesPerRow, const FrameLayout& out, uint8_t* destination,
                     size_t capacity, uint8_t* scratch, size_t scratchCapacity);

}  // namespace cmio
