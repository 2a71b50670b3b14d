// The pixel layouts a camera node offers to PipeWire consumers, and the one
// conversion from the camera's BGRA frames into each. Strides and plane
// offsets are GStreamer's default layout for the format, which pipewiresrc
// and the V4L2 shim assume of a buffer with one data block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace pipewire {

enum class Layout { bgrx, i420, nv12, yuy2 };

// In the order offered to consumers: the camera's own pixels first.
inline constexpr Layout kOfferedLayouts[] = {Layout::bgrx, Layout::i420, Layout::nv12, Layout::yuy2};

struct FrameLayout {
  Layout layout;
  uint32_t width;
  uint32_t height;
  uint32_t stride;        // bytes per row of the first plane: what a chunk's stride says
  uint32_t planes;        // 1, 2 (NV12) or 3 (I420)
  uint32_t offset[3];     // of each plane from the start of the block
  uint32_t planeStride[3];
  uint32_t size;          // bytes of one frame: what a chunk's size says
};

// The layout of a width x height frame; nothing for a zero size.
std::optional<FrameLayout> frameLayout(Layout layout, uint32_t width, uint32_t height);

// Working memory convertFromBGRA needs for this layout (made once per
// negotiation, not per frame).
size_t scratchBytes(const FrameLayout& layout);

// Writes one frame of `out`'s layout into `destination` (at least out.size
// bytes) from a BGRA picture of the same size; BGRx keeps the bytes as they
// are, the YUV layouts are BT.601 limited range. Thread rule: any thread;
// allocates nothing (libyuv's one-call NV12 and YUY2 conversions would).
bool convertFromBGRA(const uint8_t* source, size_t sourceBytesPerRow, const FrameLayout& out, uint8_t* destination,
                     size_t capacity, uint8_t* scratch, size_t scratchCapacity);

}  // namespace pipewire
