// The whole video path between real processes: orvanta-lens, orvanta-relay
// and orvanta-capture, in this test's private runtime directory, each run
// under a watchdog.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/Constants.h"
#include "relay/FramePipe.h"
#include "tests/relay/StatusLines.h"
#include "tests/support/Process.h"

namespace {

using testing_support::binary;
using testing_support::Child;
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
  for (size_t i = 0; i < kFrameBytes; i += 4) {
    if (frame[i] != 32 || frame[i + 1] != 32 || frame[i + 2] != 32 || frame[i + 3] != 255) return false;
  }
  return true;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string temporaryPath(const std::string& name) {
  return std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + name;
}

class VideoPath : public ::testing::Test {
 protected:
  void startLens() {
    lens_ = std::make_unique<Child>(binary("orvanta-lens"), std::vector<std::string>{});
    // Published once status sees it.
    for (int attempt = 0; attempt < 500; ++attempt) {
      Child status(binary("orvanta-relay"), {"status"});
      ASSERT_EQ(status.wait(), 0);
      if (status.output().find("\"ready\"") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "orvanta-lens never published its device";
  }
  void TearDown() override {
    if (lens_) {
      lens_->kill(SIGTERM);
      lens_->wait();
    }
  }
  std::unique_ptr<Child> lens_;
};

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
  auto header = frameHeader();
  Child relay(binary("orvanta-relay"), {"stream"});
  ASSERT_TRUE(relay.waitForLines(1));
  // The host keeps streaming while the first reader reads.
  std::atomic<bool> hostDone{false};
  std::thread host([&] {
    while (!hostDone) {
      if (!relay.write(header.data(), header.size()) || !relay.write(payload.data(), payload.size())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    relay.closeInput();
  });
  std::string live = temporaryPath("live.raw");
  Child reader(binary("orvanta-capture"), {"--frames", "30", "--raw", live, "--timeout", "60"});
  int readerExit = reader.wait();
  hostDone = true;
  host.join();
  ASSERT_EQ(readerExit, 0) << reader.errors();
  EXPECT_EQ(relay.wait(), 0);
  expectLines(relay, {{"streaming", "Producer sink opened."}, {"stopped", ""}});

  auto frames = readFile(live);
  ASSERT_EQ(frames.size(), 30 * kFrameBytes);
  auto expected = asBGRA(payload);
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
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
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

  first.kill(SIGKILL);
  first.wait();
  Child third(binary("orvanta-relay"), {"stream"});
  auto header = frameHeader();
  auto payload = patternPayload(1);
  ASSERT_TRUE(third.write(header.data(), header.size()));
  ASSERT_TRUE(third.write(payload.data(), payload.size()));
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
  auto header = frameHeader();
  auto payload = patternPayload(2);
  for (int i = 0; i < 60; ++i) {  // as fast as the pipe takes them: far above 30 a second
    ASSERT_TRUE(relay.write(header.data(), header.size()));
    ASSERT_TRUE(relay.write(payload.data(), payload.size()));
  }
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

TEST_F(VideoPath, TwoReadersAreServedAtOnce) {
  // How many ticks each reader keeps up with is a matter of machine speed,
  // measured by bench/pipeline.sh; here both must be served side by side.
  startLens();
  Child a(binary("orvanta-capture"), {"--frames", "45", "--timeout", "30"});
  Child b(binary("orvanta-capture"), {"--frames", "45", "--timeout", "30"});
  ASSERT_EQ(a.wait(), 0) << a.errors();
  ASSERT_EQ(b.wait(), 0) << b.errors();
  for (Child* reader : {&a, &b}) {
    auto summary = json::parse(reader->output());
    EXPECT_EQ(summary["frames"], 45);
    EXPECT_GT(summary["fps"].get<double>(), 0.0);
  }
}

TEST_F(VideoPath, CaptureWithoutTheDeviceFailsClearly) {
  Child reader(binary("orvanta-capture"), {"--timeout", "1"});
  EXPECT_EQ(reader.wait(), 2);
  EXPECT_NE(reader.errors().find("no camera device"), std::string::npos);
}

}  // namespace
