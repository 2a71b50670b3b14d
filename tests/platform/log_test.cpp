// Refusal lines: one per refusal with its reason, rate-limited so that a
// flood cannot fill the log, and what was held back is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/Log.h"
#include "platform/os/os.h"

namespace {

std::atomic<uint64_t> gNanos{0};
int fakeClock(clockid_t, struct timespec* now) {
  now->tv_sec = static_cast<time_t>(gNanos.load() / 1'000'000'000);
  now->tv_nsec = static_cast<long>(gNanos.load() % 1'000'000'000);
  return 0;
}

TEST(RefusalLog, AFloodIsCutToABurstAndTheRestIsCountedInTheNextLine) {
  gNanos = 5'000'000'000;
  os::Calls clocked = os::systemCalls();
  clocked.clockGettime = fakeClock;
  os::ScopedCalls inject(clocked);
  std::vector<std::string> lines;
  os::setLogSinkForTesting([&](const std::string& line) { lines.push_back(line); });

  os::logRefusal("camera service", "pid 7: more than one descriptor");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "camera service: refused: pid 7: more than one descriptor\n");

  for (int i = 0; i < 10'000; ++i) os::logRefusal("camera service", "flood");
  size_t shown = lines.size();
  EXPECT_LT(shown, 50u) << "a flood in no time is cut to a burst";
  EXPECT_GT(shown, 1u);

  gNanos += 1'000'000'000;  // a second later a few lines pass again
  os::logRefusal("camera service", "after");
  ASSERT_EQ(lines.size(), shown + 1);
  std::string held = std::to_string(10'000 - (shown - 1)) + " more refusals not shown";
  EXPECT_NE(lines.back().find(held), std::string::npos) << lines.back();
  os::setLogSinkForTesting(nullptr);
}

}  // namespace
