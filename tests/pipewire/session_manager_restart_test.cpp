// The camera node when its consumers stop taking frames: WirePlumber
// restarts while a consumer streams (the consumer it links again keeps
// every buffer, and is told to connect again), or a consumer simply holds
// on to every buffer. New consumers must get frames again without the lens
// or the daemon restarting.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/Constants.h"
#include "platform/camerasystem/pipewire/Publisher.h"
#include "tests/pipewire/CameraTesting.h"
#include "tests/pipewire/PipeWireFixture.h"
#include "tests/pipewire/PipeWireSession.h"

namespace {

using namespace pipewire_testing;
using testing_support::binary;
using testing_support::Child;

const std::string kNodeName = pipewire::nodeNameForDevice(orvanta::deviceUID);

class NodeRecovery : public PrivateSessionTest {
 protected:
  void stopBeforeSession() override {
    consumer_.reset();
    producer_.reset();
    if (lens_) {
      lens_->kill(SIGTERM);
      lens_->wait(std::chrono::seconds(30));
    }
  }

  void startLensAndProducer() {
    lens_ = spawn(binary("orvanta-lens"), {});
    ASSERT_TRUE(waitFor([&] { return session_.nodeProperties(kNodeName).has_value(); })) << lens_->errors();
    producer_ = std::make_unique<Producer>();
    ASSERT_TRUE(producer_->opened());
  }
  // Starts new consumers one after another until one gets 30 frames (more
  // than the node has buffers), the last of them the producer's exact
  // pixels; the watchdog is the only bound. Empty on success, else what the
  // last consumer said.
  std::string aNewConsumerGetsTheProducersFrames() {
    const std::vector<uint8_t> bgra = producerPictureBGRA();
    constexpr int kFrames = 30;
    std::string last = privatePath("frame-" + std::to_string(kFrames - 1) + ".raw");
    std::string lastErrors;
    bool received = waitFor(
        [&] {
          // Only the newest frame's file is kept.
          auto gst = spawn(findProgram("gst-launch-1.0"),
                           {"-q", "pipewiresrc", "target-object=" + kNodeName, "num-buffers=" + std::to_string(kFrames),
                            "!", "video/x-raw,format=BGRx,width=1280,height=720", "!", "multifilesink",
                            "max-files=1", "location=" + privatePath("frame-%d.raw")});
          if (gst->wait(std::chrono::seconds(20)) != 0) {
            lastErrors = gst->errors();
            return false;
          }
          std::vector<uint8_t> frame = readFile(last);
          return frame == bgra;
        },
        std::chrono::seconds(120));
    return received ? "" : "no new consumer got the producer's frames; the last one said: " + lastErrors;
  }

  std::unique_ptr<Child> lens_;
  std::unique_ptr<Producer> producer_;
  std::unique_ptr<Child> consumer_;
};

class SessionManagerRestart : public NodeRecovery, public ::testing::WithParamInterface<int> {
 protected:
  // The number of the newest frame a consumer wrote to `prefix`-N.raw
  // (multifilesink keeps only that file), -1 before any.
  static long newestFrame(const std::string& prefix) {
    long newest = -1;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(privatePath("x")).parent_path(), error)) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(prefix + "-") && name.ends_with(".raw")) {
        newest = std::max(newest, std::strtol(name.c_str() + prefix.size() + 1, nullptr, 10));
      }
    }
    return newest;
  }
  static long framesOfFirstConsumer() { return newestFrame("first"); }
};

std::string readText(const std::string& path) {
  std::vector<uint8_t> bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// SIGTERM: WirePlumber shuts down in order; SIGKILL: it crashes.
TEST_P(SessionManagerRestart, TheStreamingConsumerIsToldToReconnectAndNewConsumersGetFramesAtOnce) {
  ASSERT_NO_FATAL_FAILURE(startLensAndProducer());
  // A consumer that keeps the newest frame in a file (so a full pipe cannot
  // hold it up). GStreamer's pipewiresrc is the kind that, linked again by
  // the restarted session manager, holds every buffer and never resumes.
  consumer_ = spawn("/bin/sh", {"-c", "exec gst-launch-1.0 pipewiresrc target-object=" + kNodeName +
                                          " ! video/x-raw,format=BGRx ! multifilesink max-files=1 location='" +
                                          privatePath("first-%d.raw") + "' >'" + privatePath("first.log") + "' 2>&1"});
  ASSERT_TRUE(waitFor([&] { return framesOfFirstConsumer() >= 2; })) << readText(privatePath("first.log"));

  // Away as long as a restart by the service manager takes; the consumer
  // has settled without its link by then.
  ASSERT_EQ(session_.restartSessionManager(GetParam(), std::chrono::seconds(2)), "");
  long before = framesOfFirstConsumer();

  // Started at once: linked beside the stale consumer, it must not wait
  // for it. It gets frames, or a clear error; it never hangs (one try).
  auto fresh = spawn(findProgram("gst-launch-1.0"),
                     {"-q", "pipewiresrc", "target-object=" + kNodeName, "num-buffers=30", "!",
                      "video/x-raw,format=BGRx,width=1280,height=720", "!", "multifilesink", "max-files=1",
                      "location=" + privatePath("fresh-%d.raw")});
  int freshStatus = fresh->wait(std::chrono::seconds(90));
  ASSERT_NE(freshStatus, -1) << "a consumer that started after the session manager came back hung; the lens said: "
                             << lens_->errors();
  if (freshStatus == 0) {
    // Its newest frame is the producer's picture (the file's number is how
    // many buffers came before it).
    long newest = newestFrame("fresh");
    ASSERT_GE(newest, 0) << "the new consumer ended with no frame; it said: " << fresh->errors();
    EXPECT_EQ(readFile(privatePath("fresh-" + std::to_string(newest) + ".raw")), producerPictureBGRA());
  } else {
    EXPECT_NE(fresh->errors().find("ERROR"), std::string::npos) << "it ended without saying why: " << fresh->errors();
  }
  // And consumers get the producer's frames from then on.
  ASSERT_EQ(aNewConsumerGetsTheProducersFrames(), "") << "the lens said: " << lens_->errors();

  // The first consumer gets frames again, or an error it can act on: it
  // never waits for ever.
  ASSERT_TRUE(waitFor([&] { return !consumer_->running() || framesOfFirstConsumer() > before + 30; }))
      << "the consumer that streamed before the restart neither got frames nor was told; the lens said: "
      << lens_->errors();
  if (!consumer_->running()) {
    EXPECT_NE(readText(privatePath("first.log")).find("the session manager restarted; connect again"),
              std::string::npos)
        << readText(privatePath("first.log"));
  }

  // Nothing is said when the links outlived the session manager (they may,
  // when it crashes); else one line says it restarted, and one more, once,
  // that the stale consumer was disconnected.
  auto said = lines(lens_->errors());
  ASSERT_LE(said.size(), 2u) << lens_->errors();
  if (said.empty()) return;
  EXPECT_EQ(said[0], "PipeWire publisher: the session manager restarted; the node " + kNodeName +
                         " was published afresh for it when it left");
  if (said.size() == 2) {
    EXPECT_NE(said[1].find("linked again to node " + kNodeName), std::string::npos) << said[1];
    EXPECT_NE(said[1].find("disconnected so that it can connect again"), std::string::npos) << said[1];
  }
  EXPECT_TRUE(lens_->running());
}

TEST_F(NodeRecovery, AConsumerThatKeepsEveryBufferDoesNotStarveTheOthers) {
  ASSERT_NO_FATAL_FAILURE(startLensAndProducer());
  // Its one streaming thread sleeps on the first buffer, so the source
  // keeps every buffer after it.
  consumer_ = spawn(findProgram("gst-launch-1.0"), {"-q", "pipewiresrc", "target-object=" + kNodeName, "!",
                                                     "video/x-raw,format=BGRx", "!", "identity", "sleep-time=1000000000",
                                                     "!", "fakesink"});
  ASSERT_TRUE(waitFor([&] { return session_.linksFrom(kNodeName) == 1; })) << consumer_->errors();

  std::string why = aNewConsumerGetsTheProducersFrames();
  ASSERT_EQ(why, "") << "the lens said: " << lens_->errors();
  EXPECT_EQ(lens_->errors(), "PipeWire publisher: no consumer of node " + kNodeName +
                                 " took a frame in 150 frames; the node is published afresh\n");

}

std::string signalName(const ::testing::TestParamInfo<int>& signal) {
  return signal.param == SIGTERM ? "Stopped" : "Crashed";
}
INSTANTIATE_TEST_SUITE_P(Signals, SessionManagerRestart, ::testing::Values(SIGTERM, SIGKILL), signalName);

}  // namespace
