// The whole video path between real processes: orvanta-lens, orvanta-relay
// and orvanta-capture, in this test's private runtime directory, each run
// under a watchdog.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/Constants.h"
#include "platform/cmio/CMIOExtension.h"
#include "platform/camerasystem/host/ProviderHost.h"
#include "platform/cmio/CMIOHardware.h"
#include "platform/camerasystem/transport/Runtime.h"
#include "platform/camerasystem/service/Service.h"
#include "platform/camerasystem/transport/Wire.h"
#include "common/Discovery.h"
#include "relay/FramePipe.h"
#include "tests/relay/StatusLines.h"
#include "tests/support/Process.h"
#include "tests/support/Streaming.h"
#include "tests/support/TestSupport.h"

namespace {

using testing_support::binary;
using testing_support::Child;
using testing_support::Feeder;
using nlohmann::json;
using relay_testing::expectLines;
using relay_testing::statusLines;

constexpr size_t kFrameBytes = orvanta::framePayloadBytes;

std::vector<uint8_t> frameHeader() {
  std::vector<uint8_t> bytes(orvanta::relay::frameHeaderBytes);
  orvanta::relay::writeValidHeader(bytes.data());
  return bytes;
}

// A payload whose every pixel tells where it is: R = x, G = y, B = x + y, A = 255 - x (mod 256) + tag.
std::vector<uint8_t> patternPayload(uint8_t tag) {
  std::vector<uint8_t> payload(kFrameBytes);
  for (size_t y = 0; y < orvanta::frameHeight; ++y) {
    for (size_t x = 0; x < orvanta::frameWidth; ++x) {
      uint8_t* p = &payload[(y * orvanta::frameWidth + x) * 4];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>(x + y + tag);
      p[3] = static_cast<uint8_t>(255 - x);
    }
  }
  return payload;
}

std::vector<uint8_t> asBGRA(const std::vector<uint8_t>& rgba) {
  std::vector<uint8_t> bgra(rgba.size());
  for (size_t i = 0; i < rgba.size(); i += 4) {
    bgra[i] = rgba[i + 2];
    bgra[i + 1] = rgba[i + 1];
    bgra[i + 2] = rgba[i];
    bgra[i + 3] = rgba[i + 3];
  }
  return bgra;
}

bool isPlaceholder(const uint8_t* frame) {
  for (size_t i = 0; i < kFrameBytes; i += orvanta::bytesPerPixel) {
    if (std::memcmp(frame + i, orvanta::placeholderBGRA.data(), orvanta::placeholderBGRA.size()) != 0) return false;
  }
  return true;
}

std::vector<uint8_t> placeholderFrame() {
  std::vector<uint8_t> frame(kFrameBytes);
  for (size_t i = 0; i < kFrameBytes; i += orvanta::bytesPerPixel) {
    std::memcpy(&frame[i], orvanta::placeholderBGRA.data(), orvanta::placeholderBGRA.size());
  }
  return frame;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

std::string temporaryPath(const std::string& name) {
  return std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + name;
}

// Whether the rows of a locked BGRA frame hold exactly `packed` (rows of 1280 pixels, no padding).
bool rowsEqual(const uint8_t* base, size_t stride, const std::vector<uint8_t>& packed) {
  size_t row = orvanta::frameWidth * orvanta::bytesPerPixel;
  for (size_t y = 0; y < orvanta::frameHeight; ++y) {
    if (std::memcmp(base + y * stride, packed.data() + y * row, row) != 0) return false;
  }
  return true;
}

// Reads the camera's source stream in this process, as an application
// would, on a thread of its own so that it keeps up with the camera while
// the test waits for other processes; counts the frames equal to `wanted`.
class Reader {
 public:
  explicit Reader(std::vector<uint8_t> wantedBGRA) : wanted_(std::move(wantedBGRA)) {}
  ~Reader() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (started_) CMIODeviceStopStream(device_, source_);
    if (queue_) {
      while (const void* left = CMSimpleQueueDequeue(queue_)) CFRelease(static_cast<CFTypeRef>(left));
      CFRelease(queue_);
    }
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool start() {
    device_ = orvanta::device();
    source_ = device_ ? orvanta::findSourceStream(device_) : kCMIOObjectUnknown;
    if (!source_ || CMIOStreamCopyBufferQueue(source_, nullptr, nullptr, &queue_) != 0 || !queue_) return false;
    started_ = CMIODeviceStartStream(device_, source_) == 0;
    if (started_) thread_ = std::thread([this] { run(); });
    return started_;
  }
  size_t frames() const { return frames_; }
  size_t wanted() const { return matching_; }
  size_t placeholders() const { return placeholders_; }

 private:
  void run() {
    while (!stopping_) {
      auto* sample = static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(queue_)));
      if (!sample) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      CVPixelBufferRef pixel = CMSampleBufferGetImageBuffer(sample);
      CVPixelBufferLockBaseAddress(pixel, kCVPixelBufferLock_ReadOnly);
      auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(pixel));
      bool same = rowsEqual(base, CVPixelBufferGetBytesPerRow(pixel), wanted_);
      bool placeholder = rowsEqual(base, CVPixelBufferGetBytesPerRow(pixel), placeholder_);
      CVPixelBufferUnlockBaseAddress(pixel, kCVPixelBufferLock_ReadOnly);
      CFRelease(sample);
      if (same) ++matching_;
      if (placeholder) ++placeholders_;
      ++frames_;
    }
  }

  std::vector<uint8_t> wanted_;
  std::vector<uint8_t> placeholder_ = placeholderFrame();
  CMIODeviceID device_ = kCMIOObjectUnknown;
  CMIOStreamID source_ = kCMIOObjectUnknown;
  CMSimpleQueueRef queue_ = nullptr;
  bool started_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> frames_{0};
  std::atomic<size_t> matching_{0};
  std::atomic<size_t> placeholders_{0};
  std::thread thread_;
};

constexpr const char* kOtherUID = "0F0E0D0C-0B0A-4908-8706-050403020100";

// Another provider, served from this test process: one device with another
// UID, a source and a sink stream, counting the starts it is asked for.
class OtherProvider final : public testing_support::PermissiveSource {
 public:
  std::atomic<int> starts{0};

  bool startStreamAndReturnError(NSErrorOut) override { return ++starts, true; }
};

struct OtherCamera {
  Ref<OtherProvider> source = makeRef<OtherProvider>();
  Ref<DispatchQueue> queue = dispatch_queue_create("other.provider", DISPATCH_QUEUE_SERIAL);
  Ref<CMIOExtensionProvider> provider = CMIOExtensionProvider::initWithSource(source, queue.get());
  Ref<CMIOExtensionDevice> device = CMIOExtensionDevice::initWithLocalizedName(
      NSStr("Other Camera"), NSUUID::UUIDWithString(kOtherUID), NSStr(kOtherUID), source);

  OtherCamera() {
    for (auto direction : {CMIOExtensionStreamDirectionSource, CMIOExtensionStreamDirectionSink}) {
      auto stream = CMIOExtensionStream::initWithLocalizedName(NSStr("other"), NSUUID::UUID(), direction,
                                                               CMIOExtensionStreamClockTypeHostTime, source);
      EXPECT_TRUE(device->addStream(stream.get(), nullptr));
    }
    EXPECT_TRUE(provider->addDevice(device.get(), nullptr));
    CMIOExtensionProvider::startServiceWithProvider(provider.get());
  }
  ~OtherCamera() {
    CMIOExtensionProvider::stopServiceWithProvider(provider.get());
    provider->removeDevice(device.get(), nullptr);
  }
};

// One frame as a new reader gets it, or nothing if the reader failed.
std::vector<uint8_t> captureOne(const std::string& path) {
  Child reader(binary("orvanta-capture"), {"--frames", "1", "--raw", path, "--timeout", "30"});
  if (reader.wait() != 0) return {};
  return readFile(path);
}

using VideoPath = testing_support::LensTest;

TEST_F(VideoPath, StatusSaysNotInstalledWithoutTheExtensionAndReadyWithIt) {
  Child before(binary("orvanta-relay"), {"status"});
  EXPECT_EQ(before.wait(), 0);
  expectLines(before, {{"not-installed", "Camera device does not enumerate; signed host activation is required."}});
  startLens();
  Child after(binary("orvanta-relay"), {});
  EXPECT_EQ(after.wait(), 0);
  expectLines(after, {{"ready", "Camera device enumerates."}});
}

TEST_F(VideoPath, StreamWithoutTheExtensionExitsTwo) {
  Child relay(binary("orvanta-relay"), {"stream"});
  EXPECT_EQ(relay.wait(), 2);
  expectLines(relay, {{"not-installed", "Camera device does not enumerate."}});
}

// A camera service whose every connection is in use turns a new client away
// with the reason; the relay and the capture tool say so, not that the camera
// is not installed (which would send the user to install it again).
TEST_F(VideoPath, ABusyCameraServiceIsReportedWithItsReasonNotAsUninstalled) {
  OtherCamera busy;  // serves at this process's socket too, but only through its own service below
  CMIOExtensionProvider::stopServiceWithProvider(busy.provider.get());
  cmio::Service::Limits limits;
  limits.connections = 1;
  auto service = cmio::Service::start(cmio::ProviderHost::hostWithProvider(busy.provider.get()), limits);
  ASSERT_TRUE(service.ok());
  // The one slot, held by a reader that streams.
  auto sockets = cmio::runtime::liveProviderSockets();
  ASSERT_EQ(sockets.size(), 1u);
  auto connected = cmio::runtime::connectProvider(sockets[0]);
  ASSERT_TRUE(connected.ok());
  os::UniqueFd reader = std::move(connected.value());
  timeval limit{20, 0};
  ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ASSERT_TRUE(cmio::wire::greetProvider(reader.get()));
  Ref<NSArray> streams = busy.device->streams();
  auto* source = static_cast<CMIOExtensionStream*>(streams->objects().front().get());
  ASSERT_TRUE(cmio::wire::send(reader.get(), cmio::wire::StartStream{1, source->streamID()->bytes()}));
  cmio::wire::Message reply;
  ASSERT_EQ(cmio::wire::receive(reader.get(), reply), cmio::wire::ReceiveResult::message);

  const std::string busyLine = "Camera service refused the connection: too many connections (the camera service serves 1).";
  Child relay(binary("orvanta-relay"), {"stream"});
  EXPECT_EQ(relay.wait(), 3);
  expectLines(relay, {{"unavailable", busyLine}});
  Child status(binary("orvanta-relay"), {"status"});
  EXPECT_EQ(status.wait(), 0);
  expectLines(status, {{"unavailable", busyLine}});
  Child capture(binary("orvanta-capture"), {"--frames", "1", "--timeout", "5"});
  EXPECT_EQ(capture.wait(), 3);
  EXPECT_NE(capture.errors().find("the camera service refused the connection: too many connections"), std::string::npos)
      << capture.errors();
}

TEST_F(VideoPath, AnotherProvidersDeviceIsNeverTakenForTheCamera) {
  OtherCamera other;
  CMIODeviceID otherDevice = orvanta::deviceWithUID(kOtherUID);
  ASSERT_NE(otherDevice, kCMIOObjectUnknown) << "this process serves another device";
  EXPECT_EQ(CMIODeviceGetProviderPID(otherDevice), ::getpid());
  EXPECT_EQ(orvanta::device(), kCMIOObjectUnknown);
  Child status(binary("orvanta-relay"), {"status"});
  EXPECT_EQ(status.wait(), 0);
  expectLines(status, {{"not-installed", "Camera device does not enumerate; signed host activation is required."}});
  Child refused(binary("orvanta-relay"), {"stream"});
  EXPECT_EQ(refused.wait(), 2);
  expectLines(refused, {{"not-installed", "Camera device does not enumerate."}});

  // With both providers running, each UID finds its own provider's device.
  startLens();
  CMIODeviceID camera = orvanta::device();
  ASSERT_NE(camera, kCMIOObjectUnknown);
  EXPECT_EQ(CMIODeviceGetProviderPID(camera), lens_->pid());
  EXPECT_EQ(CMIODeviceGetProviderPID(orvanta::deviceWithUID(kOtherUID)), ::getpid());

  // A producer's frame reaches the camera's readers; the other provider starts nothing.
  auto payload = patternPayload(4);
  Reader reader(asBGRA(payload));
  ASSERT_TRUE(reader.start());
  Child relay(binary("orvanta-relay"), {"stream"});
  Feeder host(relay, payload);
  EXPECT_TRUE(testing_support::waitUntil([&] { return reader.wanted() > 0; }))
      << "the camera shows the frame; " << reader.frames() << " other frames came";
  host.stop();
  EXPECT_EQ(relay.wait(), 0);
  expectLines(relay, {{"streaming", "Producer sink opened."}, {"stopped", ""}});
  EXPECT_EQ(other.source->starts, 0);
}

TEST_F(VideoPath, SecondExtensionExitsOneWhileTheFirstRuns) {
  startLens();
  Child second(binary("orvanta-lens"), {});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.output(), "") << "the extension reports nothing";
}

// A runtime directory the camera system must not use ends the extension
// with status 1 and one line that says why.
TEST(LensRefusal, ARefusedRuntimeDirectoryEndsTheExtensionWithItsReason) {
  namespace fs = std::filesystem;
  const std::string base = std::getenv("XDG_RUNTIME_DIR");
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> prepare;
    std::string runtime;  // XDG_RUNTIME_DIR for the extension
    std::string reason;   // before the directory's path, at the end of the line
  };
  const std::string longer = base + "/" + std::string(90, 'l');
  std::vector<Case> cases = {
      {"open to the group and others",
       [](const std::string& dir) {
         fs::create_directories(dir);
         fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
       },
       base + "/mode", "open to other users: "},
      {"a symlink to a private directory",
       [&](const std::string& dir) {
         fs::create_directories(base + "/elsewhere");
         fs::permissions(base + "/elsewhere", fs::perms::owner_all);
         fs::create_directories(fs::path(dir).parent_path());
         fs::create_directory_symlink(base + "/elsewhere", dir);
       },
       base + "/symlink", "not a directory: "},
      {"a file", [](const std::string& dir) {
         fs::create_directories(fs::path(dir).parent_path());
         std::ofstream(dir) << "";
       }, base + "/file", "not a directory: "},
      {"too long for a socket path",
       [](const std::string& dir) { fs::create_directories(fs::path(dir).parent_path()); }, longer,
       "runtime directory too long for socket paths"},
  };
  if (::getuid() == 0) {
    cases.push_back({"another user's",
                     [](const std::string& dir) {
                       fs::create_directories(dir);
                       fs::permissions(dir, fs::perms::owner_all);
                       ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
                     },
                     base + "/owner", "owned by another user: "});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = c.runtime + "/orvanta-camera";
    c.prepare(dir);
    ::setenv("XDG_RUNTIME_DIR", c.runtime.c_str(), 1);
    Child lens(binary("orvanta-lens"), {});
    int status = lens.wait(std::chrono::seconds(30));
    ::setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
    EXPECT_EQ(status, 1);
    const std::string& said = lens.errors();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("refused: "), std::string::npos) << said;
    EXPECT_NE(said.find(c.reason), std::string::npos) << said;
    EXPECT_TRUE(said.ends_with(dir + "\n")) << "names the directory: " << said;
  }
}

TEST_F(VideoPath, FramesReachAReaderAsBGRAThenThePlaceholderOnceTheyAreStale) {
  startLens();
  auto payload = patternPayload(0);
  auto expected = asBGRA(payload);
  // A reader that stays across the producer's end keeps the camera ticking,
  // so only the frame's age can bring the placeholder back.
  Reader staying(expected);
  ASSERT_TRUE(staying.start());
  Child relay(binary("orvanta-relay"), {"stream"});
  ASSERT_TRUE(relay.waitForLines(1));
  // The host keeps streaming while the first reader reads.
  Feeder host(relay, payload);
  std::string live = temporaryPath("live.raw");
  Child reader(binary("orvanta-capture"), {"--frames", "30", "--raw", live, "--timeout", "60"});
  int readerExit = reader.wait();
  bool stayingSawTheFrame = testing_support::waitUntil([&] { return staying.wanted() > 0; });
  host.stop();
  ASSERT_EQ(readerExit, 0) << reader.errors();
  ASSERT_TRUE(stayingSawTheFrame);
  EXPECT_EQ(relay.wait(), 0);
  expectLines(relay, {{"streaming", "Producer sink opened."}, {"stopped", ""}});
  EXPECT_EQ(relay.errors().find("is back"), std::string::npos) << "the relay's connection dropped:\n" << relay.errors();
  EXPECT_EQ(json::parse(reader.outputLines().back())["reattached"], 0) << reader.output();

  auto frames = readFile(live);
  ASSERT_EQ(frames.size(), 30 * kFrameBytes);
  size_t shown = 0;
  for (size_t i = 0; i < 30; ++i) {
    const uint8_t* frame = frames.data() + i * kFrameBytes;
    if (std::equal(expected.begin(), expected.end(), frame)) {
      ++shown;
    } else {
      EXPECT_TRUE(isPlaceholder(frame)) << "frame " << i << " is neither the host's frame nor the placeholder";
    }
  }
  EXPECT_GE(shown, 1u) << "the host's frame reaches the reader, byte for byte";

  // The producer is gone; once its last frame is half a second old, only the placeholder.
  size_t placeholders = staying.placeholders();
  ASSERT_TRUE(testing_support::waitUntil([&] { return staying.placeholders() > placeholders; },
                                         std::chrono::seconds(60)))
      << "the stale frame gives way to the placeholder";
  std::string later = temporaryPath("later.raw");
  Child after(binary("orvanta-capture"), {"--frames", "5", "--raw", later, "--timeout", "60"});
  ASSERT_EQ(after.wait(), 0) << after.errors();
  auto stale = readFile(later);
  ASSERT_EQ(stale.size(), 5 * kFrameBytes);
  for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(isPlaceholder(stale.data() + i * kFrameBytes)) << "frame " << i;
}

TEST_F(VideoPath, SecondProducerIsRefusedAndAKilledProducerIsForgottenAtOnce) {
  startLens();
  Child first(binary("orvanta-relay"), {"stream"});
  ASSERT_TRUE(first.waitForLines(1));
  Child second(binary("orvanta-relay"), {"stream"});
  EXPECT_EQ(second.wait(), 3);
  expectLines(second, {{"unavailable", "Cannot start camera producer sink."}});
  // The camera's log says why, once.
  const std::string refusal = "the sink stream \"Orvanta Producer\" not started for pid " +
                              std::to_string(second.pid()) + ": the camera did not authorize this client";
  EXPECT_TRUE(testing_support::waitUntil([&] { return lens_->errors().find(refusal) != std::string::npos; }))
      << lens_->errors();

  first.kill(SIGKILL);
  first.wait();
  // Served before the third producer's frame arrives, a reader sees it while it is fresh.
  auto payload = patternPayload(1);
  Reader reader(asBGRA(payload));
  ASSERT_TRUE(reader.start());
  Child third(binary("orvanta-relay"), {"stream"});
  auto header = frameHeader();
  ASSERT_TRUE(third.write(header.data(), header.size()));
  ASSERT_TRUE(third.write(payload.data(), payload.size()));
  // The input stays open until then: stopping the sink drops a frame the camera has not taken yet.
  EXPECT_TRUE(testing_support::waitUntil([&] { return reader.wanted() > 0; }))
      << "the third producer's frame is shown; " << reader.frames() << " other frames came";
  third.closeInput();
  EXPECT_EQ(third.wait(), 0);
  expectLines(third, {{"streaming", "Producer sink opened."}, {"stopped", "Producer stopped; 0 frames dropped."}});
}

TEST_F(VideoPath, BrokenInputEndsWithTheExactLinesAndExitFour) {
  startLens();
  auto header = frameHeader();
  // 640 x 480 with a matching payload length.
  std::vector<uint8_t> otherSize;
  for (uint32_t field : {orvanta::relay::frameMagic, 640u, 480u, 640u * 480u * 4u}) {
    for (int shift = 0; shift < 32; shift += 8) otherSize.push_back(static_cast<uint8_t>(field >> shift));
  }
  std::vector<uint8_t> frame(header);
  frame.resize(header.size() + kFrameBytes, 7);

  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    const char* message;
    const char* final;
  } cases[] = {
      {"ends inside a header", [&] { auto b = frame; b.insert(b.end(), header.begin(), header.begin() + 5); return b; }(),
       "Invalid or truncated frame header.", "Producer stopped; 0 frames dropped."},
      {"ends right after a header", header, "Truncated frame payload.", "Producer stopped; 0 frames dropped."},
      {"header for another size", otherSize, "Invalid or truncated frame header.",
       "Producer stopped; 0 frames dropped."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child relay(binary("orvanta-relay"), {"stream"});
    ASSERT_TRUE(relay.write(c.input.data(), c.input.size()));
    relay.closeInput();
    EXPECT_EQ(relay.wait(), 4);
    expectLines(relay, {{"streaming", "Producer sink opened."}, {"error", c.message}, {"error", c.final}});
  }
}

TEST_F(VideoPath, HostWritingFasterThanTheCameraGetsDropsCounted) {
  startLens();
  Child relay(binary("orvanta-relay"), {"stream"});
  ASSERT_TRUE(relay.waitForLines(1)) << relay.errors();  // the sink is open
  auto header = frameHeader();
  auto payload = patternPayload(2);
  // A camera that takes nothing while the host writes is slower than the host
  // however slow this machine is (a sanitizer build converts fewer than 30
  // frames a second): the sink's queue fills and every later frame is dropped.
  lens_->kill(SIGSTOP);
  int written = 0;
  while (written < 60 && relay.write(header.data(), header.size()) && relay.write(payload.data(), payload.size())) {
    ++written;
  }
  lens_->kill(SIGCONT);  // stopping the stream asks the camera
  ASSERT_EQ(written, 60) << relay.errors();
  relay.closeInput();
  EXPECT_EQ(relay.wait(), 0);
  auto lines = statusLines(relay);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["state"], "stopped");
  unsigned long long dropped = 0;
  ASSERT_EQ(std::sscanf(lines[1]["message"].get<std::string>().c_str(), "Producer stopped; %llu frames dropped.",
                        &dropped),
            1);
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, 60u);
}

TEST_F(VideoPath, TheExtensionLogsWhereItServesItsDeviceEachClientAndEachStream) {
  startLens();
  Child reader(binary("orvanta-capture"), {"--frames", "10", "--timeout", "30"});
  ASSERT_EQ(reader.wait(), 0) << reader.errors();
  std::string pid = std::to_string(reader.pid());
  ASSERT_TRUE(testing_support::waitUntil(
      [&] { return lens_->errors().find("pid " + pid + " disconnected") != std::string::npos; }))
      << lens_->errors();
  const std::string said = lens_->errors();
  size_t at = 0;
  for (const std::string& expected :
       {std::string("camera service: serves at ") + std::getenv("XDG_RUNTIME_DIR"),
        std::string("camera service: publishes the device \"Orvanta Camera\" ("),
        "camera service: pid " + pid + " (uid " + std::to_string(::getuid()) + ") connected",
        "camera service: the source stream \"Orvanta Camera\" started for pid " + pid,
        "camera service: the source stream \"Orvanta Camera\" stopped for pid " + pid,
        "camera service: pid " + pid + " disconnected"}) {
    size_t found = said.find(expected, at);
    ASSERT_NE(found, std::string::npos) << "\"" << expected << "\" after offset " << at << " in:\n" << said;
    at = found + expected.size();
  }
}

TEST_F(VideoPath, TheRelayWidensItsInputPipeSoAFrameCrossesInFewTurns) {
  startLens();
  long allowed = 0;
  std::ifstream("/proc/sys/fs/pipe-max-size") >> allowed;
  ASSERT_GT(allowed, 0);
  Child relay(binary("orvanta-relay"), {"stream"});
  ASSERT_TRUE(relay.waitForLines(1));
  EXPECT_GE(::fcntl(relay.input(), F_GETPIPE_SZ), std::min(allowed, 1L << 20));
  relay.closeInput();
  EXPECT_EQ(relay.wait(), 0);
}

TEST_F(VideoPath, TwoReadersAreServedAtOnce) {
  // How many ticks each reader keeps up with is a matter of machine speed,
  // measured by bench/pipeline.sh; here both must be served side by side,
  // each with the producer's frames.
  startLens();
  auto payload = patternPayload(3);
  auto expected = asBGRA(payload);
  Child relay(binary("orvanta-relay"), {"stream"});
  ASSERT_TRUE(relay.waitForLines(1));
  Feeder host(relay, payload);
  std::string probe = temporaryPath("probe.raw");
  ASSERT_TRUE(testing_support::waitUntil([&] { return captureOne(probe) == expected; }, std::chrono::seconds(60)))
      << "the camera shows the producer's frame before the readers start";

  // Each reader runs until it is interrupted and says every 0.2 s how many
  // frames it has received.
  std::string paths[] = {temporaryPath("a.raw"), temporaryPath("b.raw")};
  auto reader = [&](const std::string& path) {
    return std::make_unique<Child>(binary("orvanta-capture"), std::vector<std::string>{"--frames", "0", "--duration", "60",
                                                                                      "--report-every", "0.2", "--raw", path});
  };
  auto received = [](Child& child) {
    auto lines = child.outputLines();
    return lines.empty() ? -1L : json::parse(lines.back())["received"].get<long>();
  };
  auto a = reader(paths[0]);
  ASSERT_TRUE(testing_support::waitUntil([&] { return received(*a) > 0; }, std::chrono::seconds(30))) << a->errors();
  auto b = reader(paths[1]);
  ASSERT_TRUE(testing_support::waitUntil([&] { return received(*b) > 0; }, std::chrono::seconds(30))) << b->errors();
  // From here on both have been served; each must go on receiving while the
  // other does, not wait for it to end.
  long since[] = {received(*a), received(*b)};
  EXPECT_TRUE(testing_support::waitUntil([&] { return received(*a) > since[0] && received(*b) > since[1]; },
                                         std::chrono::seconds(30)))
      << "a: " << since[0] << " then " << received(*a) << ", b: " << since[1] << " then " << received(*b);
  EXPECT_TRUE(a->running() && b->running()) << "both ran throughout";
  a->kill(SIGINT);
  b->kill(SIGINT);
  int exits[] = {a->wait(), b->wait()};
  host.stop();
  EXPECT_EQ(relay.wait(), 0);
  expectLines(relay, {{"streaming", "Producer sink opened."}, {"stopped", ""}});
  EXPECT_EQ(relay.errors().find("is back"), std::string::npos) << relay.errors();
  Child* readers[] = {a.get(), b.get()};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(paths[i]);
    ASSERT_EQ(exits[i], 0) << readers[i]->errors();
    json summary = json::parse(readers[i]->outputLines().back());
    EXPECT_EQ(summary["reattached"], 0) << summary;
    size_t count = summary["frames"].get<size_t>();
    EXPECT_GT(count, static_cast<size_t>(since[i]));
    auto frames = readFile(paths[i]);
    ASSERT_EQ(frames.size(), count * kFrameBytes);
    size_t shown = 0;
    for (size_t f = 0; f < count; ++f) {
      const uint8_t* frame = frames.data() + f * kFrameBytes;
      if (std::equal(expected.begin(), expected.end(), frame)) {
        ++shown;
      } else {
        EXPECT_TRUE(isPlaceholder(frame)) << "frame " << f << " is neither the producer's frame nor the placeholder";
      }
    }
    EXPECT_GE(shown, 1u) << "the producer's frame reaches this reader";
  }
}

// The relay and the readers carry on through a dropped connection by
// reattaching, so a connection the extension cuts would go unseen but for
// the count of reattachments: over a stream that outlasts every deadline a
// connection has, the producer and the reader never reattach.
TEST_F(VideoPath, AStreamOutlastingEveryConnectionDeadlineNeverReconnects) {
  startLens();
  auto payload = patternPayload(4);
  Child relay(binary("orvanta-relay"), {"stream"});
  ASSERT_TRUE(relay.waitForLines(1));
  Feeder host(relay, payload);
  Child reader(binary("orvanta-capture"), {"--frames", "0", "--duration", "4", "--timeout", "60"});
  ASSERT_EQ(reader.wait(), 0) << reader.errors();
  host.stop();
  EXPECT_EQ(relay.wait(), 0);
  expectLines(relay, {{"streaming", "Producer sink opened."}, {"stopped", ""}});

  json summary = json::parse(reader.outputLines().back());
  EXPECT_GT(summary["frames"].get<long>(), 0) << summary;
  EXPECT_EQ(summary["reattached"], 0) << "the reader's connection dropped: " << summary << "\n" << reader.errors();
  EXPECT_EQ(relay.errors().find("is back"), std::string::npos) << "the relay's connection dropped:\n" << relay.errors();
}

// A reader started before the camera (or while its supervisor restarts it)
// waits for it within its timeout, as its help says.
TEST_F(VideoPath, CaptureWaitsForACameraThatComesWithinItsTimeout) {
  Child reader(binary("orvanta-capture"), {"--frames", "1", "--timeout", "60"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(reader.running()) << "gave up on a camera not there yet: " << reader.errors();
  startLens();
  EXPECT_EQ(reader.wait(), 0) << reader.errors();
}

TEST_F(VideoPath, CaptureWithoutTheDeviceFailsClearly) {
  Child reader(binary("orvanta-capture"), {"--timeout", "1"});
  EXPECT_EQ(reader.wait(), 2);
  EXPECT_NE(reader.errors().find("no camera device"), std::string::npos);
}

}  // namespace
