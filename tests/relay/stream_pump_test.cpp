// The stream command in process, against an object model of the test's
// making: the ways it ends early, frame buffers that cannot be made, and
// frames the sink's queue does not take.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/Constants.h"
#include "platform/coremedia/CoreMedia.h"
#include "platform/corevideo/CoreVideo.h"
#include "platform/os/os.h"
#include "relay/FramePipe.h"
#include "relay/StreamPump.h"
#include "tests/relay/FakeObjectModel.h"
#include "tests/relay/StatusLines.h"

namespace {

using fake_model::Device;
using fake_model::model;
using relay_testing::expectLines;

// IDs the fake model hands out for the camera and its two streams. Tests compare the recorded
// starts and stops against kSink.
constexpr CMIOObjectID kCamera = 10;
constexpr CMIOStreamID kSource = 20, kSink = 21;

// The device each case installs first. Cases that need a broken camera change the model after this
// install, e.g. by clearing sinks.
Device camera() {
  Device made;
  made.id = kCamera;
  made.uid = orvanta::deviceUID;
  made.sources = {kSource};
  made.sinks = {kSink};
  return made;
}

// RGBA where every pixel differs from its neighbours and each frame from the others.
std::vector<uint8_t> payload(uint8_t tag) {
  std::vector<uint8_t> bytes(orvanta::framePayloadBytes);
  // Byte i of the frame tagged t is (7i + i/4099 + t) mod 256, e.g. bytes 0 to 3 of tag 0 are 0,
  // 7, 14, 21. Distinct tags below 256 therefore differ at every byte.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 4099 + tag);
  return bytes;
}

// `count` whole frames on a descriptor that ends after them, as a host's pipe would.
os::UniqueFd frames(size_t count) {
  // A memfd is seekable, so tests can ask lseek how far the pump read.
  os::UniqueFd fd(::memfd_create("frames", MFD_CLOEXEC));
  EXPECT_TRUE(fd.valid());
  uint8_t header[orvanta::relay::frameHeaderBytes];
  orvanta::relay::writeValidHeader(header);
  for (size_t i = 0; i < count; ++i) {
    auto bytes = payload(static_cast<uint8_t>(i));
    EXPECT_EQ(::write(fd.get(), header, sizeof header), static_cast<ssize_t>(sizeof header));
    EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Rewinding makes the pump start at the first header and reach end of file right after the last
  // frame.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  return fd;
}

struct Outcome {
  int exit;
  std::string output;
};

Outcome stream(int input) {
  testing::internal::CaptureStdout();
  // Runs the command in this process. The captured standard output holds the status lines
  // expectLines checks.
  int exit = orvanta::relay::stream(input);
  return {exit, testing::internal::GetCapturedStdout()};
}

// What the pump enqueued: each frame's pixels as BGRA of its payload, in order.
void expectQueuedFrames(const std::vector<uint8_t>& tags) {
  ASSERT_TRUE(model().queue);
  // The queue must hold exactly one sample per tag. After the loop it is empty, so a later
  // expectNothingLeft() can expect the baseline.
  ASSERT_EQ(CMSimpleQueueGetCount(model().queue.get()), static_cast<int32_t>(tags.size()));
  for (uint8_t tag : tags) {
    // Each dequeued sample is released at the end of its pass, as TearDown does for leftovers.
    auto* sample = static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(model().queue.get())));
    auto rgba = payload(tag);
    CVPixelBufferRef pixel = CMSampleBufferGetImageBuffer(sample);
    ASSERT_TRUE(pixel);
    CVPixelBufferLockBaseAddress(pixel, kCVPixelBufferLock_ReadOnly);
    auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(pixel));
    // Rows are addressed by bytes per row, since a row may be padded past frameWidth * 4 bytes.
    size_t stride = CVPixelBufferGetBytesPerRow(pixel);
    bool same = true;
    // The `&& same` conditions stop both loops at the first pixel that differs.
    for (size_t y = 0; y < orvanta::frameHeight && same; ++y) {
      for (size_t x = 0; x < orvanta::frameWidth && same; ++x) {
        const uint8_t* d = base + y * stride + x * 4;
        const uint8_t* s = &rgba[(y * orvanta::frameWidth + x) * 4];
        // d is BGRA and s is RGBA, so blue and red swap. Pixel 0 of tag 0, RGBA (0, 7, 14, 21),
        // must read back as (14, 7, 0, 21).
        same = d[0] == s[2] && d[1] == s[1] && d[2] == s[0] && d[3] == s[3];
      }
    }
    CVPixelBufferUnlockBaseAddress(pixel, kCVPixelBufferLock_ReadOnly);
    EXPECT_TRUE(same) << "frame " << int(tag) << " is not its payload as BGRA";
    CFRelease(sample);
  }
}

class StreamPump : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_model::install({camera()});
    // Live counts become a baseline; expectNothingLeft compares differences from it, not absolute
    // numbers.
    pixels_ = CVPixelBufferLiveCountForTesting();
    samples_ = CMSampleBufferLiveCountForTesting();
  }
  void TearDown() override {
    // Failure injections are reset so a case that did not consume its count cannot fail the next
    // test.
    CMFormatDescriptionFailNextCreatesForTesting(0);
    CMSampleBufferFailNextCreatesForTesting(0);
    // Samples still queued are released before the empty model is installed.
    if (model().queue) {
      while (const void* left = CMSimpleQueueDequeue(model().queue.get())) CFRelease(static_cast<CFTypeRef>(left));
    }
    fake_model::install({});
  }
  // Nothing the run made outlives it, but what the queue holds.
  void expectNothingLeft(long queued = 0) {
    // Each queued sample holds one pixel buffer, so both counts rise by `queued`.
    EXPECT_EQ(CMSampleBufferLiveCountForTesting(), samples_ + queued);
    EXPECT_EQ(CVPixelBufferLiveCountForTesting(), pixels_ + queued);
    if (model().queue) {
      // A retain count of 1 means only the model still holds the queue.
      EXPECT_EQ(model().queue->retainCount(), 1) << "the pump gives its queue reference back";
    }
  }
  long pixels_ = 0;
  long samples_ = 0;
};

TEST_F(StreamPump, EndsBeforeReadingWhenTheSinkCannotBeUsed) {
  // Each arrange breaks the freshly installed model in one way. `started` says whether the pump
  // got as far as asking the sink to start.
  struct Case {
    const char* name;
    void (*arrange)();
    int exit;
    const char* state;
    const char* message;
    bool started;
  } cases[] = {
      {"no device", [] { fake_model::install({}); }, 2, "not-installed", "Camera device does not enumerate.", false},
      // Installed and serving, with every connection in use: busy, not missing.
      {"no device, the service refused us",
       [] {
         // An empty device list with a refusal gives exit 3 and "unavailable", where an empty list
         // alone gives exit 2 and "not-installed".
         fake_model::install({});
         model().serviceRefusal = "too many connections (the camera service serves 32)";
       },
       3, "unavailable", "Camera service refused the connection: too many connections (the camera service serves 32).",
       false},
      {"no sink stream", [] { model().devices.front().sinks.clear(); }, 3, "unavailable",
       "Camera producer sink does not enumerate.", false},
      {"queue refused", [] { model().copyQueueStatus = kCMIOHardwareBadStreamError; }, 3, "unavailable",
       "Cannot open camera producer queue.", false},
      {"no queue given", [] { model().copyQueueGivesNothing = true; }, 3, "unavailable",
       "Cannot open camera producer queue.", false},
      {"start refused", [] { model().startStatus = kCMIOHardwareIllegalOperationError; }, 3, "unavailable",
       "Cannot start camera producer sink.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reinstalled per case so one case's breakage does not carry into the next.
    fake_model::install({camera()});
    c.arrange();
    os::UniqueFd input = frames(1);
    Outcome run = stream(input.get());
    EXPECT_EQ(run.exit, c.exit);
    expectLines(run.output, {{c.state, c.message}});
    // An offset still at 0 shows the pump read no byte of input before giving up.
    EXPECT_EQ(::lseek(input.get(), 0, SEEK_CUR), 0) << "no frame is read";
    // Only "start refused" records a start, and even then no stop is expected.
    EXPECT_EQ(model().starts.size(), c.started ? 1u : 0u);
    EXPECT_TRUE(model().stops.empty()) << "nothing started, nothing to stop";
    expectNothingLeft();
  }
}

// Read by the injected memfdCreate, a lambda with no captures.
std::atomic<bool> gFailMemfd{false};

TEST_F(StreamPump, ExitsFiveWithAnErrorLineWhenAFrameBufferCannotBeMade) {
  struct Case {
    const char* name;
    void (*arrange)();
  } cases[] = {
      {"no memory for the pixels", [] { gFailMemfd = true; }},
      {"no format description", [] { CMFormatDescriptionFailNextCreatesForTesting(1); }},
      {"no sample buffer", [] { CMSampleBufferFailNextCreatesForTesting(1); }},
  };
  // A copy of the real calls with only memfdCreate replaced. It forwards to the real call while
  // the flag is clear.
  os::Calls noMemfd = os::systemCalls();
  noMemfd.memfdCreate = [](const char* name, unsigned int flags) {
    if (gFailMemfd) {
      errno = ENOMEM;
      return -1;
    }
    return os::systemCalls().memfdCreate(name, flags);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_model::install({camera()});
    // Two frames are available, yet the expected lines show the run ends at the first, and the
    // failed frame is not counted as dropped.
    os::UniqueFd input = frames(2);
    CVSurfaceCacheFlushForTesting();  // a recycled surface would need no memfd
    // The injected calls stay in force until the end of this case.
    os::ScopedCalls inject(noMemfd);
    c.arrange();
    Outcome run = stream(input.get());
    // Cleared as soon as the run returns, so only the run sees failing memfds.
    gFailMemfd = false;
    EXPECT_EQ(run.exit, 5);
    expectLines(run.output, {{"streaming", "Producer sink opened."}, {"error", "Producer stopped; 0 frames dropped."}});
    EXPECT_EQ(model().stops, std::vector<CMIOStreamID>{kSink}) << "the sink is stopped once";
    expectQueuedFrames({});
    expectNothingLeft();
  }
}

TEST_F(StreamPump, FramesTheQueueHasNoRoomForOrRefusesAreCountedAsDropped) {
  // Three frames per case: capacity 4 takes all of them, and capacity 1 takes frame 0 and drops
  // frames 1 and 2 as full.
  struct Case {
    const char* name;
    int32_t capacity;
    std::vector<uint8_t> queued;
    const char* final;
  } cases[] = {
      {"room for all", 4, {0, 1, 2}, "Producer stopped; 0 frames dropped."},
      {"full after the first", 1, {0}, "Producer stopped; 2 frames dropped."},
      // A capacity of 0 never counts as full, so each frame is made and the queue refuses it.
      {"queue refuses every frame", 0, {}, "Producer stopped; 3 frames dropped."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_model::install({camera()});
    model().queueCapacity = c.capacity;
    os::UniqueFd input = frames(3);
    Outcome run = stream(input.get());
    EXPECT_EQ(run.exit, 0);
    expectLines(run.output, {{"streaming", "Producer sink opened."}, {"stopped", c.final}});
    EXPECT_EQ(model().starts, std::vector<CMIOStreamID>{kSink});
    EXPECT_EQ(model().stops, std::vector<CMIOStreamID>{kSink});
    // Before draining, exactly one sample and one pixel buffer per queued frame outlive the run,
    // held by the queue. After expectQueuedFrames releases them, the baseline must hold.
    expectNothingLeft(static_cast<long>(c.queued.size()));
    expectQueuedFrames(c.queued);
    expectNothingLeft();
  }
}

TEST_F(StreamPump, AHeaderOfAnotherSizeIsDescribedOnStandardError) {
  os::UniqueFd input(::memfd_create("frames", MFD_CLOEXEC));
  // A valid magic with a 640x480 frame of 640 * 480 * 4 = 1228800 bytes. The expected size is 1280
  // * 720 * 4 = 3686400.
  const uint32_t fields[] = {orvanta::relay::frameMagic, 640, 480, 640 * 480 * 4};
  ASSERT_EQ(::write(input.get(), fields, sizeof fields), static_cast<ssize_t>(sizeof fields));
  ASSERT_EQ(::lseek(input.get(), 0, SEEK_SET), 0);
  testing::internal::CaptureStderr();
  Outcome run = stream(input.get());
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(run.exit, 4);
  // Standard output keeps its usual status line. The size details go only to standard error.
  EXPECT_NE(run.output.find("Invalid or truncated frame header."), std::string::npos) << "the status line is kept";
  EXPECT_NE(said.find("1280x720, 3686400 payload bytes; got magic 0x4F525631, 640x480, 1228800 payload bytes"),
            std::string::npos)
      << said;
}

// A full queue asks whether the camera is gone for good; only a model that
// says so ends the stream, as a failure, with the rest of the input unread.
TEST_F(StreamPump, ACameraGoneForGoodEndsTheStreamAtAFullQueueWithExitThree) {
  // With capacity 1 and three frames, frame 0 is queued and frames 1 and 2 are refused. "camera
  // alive" reads the property twice and drops both. "camera gone" stops at frame 1 after one read,
  // with two frames read and the refused frame not counted as dropped.
  struct Case {
    const char* name;
    std::optional<uint32_t> alive;
    int exit;
    std::vector<std::pair<std::string, std::string>> lines;
    size_t framesRead;
    int aliveReads;  // once per refused frame, never per frame taken
  } cases[] = {
      {"model without the property", std::nullopt, 0,
       {{"streaming", "Producer sink opened."}, {"stopped", "Producer stopped; 2 frames dropped."}}, 3, 0},
      {"camera alive", 1, 0, {{"streaming", "Producer sink opened."}, {"stopped", "Producer stopped; 2 frames dropped."}}, 3, 2},
      {"camera gone", 0, 3,
       {{"streaming", "Producer sink opened."},
        {"error", "Camera device went away."},
        {"error", "Producer stopped; 0 frames dropped."}},
       2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_model::install({camera()});
    model().queueCapacity = 1;
    // nullopt leaves the property out of the model, so the pump never reads it.
    model().alive = c.alive;
    os::UniqueFd input = frames(3);
    Outcome run = stream(input.get());
    EXPECT_EQ(run.exit, c.exit);
    expectLines(run.output, c.lines);
    // Bytes consumed are whole frames, e.g. two frames read means 2 * (header + payload).
    EXPECT_EQ(::lseek(input.get(), 0, SEEK_CUR),
              static_cast<off_t>(c.framesRead * (orvanta::relay::frameHeaderBytes + orvanta::framePayloadBytes)));
    EXPECT_EQ(model().aliveReads, c.aliveReads);
    EXPECT_EQ(model().stops, std::vector<CMIOStreamID>{kSink});
    // In every case only frame 0 reached the queue.
    expectQueuedFrames({0});
    expectNothingLeft();
  }
}

}  // namespace
