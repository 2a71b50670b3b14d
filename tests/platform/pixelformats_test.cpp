// The pixel-format table: each format's codes and planes, and the geometry
// every frame in the system is sized by (GStreamer's default layout for the
// Y'CbCr formats: rows on 4 bytes, 4:2:0 frames an even number of rows).
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/corevideo/PixelFormats.h"

namespace {

constexpr OSType fourcc(const char (&code)[5]) {
  OSType value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(code[i]);
  return value;
}

// Usable where a constant is needed: the outlets and Constants.h size
// frames at compile time.
static_assert(CVPixelFormatGetGeometry(kCVPixelFormatType_32BGRA)->frameSize(1280, 720) == 3'686'400);
static_assert(*CVPixelFormatRowBytes(kCVPixelFormatType_32BGRA, 1280) == 5120);

TEST(PixelFormats, EachFormatHasItsCodeNameAndPlanes) {
  struct Case {
    OSType type;
    OSType code;  // the same, spelt as its four characters
    const char* name;
    bool ycbcr;
    uint32_t planes;
  } cases[] = {
      {kCVPixelFormatType_32ARGB, 0x00000020, "ARGB", false, 1},
      {kCVPixelFormatType_32BGRA, fourcc("BGRA"), "BGRA", false, 1},
      {kCVPixelFormatType_32RGBA, fourcc("RGBA"), "RGBA", false, 1},
      {kCVPixelFormatType_32ABGR, fourcc("ABGR"), "ABGR", false, 1},
      {kCVPixelFormatType_420YpCbCr8Planar, fourcc("y420"), "I420", true, 3},
      {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, fourcc("420v"), "NV12", true, 2},
      {kCVPixelFormatType_422YpCbCr8_yuvs, fourcc("yuvs"), "YUY2", true, 1},
  };
  EXPECT_EQ(std::size(kCVPixelFormats), std::size(cases)) << "a format of the table this test does not know";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.type, c.code);
    const CVPixelFormatGeometry* format = CVPixelFormatGetGeometry(c.type);
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->type, c.type);
    EXPECT_EQ(std::string(format->name), c.name);
    EXPECT_EQ(format->ycbcr, c.ycbcr);
    EXPECT_EQ(format->planeCount, c.planes);
  }
}

TEST(PixelFormats, AFormatNotInTheTableHasNoGeometry) {
  for (OSType type : {OSType{0}, fourcc("2vuy"), fourcc("420f"), fourcc("BGRx")}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(CVPixelFormatGetGeometry(type), nullptr);
    EXPECT_EQ(CVPixelFormatRowBytes(type, 1280), std::nullopt);
  }
}

TEST(PixelFormats, RowsPlanesAndFrameSizes) {
  struct Plane {
    size_t rowBytes, minimumBytesPerRow, height, offset;
  };
  struct Case {
    OSType type;
    size_t width, height;
    size_t paddedHeight;
    std::array<Plane, 3> planes;  // as many as the format has
    size_t frameSize;
  } cases[] = {
      {kCVPixelFormatType_32BGRA, 1280, 720, 720, {{{5120, 5120, 720, 0}}}, 3'686'400},
      {kCVPixelFormatType_32BGRA, 5, 3, 3, {{{20, 20, 3, 0}}}, 60},
      {kCVPixelFormatType_32ARGB, 1, 1, 1, {{{4, 4, 1, 0}}}, 4},
      {kCVPixelFormatType_420YpCbCr8Planar, 1280, 720, 720,
       {{{1280, 1280, 720, 0}, {640, 640, 360, 921'600}, {640, 640, 360, 1'152'000}}}, 1'382'400},
      // Odd sizes: chroma covers the last column and row whole, rows round
      // up to 4 bytes, and the luma plane takes an even number of rows.
      {kCVPixelFormatType_420YpCbCr8Planar, 5, 3, 4, {{{5, 8, 3, 0}, {3, 4, 2, 32}, {3, 4, 2, 40}}}, 48},
      {kCVPixelFormatType_420YpCbCr8Planar, 1, 1, 2, {{{1, 4, 1, 0}, {1, 4, 1, 8}, {1, 4, 1, 12}}}, 16},
      {kCVPixelFormatType_420YpCbCr8Planar, 2, 2, 2, {{{2, 4, 2, 0}, {1, 4, 1, 8}, {1, 4, 1, 12}}}, 16},
      {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 1280, 720, 720,
       {{{1280, 1280, 720, 0}, {1280, 1280, 360, 921'600}}}, 1'382'400},
      {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 5, 3, 4, {{{5, 8, 3, 0}, {6, 8, 2, 32}}}, 48},
      {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 7, 1, 2, {{{7, 8, 1, 0}, {8, 8, 1, 16}}}, 24},
      {kCVPixelFormatType_422YpCbCr8_yuvs, 1280, 720, 720, {{{2560, 2560, 720, 0}}}, 1'843'200},
      {kCVPixelFormatType_422YpCbCr8_yuvs, 5, 3, 3, {{{12, 12, 3, 0}}}, 36},
      {kCVPixelFormatType_422YpCbCr8_yuvs, 1, 1, 1, {{{4, 4, 1, 0}}}, 4},
  };
  for (const auto& c : cases) {
    const CVPixelFormatGeometry* format = CVPixelFormatGetGeometry(c.type);
    ASSERT_NE(format, nullptr);
    SCOPED_TRACE(std::string(format->name) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(format->paddedHeight(c.height), c.paddedHeight);
    for (uint32_t plane = 0; plane < format->planeCount; ++plane) {
      SCOPED_TRACE("plane " + std::to_string(plane));
      const Plane& want = c.planes[plane];
      EXPECT_EQ(format->rowBytes(plane, c.width), want.rowBytes);
      EXPECT_EQ(format->minimumBytesPerRow(plane, c.width), want.minimumBytesPerRow);
      EXPECT_EQ(format->planeHeight(plane, c.height), want.height);
      EXPECT_EQ(format->planeOffset(plane, c.width, c.height), want.offset);
    }
    EXPECT_EQ(format->frameSize(c.width, c.height), c.frameSize);
    EXPECT_EQ(CVPixelFormatRowBytes(c.type, c.width), c.planes[0].rowBytes) << "the first plane's pixels";
    // A plane the format does not have takes nothing.
    uint32_t missing = format->planeCount;
    EXPECT_EQ(format->rowBytes(missing, c.width), 0u);
    EXPECT_EQ(format->minimumBytesPerRow(missing, c.width), 0u);
    EXPECT_EQ(format->planeHeight(missing, c.height), 0u);
    EXPECT_EQ(format->planeOffset(missing, c.width, c.height), 0u);
  }
}

}  // namespace
