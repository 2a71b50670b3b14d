// The OS layer's own helpers, against a call table that plays out a script.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/ThreadCheck.h"
#include "platform/os/os.h"

namespace {

// One write(2) as the script has it: the bytes it takes (kAll: every byte it
// is offered), or a failure with `error`.
struct Step {
  static constexpr size_t kAll = static_cast<size_t>(-1);
  size_t takes = kAll;
  int error = 0;
};
Step takes(size_t count) { return {count, 0}; }
Step fails(int error) { return {0, error}; }

std::vector<Step> gScript;
size_t gNext = 0;
std::string gWritten;  // what the writes took, in order
int gFd = -1;          // the descriptor of every write

ssize_t scriptedWrite(int fd, const void* buffer, size_t count) {
  gFd = fd;
  if (gNext == gScript.size()) {
    ADD_FAILURE() << "a write past the end of the script";
    errno = EBADF;
    return -1;
  }
  Step step = gScript[gNext++];
  if (step.error != 0) {
    errno = step.error;
    return -1;
  }
  size_t took = step.takes == Step::kAll ? count : std::min(step.takes, count);
  gWritten.append(static_cast<const char*>(buffer), took);
  return static_cast<ssize_t>(took);
}

// A pipe is close-on-exec from the moment it exists, so a child spawned by
// another thread before its maker could mark it never holds an end open.
TEST(Pipe, BothEndsAreCloseOnExecFromTheStart) {
  int ends[2];
  ASSERT_EQ(os::calls().pipe(ends), 0);
  for (int end : ends) {
    EXPECT_NE(::fcntl(end, F_GETFD) & FD_CLOEXEC, 0) << "end " << end;
    ::close(end);
  }
}

TEST(WriteAll, WritesEverythingThroughSignalsAndPartialWritesAndNamesAFailure) {
  const std::string data = "0123456789abcdefghij";  // 20 bytes
  struct Case {
    const char* name;
    std::vector<Step> script;
    size_t size;        // of `data`, from its start
    bool ok;
    size_t written;     // bytes the writes took
    int code;           // the error's errno (0: a refusal of our own)
    std::string text;   // the error's text
  } cases[] = {
      {"at once", {takes(Step::kAll)}, 20, true, 20, 0, ""},
      {"a signal before the first byte", {fails(EINTR), takes(Step::kAll)}, 20, true, 20, 0, ""},
      {"signals in the middle", {takes(7), fails(EINTR), fails(EINTR), takes(Step::kAll)}, 20, true, 20, 0, ""},
      {"short writes", {takes(1), takes(2), takes(3), takes(Step::kAll)}, 20, true, 20, 0, ""},
      {"zero bytes make no call", {}, 0, true, 0, 0, ""},
      {"a failure after some bytes", {takes(4), fails(ENOSPC)}, 20, false, 4, ENOSPC, "/state/x.new"},
      {"a signal, then a failure", {fails(EINTR), fails(EIO)}, 20, false, 0, EIO, "/state/x.new"},
      {"a full non-blocking descriptor", {takes(12), fails(EAGAIN)}, 20, false, 12, EAGAIN, "/state/x.new"},
      {"a write that takes nothing", {takes(5), takes(0)}, 20, false, 5, 0,
       "/state/x.new took none of the last 15 bytes"},
  };
  os::Calls scripted = os::systemCalls();
  scripted.write = scriptedWrite;
  os::ScopedCalls inject(scripted);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gScript = c.script;
    gNext = 0;
    gWritten.clear();
    gFd = -1;
    os::Status written = os::writeAll(42, data.data(), c.size, "/state/x.new");
    EXPECT_EQ(gNext, c.script.size()) << "every step of the script is played, and no more";
    EXPECT_EQ(gWritten, data.substr(0, c.written));
    if (!c.script.empty()) {
      EXPECT_EQ(gFd, 42);
    }
    ASSERT_EQ(written.ok(), c.ok) << (written.ok() ? "" : written.error().describe());
    if (c.ok) continue;
    EXPECT_EQ(written.error().call, "write");
    EXPECT_EQ(written.error().code, c.code);
    EXPECT_EQ(written.error().text, c.text);
  }
}

TEST(WriteAll, ReportsTheCallWhatItWasAboutAndWhy) {
  os::Calls scripted = os::systemCalls();
  scripted.write = scriptedWrite;
  os::ScopedCalls inject(scripted);
  gScript = {fails(ENOSPC)};
  gNext = 0;
  os::Status written = os::writeAll(3, "abc", 3, "/var/lib/x/state.json.new");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().describe(),
            std::string("write /var/lib/x/state.json.new: ") + std::strerror(ENOSPC));
}

TEST(RetryInterrupted, RepeatsOnlyCallsASignalInterrupted) {
  struct Case {
    const char* name;
    std::vector<int> outcomes;  // per call: an errno to fail with, or 0 to give 7
    long result;
    int error;  // errno after a failure
    size_t calls;
  } cases[] = {
      {"done at once", {0}, 7, 0, 1},
      {"after three signals", {EINTR, EINTR, EINTR, 0}, 7, 0, 4},
      {"another failure is given back", {EAGAIN}, -1, EAGAIN, 1},
      {"a signal, then another failure", {EINTR, ENOSPC}, -1, ENOSPC, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t made = 0;
    long result = os::retryInterrupted([&]() -> long {
      int outcome = made < c.outcomes.size() ? c.outcomes[made] : EBADF;
      ++made;
      if (outcome == 0) return 7;
      errno = outcome;
      return -1;
    });
    int error = errno;
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(made, c.calls);
    if (c.result < 0) {
      EXPECT_EQ(error, c.error);
    }
  }
}

}  // namespace

TEST(NanosSince, AStampMadeAfterNowWasReadIsNoTimeAgo) {
  struct Case {
    const char* name;
    uint64_t then;
    uint64_t now;
    uint64_t since;
  } cases[] = {
      {"earlier", 1'000, 31'000, 30'000},
      {"the same moment", 5'000, 5'000, 0},
      // Another thread stamped it a moment after this one read the clock.
      {"later", 5'001, 5'000, 0},
      {"a clock that failed (0) is no stamp from the future", 0, 5'000, 5'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(os::nanosSince(c.then, c.now), c.since);
  }
}

namespace {

std::string freshDirectory() {
  char pattern[] = "/tmp/orvanta-os-test-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  return made ? made : "";
}

// Removes the lock file once, between its open and its flock, as a process
// that finds the lock free may, and with gMadeAnew another makes it again.
std::string gRemovedOnce;
bool gMadeAnew = false;
int flockAfterRemoval(int fd, int operation) {
  if (!gRemovedOnce.empty()) {
    ::unlink(gRemovedOnce.c_str());
    if (gMadeAnew) ::close(::open(gRemovedOnce.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    gRemovedOnce.clear();
  }
  return ::flock(fd, operation);
}

}  // namespace

TEST(LockFile, ALockFileRemovedBeforeItWasLockedIsLockedAgainWhereOthersFindIt) {
  // Made anew, the file at the path is another one on the same device: only
  // its inode tells it from the one locked.
  for (bool madeAnew : {false, true}) {
    SCOPED_TRACE(madeAnew ? "removed and made anew" : "removed");
    std::string dir = freshDirectory();
    ASSERT_FALSE(dir.empty());
    std::string path = dir + "/provider-1.lock";
    os::Calls removing = os::systemCalls();
    removing.flock = flockAfterRemoval;
    gRemovedOnce = path;
    gMadeAnew = madeAnew;
    os::Result<os::UniqueFd> lock = [&] {
      os::ScopedCalls inject(removing);
      return os::lockFile(path, LOCK_EX | LOCK_NB);
    }();
    ASSERT_TRUE(lock.ok()) << lock.error().describe();
    EXPECT_TRUE(gRemovedOnce.empty()) << "the file was removed";
    auto probe = os::probeLock(path);
    ASSERT_TRUE(probe.ok()) << probe.error().describe();
    EXPECT_TRUE(probe.value().held) << "the lock taken is the one at the path";
    lock.value().reset();
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
}

TEST(TakeLockFile, WaitsOutAProbeButNotAnOwner) {
  std::string dir = freshDirectory();
  ASSERT_FALSE(dir.empty());
  std::string path = dir + "/supervisor.lock";
  ASSERT_TRUE(os::lockFile(path, LOCK_EX).ok());  // the file exists, and is free again

  auto probe = os::probeLock(path);
  ASSERT_TRUE(probe.ok());
  ASSERT_FALSE(probe.value().held);  // so the probe holds it, for longer than an instant here
  std::thread probing([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    probe.value().fd.reset();
  });
  auto taken = os::takeLockFile(path, std::chrono::seconds(20));
  probing.join();
  ASSERT_TRUE(taken.ok()) << taken.error().describe();

  auto another = os::takeLockFile(path, std::chrono::milliseconds(20));
  ASSERT_FALSE(another.ok());
  EXPECT_EQ(another.error().code, EWOULDBLOCK);
  taken.value().reset();
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

#if defined(ORVANTA_THREAD_CHECKS)
namespace {

// A loop's state, as a thread that runs a loop keeps it.
class Loop {
 public:
  void start() { owner_.claim(); }
  void step() {
    owner_.assertOwner();
    ++steps_;
  }
  int steps() const { return steps_; }

 private:
  os::ThreadOwner owner_;
  int steps_ = 0;
};

TEST(ThreadOwnerDeathTest, OnlyTheThreadThatClaimedItPassesAndAnyOtherAbortsNamingTheMethod) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*claims)(Loop& loop);  // before this thread steps
    const char* abort;           // what the message says, or nullptr when the step is this thread's
  };
  const Case cases[] = {
      {"claimed here", [](Loop& loop) { loop.start(); }, nullptr},
      {"claimed by another thread, then here after it ended",
       [](Loop& loop) {
         std::thread([&] { loop.start(); }).join();
         loop.start();
       },
       nullptr},
      {"claimed by another thread", [](Loop& loop) { std::thread([&] { loop.start(); }).join(); },
       "Loop::step.*ran off the thread that owns what it uses"},
      {"never claimed", [](Loop&) {}, "Loop::step.*ran before any thread claimed what it uses"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    c.claims(loop);
    if (c.abort) {
      EXPECT_DEATH(loop.step(), c.abort);
    } else {
      loop.step();  // aborts the test if the check is wrong
      EXPECT_EQ(loop.steps(), 1);
    }
  }
}

}  // namespace
#endif
