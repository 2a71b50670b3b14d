// Log lines: levels chosen by the environment, the journal's level prefix,
// and a rate limit so that a flood cannot fill the log, with what was held
// back counted.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/Log.h"
#include "platform/os/os.h"
#include "tests/support/TestSupport.h"

namespace {

TEST(RefusalLog, AFloodIsCutToABurstAndTheRestIsCountedInTheNextLine) {
  testing_support::StoppedClock clock(5'000'000'000);
  std::vector<std::string> lines;
  os::setLogSinkForTesting([&](const std::string& line) { lines.push_back(line); });

  os::logRefusal("camera service", "pid 7: more than one descriptor");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "camera service: refused: pid 7: more than one descriptor\n");

  for (int i = 0; i < 10'000; ++i) os::logRefusal("camera service", "flood");
  size_t shown = lines.size();
  EXPECT_LT(shown, 50u) << "a flood in no time is cut to a burst";
  EXPECT_GT(shown, 1u);

  clock.advance(1'000'000'000);  // a second later a few lines pass again
  os::logRefusal("camera service", "after");
  ASSERT_EQ(lines.size(), shown + 1);
  std::string held = std::to_string(10'000 - (shown - 1)) + " more lines not shown";
  EXPECT_NE(lines.back().find(held), std::string::npos) << lines.back();
  os::setLogSinkForTesting(nullptr);
}

// A flood of one kind of line uses up only its own budget: refusals still
// say why a peer was turned away while the service logs a burst of what it
// does, and the other way round.
TEST(RefusalLog, RefusalsAndOtherLinesHaveBudgetsOfTheirOwn) {
  testing_support::StoppedClock clock(9'000'000'000);
  struct Case {
    const char* name;
    void (*flood)();
    void (*other)();
    std::string otherLine;
  };
  const Case cases[] = {
      {"information, then a refusal", [] { os::logInfo("camera service", "pid 7 connected"); },
       [] { os::logRefusal("camera service", "pid 8: too many connections"); },
       "camera service: refused: pid 8: too many connections\n"},
      {"refusals, then information", [] { os::logRefusal("camera service", "pid 7: flood"); },
       [] { os::logInfo("camera service", "pid 8 connected"); }, "camera service: pid 8 connected\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    os::setLogSinkForTesting([&](const std::string& line) { lines.push_back(line); });
    for (int i = 0; i < 1'000; ++i) c.flood();
    size_t shown = lines.size();
    ASSERT_LT(shown, 1'000u) << "the flood was cut";
    c.other();  // in the same instant: no budget has refilled
    ASSERT_EQ(lines.size(), shown + 1) << "the other kind is not held back by the flood";
    EXPECT_EQ(lines.back(), c.otherLine);
  }
  os::setLogSinkForTesting(nullptr);
}

using testing_support::ScopedEnvironment;

// The logger reads its level and whether stderr is the journal when its sink
// is set: after a test's variables are restored it reads them again.
class Log : public ::testing::Test {
 protected:
  void TearDown() override { os::setLogSinkForTesting(nullptr); }
};

TEST_F(Log, TheLevelInTheEnvironmentChoosesWhatIsWritten) {
  struct Case {
    const char* level;  // ORVANTA_LOG_LEVEL, or unset
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {nullptr, {"a: refused: r", "a: n", "a: i"}},
      {"info", {"a: refused: r", "a: n", "a: i"}},
      {"debug", {"a: refused: r", "a: n", "a: i", "a: d"}},
      {"notice", {"a: refused: r", "a: n"}},
      {"warning", {"a: refused: r"}},
      {"error", {"a: e"}},
      {"loud", {"a: refused: r", "a: n", "a: i"}},  // unknown: said once on stderr, info used
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level ? c.level : "unset");
    ScopedEnvironment environment{{"ORVANTA_LOG_LEVEL", c.level}, {"JOURNAL_STREAM", nullptr}};
    std::vector<std::string> lines;
    os::setLogSinkForTesting([&](const std::string& line) { lines.push_back(line.substr(0, line.size() - 1)); });
    os::logRefusal("a", "r");
    os::logNotice("a", "n");
    os::logInfo("a", "i");
    os::log(os::LogLevel::debug, "a", "d");
    if (c.level && std::string(c.level) == "error") {
      lines.clear();
      os::log(os::LogLevel::error, "a", "e");
    }
    EXPECT_EQ(lines, c.written);
    os::setLogSinkForTesting(nullptr);  // before `lines` goes
  }
}

// A line to stderr arrives whole through interrupted and partial writes
// (a pipe to the supervisor, a terminal).
std::string gWritten;
int gWriteCalls = 0;

TEST_F(Log, ALineReachesStderrWholeThroughSignalsAndPartialWrites) {
  os::Calls calls = os::systemCalls();
  calls.write = [](int fd, const void* data, size_t size) -> ssize_t {
    if (fd != STDERR_FILENO) return ::write(fd, data, size);
    if (++gWriteCalls % 2 == 0) {
      errno = EINTR;
      return -1;
    }
    gWritten.append(static_cast<const char*>(data), std::min<size_t>(size, 3));
    return static_cast<ssize_t>(std::min<size_t>(size, 3));
  };
  ScopedEnvironment environment{{"ORVANTA_LOG_LEVEL", nullptr}, {"JOURNAL_STREAM", nullptr}};
  os::setLogSinkForTesting(nullptr);
  gWritten.clear();
  {
    os::ScopedCalls inject(calls);
    os::logNotice("component", "a line longer than one write");
  }
  EXPECT_EQ(gWritten, "component: a line longer than one write\n");
}

TEST_F(Log, LinesToTheJournalCarryTheirLevel) {
  struct stat status {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &status), 0);
  std::string ours = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  std::string another = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1);
  struct Case {
    std::string stream;
    std::string refusal;
    std::string info;
  };
  const Case cases[] = {
      {ours, "<4>a: refused: r", "<6>a: i"},
      {another, "a: refused: r", "a: i"},  // stderr was redirected away from the journal
      {"garbage", "a: refused: r", "a: i"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    ScopedEnvironment environment{{"ORVANTA_LOG_LEVEL", nullptr}, {"JOURNAL_STREAM", c.stream.c_str()}};
    std::vector<std::string> lines;
    os::setLogSinkForTesting([&](const std::string& line) { lines.push_back(line.substr(0, line.size() - 1)); });
    os::logRefusal("a", "r");
    os::logInfo("a", "i");
    EXPECT_EQ(lines, (std::vector<std::string>{c.refusal, c.info}));
    os::setLogSinkForTesting(nullptr);  // before `lines` goes
  }
}

}  // namespace
