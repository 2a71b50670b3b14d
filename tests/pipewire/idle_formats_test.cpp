// What the camera node offers once its last consumer has left: every
// format again, with none fixed, so the next client gets what it asks for
// whatever the one before it used, through PipeWire or through the V4L2 shim.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include "common/Constants.h"
#include "platform/camerasystem/pipewire/Publisher.h"
#include "platform/camerasystem/host/VideoLayouts.h"
#include "tests/pipewire/CameraTesting.h"
#include "tests/pipewire/PipeWireFixture.h"
#include "tests/pipewire/PipeWireSession.h"

namespace {

using namespace pipewire_testing;
using testing_support::binary;
using testing_support::Child;

const std::string kNodeName = pipewire::nodeNameForDevice(orvanta::deviceUID);
constexpr int kFrames = 5;

uint32_t sizeOf(OSType format) {
  auto frame = cmio::frameLayout(format, orvanta::frameWidth, orvanta::frameHeight);
  return frame ? frame->size : 0;
}

class IdleFormats : public PrivateSessionTest {
 protected:
  void startOnSession() override {
    lens_ = spawn(binary("orvanta-lens"), {});
    ASSERT_TRUE(waitFor([&] { return session_.nodeProperties(kNodeName).has_value(); })) << lens_->errors();
    producer_ = std::make_unique<Producer>();
    ASSERT_TRUE(producer_->opened());
  }
  void stopBeforeSession() override {
    producer_.reset();
    if (lens_) {
      lens_->kill(SIGTERM);
      lens_->wait(std::chrono::seconds(30));
    }
  }

  // The node's params as pw-dump lists them, or null while it is not there.
  nlohmann::json nodeParams() {
    for (const auto& object : session_.dump()) {
      if (object.value("type", "") != "PipeWire:Interface:Node") continue;
      const auto& info = object["info"];
      if (info["props"].is_object() && info["props"].value("node.name", "") == kNodeName) {
        return info.contains("params") ? info["params"] : nlohmann::json::object();
      }
    }
    return nullptr;
  }
  // Waits until nothing is linked to the node and it offers every format with none fixed.
  void waitUntilIdle() {
    nlohmann::json params;
    ASSERT_TRUE(waitFor([&] {
      if (session_.linksFrom(kNodeName) != 0) return false;
      params = nodeParams();
      return params.is_object() && params.value("Format", nlohmann::json::array()).empty() &&
             params.value("EnumFormat", nlohmann::json::array()).size() == std::size(cmio::kConvertibleFormats);
    })) << "the idle node's params: " << params.dump();
  }

  // GStreamer reads `frames` frames of `format` from the node; their bytes.
  std::vector<uint8_t> grabWithGStreamer(const std::string& format) {
    std::string path = privatePath("gst-" + format + ".raw");
    auto gst = spawn(findProgram("gst-launch-1.0"),
                     {"-q", "pipewiresrc", "target-object=" + kNodeName, "num-buffers=" + std::to_string(kFrames), "!",
                      "video/x-raw,format=" + format + ",width=1280,height=720", "!", "filesink", "location=" + path});
    int status = gst->wait(std::chrono::seconds(60));
    EXPECT_EQ(status, 0) << format << ": " << gst->errors();
    return status == 0 ? readFile(path) : std::vector<uint8_t>{};
  }
  // ffmpeg reads the node through the V4L2 shim in `pixelFormat`, written
  // out unconverted; its bytes.
  std::vector<uint8_t> grabThroughV4L2(const std::string& pixelFormat) {
    std::string path = privatePath("v4l2-" + pixelFormat + ".raw");
    auto ffmpeg = spawn(findProgram("pw-v4l2"),
                        {findProgram("ffmpeg"), "-nostdin", "-loglevel", "error", "-f", "v4l2", "-input_format",
                         pixelFormat, "-i", "/dev/video0", "-frames:v", std::to_string(kFrames), "-y", "-f", "rawvideo",
                         path});
    int status = ffmpeg->wait(std::chrono::seconds(60));
    EXPECT_EQ(status, 0) << pixelFormat << ": " << ffmpeg->errors();
    return status == 0 ? readFile(path) : std::vector<uint8_t>{};
  }

  std::unique_ptr<Child> lens_;
  std::unique_ptr<Producer> producer_;
};

TEST_F(IdleFormats, AV4L2ClientGetsTheFormatItAsksForWhateverThePipeWireClientBeforeItUsed) {
  const std::vector<uint8_t> bgra = producerPictureBGRA();
  struct Case {
    const char* before;  // GStreamer's format
    const char* asked;   // ffmpeg's pixel format through the shim
    OSType format;       // what that is
  } cases[] = {
      {"I420", "bgr0", kCVPixelFormatType_32BGRA},
      {"BGRx", "yuyv422", kCVPixelFormatType_422YpCbCr8_yuvs},
      {"YUY2", "yuv420p", kCVPixelFormatType_420YpCbCr8Planar},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " then " + c.asked);
    ASSERT_FALSE(grabWithGStreamer(c.before).empty());
    // The V4L2 client is tried even when this fails, so both faults show.
    EXPECT_NO_FATAL_FAILURE(waitUntilIdle());
    std::vector<uint8_t> frames = grabThroughV4L2(c.asked);
    ASSERT_EQ(frames.size(), size_t{sizeOf(c.format)} * kFrames) << "whole frames of the format asked for";
    if (c.format == kCVPixelFormatType_32BGRA) {
      EXPECT_TRUE(std::equal(bgra.begin(), bgra.end(), frames.end() - static_cast<ptrdiff_t>(bgra.size())))
          << "the producer's exact pixels";
    }
    ASSERT_NO_FATAL_FAILURE(waitUntilIdle());
  }
  EXPECT_EQ(lens_->errors(), "") << "consumers coming and going is nothing to report";
}

TEST_F(IdleFormats, V4L2ClientsOneAfterAnotherEachGetFrames) {
  const std::vector<uint8_t> bgra = producerPictureBGRA();
  for (int client = 0; client < 3; ++client) {
    SCOPED_TRACE("client " + std::to_string(client));
    std::vector<uint8_t> frames = grabThroughV4L2("bgr0");
    ASSERT_EQ(frames.size(), orvanta::framePayloadBytes * kFrames);
    EXPECT_TRUE(std::equal(bgra.begin(), bgra.end(), frames.end() - static_cast<ptrdiff_t>(bgra.size())));
    // Right after: no waiting for the node to settle.
  }
}

}  // namespace
