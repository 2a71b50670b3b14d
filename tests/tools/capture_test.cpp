// orvanta-capture's command line and its measurements.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/capture/FrameStats.h"
#include "tools/capture/Options.h"

namespace {

using orvanta::capture::Options;

// Puts the program name in front as argv[0], as parse expects. The char pointers point into
// `words`, which lives until parse returns.
orvanta::capture::Parsed parseLine(std::vector<std::string> words) {
  words.insert(words.begin(), "orvanta-capture");
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  return orvanta::capture::parse(static_cast<int>(argv.size()), argv.data());
}

// parse gives back an int exit code when it ends the run itself. --help gives 0 and prints the
// usage to stdout. Each usage error gives 64 and names the faulty argument on stderr.
TEST(CaptureOptions, HelpListsEveryOptionAndUsageErrorsNameTheArgument) {
  testing::internal::CaptureStdout();
  auto help = parseLine({"--help"});
  std::string text = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(std::holds_alternative<int>(help));
  EXPECT_EQ(std::get<int>(help), 0);
  for (const char* option : {"--device", "--frames", "--raw", "--png", "--y4m", "--timeout", "--stamped", "--duration",
                             "--png-every", "--report-every", "--version"}) {
    EXPECT_NE(text.find(option), std::string::npos) << option << " is missing from --help";
  }

  // A missing value is refused like a bad one. A frame count of 0 with no duration is refused too,
  // and its message names --duration, not --frames.
  struct Case {
    std::vector<std::string> words;
    const char* named;
  } cases[] = {
      {{"--frames", "x"}, "--frames"},
      {{"--frames", "-3"}, "--frames"},
      {{"--timeout", "0"}, "--timeout"},
      {{"--duration", "soon"}, "--duration"},
      {{"--bogus"}, "--bogus"},
      {{"--frames"}, "--frames"},
      {{"--frames", "0"}, "--duration"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    auto parsed = parseLine(c.words);
    std::string error = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<int>(parsed)) << c.named;
    EXPECT_EQ(std::get<int>(parsed), 64) << c.named;
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
  }
}

TEST(CaptureOptions, ValuesAreTakenAndADurationStretchesTheTimeout) {
  // --frames 0 is accepted here because a duration of 20 s bounds the run.
  auto parsed = parseLine({"--frames", "0", "--duration", "20", "--raw", "out.raw", "--stamped", "--device", "X"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  const auto& options = std::get<Options>(parsed);
  EXPECT_EQ(options.frames, 0);
  EXPECT_EQ(options.duration, 20);
  // The parsed timeout is expected to come out at 25 s, above the 20 s duration.
  EXPECT_EQ(options.timeout, 25) << "the timeout covers the duration";
  EXPECT_EQ(options.raw, "out.raw");
  EXPECT_TRUE(options.stamped);
  EXPECT_EQ(options.device, "X");
}

TEST(FrameStats, PercentilesAreNearestRank) {
  std::vector<double> values;
  // The values go in from 100 down to 1, so percentile must rank them itself. The nearest rank is
  // ceil(p × n): 0.99 × 100 = 99, and the 99th smallest value is 99.
  for (int i = 100; i >= 1; --i) values.push_back(i);
  EXPECT_EQ(orvanta::capture::percentile(values, 0.50), 50);
  EXPECT_EQ(orvanta::capture::percentile(values, 0.99), 99);
  EXPECT_EQ(orvanta::capture::percentile(values, 1.0), 100);
  // A single value is every percentile of itself, and an empty set yields 0 rather than failing.
  EXPECT_EQ(orvanta::capture::percentile({7}, 0.99), 7);
  EXPECT_EQ(orvanta::capture::percentile({}, 0.5), 0);

  orvanta::capture::FrameStats stats;
  auto start = orvanta::capture::Clock::time_point{};
  // Thirty arrivals come 33 ms apart, then the 31st at 1100 ms. That gives 29 gaps of 33 ms and
  // one of 1100 − 957 = 143 ms, so the median gap stays 33 while the largest is 143. Each arrival
  // has an age of 5 and a latency of 10.
  for (int i = 0; i < 31; ++i) stats.arrived(start + std::chrono::milliseconds(i == 30 ? 1000 + 100 : i * 33), 5, 10);
  auto summary = stats.summary(true);
  EXPECT_EQ(summary["frames"], 31);
  EXPECT_DOUBLE_EQ(summary["gapP50Ms"].get<double>(), 33);
  EXPECT_DOUBLE_EQ(summary["maxGapMs"].get<double>(), 1100 - 29 * 33);
  EXPECT_DOUBLE_EQ(summary["latencyP99Ms"].get<double>(), 10);
  // Every arrival carried a latency, and all 31 count as distinct.
  EXPECT_EQ(summary["distinctFrames"], 31);
}

// Ranks that fall between two values: nearest rank rounds up, so a p99 of
// a short run reports its worst gap rather than the one below it.
TEST(FrameStats, APercentileBetweenTwoRanksTakesTheHigherOne) {
  struct Case {
    int count;  // values 1..count
    double fraction;
    double expected;
  } cases[] = {
      {3, 0.50, 2},    // 1.5 -> 2nd
      {10, 0.55, 6},   // 5.5 -> 6th
      {10, 0.99, 10},  // 9.9 -> 10th
      {30, 0.50, 15},  // exactly 15th
      {150, 0.99, 149},  // 148.5 -> 149th
      {4, 0.01, 1},    // 0.04 -> 1st
  };
  for (const auto& c : cases) {
    std::vector<double> values;
    // The values run from count down to 1, so the k-th smallest is k and the expected result
    // equals the rank chosen.
    for (int i = c.count; i >= 1; --i) values.push_back(i);
    EXPECT_EQ(orvanta::capture::percentile(values, c.fraction), c.expected)
        << c.fraction << " of " << c.count << " values";
  }
}

// A reader faster than the producer sees the same frame twice: only the
// first sighting is a delivery and only it is timed.
TEST(FrameStats, ARepeatedStampedFrameIsTimedOnceAndCountedOnce) {
  orvanta::capture::StampTimer timer;
  orvanta::capture::FrameStats stats;
  auto start = orvanta::capture::Clock::time_point{};
  struct Arrival {
    uint64_t stamp;
    uint64_t nowNanos;
    std::optional<double> latencyMs;
  } arrivals[] = {
      {1'000'000, 3'000'000, 2.0},
      {1'000'000, 4'000'000, std::nullopt},  // the same frame again
      {1'000'000, 5'000'000, std::nullopt},
      {6'000'000, 7'000'000, 1.0},
      {0, 8'000'000, std::nullopt},           // no stamp
      {9'000'000, 8'500'000, std::nullopt},   // a stamp from the future
      {6'000'000, 10'000'000, 4.0},           // an older frame after others is a new sighting
  };
  int i = 0;
  for (const auto& a : arrivals) {
    // A latency is (now − stamp) in milliseconds. For example, 3,000,000 − 1,000,000 ns gives 2.0
    // ms. Repeats of the latest stamp, a zero stamp and a stamp later than now give none.
    auto latency = timer.latencyMs(a.stamp, a.nowNanos);
    EXPECT_EQ(latency, a.latencyMs) << "arrival " << i;
    // Arrivals are 33 ms apart, and each one is passed to stats whether it was timed or not.
    stats.arrived(start + std::chrono::milliseconds(33 * i++), 1, latency);
  }
  auto summary = stats.summary(true);
  // All seven arrivals count as frames.
  EXPECT_EQ(summary["frames"], 7);
  // Only the three timed arrivals are distinct frames.
  EXPECT_EQ(summary["distinctFrames"], 3);
  EXPECT_DOUBLE_EQ(summary["maxLatencyMs"].get<double>(), 4.0);
  // The three timed frames give a mean of (2 + 1 + 4) / 3 = 7/3 ms and a largest latency of 4 ms.
  EXPECT_DOUBLE_EQ(summary["meanLatencyMs"].get<double>(), 7.0 / 3);
}

}  // namespace
