// A camera extension that dies while a producer and readers run: real
// orvanta-lens, orvanta-relay and orvanta-capture processes in this test's
// private runtime directory. A new extension brings the frames back to the
// same relay and readers; an extension that stays away ends them with a failure.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/Constants.h"
#include "platform/coremedia/CoreMedia.h"
#include "relay/FramePipe.h"
#include "tests/relay/StatusLines.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

namespace {

using nlohmann::json;
using relay_testing::expectLines;
using testing_support::binary;
using testing_support::Child;

// About 30 frames a second of one picture, each stamped with the host clock
// in its first 8 bytes, as `orvanta-capture --stamped` reads them: only the
// producer's frames carry a stamp a reader can take for one.
class StampedFeeder {
 public:
  explicit StampedFeeder(Child& relay)
      : thread_([this, &relay] {
          uint8_t header[orvanta::relay::frameHeaderBytes];
          orvanta::relay::writeValidHeader(header);
          std::vector<uint8_t> payload(orvanta::framePayloadBytes);
          for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13 + i / 5120);
          while (!done_) {
            auto now = static_cast<uint64_t>(CMClockGetTime(CMClockGetHostTimeClock()).value);
            for (int byte = 0; byte < 8; ++byte) payload[static_cast<size_t>(byte)] = static_cast<uint8_t>(now >> (8 * byte));
            if (!relay.write(header, sizeof header) || !relay.write(payload.data(), payload.size())) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
          }
          relay.closeInput();
        }) {}
  ~StampedFeeder() { stop(); }
  StampedFeeder(const StampedFeeder&) = delete;
  StampedFeeder& operator=(const StampedFeeder&) = delete;
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A reader process that prints a status line five times a second until stopped.
std::unique_ptr<Child> startReader() {
  return std::make_unique<Child>(binary("orvanta-capture"),
                                 std::vector<std::string>{"--frames", "0", "--duration", "600", "--stamped",
                                                          "--report-every", "0.2"});
}

// Waits until one of the reader's status lines after line `next` passes
// `test`; `next` then points past it. False when the watchdog expires or the
// reader ended.
bool awaitReport(Child& reader, size_t& next, const std::function<bool(const json&)>& test,
                 std::chrono::milliseconds watchdog = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + watchdog;
  while (std::chrono::steady_clock::now() < deadline) {
    reader.waitForLines(next + 1, std::chrono::milliseconds(200));
    auto lines = reader.outputLines();
    while (next < lines.size()) {
      json line = json::parse(lines[next++]);
      if (test(line)) return true;
    }
    if (!reader.running()) return false;
  }
  return false;
}

bool producerFrames(const json& report) { return report.contains("latencyMs") && report["latencyMs"] > 0.0; }
bool noFrames(const json& report) { return report.contains("received") && report.value("fps", -1.0) == 0.0; }

class ExtensionRestart : public ::testing::Test {
 protected:
  void startLens() {
    lens_ = std::make_unique<Child>(binary("orvanta-lens"), std::vector<std::string>{});
    for (int attempt = 0; attempt < 500; ++attempt) {
      Child status(binary("orvanta-relay"), {"status"});
      ASSERT_EQ(status.wait(), 0);
      if (status.output().find("\"ready\"") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "orvanta-lens never published its device";
  }
  void killLens() {
    lens_->kill(SIGKILL);
    EXPECT_EQ(lens_->wait(), 128 + SIGKILL);
  }
  void TearDown() override {
    if (lens_) {
      lens_->kill(SIGTERM);
      lens_->wait();
    }
  }

  // A relay streaming the stamped picture, and two readers showing it.
  void startStreaming() {
    startLens();
    relay_ = std::make_unique<Child>(binary("orvanta-relay"), std::vector<std::string>{"stream"});
    ASSERT_TRUE(relay_->waitForLines(1));
    feeder_ = std::make_unique<StampedFeeder>(*relay_);
    for (auto& reader : readers_) {
      reader = startReader();
      size_t next = 0;
      ASSERT_TRUE(awaitReport(*reader, next, producerFrames)) << "the reader shows the producer's frames";
    }
  }

  std::unique_ptr<Child> lens_;
  std::unique_ptr<Child> relay_;
  std::unique_ptr<StampedFeeder> feeder_;
  std::unique_ptr<Child> readers_[2];
};

TEST_F(ExtensionRestart, ANewExtensionBringsTheFramesBackToTheSameRelayAndReaders) {
  ASSERT_NO_FATAL_FAILURE(startStreaming());
  pid_t relayPid = relay_->pid();

  killLens();
  // Each reader sees the outage before the new extension starts, so frames
  // reported after it came after the restart.
  size_t next[2] = {readers_[0]->outputLines().size(), readers_[1]->outputLines().size()};
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(awaitReport(*readers_[i], next[i], noFrames)) << "reader " << i;
  ASSERT_NO_FATAL_FAILURE(startLens());

  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(awaitReport(*readers_[i], next[i], producerFrames))
        << "reader " << i << " shows the producer's frames again\n" << readers_[i]->output();
  }
  ASSERT_TRUE(relay_->running()) << "the relay was not restarted and still streams\n" << relay_->output();
  EXPECT_EQ(relay_->pid(), relayPid);

  feeder_->stop();
  EXPECT_EQ(relay_->wait(), 0);
  expectLines(*relay_, {{"streaming", "Producer sink opened."}, {"stopped", ""}});
  for (auto& reader : readers_) {
    reader->kill(SIGTERM);
    EXPECT_EQ(reader->wait(), 0) << reader->errors();
    json summary = json::parse(reader->outputLines().back());
    EXPECT_FALSE(summary.contains("deviceLost")) << summary;
  }
}

TEST_F(ExtensionRestart, AnExtensionThatStaysAwayEndsTheRelayAndTheReadersWithAFailure) {
  ASSERT_NO_FATAL_FAILURE(startStreaming());
  killLens();
  lens_.reset();

  EXPECT_EQ(relay_->wait(), 3);
  expectLines(*relay_, {{"streaming", "Producer sink opened."}, {"error", "Camera device went away."}, {"error", ""}});
  for (auto& reader : readers_) {
    EXPECT_EQ(reader->wait(), 3) << reader->errors();
    json summary = json::parse(reader->outputLines().back());
    EXPECT_EQ(summary["deviceLost"], true) << summary;
    EXPECT_GT(summary["outageMs"], 0) << summary;
    EXPECT_NE(reader->errors().find("went away"), std::string::npos) << reader->errors();
  }
}

}  // namespace
