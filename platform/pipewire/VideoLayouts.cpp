/*
 * Works out how a frame of each pixel layout sits in memory and fills such a frame from BGRA rows
 * with libyuv. frameLayout gives per-plane strides, plane offsets and the total size.
 * convertFromBGRA then writes into a buffer at least that size, at those offsets and strides.
 */
#include "platform/pipewire/VideoLayouts.h"

#include <libyuv/convert_from_argb.h>

namespace pipewire {
namespace {

constexpr uint32_t roundUp(uint32_t value, uint32_t multiple) { return (value + multiple - 1) / multiple * multiple; }

}  // namespace

std::optional<FrameLayout> frameLayout(Layout layout, uint32_t width, uint32_t height) {
  // The bound keeps every product below 2^32. For bgrx the largest is 16384 × 4 × 16384 = 2^30
  // bytes.
  if (width == 0 || height == 0 || width > 16384 || height > 16384) return std::nullopt;
  FrameLayout out{layout, width, height, 0, 1, {0, 0, 0}, {0, 0, 0}, 0};
  switch (layout) {
    case Layout::bgrx:
      out.planeStride[0] = width * 4;
      out.size = out.planeStride[0] * height;
      break;
    case Layout::yuy2:
      // Two pixels share one 4-byte Y-U-Y-V group, so the width is rounded to even, then the row
      // to 4 bytes. Width 3 gives 4 × 2 = 8.
      out.planeStride[0] = roundUp(roundUp(width, 2) * 2, 4);
      out.size = out.planeStride[0] * height;
      break;
    case Layout::i420: {
      // Chroma is halved in both directions, and odd sizes round up. For width 5 and height 3:
      // chromaRows = 2, luma stride 8, chroma stride 4, offset[1] = 8 × 4 = 32, offset[2] = 40,
      // size 48.
      uint32_t chromaRows = roundUp(height, 2) / 2;
      out.planes = 3;
      out.planeStride[0] = roundUp(width, 4);
      out.planeStride[1] = out.planeStride[2] = roundUp(roundUp(width, 2) / 2, 4);
      out.offset[1] = out.planeStride[0] * roundUp(height, 2);
      out.offset[2] = out.offset[1] + out.planeStride[1] * chromaRows;
      out.size = out.offset[2] + out.planeStride[2] * chromaRows;
      break;
    }
    case Layout::nv12: {
      out.planes = 2;
      out.planeStride[0] = out.planeStride[1] = roundUp(width, 4);
      out.offset[1] = out.planeStride[0] * roundUp(height, 2);
      out.size = out.offset[1] + out.planeStride[1] * (roundUp(height, 2) / 2);
      break;
    }
  }
  // stride mirrors the first plane's stride for every layout.
  out.stride = out.planeStride[0];
  return out;
}

bool convertFromBGRA(const uint8_t* source, size_t sourceBytesPerRow, const FrameLayout& out, uint8_t* destination,
                     size_t capacity) {
  // Rejects a destination smaller than out.size, and source rows shorter than width × 4 bytes.
  if (!source || !destination || capacity < out.size || sourceBytesPerRow < size_t{out.width} * 4) return false;
  // libyuv's "ARGB" is B, G, R, A in memory: the camera's BGRA.
  int stride = static_cast<int>(sourceBytesPerRow);
  int width = static_cast<int>(out.width);
  int height = static_cast<int>(out.height);
  auto plane = [&](int index) { return destination + out.offset[index]; };
  auto pitch = [&](int index) { return static_cast<int>(out.planeStride[index]); };
  int result = -1;
  switch (out.layout) {
    case Layout::bgrx:
      result = libyuv::ARGBCopy(source, stride, plane(0), pitch(0), width, height);
      break;
    case Layout::i420:
      result = libyuv::ARGBToI420(source, stride, plane(0), pitch(0), plane(1), pitch(1), plane(2), pitch(2), width,
                                  height);
      break;
    case Layout::nv12:
      result = libyuv::ARGBToNV12(source, stride, plane(0), pitch(0), plane(1), pitch(1), width, height);
      break;
    case Layout::yuy2:
      result = libyuv::ARGBToYUY2(source, stride, plane(0), pitch(0), width, height);
      break;
  }
  // libyuv returns 0 on success. result stays -1 if no case matched.
  return result == 0;
}

}  // namespace pipewire
