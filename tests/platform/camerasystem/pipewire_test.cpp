// The PipeWire publisher's parts that need no daemon: the layouts and the
// conversion it offers, the one-slot handoff from the camera's queue, node
// names, and what it does when no daemon is reachable.
#include <gtest/gtest.h>

#include <poll.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/camerasystem/host/ProviderHost.h"
#include "platform/os/Log.h"
#include "platform/camerasystem/host/FramePort.h"
#include "platform/camerasystem/pipewire/Publisher.h"
#include "platform/camerasystem/host/VideoLayouts.h"
#include "tests/platform/camerasystem/OutletTesting.h"
#include "tests/support/TestSupport.h"

namespace {

using testing_support::waitUntil;

constexpr OSType kBGRx = kCVPixelFormatType_32BGRA;  // the camera's bytes, offered as BGRx
constexpr OSType kI420 = kCVPixelFormatType_420YpCbCr8Planar;
constexpr OSType kNV12 = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
constexpr OSType kYUY2 = kCVPixelFormatType_422YpCbCr8_yuvs;

// A worked example, I420 at 1280x720. The Y plane is 1280 × 720 = 921,600 bytes. U follows with a
// stride of 640 for 360 rows, so V starts at 921,600 + 230,400 = 1,152,000 and the size is
// 1,382,400. At 5x3, the I420 Y stride of 8 spans four rows (8 × 4 = 32) before U, because the
// luma height rounds up to even.
TEST(PipeWireLayouts, StridesOffsetsAndSizesAreGStreamersDefaultLayout) {
  struct Case {
    OSType format;
    uint32_t width, height;
    uint32_t planes;
    std::array<uint32_t, 3> strides, offsets;
    uint32_t size;
  } cases[] = {
      {kBGRx, 1280, 720, 1, {5120, 0, 0}, {0, 0, 0}, 3'686'400},
      {kI420, 1280, 720, 3, {1280, 640, 640}, {0, 921'600, 1'152'000}, 1'382'400},
      {kNV12, 1280, 720, 2, {1280, 1280, 0}, {0, 921'600, 0}, 1'382'400},
      {kYUY2, 1280, 720, 1, {2560, 0, 0}, {0, 0, 0}, 1'843'200},
      // Odd sizes: rows rounded up to 4 bytes, chroma to whole samples.
      {kBGRx, 5, 3, 1, {20, 0, 0}, {0, 0, 0}, 60},
      {kI420, 5, 3, 3, {8, 4, 4}, {0, 32, 40}, 48},
      {kNV12, 5, 3, 2, {8, 8, 0}, {0, 32, 0}, 48},
      {kYUY2, 5, 3, 1, {12, 0, 0}, {0, 0, 0}, 36},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(CVPixelFormatGetGeometry(c.format)->name) + " " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    auto layout = cmio::frameLayout(c.format, c.width, c.height);
    ASSERT_TRUE(layout);
    // A single-stride field must equal the first plane's stride, because that is what a chunk
    // reports.
    EXPECT_EQ(layout->stride, c.strides[0]) << "a chunk's stride is the first plane's";
    EXPECT_EQ(layout->planes, c.planes);
    for (uint32_t plane = 0; plane < c.planes; ++plane) {
      EXPECT_EQ(layout->planeStride[plane], c.strides[plane]) << "plane " << plane;
      EXPECT_EQ(layout->offset[plane], c.offsets[plane]) << "plane " << plane;
    }
    EXPECT_EQ(layout->size, c.size);
  }
  // A zero width has no layout.
  EXPECT_FALSE(cmio::frameLayout(kI420, 0, 720));
  EXPECT_FALSE(cmio::frameLayout(0x32767579 /* '2vuy' */, 8, 8)) << "a format not in the table";
}

// BT.601 limited range, straight from the definition.
struct YUV {
  double y, u, v;
};
// Limited range puts white at Y = 16 + 219 = 235 with U = V = 128, and black at Y = 16 with U = V
// = 128.
YUV bt601(uint8_t r, uint8_t g, uint8_t b) {
  return {16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255, 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255,
          128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255};
}

TEST(PipeWireLayouts, EachLayoutCarriesThePicture) {
  // A picture of 2 x 2 blocks, each one colour, so that chroma subsampling
  // cannot blur one block into another; odd sizes, and taller than the
  // strips the conversions work in.
  constexpr uint32_t kWidth = 23, kHeight = 37;
  // The bytes of one source pixel, taken from the row-bytes function for a width of 1.
  constexpr size_t kPixelBytes = *CVPixelFormatRowBytes(cmio::kSourceFormat, 1);
  // The 16 bytes of row padding make the conversion honour the source stride instead of assuming
  // packed rows.
  constexpr size_t kRowBytes = *CVPixelFormatRowBytes(cmio::kSourceFormat, kWidth) + 16;  // rows with padding
  const std::array<std::array<uint8_t, 3>, 6> colours = {
      {{255, 255, 255}, {0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {32, 32, 32}}};  // R, G, B
  // Each 2 x 2 block takes colour (y/2 × 5 + x/2) mod 6. For example, x=4, y=2 gives 7 mod 6 = 1,
  // which is black. Since 5 is not a multiple of 6, vertically adjacent blocks get different
  // colours.
  auto colourAt = [&](uint32_t x, uint32_t y) { return colours[((y / 2) * 5 + x / 2) % colours.size()]; };
  // The padding is filled with 0xEE, so a conversion that read the padding would show it in the
  // output.
  std::vector<uint8_t> bgra(kRowBytes * kHeight, 0xEE);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      auto c = colourAt(x, y);
      uint8_t* p = &bgra[y * kRowBytes + x * kPixelBytes];
      // Bytes are stored in B, G, R, A order. Alpha varies with x, reaching 22 × 8 = 176 at most,
      // so the BGRx check can tell whether the camera's bytes were copied whole.
      p[0] = c[2], p[1] = c[1], p[2] = c[0], p[3] = static_cast<uint8_t>(x * 8);
    }
  }
  // The tolerance of 2 allows for rounding in the fixed-point conversion.
  constexpr double kTolerance = 2.0;
  for (OSType format : cmio::kConvertibleFormats) {
    SCOPED_TRACE(CVPixelFormatGetGeometry(format)->name);
    auto layout = cmio::frameLayout(format, kWidth, kHeight);
    ASSERT_TRUE(layout);
    std::vector<uint8_t> out(layout->size, 0);
    std::vector<uint8_t> scratch(cmio::scratchBytes(*layout));
    // The destination is one byte short of a frame, so the conversion must fail.
    ASSERT_FALSE(cmio::convertFromBGRA(bgra.data(), kRowBytes, *layout, out.data(), layout->size - 1,
                                           scratch.data(), scratch.size()))
        << "refuses a destination too small for one frame";
    // Some layouts need no working memory, and for those there is no smaller size to try.
    if (!scratch.empty()) {
      ASSERT_FALSE(cmio::convertFromBGRA(bgra.data(), kRowBytes, *layout, out.data(), out.size(), scratch.data(),
                                             scratch.size() - 1))
          << "refuses too little working memory";
    }
    ASSERT_TRUE(cmio::convertFromBGRA(bgra.data(), kRowBytes, *layout, out.data(), out.size(), scratch.data(),
                                          scratch.size()));
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        auto c = colourAt(x, y);
        YUV want = bt601(c[0], c[1], c[2]);
        double gotY = 0, gotU = 0, gotV = 0;
        switch (format) {
          case kBGRx:
            // BGRx is the camera's own bytes, so every byte must match exactly, including alpha.
            ASSERT_EQ(0, std::memcmp(&out[y * layout->stride + x * 4], &bgra[y * kRowBytes + x * 4], 4))
                << "the camera's own bytes at " << x << "," << y;
            continue;
          case kI420:
            gotY = out[y * layout->planeStride[0] + x];
            // I420 keeps one chroma sample per 2 x 2 block, so U and V are read at x/2, y/2 in
            // their own planes.
            gotU = out[layout->offset[1] + y / 2 * layout->planeStride[1] + x / 2];
            gotV = out[layout->offset[2] + y / 2 * layout->planeStride[2] + x / 2];
            break;
          case kNV12:
            gotY = out[y * layout->planeStride[0] + x];
            // NV12 interleaves chroma as U then V, so the pair for column x starts at byte (x/2) ×
            // 2.
            gotU = out[layout->offset[1] + y / 2 * layout->planeStride[1] + x / 2 * 2];
            gotV = out[layout->offset[1] + y / 2 * layout->planeStride[1] + x / 2 * 2 + 1];
            break;
          case kYUY2: {
            // YUY2 packs two pixels into four bytes. Both share the U and V, and each has its own
            // Y.
            const uint8_t* pair = &out[y * layout->stride + x / 2 * 4];  // Y0 U Y1 V
            gotY = pair[x % 2 == 0 ? 0 : 2];
            gotU = pair[1];
            gotV = pair[3];
            break;
          }
          default:
            FAIL() << "a format this test does not know how to read";
        }
        EXPECT_NEAR(gotY, want.y, kTolerance) << "Y at " << x << "," << y;
        EXPECT_NEAR(gotU, want.u, kTolerance) << "U at " << x << "," << y;
        EXPECT_NEAR(gotV, want.v, kTolerance) << "V at " << x << "," << y;
      }
    }
  }
}

TEST(PipeWireLayouts, ConversionRefusesWhatItCannotWrite) {
  constexpr uint32_t kWidth = 6, kHeight = 4;
  const size_t rowBytes = *CVPixelFormatRowBytes(cmio::kSourceFormat, kWidth);
  std::vector<uint8_t> bgra(rowBytes * kHeight, 0x40);
  struct Case {
    const char* name;
    OSType format;
    size_t sourceBytesPerRow;
    bool converted;
  } cases[] = {
      {"rows of exactly their pixels", kI420, rowBytes, true},
      {"source rows a byte short of their pixels", kI420, rowBytes - 1, false},
      {"a format of the table that frames are not converted into", kCVPixelFormatType_32ARGB, rowBytes, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto layout = cmio::frameLayout(c.format, kWidth, kHeight);
    ASSERT_TRUE(layout);
    std::vector<uint8_t> out(layout->size), scratch(cmio::scratchBytes(*layout));
    EXPECT_EQ(cmio::convertFromBGRA(bgra.data(), c.sourceBytesPerRow, *layout, out.data(), out.size(),
                                        scratch.data(), scratch.size()),
              c.converted);
  }
}

Ref<CMSampleBuffer> sampleOfSize(size_t width, size_t height) { return testing_support::bgraSample(width, height); }

bool readable(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) == 1;
}

// Three samples are delivered, and the slot keeps only the newest. The two it replaced are counted
// and released straight away.
TEST(PipeWireFramePort, KeepsOnlyTheNewestSampleAndWakesTheReader) {
  auto port = cmio::FramePort::make();
  ASSERT_TRUE(port);
  std::vector<Ref<CMSampleBuffer>> samples = {sampleOfSize(16, 16), sampleOfSize(16, 16), sampleOfSize(16, 16)};
  EXPECT_FALSE(readable(port->wakeFd()));
  for (const auto& sample : samples) port->deliverSample(nullptr, sample.get(), 0, 0);
  EXPECT_TRUE(readable(port->wakeFd()));
  EXPECT_EQ(port->replaced(), 2u);
  // A count of 1 is the vector's own reference, so the port holds none on it.
  EXPECT_EQ(CFGetRetainCount(samples[0].get()), 1) << "a replaced sample is released at once";
  EXPECT_EQ(CFGetRetainCount(samples[1].get()), 1);
  EXPECT_EQ(CFGetRetainCount(samples[2].get()), 2) << "the slot holds the newest";

  port->clearWake();
  EXPECT_FALSE(readable(port->wakeFd()));
  // take hands over the slot's reference, so the test adopts it instead of retaining again.
  Ref<CMSampleBuffer> taken = Ref<CMSampleBuffer>::adopt(port->take());
  EXPECT_EQ(taken.get(), samples[2].get());
  EXPECT_EQ(port->take(), nullptr) << "taken once";

  port->deliverSample(nullptr, samples[0].get(), 0, 0);
  port.reset();
  // Destroying the port gives back the sample still in its slot.
  EXPECT_EQ(CFGetRetainCount(samples[0].get()), 1) << "a port that goes gives its sample back";
}

// An unset, empty or unrecognised setting offers all four formats. Names ignore case and
// surrounding whitespace, and repeated or empty entries are dropped.
TEST(PipeWireNodes, OfferTheFormatsTheSettingNames) {
  const std::vector<OSType> all = {kBGRx, kI420, kNV12, kYUY2};
  struct Case {
    const char* setting;
    std::vector<OSType> offered;
  } cases[] = {
      {nullptr, all},
      {"", all},
      {"NV12", {kNV12}},
      {"BGRx, NV12", {kBGRx, kNV12}},
      {" i420 ,\tyuy2 ", {kI420, kYUY2}},
      {"NV12,NV12,,", {kNV12}},
      {"MJPG", all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    // A null value unsets the variable for this case only.
    testing_support::ScopedEnvironment set{{"ORVANTA_PIPEWIRE_FORMATS", c.setting}};
    EXPECT_EQ(pipewire::offeredFormats(), c.offered);
  }
}

// A node name is a fixed prefix plus the UID in lower case. Each character that is not a letter or
// digit becomes a dash, as "Cam 1/x" becomes "cam-1-x". An empty UID leaves only the prefix.
TEST(PipeWireNodes, NamesComeFromTheDeviceUID) {
  struct Case {
    const char* uid;
    const char* name;
  } cases[] = {
      {"5B4305DD-422C-4F9C-B954-06528DB898A1", "orvanta-camera-5b4305dd-422c-4f9c-b954-06528db898a1"},
      {"Cam 1/x", "orvanta-camera-cam-1-x"},
      {"", "orvanta-camera-"},
  };
  for (const auto& c : cases) EXPECT_EQ(pipewire::nodeNameForDevice(c.uid), c.name) << c.uid;
}

using outlet_testing::Camera;
using testing_support::LogLines;
using testing_support::ScopedEnvironment;

// The expected path is XDG_RUNTIME_DIR's pipewire-0 socket.
std::string noDaemonLine() {
  return std::string("PipeWire publisher: no PipeWire daemon at ") + std::getenv("XDG_RUNTIME_DIR") +
         "/pipewire-0; the camera is served without PipeWire until one appears\n";
}

TEST(PipeWirePublisher, WithoutADaemonItSaysSoOnceAndRunsNoClient) {
  // The test's runtime directory has no PipeWire socket.
  ScopedEnvironment noDaemon{{"PIPEWIRE_RUNTIME_DIR", nullptr}, {"PIPEWIRE_REMOTE", nullptr}};
  LogLines log;
  Camera camera{1280, 720};
  auto host = cmio::ProviderHost::hostWithProvider(camera.provider.get());

  auto publisher = pipewire::Publisher::start(host);
  ASSERT_TRUE(publisher);
  // It keeps trying (with backoff) and says so only once.
  ASSERT_TRUE(waitUntil([&] { return publisher->connectAttemptsForTesting() >= 3; }));
  publisher.reset();

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], noDaemonLine());
  // No consumer ever connected, so the camera source was never started.
  EXPECT_TRUE(camera.source->log().empty()) << "no consumer, so no client and no start";
  EXPECT_FALSE(host->streamIsRunning(camera.stream.get()));
}

TEST(PipeWirePublisher, TheServiceMayStartOnTheProvidersOwnQueue) {
  ScopedEnvironment noDaemon{{"PIPEWIRE_RUNTIME_DIR", nullptr},
                             {"PIPEWIRE_REMOTE", nullptr},
                             {"ORVANTA_LOG_LEVEL", "notice"}};  // the publisher's lines, not the socket service's
  LogLines log;
  Camera camera{1280, 720};
  // The publisher asks the provider about its stream on that queue: it must
  // not wait for it while the caller holds it.
  auto started = std::make_shared<std::atomic<bool>>(false);
  // The start runs as a block on the camera's own queue. `started` is shared so that both the
  // block and the test hold it.
  dispatch_async(camera.queue.get(), [provider = camera.provider, started] {
    CMIOExtensionProvider::startServiceWithProvider(provider.get());
    *started = true;
  });
  ASSERT_TRUE(waitUntil([&] { return started->load(); })) << "startServiceWithProvider waited for its own queue";
  // And it did look at the device once the queue was free.
  EXPECT_TRUE(waitUntil([&] { return log.lines().size() == 1; }));
  CMIOExtensionProvider::stopServiceWithProvider(camera.provider.get());
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], noDaemonLine());
}

}  // namespace
