// For tests that run the real camera processes: orvanta-lens for the
// length of a test, and a producer that feeds a relay's input.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/Process.h"

namespace testing_support {

// Writes one frame to a relay's input about 30 times a second until
// stopped, then closes the input.
class Feeder {
 public:
  enum class Stamp {
    none,
    // The host clock in the payload's first 8 bytes (little-endian) of every
    // frame, as `orvanta-capture --stamped` reads it.
    hostTime,
  };

  Feeder(Child& relay, std::vector<uint8_t> payload, Stamp stamp = Stamp::none);
  ~Feeder() { stop(); }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;
  void stop();

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A test that may run orvanta-lens in its private runtime directory; the
// extension is ended with SIGTERM when the test ends.
class LensTest : public ::testing::Test {
 protected:
  // Starts orvanta-lens and returns once `orvanta-relay status` says ready.
  void startLens();
  void TearDown() override;

  std::unique_ptr<Child> lens_;
};

}  // namespace testing_support
