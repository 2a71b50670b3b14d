#include "platform/camerasystem/host/VideoLayouts.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>

namespace cmio {
namespace {

constexpr const CVPixelFormatGeometry& kSource = *CVPixelFormatGetGeometry(kSourceFormat);
constexpr const CVPixelFormatGeometry& kI420 = *CVPixelFormatGetGeometry(kCVPixelFormatType_420YpCbCr8Planar);

// NV12 and YUY2 go through planar rows in strips of this many rows, small
// enough to stay in the cache.
constexpr uint32_t kStripRows = 16;

// Cb (or Cr) samples across a row of the planar rows libyuv converts
// through, 4:2:0 and 4:2:2 alike.
uint32_t chromaWidth(const FrameLayout& layout) { return static_cast<uint32_t>(kI420.rowBytes(1, layout.width)); }

}  // namespace

std::optional<FrameLayout> frameLayout(OSType format, uint32_t width, uint32_t height) {
  const CVPixelFormatGeometry* geometry = CVPixelFormatGetGeometry(format);
  if (!geometry || width == 0 || height == 0 || width > 16384 || height > 16384) return std::nullopt;
  // At most 16384 x 16384 x 4 bytes: every size fits 32 bits.
  FrameLayout out{format, width, height, 0, geometry->planeCount, {0, 0, 0}, {0, 0, 0}, 0};
  for (uint32_t plane = 0; plane < geometry->planeCount; ++plane) {
    out.planeStride[plane] = static_cast<uint32_t>(geometry->minimumBytesPerRow(plane, width));
    out.offset[plane] = static_cast<uint32_t>(geometry->planeOffset(plane, width, height));
  }
  out.stride = out.planeStride[0];
  out.size = static_cast<uint32_t>(geometry->frameSize(width, height));
  return out;
}

size_t scratchBytes(const FrameLayout& layout) {
  switch (layout.format) {
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:  // U and V rows of one strip
      return size_t{chromaWidth(layout)} * kStripRows;
    case kCVPixelFormatType_422YpCbCr8_yuvs:  // Y, U and V rows of one strip
      return (size_t{layout.width} + 2 * size_t{chromaWidth(layout)}) * kStripRows;
    default:  // written straight into the frame
      return 0;
  }
}

bool convertFromBGRA(const uint8_t* source, size_t sourceBytesPerRow, const FrameLayout& out, uint8_t* destination,
                     size_t capacity, uint8_t* scratch, size_t scratchCapacity) {
  if (!source || !destination || capacity < out.size || sourceBytesPerRow < kSource.rowBytes(0, out.width)) {
    return false;
  }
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
  switch (out.format) {
    case kCVPixelFormatType_32BGRA:
      failed = libyuv::ARGBCopy(source, stride, plane(0), pitch(0), width, height);
      break;
    case kCVPixelFormatType_420YpCbCr8Planar:
      failed = libyuv::ARGBToI420(source, stride, plane(0), pitch(0), plane(1), pitch(1), plane(2), pitch(2), width,
                                  height);
      break;
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange: {
      // Y straight into the frame; U and V of the strip into scratch, then interleaved.
      uint8_t* u = scratch;
      uint8_t* v = scratch + static_cast<size_t>(half) * (kStripRows / 2);
      for (int y = 0; y < height && !failed; y += static_cast<int>(kStripRows)) {
        int rows = std::min(static_cast<int>(kStripRows), height - y);
        int chromaRows = static_cast<int>(kI420.planeHeight(1, static_cast<size_t>(rows)));
        failed = libyuv::ARGBToI420(rowOf(y), stride, plane(0) + static_cast<size_t>(y) * out.planeStride[0],
                                    pitch(0), u, half, v, half, width, rows);
        if (!failed) {
          libyuv::MergeUVPlane(u, half, v, half, plane(1) + static_cast<size_t>(y / 2) * out.planeStride[1], pitch(1),
                               half, chromaRows);
        }
      }
      break;
    }
    case kCVPixelFormatType_422YpCbCr8_yuvs: {
      uint8_t* ys = scratch;
      uint8_t* u = ys + static_cast<size_t>(width) * kStripRows;
      uint8_t* v = u + static_cast<size_t>(half) * kStripRows;
      for (int y = 0; y < height && !failed; y += static_cast<int>(kStripRows)) {
        int rows = std::min(static_cast<int>(kStripRows), height - y);
        failed = libyuv::ARGBToI422(rowOf(y), stride, ys, width, u, half, v, half, width, rows);
        if (!failed) {
          failed = libyuv::I422ToYUY2(ys, width, u, half, v, half,
                                      plane(0) + static_cast<size_t>(y) * out.planeStride[0], pitch(0), width, rows);
        }
      }
      break;
    }
    default:
      return false;
  }
  return failed == 0;
}

}  // namespace cmio
