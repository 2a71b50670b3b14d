// A camera extension that dies while a producer and readers run: real
// orvanta-lens, orvanta-relay and orvanta-capture processes in this test's
// private runtime directory. A new extension brings the frames back to the
// same relay and readers; an extension that stays away ends them with a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Constants.h"
#include "tests/relay/StatusLines.h"
#include "tests/support/Process.h"
#include "tests/support/Streaming.h"

namespace {

using nlohmann::json;
using relay_testing::expectLines;
using testing_support::binary;
using testing_support::Child;
using testing_support::Feeder;

// One picture for the producer; the feeder stamps the host clock into its
// first 8 bytes, so only the producer's frames carry a stamp a reader can
// take for one.
std::vector<uint8_t> picture() {
  std::vector<uint8_t> payload(orvanta::framePayloadBytes);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13 + i / 5120);
  return payload;
}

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

class ExtensionRestart : public testing_support::LensTest {
 protected:
  void killLens() {
    lens_->kill(SIGKILL);
    EXPECT_EQ(lens_->wait(), 128 + SIGKILL);
  }

  // A relay streaming the stamped picture, and two readers showing it.
  void startStreaming() {
    startLens();
    relay_ = std::make_unique<Child>(binary("orvanta-relay"), std::vector<std::string>{"stream"});
    ASSERT_TRUE(relay_->waitForLines(1));
    feeder_ = std::make_unique<Feeder>(*relay_, picture(), Feeder::Stamp::hostTime);
    for (auto& reader : readers_) {
      reader = startReader();
      size_t next = 0;
      ASSERT_TRUE(awaitReport(*reader, next, producerFrames)) << "the reader shows the producer's frames";
    }
  }

  std::unique_ptr<Child> relay_;
  std::unique_ptr<Feeder> feeder_;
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
  EXPECT_NE(relay_->errors().find("is back: reattached"), std::string::npos) << relay_->errors();
  for (auto& reader : readers_) {
    reader->kill(SIGTERM);
    EXPECT_EQ(reader->wait(), 0) << reader->errors();
    json summary = json::parse(reader->outputLines().back());
    EXPECT_FALSE(summary.contains("deviceLost")) << summary;
    EXPECT_EQ(summary["reattached"], 1) << "one outage, one reattachment: " << summary;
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
