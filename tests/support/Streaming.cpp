/*
 * Feeds a relay from a thread and runs orvanta-lens for a test. The feeder thread writes a header
 * and payload to the relay's input about every 33 ms, optionally stamping the host clock into the
 * payload. It stops when stop() sets done_ or a write fails, then closes the input so the relay
 * sees end of file. startLens launches orvanta-lens and polls `orvanta-relay status` until it
 * reports ready. TearDown ends the extension with SIGTERM.
 */
#include "tests/support/Streaming.h"

#include <csignal>
#include <string>

#include "platform/coremedia/CoreMedia.h"
#include "relay/FramePipe.h"

namespace testing_support {

Feeder::Feeder(Child& relay, std::vector<uint8_t> payload, Stamp stamp)
    : thread_([this, &relay, payload = std::move(payload), stamp]() mutable {
        uint8_t header[orvanta::relay::frameHeaderBytes];
        orvanta::relay::writeValidHeader(header);
        while (!done_) {
          if (stamp == Stamp::hostTime) {
            auto now = static_cast<uint64_t>(CMClockGetTime(CMClockGetHostTimeClock()).value);
            // Little-endian: byte 0 gets the clock's lowest 8 bits.
            for (size_t byte = 0; byte < 8; ++byte) payload[byte] = static_cast<uint8_t>(now >> (8 * byte));
          }
          // A failed write, e.g. after the relay exited, ends the loop without waiting for stop().
          if (!relay.write(header, sizeof header) || !relay.write(payload.data(), payload.size())) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
        relay.closeInput();
      }) {}

void Feeder::stop() {
  // done_ is checked once per frame, so the join can wait for one write and one sleep.
  done_ = true;
  if (thread_.joinable()) thread_.join();
}

void LensTest::startLens() {
  lens_ = std::make_unique<Child>(binary("orvanta-lens"), std::vector<std::string>{});
  // Published once status sees it.
  for (int attempt = 0; attempt < 500; ++attempt) {
    // ASSERT and FAIL here return from startLens only, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    Child status(binary("orvanta-relay"), {"status"});
    ASSERT_EQ(status.wait(), 0);
    if (status.output().find("\"ready\"") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "orvanta-lens never published its device";
}

void LensTest::TearDown() {
  if (lens_) {
    // wait() uses its 60-second watchdog, so a hung extension cannot stall teardown.
    lens_->kill(SIGTERM);
    lens_->wait();
  }
}

}  // namespace testing_support
