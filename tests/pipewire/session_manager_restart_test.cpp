// The camera node across a restart of the session manager: WirePlumber
// goes away while a consumer streams and comes back; the node must stream
// to consumers again without the lens or the daemon restarting.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>

#include "common/Constants.h"
#include "platform/pipewire/Publisher.h"
#include "tests/pipewire/CameraTesting.h"
#include "tests/pipewire/PipeWireSession.h"

namespace {

using namespace pipewire_testing;
using testing_support::binary;
using testing_support::Child;

const std::string kNodeName = pipewire::nodeNameForDevice(orvanta::deviceUID);

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

class SessionManagerRestart : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ::setenv("ORVANTA_LOG_LEVEL", "notice", 1);
    if (std::string missing = missingPrograms(); !missing.empty()) FAIL() << "missing: " << missing;
    if (std::string why = session_.start(); !why.empty()) {
      const char* ci = std::getenv("CI");
      if (ci && std::string(ci) == "true") FAIL() << "the private PipeWire session did not start: " << why;
      GTEST_SKIP() << "PipeWire cannot run on this machine: " << why;
    }
  }
  void TearDown() override {
    consumer_.reset();
    producer_.reset();
    if (lens_) {
      lens_->kill(SIGTERM);
      lens_->wait(std::chrono::seconds(30));
    }
    session_.stop();
  }

  Session session_;
  std::unique_ptr<Child> lens_;
  std::unique_ptr<Producer> producer_;
  std::unique_ptr<Child> consumer_;
};

// SIGTERM: WirePlumber shuts down in order; SIGKILL: it crashes.
TEST_P(SessionManagerRestart, ConsumersGetTheProducersFramesAgainAndTheLensSaysWhatHappened) {
  lens_ = spawn(binary("orvanta-lens"), {});
  ASSERT_TRUE(waitFor([&] { return session_.nodeProperties(kNodeName).has_value(); })) << lens_->errors();
  producer_ = std::make_unique<Producer>();
  ASSERT_TRUE(producer_->opened());
  // A consumer that reports every buffer (into a file, so a full pipe
  // cannot hold it up): one that does some work per buffer is the kind the
  // restarted session manager leaves stuck.
  consumer_ = spawn("/bin/sh", {"-c", "exec gst-launch-1.0 -v pipewiresrc target-object=" + kNodeName +
                                          " ! video/x-raw,format=BGRx ! identity silent=false ! fakesink >'" +
                                          privatePath("consumer.log") + "' 2>&1"});
  ASSERT_TRUE(waitFor([&] { return session_.linksFrom(kNodeName) == 1; })) << consumer_->errors();

  ASSERT_EQ(session_.restartSessionManager(GetParam()), "");
  // The new session manager links the old consumer again (the lens may
  // already have dealt with that when this looks).
  ASSERT_TRUE(waitFor([&] {
    return session_.linksFrom(kNodeName) == 1 || lens_->errors().find("took a frame") != std::string::npos;
  })) << "the consumer was never linked again";

  // The consumer linked again keeps every buffer it is given; new consumers
  // get whole frames of the producer's exact pixels once the node has dealt
  // with that. The watchdog is the only bound.
  const std::vector<uint8_t> bgra = producerPictureBGRA();
  constexpr int kFrames = 5;
  std::string path = privatePath("after-restart.raw");
  std::string lastErrors;
  bool received = waitFor(
      [&] {
        auto gst = spawn(findProgram("gst-launch-1.0"),
                         {"-q", "pipewiresrc", "target-object=" + kNodeName, "num-buffers=" + std::to_string(kFrames),
                          "!", "video/x-raw,format=BGRx,width=1280,height=720", "!", "filesink", "location=" + path});
        if (gst->wait(std::chrono::seconds(20)) != 0) {
          lastErrors = gst->errors();
          return false;
        }
        std::vector<uint8_t> frames = readFile(path);
        return frames.size() == orvanta::framePayloadBytes * kFrames &&
               std::equal(bgra.begin(), bgra.end(), frames.end() - static_cast<ptrdiff_t>(bgra.size()));
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(received) << "no consumer got the producer's frames after the session manager came back; the lens said: "
                        << lens_->errors() << "; the last consumer said: " << lastErrors;

  // One line says the session manager left; at most one more, that the
  // node was published afresh for the stale consumer.
  auto said = lines(lens_->errors());
  ASSERT_GE(said.size(), 1u);
  ASSERT_LE(said.size(), 2u) << lens_->errors();
  EXPECT_EQ(said[0], "PipeWire publisher: the session manager left; the node " + kNodeName +
                         " is published afresh for it to link when it is back");
  if (said.size() == 2) {
    EXPECT_NE(said[1].find("took a frame"), std::string::npos) << said[1];
  }
  EXPECT_TRUE(lens_->running());
}

std::string signalName(const ::testing::TestParamInfo<int>& signal) {
  return signal.param == SIGTERM ? "Stopped" : "Crashed";
}
INSTANTIATE_TEST_SUITE_P(Signals, SessionManagerRestart, ::testing::Values(SIGTERM, SIGKILL), signalName);

}  // namespace
