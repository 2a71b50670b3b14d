// The pixel formats this system knows and their geometry, as CoreVideo
// knows its own formats': for each, its planes, and for each plane how many
// bytes a group of pixels takes and how many pixels across and rows down one
// group covers. Pixel buffers, the camera system's outlets and the tools
// size frames from this table alone, so a new format is one row here (and a
// conversion where frames are converted into it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

using OSType = uint32_t;

// Packed RGB, four bytes a pixel, named by their bytes in memory order.
inline constexpr OSType kCVPixelFormatType_32ARGB = 0x00000020;
inline constexpr OSType kCVPixelFormatType_32BGRA = 0x42475241;  // 'BGRA'
inline constexpr OSType kCVPixelFormatType_32RGBA = 0x52474241;  // 'RGBA'
inline constexpr OSType kCVPixelFormatType_32ABGR = 0x41424752;  // 'ABGR'
// Y'CbCr, 8 bits a sample: 'y420' is I420 (Y, Cb, Cr planes), '420v' NV12
// (Y, then a plane of Cb Cr pairs), 'yuvs' YUY2 (Y0 Cb Y1 Cr).
inline constexpr OSType kCVPixelFormatType_420YpCbCr8Planar = 0x79343230;
inline constexpr OSType kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange = 0x34323076;
inline constexpr OSType kCVPixelFormatType_422YpCbCr8_yuvs = 0x79757673;

inline constexpr uint32_t kCVPixelFormatMaxPlanes = 3;

// One plane: a row of it is a run of groups, each covering
// horizontalSubsampling pixels of a row of the picture and taking
// bytesPerGroup bytes; a row of the plane covers verticalSubsampling rows.
struct CVPixelFormatPlane {
  uint32_t bytesPerGroup;
  uint32_t horizontalSubsampling;
  uint32_t verticalSubsampling;
};

struct CVPixelFormatGeometry {
  OSType type;
  const char* name;
  bool ycbcr;  // luma and chroma (BT.601 limited range here), else RGB
  uint32_t planeCount;
  CVPixelFormatPlane planes[kCVPixelFormatMaxPlanes];

  // Every function below answers 0 for a plane the format does not have.

  // Bytes of the pixels in one row of `plane` at `width`, no padding; a
  // group the width covers only in part counts whole.
  constexpr size_t rowBytes(uint32_t plane, size_t width) const {
    if (plane >= planeCount) return 0;
    const CVPixelFormatPlane& p = planes[plane];
    return (width + p.horizontalSubsampling - 1) / p.horizontalSubsampling * p.bytesPerGroup;
  }

  // The fewest bytes a row of `plane` takes in a frame: every row starts on
  // four bytes, as in GStreamer's default layout, which PipeWire and V4L2
  // consumers assume of a frame in one block.
  constexpr size_t minimumBytesPerRow(uint32_t plane, size_t width) const {
    if (plane >= planeCount) return 0;
    return (rowBytes(plane, width) + 3) / 4 * 4;
  }

  // Rows of `plane` that carry a picture of `height` rows.
  constexpr size_t planeHeight(uint32_t plane, size_t height) const {
    if (plane >= planeCount) return 0;
    const CVPixelFormatPlane& p = planes[plane];
    return (height + p.verticalSubsampling - 1) / p.verticalSubsampling;
  }

  // The rows a frame lays out: `height` rounded up to whole rows of every
  // plane, so a 4:2:0 frame's luma plane has an even number of rows.
  constexpr size_t paddedHeight(size_t height) const {
    uint32_t group = 1;
    for (uint32_t plane = 0; plane < planeCount; ++plane) {
      if (planes[plane].verticalSubsampling > group) group = planes[plane].verticalSubsampling;
    }
    return (height + group - 1) / group * group;
  }

  // Where `plane` starts in a frame of one block whose rows are
  // minimumBytesPerRow long and whose planes follow each other.
  constexpr size_t planeOffset(uint32_t plane, size_t width, size_t height) const {
    if (plane >= planeCount) return 0;
    return bytesBefore(plane, width, height);
  }

  // Bytes of such a frame.
  constexpr size_t frameSize(size_t width, size_t height) const { return bytesBefore(planeCount, width, height); }

 private:
  constexpr size_t bytesBefore(uint32_t plane, size_t width, size_t height) const {
    size_t bytes = 0;
    for (uint32_t p = 0; p < plane; ++p) bytes += minimumBytesPerRow(p, width) * planeHeight(p, paddedHeight(height));
    return bytes;
  }
};

inline constexpr CVPixelFormatGeometry kCVPixelFormats[] = {
    {kCVPixelFormatType_32ARGB, "ARGB", false, 1, {{4, 1, 1}}},
    {kCVPixelFormatType_32BGRA, "BGRA", false, 1, {{4, 1, 1}}},
    {kCVPixelFormatType_32RGBA, "RGBA", false, 1, {{4, 1, 1}}},
    {kCVPixelFormatType_32ABGR, "ABGR", false, 1, {{4, 1, 1}}},
    {kCVPixelFormatType_420YpCbCr8Planar, "I420", true, 3, {{1, 1, 1}, {1, 2, 2}, {1, 2, 2}}},
    {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, "NV12", true, 2, {{1, 1, 1}, {2, 2, 2}}},
    {kCVPixelFormatType_422YpCbCr8_yuvs, "YUY2", true, 1, {{4, 2, 1}}},
};

// The table's entry for `type`; null for a format it does not have.
constexpr const CVPixelFormatGeometry* CVPixelFormatGetGeometry(OSType type) {
  for (const CVPixelFormatGeometry& format : kCVPixelFormats) {
    if (format.type == type) return &format;
  }
  return nullptr;
}

// Bytes of the pixels in a row of `type`'s first plane at `width`, padding
// not counted: the least a frame's bytes per row may be. Nothing for a
// format not in the table.
constexpr std::optional<size_t> CVPixelFormatRowBytes(OSType type, size_t width) {
  // Not through CVPixelFormatGetGeometry: under -fsanitize=undefined, GCC no
  // longer folds a null test of the pointer it returns, and Constants.h
  // needs this at compile time.
  for (const CVPixelFormatGeometry& format : kCVPixelFormats) {
    if (format.type == type) return format.rowBytes(0, width);
  }
  return std::nullopt;
}

namespace pixel_formats_detail {
constexpr bool wellFormed() {
  for (const CVPixelFormatGeometry& format : kCVPixelFormats) {
    if (format.planeCount == 0 || format.planeCount > kCVPixelFormatMaxPlanes) return false;
    for (uint32_t plane = 0; plane < format.planeCount; ++plane) {
      const CVPixelFormatPlane& p = format.planes[plane];
      if (p.bytesPerGroup == 0 || p.horizontalSubsampling == 0 || p.verticalSubsampling == 0) return false;
    }
    if (CVPixelFormatGetGeometry(format.type) != &format) return false;  // one row a format
  }
  return true;
}
static_assert(wellFormed(), "every format has one row, 1 to 3 planes, and no zero in its geometry");
}  // namespace pixel_formats_detail
