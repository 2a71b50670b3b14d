// The camera as Linux applications see it through PipeWire: orvanta-lens
// publishing to a private pipewire + wireplumber session, a producer
// writing a known picture through `orvanta-relay stream`, and real
// consumers (GStreamer's pipewiresrc, ffmpeg through the V4L2 shim). Every
// process runs under a watchdog and is stopped by its PID.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>

#include "common/Constants.h"
#include "common/Discovery.h"
#include "platform/camerasystem/pipewire/Publisher.h"
#include "platform/camerasystem/host/VideoLayouts.h"
#include "relay/FramePipe.h"
#include "tests/pipewire/CameraTesting.h"
#include "tests/pipewire/PipeWireFixture.h"
#include "tests/pipewire/PipeWireSession.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

namespace {

using pipewire_testing::findProgram;
using pipewire_testing::lines;
using pipewire_testing::pictureRGBA;
using pipewire_testing::privatePath;
using pipewire_testing::Producer;
using pipewire_testing::readFile;
using pipewire_testing::spawn;
using pipewire_testing::waitFor;
using pipewire_testing::tied;
using pipewire_testing::PrivateSessionTest;
using testing_support::binary;
using testing_support::Child;

constexpr uint32_t kWidth = orvanta::frameWidth;
constexpr uint32_t kHeight = orvanta::frameHeight;
constexpr size_t kFrameBytes = orvanta::framePayloadBytes;
const std::string kNodeName = pipewire::nodeNameForDevice(orvanta::deviceUID);

std::vector<uint8_t> asBGRA(const std::vector<uint8_t>& rgba) {
  std::vector<uint8_t> bgra(rgba.size());
  for (size_t i = 0; i < rgba.size(); i += 4) {
    bgra[i] = rgba[i + 2], bgra[i + 1] = rgba[i + 1], bgra[i + 2] = rgba[i], bgra[i + 3] = rgba[i + 3];
  }
  return bgra;
}

bool isPlaceholder(const uint8_t* bgra) {
  for (size_t i = 0; i < kFrameBytes; i += orvanta::bytesPerPixel) {
    if (std::memcmp(bgra + i, orvanta::placeholderBGRA.data(), orvanta::placeholderBGRA.size()) != 0) return false;
  }
  return true;
}

// How far a YUV frame is from the BGRA picture under BT.601 limited range,
// with chroma compared to the mean of the pixels it covers.
struct Distance {
  double worstLuma = 0;
  double worstChroma = 0;
};
Distance yuvDistance(const uint8_t* frame, const cmio::FrameLayout& layout, const std::vector<uint8_t>& bgra) {
  auto rgbAt = [&](uint32_t x, uint32_t y, int channel) {  // channel 0 R, 1 G, 2 B
    return static_cast<double>(bgra[(y * kWidth + x) * 4 + static_cast<uint32_t>(2 - channel)]);
  };
  auto lumaOf = [](double r, double g, double b) { return 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255; };
  Distance distance;
  uint32_t chromaRows = layout.format == kCVPixelFormatType_422YpCbCr8_yuvs ? 1 : 2;
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      double luma = layout.format == kCVPixelFormatType_422YpCbCr8_yuvs ? frame[y * layout.stride + x * 2]
                                                                         : frame[y * layout.stride + x];
      distance.worstLuma = std::max(distance.worstLuma, std::abs(luma - lumaOf(rgbAt(x, y, 0), rgbAt(x, y, 1),
                                                                                 rgbAt(x, y, 2))));
      if (x % 2 || y % chromaRows) continue;
      double r = 0, g = 0, b = 0;
      for (uint32_t dy = 0; dy < chromaRows; ++dy) {
        for (uint32_t dx = 0; dx < 2; ++dx) r += rgbAt(x + dx, y + dy, 0), g += rgbAt(x + dx, y + dy, 1), b += rgbAt(x + dx, y + dy, 2);
      }
      double n = 2.0 * chromaRows;
      r /= n, g /= n, b /= n;
      double wantU = 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255;
      double wantV = 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255;
      double u = 0, v = 0;
      switch (layout.format) {
        case kCVPixelFormatType_420YpCbCr8Planar:
          u = frame[layout.offset[1] + y / 2 * layout.planeStride[1] + x / 2];
          v = frame[layout.offset[2] + y / 2 * layout.planeStride[2] + x / 2];
          break;
        case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
          u = frame[layout.offset[1] + y / 2 * layout.planeStride[1] + x];
          v = frame[layout.offset[1] + y / 2 * layout.planeStride[1] + x + 1];
          break;
        case kCVPixelFormatType_422YpCbCr8_yuvs:
          u = frame[y * layout.stride + x * 2 + 1];
          v = frame[y * layout.stride + x * 2 + 3];
          break;
        default:  // not a YUV format
          break;
      }
      distance.worstChroma = std::max({distance.worstChroma, std::abs(u - wantU), std::abs(v - wantV)});
    }
  }
  return distance;
}

// What a libpipewire consumer reads about one buffer: the chunk of its one
// data block, which says where the frame lies in the block's memory.
struct ChunkSeen {
  uint32_t blocks = 0;
  uint32_t maxsize = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
  int32_t stride = 0;
  int32_t flags = 0;
  uint32_t type = 0;   // of the first block: SPA_DATA_MemFd for ours
  int seals = -1;      // its memfd's seals (F_GET_SEALS), -1 when it has none
  int writableMap = 0; // errno of mapping it writable as a peer, 0 if that worked
};

// A consumer written against libpipewire, as an application that does not
// go through GStreamer or the V4L2 shim is: it asks the node for one format
// and records the chunk of each buffer it gets.
class ChunkReader {
 public:
  ChunkReader() {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("chunk-reader", nullptr);
  }
  ~ChunkReader() {
    if (loop_) pw_thread_loop_destroy(loop_);
  }
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  // The chunks of the first `count` buffers the node sends in `format`;
  // fewer if the watchdog ends first.
  std::vector<ChunkSeen> read(const std::string& target, spa_video_format format, size_t count) {
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.process = [](void* data) { static_cast<ChunkReader*>(data)->process(); };
      return e;
    }();
    wanted_ = count;
    seen_.clear();
    pw_thread_loop_lock(loop_);
    pw_thread_loop_start(loop_);
    pw_properties* properties =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
                          PW_KEY_TARGET_OBJECT, target.c_str(), nullptr);
    stream_ = pw_stream_new_simple(pw_thread_loop_get_loop(loop_), "chunk-reader", properties, &events, this);
    uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    spa_rectangle size{kWidth, kHeight};
    spa_fraction rate{30, 1}, least{0, 1}, most{1000, 1};
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(format),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate, &least, &most)))};
    auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
    bool connected = stream_ && pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) >= 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (connected && seen_.size() < wanted_ && std::chrono::steady_clock::now() < deadline) {
      pw_thread_loop_timed_wait(loop_, 1);
    }
    std::vector<ChunkSeen> seen = seen_;
    if (stream_) pw_stream_destroy(stream_);
    stream_ = nullptr;
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    return seen;
  }

 private:
  void process() {
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
    if (!buffer) return;
    if (seen_.size() < wanted_) {
      const spa_buffer* held = buffer->buffer;
      ChunkSeen chunk;
      chunk.blocks = held->n_datas;
      if (held->n_datas > 0 && held->datas[0].chunk) {
        chunk.maxsize = held->datas[0].maxsize;
        chunk.offset = held->datas[0].chunk->offset;
        chunk.size = held->datas[0].chunk->size;
        chunk.stride = held->datas[0].chunk->stride;
        chunk.flags = held->datas[0].chunk->flags;
      }
      if (held->n_datas > 0 && held->datas[0].type == SPA_DATA_MemFd) {
        const spa_data& block = held->datas[0];
        chunk.type = block.type;
        int fd = static_cast<int>(block.fd);
        chunk.seals = ::fcntl(fd, F_GET_SEALS);
        void* writable = ::mmap(nullptr, block.maxsize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        chunk.writableMap = writable == MAP_FAILED ? errno : 0;
        if (writable != MAP_FAILED) ::munmap(writable, block.maxsize);
      }
      seen_.push_back(chunk);
    }
    pw_stream_queue_buffer(stream_, buffer);
    if (seen_.size() >= wanted_) pw_thread_loop_signal(loop_, false);
  }

  pw_thread_loop* loop_ = nullptr;
  pw_stream* stream_ = nullptr;  // under the loop's lock
  size_t wanted_ = 0;
  std::vector<ChunkSeen> seen_;  // under the loop's lock
};

// Whether the camera device reports that some client runs it, through the
// object model as every other process sees it; nothing if it is not there.
std::optional<bool> deviceRunning() {
  CMIODeviceID device = orvanta::device();
  if (device == kCMIOObjectUnknown) return std::nullopt;
  auto value = orvanta::property(device, kCMIODevicePropertyDeviceIsRunningSomewhere,
                                        kCMIOObjectPropertyScopeGlobal);
  if (!value || value->size() != sizeof(UInt32)) return std::nullopt;
  UInt32 running = 0;
  std::memcpy(&running, value->data(), sizeof running);
  return running != 0;
}

// The lens's stderr then holds what the PipeWire publisher says, not the
// socket service's clients and streams.
void onlyNotices() { ::setenv("ORVANTA_LOG_LEVEL", "notice", 1); }

class CameraOnPipeWire : public PrivateSessionTest {
 protected:
  CameraOnPipeWire() : PrivateSessionTest(" (scripts/install-deps.sh installs them)") {}
  void stopBeforeSession() override {
    producer_.reset();
    stopLens();
  }

  // Starts orvanta-lens and waits until both the object model and PipeWire list the camera.
  void startLens() {
    lens_ = spawn(binary("orvanta-lens"), {});
    ASSERT_TRUE(waitFor([] { return orvanta::device() != kCMIOObjectUnknown; })) << lens_->errors();
    ASSERT_TRUE(waitFor([&] { return session_.nodeProperties(kNodeName).has_value(); }))
        << "the node never appeared; orvanta-lens said: " << lens_->errors();
  }
  void stopLens() {
    if (!lens_) return;
    lens_->kill(SIGTERM);
    lens_->wait(std::chrono::seconds(30));
    lens_.reset();
  }
  void startProducer() {
    producer_ = std::make_unique<Producer>();
    ASSERT_TRUE(producer_->opened()) << "the relay never opened the sink";
  }
  // Waits until no consumer is linked to the node any more.
  void waitUntilUnlinked() {
    ASSERT_TRUE(waitFor([&] { return session_.linksFrom(kNodeName) == 0; })) << "a consumer stayed linked";
  }

  // Runs pipewiresrc into a file; the file's bytes, or empty on failure.
  std::vector<uint8_t> grab(const std::string& format, int frames) {
    std::string path = privatePath("grab-" + format + ".raw");
    auto gst = spawn(findProgram("gst-launch-1.0"),
                     {"-q", "pipewiresrc", "target-object=" + kNodeName, "num-buffers=" + std::to_string(frames), "!",
                      "video/x-raw,format=" + format + ",width=1280,height=720", "!", "filesink", "location=" + path});
    int status = gst->wait(std::chrono::seconds(60));
    EXPECT_EQ(status, 0) << format << ": " << gst->output() << gst->errors();
    return status == 0 ? readFile(path) : std::vector<uint8_t>{};
  }

  std::unique_ptr<Child> lens_;
  std::unique_ptr<Producer> producer_;
};

TEST_F(CameraOnPipeWire, TheNodeAppearsWithTheDevicesIdentityAndGoesWithTheLens) {
  ASSERT_NO_FATAL_FAILURE(startLens());
  auto props = session_.nodeProperties(kNodeName);
  ASSERT_TRUE(props);
  EXPECT_EQ(kNodeName, "orvanta-camera-5b4305dd-422c-4f9c-b954-06528db898a1");
  EXPECT_EQ((*props)["media.class"], "Video/Source");
  EXPECT_EQ((*props)["media.role"], "Camera");
  EXPECT_EQ((*props)["node.description"], "Orvanta Camera");
  EXPECT_EQ((*props)["orvanta.device-uid"], orvanta::deviceUID);
  EXPECT_EQ(lens_->errors(), "") << "with a daemon, the lens says nothing";

  lens_->kill(SIGKILL);
  lens_->wait();
  EXPECT_TRUE(waitFor([&] { return !session_.nodeProperties(kNodeName); })) << "the node outlived the lens";
}

TEST_F(CameraOnPipeWire, GStreamerGetsTheProducersPictureInEachFormat) {
  ASSERT_NO_FATAL_FAILURE(startLens());
  ASSERT_NO_FATAL_FAILURE(startProducer());
  const std::vector<uint8_t> bgra = asBGRA(pictureRGBA());
  constexpr int kFrames = 8;
  struct Case {
    const char* format;
    OSType pixelFormat;
  } cases[] = {{"BGRx", kCVPixelFormatType_32BGRA},
               {"I420", kCVPixelFormatType_420YpCbCr8Planar},
               {"NV12", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
               {"YUY2", kCVPixelFormatType_422YpCbCr8_yuvs}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto layout = cmio::frameLayout(c.pixelFormat, kWidth, kHeight);
    ASSERT_TRUE(layout);
    std::vector<uint8_t> frames = grab(c.format, kFrames);
    ASSERT_EQ(frames.size(), size_t{layout->size} * kFrames) << "whole frames of the format's size";
    // The producer streams throughout, so the newest frame is its picture.
    const uint8_t* last = frames.data() + size_t{layout->size} * (kFrames - 1);
    if (c.pixelFormat == kCVPixelFormatType_32BGRA) {
      EXPECT_TRUE(std::equal(bgra.begin(), bgra.end(), last)) << "the producer's exact pixels";
    } else {
      Distance distance = yuvDistance(last, *layout, bgra);
      EXPECT_LE(distance.worstLuma, 2.0);
      EXPECT_LE(distance.worstChroma, 3.0);
    }
    ASSERT_NO_FATAL_FAILURE(waitUntilUnlinked());
  }
}

// A libpipewire consumer reads the frame where the chunk says it is: offset,
// size and stride must be those of the format it negotiated.
TEST_F(CameraOnPipeWire, EachBuffersChunkDescribesTheNegotiatedLayout) {
  ASSERT_NO_FATAL_FAILURE(startLens());
  ASSERT_NO_FATAL_FAILURE(startProducer());
  struct Case {
    const char* name;
    spa_video_format format;
    OSType pixelFormat;
  } cases[] = {{"BGRx", SPA_VIDEO_FORMAT_BGRx, kCVPixelFormatType_32BGRA},
               {"I420", SPA_VIDEO_FORMAT_I420, kCVPixelFormatType_420YpCbCr8Planar},
               {"NV12", SPA_VIDEO_FORMAT_NV12, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
               {"YUY2", SPA_VIDEO_FORMAT_YUY2, kCVPixelFormatType_422YpCbCr8_yuvs}};
  ChunkReader reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto layout = cmio::frameLayout(c.pixelFormat, kWidth, kHeight);
    ASSERT_TRUE(layout);
    constexpr size_t kBuffers = 8;
    auto chunks = reader.read(kNodeName, c.format, kBuffers);
    ASSERT_EQ(chunks.size(), kBuffers) << "the consumer got too few buffers";
    size_t frames = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
      const ChunkSeen& chunk = chunks[i];
      EXPECT_EQ(chunk.blocks, 1u) << "buffer " << i;
      if ((chunk.flags & static_cast<int32_t>(SPA_CHUNK_FLAG_CORRUPTED)) != 0) continue;  // no frame in it: said so
      ++frames;
      EXPECT_EQ(chunk.offset, 0u) << "buffer " << i;
      EXPECT_EQ(chunk.size, layout->size) << "buffer " << i;
      EXPECT_EQ(chunk.stride, static_cast<int32_t>(layout->stride)) << "buffer " << i;
      EXPECT_LE(size_t{chunk.offset} + chunk.size, size_t{chunk.maxsize}) << "buffer " << i;
    }
    EXPECT_GT(frames, 0u) << "every buffer was marked empty";
    ASSERT_NO_FATAL_FAILURE(waitUntilUnlinked());
  }
}

TEST_F(CameraOnPipeWire, NoConsumerCanWriteIntoTheNodesBuffers) {
  // Every consumer maps the same buffers: one that wrote into them would
  // change the picture every other consumer gets.
  ASSERT_NO_FATAL_FAILURE(startLens());
  ChunkReader reader;
  auto chunks = reader.read(kNodeName, SPA_VIDEO_FORMAT_BGRx, 4);
  ASSERT_EQ(chunks.size(), 4u) << "the consumer got too few buffers";
  for (size_t i = 0; i < chunks.size(); ++i) {
    const ChunkSeen& chunk = chunks[i];
    ASSERT_EQ(chunk.type, uint32_t{SPA_DATA_MemFd}) << "buffer " << i;
    ASSERT_NE(chunk.seals, -1) << "buffer " << i;
    for (int seal : {F_SEAL_SHRINK, F_SEAL_GROW, F_SEAL_FUTURE_WRITE, F_SEAL_SEAL}) {
      EXPECT_NE(chunk.seals & seal, 0) << "buffer " << i << " lacks seal " << seal;
    }
    EXPECT_EQ(chunk.writableMap, EPERM) << "buffer " << i << " could be mapped writable by a consumer";
  }
}

TEST_F(CameraOnPipeWire, WithoutAProducerConsumersSeeThePlaceholder) {
  ASSERT_NO_FATAL_FAILURE(startLens());
  std::vector<uint8_t> frames = grab("BGRx", 5);
  ASSERT_EQ(frames.size(), 5 * kFrameBytes);
  for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(isPlaceholder(frames.data() + i * kFrameBytes)) << "frame " << i;
}

TEST_F(CameraOnPipeWire, EachBufferCarriesItsSequenceNumberAndPresentationTime) {
  ASSERT_NO_FATAL_FAILURE(startLens());
  constexpr int kBuffers = 6;
  auto gst = spawn(findProgram("gst-launch-1.0"),
                   {"-v", "pipewiresrc", "target-object=" + kNodeName, "num-buffers=" + std::to_string(kBuffers), "!",
                    "video/x-raw,format=BGRx", "!", "identity", "silent=false", "!", "fakesink"});
  ASSERT_EQ(gst->wait(std::chrono::seconds(60)), 0) << gst->errors();
  // identity reports each buffer: "... pts: 0:00:00.036970244, ... offset: 0, ..."
  std::vector<std::pair<double, long long>> seen;
  for (const auto& line : lines(gst->output())) {
    size_t chain = line.find("chain");
    size_t pts = line.find("pts: ", chain);
    size_t offset = line.find("offset: ", chain);
    if (chain == std::string::npos || pts == std::string::npos || offset == std::string::npos) continue;
    unsigned hours = 0, minutes = 0;
    double seconds = -1;
    long long sequence = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + pts, "pts: %u:%u:%lf", &hours, &minutes, &seconds), 3) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + offset, "offset: %lld", &sequence), 1) << line;
    seen.emplace_back(hours * 3600.0 + minutes * 60.0 + seconds, sequence);
  }
  ASSERT_EQ(seen.size(), size_t{kBuffers}) << gst->output();
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].second, 0) << "buffer " << i << " has no sequence number: no header meta";
    if (i == 0) continue;
    EXPECT_GT(seen[i].first, seen[i - 1].first) << "presentation times go forward";
    EXPECT_GT(seen[i].second, seen[i - 1].second) << "sequence numbers go forward";
  }
}

TEST_F(CameraOnPipeWire, V4L2ApplicationsReadItThroughTheShim) {
  const std::vector<uint8_t> bgra = asBGRA(pictureRGBA());
  auto i420 = cmio::frameLayout(kCVPixelFormatType_420YpCbCr8Planar, kWidth, kHeight);
  ASSERT_TRUE(i420);
  struct Case {
    const char* name;
    std::vector<std::string> formatArguments;  // before -i
    std::vector<std::string> outputArguments;  // after -i
    size_t frameBytes;
  } cases[] = {
      // The camera's own pixels, asked for by name.
      {"bgr0", {"-input_format", "bgr0"}, {}, kFrameBytes},
      // What ffmpeg picks by itself, written out as I420 whatever it was.
      {"ffmpeg's choice", {}, {"-pix_fmt", "yuv420p"}, i420->size},
  };
  constexpr int kFrames = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh node each time: PipeWire 0.3 keeps offering an idle node's last format to the shim.
    ASSERT_NO_FATAL_FAILURE(startLens());
    ASSERT_NO_FATAL_FAILURE(startProducer());
    std::string path = privatePath("v4l2.raw");
    std::vector<std::string> arguments = {findProgram("ffmpeg"), "-nostdin", "-loglevel", "error", "-f", "v4l2"};
    arguments.insert(arguments.end(), c.formatArguments.begin(), c.formatArguments.end());
    arguments.insert(arguments.end(), {"-i", "/dev/video0", "-frames:v", std::to_string(kFrames)});
    arguments.insert(arguments.end(), c.outputArguments.begin(), c.outputArguments.end());
    arguments.insert(arguments.end(), {"-y", "-f", "rawvideo", path});
    auto ffmpeg = spawn(findProgram("pw-v4l2"), arguments);
    ASSERT_EQ(ffmpeg->wait(std::chrono::seconds(60)), 0) << ffmpeg->errors();
    std::vector<uint8_t> frames = readFile(path);
    ASSERT_EQ(frames.size(), c.frameBytes * kFrames) << "1280 x 720 frames";
    const uint8_t* last = frames.data() + c.frameBytes * (kFrames - 1);
    if (c.frameBytes == kFrameBytes) {
      EXPECT_TRUE(std::equal(bgra.begin(), bgra.end(), last)) << "the producer's exact pixels";
    } else {
      Distance distance = yuvDistance(last, *i420, bgra);
      EXPECT_LE(distance.worstLuma, 2.0);
      EXPECT_LE(distance.worstChroma, 3.0);
    }
    producer_.reset();
    stopLens();
  }
}

TEST_F(CameraOnPipeWire, TheCameraRunsWhileAConsumerStreamsAndStopsWhenTheLastLeaves) {
  ASSERT_NO_FATAL_FAILURE(startLens());
  EXPECT_EQ(deviceRunning(), std::optional<bool>(false)) << "a published node alone runs nothing";
  std::vector<std::string> forever = {"-q", "pipewiresrc", "target-object=" + kNodeName, "!",
                                      "video/x-raw,format=BGRx", "!", "fakesink"};
  auto first = spawn(findProgram("gst-launch-1.0"), forever);
  ASSERT_TRUE(waitFor([] { return deviceRunning() == std::optional<bool>(true); })) << first->errors();

  // A second consumer that needs three seconds of frames: it can only
  // finish if the camera keeps running after the first one leaves.
  auto second = spawn(findProgram("gst-launch-1.0"), {"-q", "pipewiresrc", "target-object=" + kNodeName,
                                                      "num-buffers=90", "!", "video/x-raw,format=BGRx", "!", "fakesink"});
  ASSERT_TRUE(waitFor([&] { return session_.linksFrom(kNodeName) == 2; })) << second->errors();
  first->kill(SIGKILL);
  first->wait();
  EXPECT_EQ(second->wait(std::chrono::seconds(60)), 0) << "frames stopped when the first consumer left";

  EXPECT_TRUE(waitFor([] { return deviceRunning() == std::optional<bool>(false); }))
      << "the camera kept running after the last consumer left";
}

TEST_F(CameraOnPipeWire, TheNodeComesBackWhenTheDaemonRestarts) {
  ASSERT_NO_FATAL_FAILURE(startLens());
  session_.stop(SIGKILL);  // as if they crashed
  ASSERT_TRUE(waitFor([&] { return lines(lens_->errors()).size() == 1; })) << lens_->errors();
  EXPECT_NE(lens_->errors().find("lost the PipeWire daemon"), std::string::npos) << lens_->errors();
  ASSERT_TRUE(lens_->running()) << "the lens lives on without the daemon";

  ASSERT_EQ(session_.start(), "");
  ASSERT_TRUE(waitFor([&] { return session_.nodeProperties(kNodeName).has_value(); })) << lens_->errors();
  EXPECT_EQ(grab("BGRx", 3).size(), 3 * kFrameBytes) << "and it streams again; orvanta-lens said: " << lens_->errors();
  auto said = lines(lens_->errors());
  ASSERT_EQ(said.size(), 2u) << lens_->errors();
  EXPECT_NE(said[1].find("reachable again"), std::string::npos) << said[1];
}

// A daemon that dies takes its consumers with it: the camera must not keep
// running for nobody.
TEST_F(CameraOnPipeWire, TheCameraStopsRunningWhenTheDaemonDiesUnderAStreamingConsumer) {
  ASSERT_NO_FATAL_FAILURE(startLens());
  auto consumer = spawn(findProgram("gst-launch-1.0"), {"-q", "pipewiresrc", "target-object=" + kNodeName, "!",
                                                        "video/x-raw,format=BGRx", "!", "fakesink"});
  ASSERT_TRUE(waitFor([] { return deviceRunning() == std::optional<bool>(true); })) << consumer->errors();
  session_.crashDaemon();
  EXPECT_TRUE(waitFor([] { return deviceRunning() == std::optional<bool>(false); }))
      << "the camera kept running with no consumer left; orvanta-lens said: " << lens_->errors();
  ASSERT_TRUE(lens_->running());
  consumer->kill(SIGKILL);
  consumer->wait();
}

// A camera served in this process, so the test can read its publisher's choices.
class LocalCamera {
 public:
  LocalCamera() {
    EXPECT_TRUE(device_->addStream(stream_.get(), nullptr));
    EXPECT_TRUE(provider_->addDevice(device_.get(), nullptr));
  }
  ~LocalCamera() { provider_->removeDevice(device_.get(), nullptr); }
  CMIOExtensionProvider* provider() const { return provider_.get(); }
  static constexpr const char* kUID = "LOCAL-TEST-CAM";

 private:
  class Source final : public testing_support::PermissiveSource {
   public:
    Ref<NSArray> formats() override { return testing_support::bgraFormat(1280, 720); }
  };
  Ref<Source> source_ = makeRef<Source>();
  Ref<DispatchQueue> queue_ = dispatch_queue_create("local.camera", DISPATCH_QUEUE_SERIAL);
  Ref<CMIOExtensionProvider> provider_ = CMIOExtensionProvider::initWithSource(source_, queue_.get());
  Ref<CMIOExtensionDevice> device_ = CMIOExtensionDevice::initWithLocalizedName(
      NSStr("Local Camera"), NSUUID::UUIDWithString("0A0B0C0D-7777-4888-9999-AAAABBBBCCCC"), NSStr(kUID), source_);
  Ref<CMIOExtensionStream> stream_ = CMIOExtensionStream::initWithLocalizedName(
      NSStr("out"), NSUUID::UUID(), CMIOExtensionStreamDirectionSource, CMIOExtensionStreamClockTypeHostTime, source_);
};

// Reconnecting backs off while the daemon stays away; once it is back, the
// next outage starts again from the shortest wait, so a second crash is
// recovered from as quickly as the first.
TEST_F(CameraOnPipeWire, ASecondOutageIsRetriedAsSoonAsTheFirst) {
  LocalCamera camera;
  auto publisher = pipewire::Publisher::start(cmio::ProviderHost::hostWithProvider(camera.provider()));
  ASSERT_TRUE(publisher);
  const std::string node = pipewire::nodeNameForDevice(LocalCamera::kUID);
  ASSERT_TRUE(waitFor([&] { return session_.nodeProperties(node).has_value(); }));
  std::vector<std::chrono::milliseconds> firstWaits;
  for (int outage = 0; outage < 2; ++outage) {
    SCOPED_TRACE("outage " + std::to_string(outage + 1));
    size_t before = publisher->retryDelaysForTesting().size();
    session_.stop(SIGKILL);
    // Long enough away that the waits grow.
    ASSERT_TRUE(waitFor([&] { return publisher->retryDelaysForTesting().size() >= before + 4; }));
    auto waits = publisher->retryDelaysForTesting();
    EXPECT_LT(waits[before], waits[before + 3]) << "the waits grow while the daemon stays away";
    firstWaits.push_back(waits[before]);
    ASSERT_EQ(session_.start(), "");
    ASSERT_TRUE(waitFor([&] { return session_.nodeProperties(node).has_value(); })) << "the node came back";
  }
  EXPECT_EQ(firstWaits[1], firstWaits[0]) << "the second outage began with the wait the first one had grown to";
  publisher.reset();
}

// Without a daemon nothing of the above may change what orvanta-lens does
// for its own readers; it says so in one line.
TEST(CameraWithoutPipeWire, ServesItsReadersAndSaysSoOnce) {
  onlyNotices();
  struct Case {
    const char* name;
    const char* remote;  // PIPEWIRE_REMOTE, or null for unset
    std::string address;
  } cases[] = {
      {"no socket in the runtime directory", nullptr, privatePath("pipewire-0")},
      {"PIPEWIRE_REMOTE names nothing", "absent-daemon", privatePath("absent-daemon")},
  };
  ::unsetenv("PIPEWIRE_RUNTIME_DIR");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.remote ? ::setenv("PIPEWIRE_REMOTE", c.remote, 1) : ::unsetenv("PIPEWIRE_REMOTE");
    auto lens = spawn(binary("orvanta-lens"), {});
    ASSERT_TRUE(waitFor([] { return orvanta::device() != kCMIOObjectUnknown; })) << lens->errors();
    auto reader = spawn(binary("orvanta-capture"), {"--frames", "10", "--timeout", "60"});
    EXPECT_EQ(reader->wait(std::chrono::seconds(60)), 0) << reader->errors();
    ASSERT_TRUE(waitFor([&] { return !lens->errors().empty(); }));
    auto said = lines(lens->errors());
    ASSERT_EQ(said.size(), 1u) << lens->errors();
    EXPECT_EQ(said[0], "PipeWire publisher: no PipeWire daemon at " + c.address +
                           "; the camera is served without PipeWire until one appears");
    lens->kill(SIGTERM);
    lens->wait(std::chrono::seconds(30));
  }
  ::unsetenv("PIPEWIRE_REMOTE");
}

}  // namespace
