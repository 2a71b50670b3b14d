// The relay's parts in process: header check, exact reads, the fill test,
// the pixel conversion and the status lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/os/os.h"
#include "relay/FramePipe.h"
#include "relay/Relay.h"
#include "relay/Status.h"
#include "relay/StreamPump.h"

namespace {

using namespace orvanta::relay;

// Builds a 16-byte header from four 32-bit fields in the order magic, width, height, length. Each
// field is little-endian unless bigEndian is set. For example, width 1280 (0x500) becomes 00 05 00
// 00, or 00 00 05 00 in big-endian order.
std::vector<uint8_t> header(uint32_t magic, uint32_t width, uint32_t height, uint32_t length, bool bigEndian = false) {
  std::vector<uint8_t> bytes;
  for (uint32_t field : {magic, width, height, length}) {
    for (int i = 0; i < 4; ++i) {
      // Little-endian uses shifts 0, 8, 16 and 24. Big-endian uses 24, 16, 8 and 0, so the most
      // significant byte comes first.
      int shift = bigEndian ? 24 - 8 * i : 8 * i;
      bytes.push_back(static_cast<uint8_t>(field >> shift));
    }
  }
  return bytes;
}

// Only the exact header built here passes. A smaller frame whose length is still width × height ×
// 4 is rejected, so headerValid compares fixed values rather than checking that the fields agree.
// A header with its bytes in big-endian order fails as well.
TEST(FrameHeader, AcceptsOnlyTheOneFrameFormat) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool valid;
  } cases[] = {
      {"valid", header(frameMagic, 1280, 720, 3686400), true},
      {"magic zero", header(0, 1280, 720, 3686400), false},
      {"width zero", header(frameMagic, 0, 720, 3686400), false},
      {"height zero", header(frameMagic, 1280, 0, 3686400), false},
      {"length zero", header(frameMagic, 1280, 720, 0), false},
      {"big-endian", header(frameMagic, 1280, 720, 3686400, true), false},
      {"other size, consistent length", header(frameMagic, 640, 480, 640 * 480 * 4), false},
      {"magic bytes reversed", header(0x3156524F, 1280, 720, 3686400), false},
  };
  // Each failure reports the case name, so one loop covers every case.
  for (const auto& c : cases) EXPECT_EQ(headerValid(c.bytes.data()), c.valid) << c.name;
  uint8_t written[16];
  writeValidHeader(written);
  // The expected bytes are written out literally, so writeValidHeader's layout is pinned on its
  // own and is not checked only against the header() helper.
  const uint8_t wire[16] = {0x31, 0x56, 0x52, 0x4F, 0x00, 0x05, 0x00, 0x00,
                            0xD0, 0x02, 0x00, 0x00, 0x00, 0x40, 0x38, 0x00};
  EXPECT_EQ(std::memcmp(written, wire, 16), 0) << "the bytes on the wire";
}

// Owns both ends of a real pipe. closeWrite sets fds[1] to -1 so the destructor does not close
// that descriptor a second time.
struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  // A short write fails the test. Because ASSERT returns only from this helper, the calling test
  // body keeps running.
  void write(const void* bytes, size_t size) { ASSERT_EQ(::write(fds[1], bytes, size), static_cast<ssize_t>(size)); }
  void closeWrite() {
    ::close(fds[1]);
    fds[1] = -1;
  }
};

// What an exact read came to: a whole block, the clean end, or an error.
enum class Got { whole, end, error };

// Any failed Result counts as error. A ReadEnd other than whole counts as end.
Got outcome(const os::Result<ReadEnd>& read) {
  if (!read) return Got::error;
  return read.value() == ReadEnd::whole ? Got::whole : Got::end;
}

// Only a read that stops with no bytes is a clean end. Stopping part-way is an error whose message
// gives both counts.
TEST(ExactRead, TellsACleanEndFromATornOne) {
  uint8_t buffer[16];
  {
    Pipe pipe;
    pipe.closeWrite();
    EXPECT_EQ(outcome(exactRead(pipeReader(pipe.fds[0]), buffer, 16)), Got::end) << "already at its end";
  }
  {
    Pipe pipe;
    pipe.write("abc", 3);
    pipe.closeWrite();
    auto torn = exactRead(pipeReader(pipe.fds[0]), buffer, 16);
    ASSERT_EQ(outcome(torn), Got::error) << "3 bytes, then the end";
    EXPECT_EQ(torn.error().describe(), "read the frame pipe: it ended after 3 of 16 bytes");
  }
  {
    Pipe pipe;
    // The write end stays open and the pipe is empty, so any real read would block. Getting whole
    // back shows that a zero-length request reads nothing.
    EXPECT_EQ(outcome(exactRead(pipeReader(pipe.fds[0]), buffer, 0)), Got::whole) << "nothing asked, nothing read";
  }
  // With fd -1 the read fails, and the error keeps the OS code EBADF.
  auto failed = exactRead(pipeReader(-1), buffer, 16);
  ASSERT_EQ(outcome(failed), Got::error) << "a failing read";
  EXPECT_EQ(failed.error().code, EBADF);
}

// A reader that plays a script, as a pipe would deliver it: each step hands
// out its bytes (as many as asked, the rest on later calls), or fails with
// its errno; after the last step the input has ended. Every read must land
// inside the destination.
struct Step {
  std::vector<uint8_t> bytes;
  int error = 0;
};

// Hands out each step's bytes in pieces no larger than each request, with offset_ marking the
// position inside the current step. next_ moves on when a step is used up or has failed. Once
// every step is used, it returns 0. For example, a single 32-byte step read 16 bytes at a time
// gives 16, then 16, then 0.
class ScriptedReader {
 public:
  ScriptedReader(std::vector<Step> steps, const uint8_t* begin, const uint8_t* end)
      : steps_(std::move(steps)), begin_(begin), end_(end) {}

  ssize_t operator()(void* buffer, size_t count) {
    auto* into = static_cast<uint8_t*>(buffer);
    // This checks that the requested window lies fully inside [begin_, end_). An exactRead that
    // asked for more than was still missing would trip it, even if the script had bytes to spare.
    EXPECT_TRUE(into >= begin_ && count <= static_cast<size_t>(end_ - into)) << "a read past the destination";
    if (next_ == steps_.size()) return 0;
    Step& step = steps_[next_];
    // An error step is used up by one call, sets errno and returns -1, as a failing read would.
    if (step.error != 0) {
      ++next_;
      errno = step.error;
      return -1;
    }
    size_t given = std::min(count, step.bytes.size() - offset_);
    std::memcpy(into, step.bytes.data() + offset_, given);
    offset_ += given;
    if (offset_ == step.bytes.size()) {
      ++next_;
      offset_ = 0;
    }
    return static_cast<ssize_t>(given);
  }

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
  size_t offset_ = 0;
  const uint8_t* begin_;
  const uint8_t* end_;
};

// The 16 frame bytes are i*7+1, so a fragment copied to the wrong place shows up in the final
// memcmp.
TEST(ExactRead, AssemblesFragmentsAndTellsEveryEndingApart) {
  std::vector<uint8_t> frame(16);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + 1);
  auto part = [&](size_t from, size_t to) {
    return Step{std::vector<uint8_t>(frame.begin() + static_cast<long>(from), frame.begin() + static_cast<long>(to))};
  };
  auto fails = [](int error) { return Step{{}, error}; };
  // The cases show what exactRead must do. It retries on EINTR. It treats EAGAIN as a failure, not
  // as a retry. An end before any byte is clean, even after signals. An end after some bytes is an
  // error with code 0.
  struct Case {
    const char* name;
    std::vector<Step> script;
    Got result;
    int error = 0;  // for an error: the failed read's errno, 0 for an end mid-way
  } cases[] = {
      {"whole", {part(0, 16)}, Got::whole},
      {"3, 1 and 12 bytes", {part(0, 3), part(3, 4), part(4, 16)}, Got::whole},
      {"one byte at a time", {part(0, 1), part(1, 2), part(2, 3), part(3, 4), part(4, 5), part(5, 6), part(6, 7),
                              part(7, 8), part(8, 9), part(9, 10), part(10, 11), part(11, 12), part(12, 13),
                              part(13, 14), part(14, 15), part(15, 16)},
       Got::whole},
      {"signals between fragments", {fails(EINTR), part(0, 5), fails(EINTR), fails(EINTR), part(5, 16)}, Got::whole},
      {"end before the first byte", {}, Got::end},
      {"signal, then the end", {fails(EINTR), fails(EINTR)}, Got::end},
      {"end after 3 bytes", {part(0, 3)}, Got::error, 0},
      {"end after 15 bytes and a signal", {part(0, 15), fails(EINTR)}, Got::error, 0},
      {"error before the first byte", {fails(EIO)}, Got::error, EIO},
      {"error after 3 bytes", {part(0, 3), fails(EIO)}, Got::error, EIO},
      {"would block", {part(0, 3), fails(EAGAIN), part(3, 16)}, Got::error, EAGAIN},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t buffer[16] = {};
    // Each case gets a fresh reader with its own copy of the script. std::ref makes exactRead call
    // this same object, not a copy.
    ScriptedReader reader(c.script, buffer, buffer + sizeof buffer);
    auto read = exactRead(std::ref(reader), buffer, sizeof buffer);
    ASSERT_EQ(outcome(read), c.result);
    if (c.result == Got::whole) {
      EXPECT_EQ(std::memcmp(buffer, frame.data(), 16), 0) << "in order";
    }
    if (c.result == Got::error) {
      EXPECT_EQ(read.error().code, c.error);
    }
  }
}

// The reader holds 32 bytes in one step, and each call asks for 16. Because std::ref keeps the
// reader's position between calls, the reads return bytes 0–15, then 16–31, then the clean end.
TEST(ExactRead, TakesNoByteBeyondWhatItWasAskedFor) {
  // Two frames arrive in one piece: each read takes one, then the clean end.
  std::vector<uint8_t> two(32);
  for (size_t i = 0; i < two.size(); ++i) two[i] = static_cast<uint8_t>(i);
  uint8_t buffer[16];
  ScriptedReader reader(std::vector<Step>{Step{two}}, buffer, buffer + sizeof buffer);
  ASSERT_EQ(outcome(exactRead(std::ref(reader), buffer, 16)), Got::whole);
  EXPECT_EQ(std::memcmp(buffer, two.data(), 16), 0);
  ASSERT_EQ(outcome(exactRead(std::ref(reader), buffer, 16)), Got::whole);
  EXPECT_EQ(std::memcmp(buffer, two.data() + 16, 16), 0);
  EXPECT_EQ(outcome(exactRead(std::ref(reader), buffer, 16)), Got::end);
}

// The injected read lambda captures nothing, so the count of interruptions it still has to fake
// lives in this global.
std::atomic<int> gInterruptions{0};

// The platform's pipe reader goes through the OS call table.
TEST(ExactRead, RepeatsReadsOfThePipeInterruptedBySignals) {
  os::Calls interrupting = os::systemCalls();
  interrupting.read = [](int fd, void* buffer, size_t count) -> ssize_t {
    // fetch_sub returns the value before the decrement. Starting from 3, the calls see 3, 2 and 1
    // and fail with EINTR. The fourth sees 0 and really reads, and the counter keeps falling below
    // zero after that.
    if (gInterruptions.fetch_sub(1) > 0) {
      errno = EINTR;
      return -1;
    }
    // Deliver at most 5 bytes per read, so that several reads are needed.
    return ::read(fd, buffer, std::min<size_t>(count, 5));
  };
  Pipe pipe;
  uint8_t expected[16];
  writeValidHeader(expected);
  pipe.write(expected, 16);
  pipe.closeWrite();
  os::ScopedCalls inject(interrupting);
  gInterruptions = 3;
  uint8_t buffer[16] = {};
  EXPECT_EQ(outcome(exactRead(pipeReader(pipe.fds[0]), buffer, 16)), Got::whole);
  EXPECT_EQ(std::memcmp(buffer, expected, 16), 0);
  // All 16 bytes were taken and the write end is closed, so after two EINTR failures the real read
  // returns 0.
  gInterruptions = 2;
  EXPECT_EQ(outcome(exactRead(pipeReader(pipe.fds[0]), buffer, 16)), Got::end)
      << "EINTR does not turn the clean end into an error";

  os::Calls failing = os::systemCalls();
  failing.read = [](int, void*, size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  // This table fails every read with EIO. The error must surface rather than be retried.
  os::ScopedCalls fail(failing);
  EXPECT_EQ(outcome(exactRead(pipeReader(pipe.fds[0]), buffer, 16)), Got::error);
}

// Full means count ≥ capacity, except that capacity 0 never reports full. For example, 7/0 is
// false, while 3/3 and 1/1 are true.
TEST(FillTest, DropsOnceTheQueueHoldsItsCapacity) {
  struct Case {
    int32_t count, capacity;
    bool full;
  } cases[] = {
      {0, 3, false}, {2, 3, false}, {3, 3, true}, {4, 3, true}, {0, 0, false}, {7, 0, false},
      {1 << 24, 1 << 24, true}, {(1 << 24) - 1, 1 << 24, false}, {1, 1, true},
  };
  for (const auto& c : cases) EXPECT_EQ(queueFull(c.count, c.capacity), c.full) << c.count << "/" << c.capacity;
}

// Each destination row is 40 bytes wider than the pixels and is prefilled with 0xEE. The
// conversion must write row y at y*stride, swap bytes 0 and 2, keep bytes 1 and 3, and never touch
// the padding.
TEST(Conversion, RGBABecomesBGRAIntoPaddedRowsLeavingThePaddingAlone) {
  constexpr size_t width = orvanta::frameWidth, height = orvanta::frameHeight;
  constexpr size_t stride = width * 4 + 40;
  std::vector<uint8_t> payload(width * height * 4);
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < width; ++x) {
      uint8_t* p = &payload[(y * width + x) * 4];
      // All four channels come from different formulas, so a swapped or shifted byte is caught.
      // The values wrap modulo 256 through the casts.
      p[0] = static_cast<uint8_t>(x);          // R
      p[1] = static_cast<uint8_t>(y);          // G
      p[2] = static_cast<uint8_t>(x + y);      // B
      p[3] = static_cast<uint8_t>(255 - x);    // A
    }
  }
  std::vector<uint8_t> frame(stride * height, 0xEE);
  convertPayload(payload.data(), frame.data(), stride);
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < width; ++x) {
      const uint8_t* d = &frame[y * stride + x * 4];
      const uint8_t* s = &payload[(y * width + x) * 4];
      ASSERT_EQ(d[0], s[2]) << x << "," << y;
      ASSERT_EQ(d[1], s[1]) << x << "," << y;
      ASSERT_EQ(d[2], s[0]) << x << "," << y;
      ASSERT_EQ(d[3], s[3]) << x << "," << y;
    }
    for (size_t i = width * 4; i < stride; ++i) ASSERT_EQ(frame[y * stride + i], 0xEE) << "row " << y;
  }
}

// Each message must come back as one line with no raw CR or LF, parse as JSON, and hold exactly
// deviceName, state and message. The messages include bytes that are not valid UTF-8.
TEST(StatusLine, IsOneCompactJSONObjectWithExactlyThreeMembers) {
  const char* messages[] = {"Camera device enumerates.", "line one\nline two\r", "bad \xC3 utf-8 \xFF", "a/b \"q\""};
  for (const char* message : messages) {
    std::string line = statusEventJSON("error", message);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    auto parsed = nlohmann::json::parse(line);
    // nlohmann::json stores objects sorted by key by default, and dump() prints with no spaces.
    // Matching it therefore means the line is compact and its keys appear as deviceName, message,
    // state.
    EXPECT_EQ(line, parsed.dump()) << "compact: nothing between tokens";
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed.size(), 3u);
    EXPECT_EQ(parsed["deviceName"], "Orvanta Camera");
    EXPECT_EQ(parsed["state"], "error");
    EXPECT_TRUE(parsed["message"].is_string());
  }
  // Newlines are escaped, not dropped, so they come back intact after parsing.
  EXPECT_EQ(nlohmann::json::parse(statusEventJSON("x", "line one\nline two"))["message"], "line one\nline two");
  // An empty bundle identifier is still present as an empty string.
  auto info = nlohmann::json::parse(hostInfoJSON("/a/Orvanta.app", ""));
  EXPECT_EQ(info.size(), 2u);
  EXPECT_EQ(info["bundlePath"], "/a/Orvanta.app");
  EXPECT_EQ(info["bundleIdentifier"], "");
}

TEST(StatusLine, ReplacesEachMaximalInvalidSubpartWithOneReplacementCharacter) {
  // U+FFFD per maximal subpart, as the Unicode Standard recommends (3.9, Table 3-8):
  // a sequence cut short counts once, every byte that cannot start or continue one counts alone.
#define FFFD "\xEF\xBF\xBD"
  struct Case {
    const char* name;
    const char* message;
    const char* shown;
  } cases[] = {
      {"valid text stays", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"two-byte sequence cut by a space", "bad \xC3 utf-8 \xFF", "bad " FFFD " utf-8 " FFFD},
      {"two-byte sequence cut by the end", "ab\xC3", "ab" FFFD},
      {"three-byte sequence cut short", "\xE2\x82" "x", FFFD "x"},
      {"three-byte sequence cut by the end", "x\xE2\x82", "x" FFFD},
      {"four-byte sequence cut short", "\xF0\x9F\x98" "!", FFFD "!"},
      {"cut sequence before a valid one", "\xE2\x82\xC3\xA9", FFFD "\xC3\xA9"},
      {"lone continuation bytes", "a\x80\xBF" "b", "a" FFFD FFFD "b"},
      {"overlong two-byte", "\xC0\xAF", FFFD FFFD},
      {"overlong three-byte", "\xE0\x80\xAF", FFFD FFFD FFFD},
      {"overlong four-byte", "\xF0\x80\x80\xAF", FFFD FFFD FFFD FFFD},
      {"high surrogate", "\xED\xA0\x80", FFFD FFFD FFFD},
      {"low surrogate", "\xED\xBF\xBF", FFFD FFFD FFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
      {"lead byte past F4", "\xF5\x80\x80\x80", FFFD FFFD FFFD FFFD},
      {"bytes never used", "\xFE\xFF", FFFD FFFD},
      {"Unicode's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d"},
  };
#undef FFFD
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = statusEventJSON("error", c.message);
    auto parsed = nlohmann::json::parse(line);  // throws on a line that is not valid UTF-8
    EXPECT_EQ(parsed["message"].get<std::string>(), c.shown);
  }
}

// selfTest must return 0 and print exactly one line, a JSON object whose state is passed.
TEST(SelfTest, PassesWithOneLine) {
  testing::internal::CaptureStdout();
  int result = selfTest();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 0);
  auto line = nlohmann::json::parse(out);
  EXPECT_EQ(line["state"], "passed");
  EXPECT_EQ(line["message"], "Header validation, fragmented input, EOF and truncated input tests.");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

// When pipe() fails with EMFILE, selfTest returns 1 and prints nothing at all.
TEST(SelfTest, FailsWithoutALineWhenNoPipeCanBeMade) {
  os::Calls noPipes = os::systemCalls();
  noPipes.pipe = [](int*) {
    errno = EMFILE;
    return -1;
  };
  os::ScopedCalls inject(noPipes);
  testing::internal::CaptureStdout();
  EXPECT_EQ(selfTest(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// With no argument, or with the exact word status, the relay reports not-installed and exits 0,
// ignoring any further words. Any other spelling, including case changes, a trailing space, an
// empty word or a bad byte, exits 2 with the usage text as an error. The word stream exits 2 but
// reports not-installed.
TEST(Dispatch, CommandWordsMatchExactlyOrGiveTheUsageLine) {
  struct Case {
    std::vector<const char*> argv;
    int exit;
    const char* state;
  } cases[] = {
      {{"orvanta-relay"}, 0, "not-installed"},
      {{"orvanta-relay", "status"}, 0, "not-installed"},
      {{"orvanta-relay", "status", "extra", "words"}, 0, "not-installed"},
      {{"orvanta-relay", "STATUS"}, 2, "error"},
      {{"orvanta-relay", "Status"}, 2, "error"},
      {{"orvanta-relay", "status "}, 2, "error"},
      {{"orvanta-relay", ""}, 2, "error"},
      {{"orvanta-relay", "st\xFF"}, 2, "error"},
      {{"orvanta-relay", "stream"}, 2, "not-installed"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    int exit = relayMain(static_cast<int>(c.argv.size()), const_cast<char**>(c.argv.data()));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(exit, c.exit) << (c.argv.size() > 1 ? c.argv[1] : "(none)");
    // Parsing the whole capture fails if anything other than whitespace follows the object, so
    // each run must print exactly one JSON document.
    auto line = nlohmann::json::parse(out);
    EXPECT_EQ(line["state"], c.state);
    // The usage message is checked only when the state is error. The stream case reports
    // not-installed, so it is left out.
    if (c.exit == 2 && std::string(c.state) == "error") {
      EXPECT_EQ(line["message"], usageText);
    }
  }
}

}  // namespace
