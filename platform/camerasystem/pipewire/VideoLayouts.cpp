/*
 * Computes, for each offered pixel layout and frame size, the byte layout of a frame, and converts
 * BGRA pictures into that layout with libyuv. frameLayout fixes the strides, plane offsets and
 * total size. scratchBytes gives the working memory that the strip-wise NV12 and YUY2 paths of
 * convertFromBGRA need. convertFromBGRA checks its buffers against both before it writes anything.
 * Rows of the YUV layouts are padded to a multiple of four bytes, and odd sizes round up to even
 * for the chroma.
 */
#include "platform/camerasystem/pipewire/VideoLayouts.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>

namespace pipewire {
namespace {

// Integer ceiling to a multiple, e.g. roundUp(5, 4) = 8; multiple must not be zero.
constexpr uint32_t roundUp(uint32_t value, uint32_t multiple) { return (value + multiple - 1) / multiple * multiple; }

// NV12 and YUY2 go through planar rows in strips of this many rows, small
// enough to stay in the cache.
constexpr uint32_t kStripRows = 16;

uint32_t chromaWidth(const FrameLayout& layout) { return (layout.width + 1) / 2; }

}  // namespace

std::optional<FrameLayout> frameLayout(Layout layout, uint32_t width, uint32_t height) {
  // The 16384 bound keeps every size within uint32_t: even BGRx at 16384 x 16384 is 1,073,741,824
  // bytes.
  if (width == 0 || height == 0 || width > 16384 || height > 16384) return std::nullopt;
  // Starts as one plane with zero offsets, which the single-plane layouts keep.
  FrameLayout out{layout, width, height, 0, 1, {0, 0, 0}, {0, 0, 0}, 0};
  switch (layout) {
    case Layout::bgrx:
      out.planeStride[0] = width * 4;
      out.size = out.planeStride[0] * height;
      break;
    case Layout::yuy2:
      // Pixels pair up as four-byte Y U Y V groups, so width 5 gives roundUp(6 * 2, 4) = 12.
      out.planeStride[0] = roundUp(roundUp(width, 2) * 2, 4);
      out.size = out.planeStride[0] * height;
      break;
    case Layout::i420: {
      // Worked for width 5, height 3: luma stride 8, chroma stride roundUp(3, 4) = 4, chromaRows
      // 2, offset[1] = 8 * 4 = 32, offset[2] = 40, size 48.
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
      // The UV plane shares the luma stride; its interleaved pairs take 2 * chromaWidth bytes,
      // which is at most roundUp(width, 4).
      out.planeStride[0] = out.planeStride[1] = roundUp(width, 4);
      out.offset[1] = out.planeStride[0] * roundUp(height, 2);
      out.size = out.offset[1] + out.planeStride[1] * (roundUp(height, 2) / 2);
      break;
    }
  }
  out.stride = out.planeStride[0];
  return out;
}

size_t scratchBytes(const FrameLayout& layout) {
  switch (layout.layout) {
    // A 16-row strip has 8 chroma rows, so U and V each take half of this.
    case Layout::nv12:  // U and V rows of one strip
      return size_t{chromaWidth(layout)} * kStripRows;
    case Layout::yuy2:  // Y, U and V rows of one strip
      // I422 keeps full-height chroma, so U and V each need kStripRows rows of chromaWidth.
      return (size_t{layout.width} + 2 * size_t{chromaWidth(layout)}) * kStripRows;
    case Layout::bgrx:
    case Layout::i420:
      break;
  }
  return 0;
}

bool convertFromBGRA(const uint8_t* source, size_t sourceBytesPerRow, const FrameLayout& out, uint8_t* destination,
                     size_t capacity, uint8_t* scratch, size_t scratchCapacity) {
  // Rejects a destination smaller than a frame, or source rows too short for width BGRA pixels.
  if (!source || !destination || capacity < out.size || sourceBytesPerRow < size_t{out.width} * 4) return false;
  if (scratchCapacity < scratchBytes(out) || (scratchBytes(out) > 0 && !scratch)) return false;
  // libyuv's "ARGB" is B, G, R, A in memory: the camera's BGRA.
  int stride = static_cast<int>(sourceBytesPerRow);
  int width = static_cast<int>(out.width);
  int height = static_cast<int>(out.height);
  int half = static_cast<int>(chromaWidth(out));
  auto plane = [&](int index) { return destination + out.offset[index]; };
  auto pitch = [&](int index) { return static_cast<int>(out.planeStride[index]); };
  auto rowOf = [&](int y) { return source + static_cast<size_t>(y) * sourceBytesPerRow; };
  int failed = 0;
  switch (out.layout) {
    case Layout::bgrx:
      failed = libyuv::ARGBCopy(source, stride, plane(0), pitch(0), width, height);
      break;
    case Layout::i420:
      failed = libyuv::ARGBToI420(source, stride, plane(0), pitch(0), plane(1), pitch(1), plane(2), pitch(2), width,
                                  height);
      break;
    case Layout::nv12: {
      // Y straight into the frame; U and V of the strip into scratch, then interleaved.
      uint8_t* u = scratch;
      // V starts after the 8 U rows of a strip.
      uint8_t* v = scratch + static_cast<size_t>(half) * (kStripRows / 2);
      for (int y = 0; y < height && !failed; y += static_cast<int>(kStripRows)) {
        int rows = std::min(static_cast<int>(kStripRows), height - y);
        // y is always a multiple of 16, so y / 2 below is the exact chroma row. With height 20,
        // the last strip has 4 rows and 2 chroma rows.
        int chromaRows = (rows + 1) / 2;
        // libyuv returns 0 on success; a nonzero result ends the loop and makes the function
        // return false.
        failed = libyuv::ARGBToI420(rowOf(y), stride, plane(0) + static_cast<size_t>(y) * out.planeStride[0],
                                    pitch(0), u, half, v, half, width, rows);
        if (!failed) {
          libyuv::MergeUVPlane(u, half, v, half, plane(1) + static_cast<size_t>(y / 2) * out.planeStride[1], pitch(1),
                               half, chromaRows);
        }
      }
      break;
    }
    case Layout::yuy2: {
      uint8_t* ys = scratch;
      uint8_t* u = ys + static_cast<size_t>(width) * kStripRows;
      uint8_t* v = u + static_cast<size_t>(half) * kStripRows;
      for (int y = 0; y < height && !failed; y += static_cast<int>(kStripRows)) {
        int rows = std::min(static_cast<int>(kStripRows), height - y);
        failed = libyuv::ARGBToI422(rowOf(y), stride, ys, width, u, half, v, half, width, rows);
        if (!failed) {
          // Packs the strip's planar rows straight into the frame at luma row y.
          failed = libyuv::I422ToYUY2(ys, width, u, half, v, half,
                                      plane(0) + static_cast<size_t>(y) * out.planeStride[0], pitch(0), width, rows);
        }
      }
      break;
    }
  }
  return failed == 0;
}

}  // namespace pipewire
