// The system-extension service's state and files: the private state
// directory, what a failing call leaves behind, retried interruptions, the
// injected clock, login start's systemctl, and a request's failure as its
// delegate sees it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/Foundation.h"
#include "platform/camerasystem/transport/Runtime.h"
#include "platform/os/os.h"
#include "platform/systemextensions/ExtensionService.h"
#include "platform/systemextensions/Files.h"
#include "platform/systemextensions/Installation.h"
#include "platform/systemextensions/Liveness.h"
#include "platform/systemextensions/LoginStart.h"
#include "platform/systemextensions/Processes.h"
#include "platform/systemextensions/Store.h"
#include "platform/systemextensions/SystemExtensions.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using testing_support::waitUntil;

// The state root is read from XDG_STATE_HOME at each call, so every path the tests build, and
// every path the service computes from the same variable, lies under it.
std::string stateRoot() { return std::getenv("XDG_STATE_HOME"); }
// The path that sysext::stateDirectory is expected to return when it accepts the directory.
std::string stateDir() { return stateRoot() + "/orvanta-sysext"; }

// Reads the whole file as bytes; a file that does not exist yields an empty string, which the
// systemctl fake's waitpid relies on to tell whether its script has run yet.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// lstat reports a symlink's own mode, not its target's; the mask keeps the permission, setuid,
// setgid and sticky bits. A failed lstat records a test failure and returns 0 from the zeroed
// stat.
mode_t modeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Starts each case from no state directory at all.
void clearState() {
  // The error_code overload makes a root that is already gone a no-op instead of an exception.
  std::error_code ignored;
  fs::remove_all(stateRoot(), ignored);
}

TEST(StateDirectory, RefusedUnlessAPrivateDirectoryOfThisUser) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool accepted;
  };
  // Creates the directory, then sets its mode; an ASSERT inside the inner lambda returns only from
  // that lambda, not from the test.
  auto withMode = [](mode_t mode) {
    return [mode] {
      fs::create_directories(stateDir());
      ASSERT_EQ(::chmod(stateDir().c_str(), mode), 0);
    };
  };
  std::string elsewhere = stateRoot() + "/elsewhere";
  // The symlink's target is itself 0700, so any refusal can come only from the state directory
  // being a symlink.
  auto symlinkToPrivate = [&] {
    fs::create_directories(elsewhere);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);
    fs::create_directory_symlink(elsewhere, stateDir());
  };
  // Only an exact 0700 directory, or none at all, is accepted. The 0710 case shows that even
  // search-only access for the group is refused.
  const std::vector<Case> cases = {
      {"0755", withMode(0755), false}, {"0750", withMode(0750), false},
      {"0710", withMode(0710), false}, {"symlink to a 0700 directory", symlinkToPrivate, false},
      {"0700", withMode(0700), true},  {"absent, so created", [] {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearState();
    c.prepare();
    // Both calls are made before any check, so the refused cases also show that update writes
    // nothing when the directory is refused.
    auto dir = sysext::stateDirectory();
    auto written = sysext::update([](sysext::Database& database) { database.developerMode = true; });
    if (c.accepted) {
      ASSERT_TRUE(dir.ok()) << dir.error().describe();
      EXPECT_EQ(dir.value(), stateDir());
      // In the absent case the directory the service creates must also be 0700.
      EXPECT_EQ(modeOf(stateDir()), 0700u);
      ASSERT_TRUE(written.ok()) << written.error().describe();
      auto database = sysext::read();
      ASSERT_TRUE(database.ok());
      EXPECT_TRUE(database.value().developerMode);
    } else {
      EXPECT_FALSE(dir.ok());
      if (!dir.ok()) {
        // The refusal's text names the directory that was refused.
        EXPECT_EQ(dir.error().text, stateDir());
      }
      EXPECT_FALSE(written.ok());
      EXPECT_FALSE(sysext::read().ok());
      // A path under the state directory goes through the same refusal as the directory itself.
      EXPECT_FALSE(sysext::extensionDirectory("com.example.camera").ok());
      // Nothing was written into the refused directory, nor where the symlink points.
      EXPECT_FALSE(fs::exists(stateDir() + "/state.json"));
      // In the symlink case, the file must not have appeared at the link's target either.
      EXPECT_FALSE(fs::exists(elsewhere + "/state.json"));
    }
  }
}

// Fault injection for the state file: the call named gCall on a path ending
// in gPath (or on the descriptor opened for it) fails gTimes times with gErrno.
std::string gCall;
std::string gPath;
int gErrno = 0;
int gTimes = 0;
// The descriptor faultyOpen saw opened for the armed path, or -1. Read, write and flock faults
// fire only on this descriptor, so other files pass through untouched.
int gFd = -1;

// Consumes one armed failure and sets errno. Once gTimes reaches zero every call goes through, so
// a retry after EINTR reaches the real call.
bool fault(const char* call) {
  if (gCall != call || gTimes == 0) return false;
  --gTimes;
  errno = gErrno;
  return true;
}
// Matches on "/name" as a suffix. "/state.json" therefore does not match ".../state.json.new", and
// "/camera" matches both the source and the destination camera of a copy.
bool hit(const char* path) { return std::string_view(path).ends_with(gPath); }

// An open fault fails before the real open, so no descriptor is made or leaked.
int faultyOpen(const char* path, int flags, mode_t mode) {
  if (hit(path) && fault("open")) return -1;
  int fd = os::systemCalls().open(path, flags, mode);
  // A read fault follows the descriptor opened for reading, a write fault
  // the one opened for writing.
  bool reading = (flags & O_ACCMODE) == O_RDONLY;
  // For example, copyTree opens the source camera read-only and the destination camera for
  // writing, and both end in "/camera". A write fault follows only the destination, and a read
  // fault only the source. A flock fault follows any matching open, and a later matching open
  // replaces gFd.
  bool follows = gCall == "read" ? reading : gCall == "write" ? !reading : true;
  if (fd >= 0 && hit(path) && follows) gFd = fd;
  return fd;
}
// The real flock runs unless this is the armed descriptor and a flock fault remains.
int faultyFlock(int fd, int operation) {
  return fd == gFd && fault("flock") ? -1 : os::systemCalls().flock(fd, operation);
}
// The real read runs unless this is the armed descriptor and a read fault remains.
ssize_t faultyRead(int fd, void* buffer, size_t count) {
  return fd == gFd && fault("read") ? -1 : os::systemCalls().read(fd, buffer, count);
}
// The real write runs unless this is the armed descriptor and a write fault remains.
ssize_t faultyWrite(int fd, const void* buffer, size_t count) {
  return fd == gFd && fault("write") ? -1 : os::systemCalls().write(fd, buffer, count);
}
// Keyed on the source path; the test below still expects a failed rename of state.json.new to be
// reported under state.json.
int faultyRename(const char* from, const char* to) {
  return hit(from) && fault("rename") ? -1 : os::systemCalls().rename(from, to);
}

// Starts from the real table, so every call not replaced here behaves as usual. The table takes
// effect only inside an os::ScopedCalls scope.
os::Calls faultyCalls() {
  os::Calls calls = os::systemCalls();
  calls.open = faultyOpen;
  calls.flock = faultyFlock;
  calls.read = faultyRead;
  calls.write = faultyWrite;
  calls.rename = faultyRename;
  return calls;
}

// Resets gFd, so a descriptor recorded in an earlier case cannot catch this one's fault. gTimes of
// 1 fails only the first matching call.
void arm(const char* call, const char* file, int error) {
  gCall = call;
  gPath = std::string("/") + file;
  gErrno = error;
  gTimes = 1;
  gFd = -1;
}

TEST(StateFile, AFailedUpdateNamesTheCallAndErrnoAndLeavesTheStateAsItWas) {
  struct Case {
    const char* call;
    const char* file;  // in the state directory, whose calls fail
    int error;
    const char* reported;  // the file the error names
  };
  // One case for each step of an update: lock, read, temporary write and rename. Each case gives
  // the errno injected and the file the error must name.
  const Case cases[] = {
      {"open", "state.lock", EMFILE, "state.lock"},         {"flock", "state.lock", ENOLCK, "state.lock"},
      {"open", "state.json", EACCES, "state.json"},         {"read", "state.json", EIO, "state.json"},
      {"open", "state.json.new", ENOSPC, "state.json.new"}, {"write", "state.json.new", ENOSPC, "state.json.new"},
      {"rename", "state.json.new", EXDEV, "state.json"},
  };
  const os::Calls calls = faultyCalls();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.file);
    clearState();
    // A first, fault-free update writes a state file, so there is a prior content to compare
    // against.
    ASSERT_TRUE(sysext::update([](sysext::Database& database) {
                  database.extensions["com.example.camera"].approval = sysext::approvalApproved;
                }).ok());
    std::string before = contents(stateDir() + "/state.json");
    arm(c.call, c.file, c.error);
    // The faulty table is in force only while the update runs; the checks afterwards use the real
    // calls.
    os::Status written;
    {
      os::ScopedCalls inject(calls);
      written = sysext::update([](sysext::Database& database) { database.developerMode = true; });
    }
    // A gTimes of zero proves the armed call was actually made, so the failure below comes from
    // it.
    EXPECT_EQ(gTimes, 0) << "the fault was never met";
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().code, c.error);
    EXPECT_EQ(written.error().call, c.call);
    EXPECT_EQ(written.error().text, stateDir() + "/" + c.reported);
    // The failed update left state.json byte for byte as it was, and removed its temporary file.
    EXPECT_EQ(contents(stateDir() + "/state.json"), before);
    EXPECT_FALSE(fs::exists(stateDir() + "/state.json.new"));
  }
}

TEST(StateFile, InterruptedLockReadAndWriteAreRepeated) {
  struct Case {
    const char* call;
    const char* file;
  };
  const os::Calls calls = faultyCalls();
  // EINTR on the lock, on reading the current state and on writing the temporary file.
  for (const Case& c : {Case{"flock", "state.lock"}, Case{"read", "state.json"}, Case{"write", "state.json.new"}}) {
    SCOPED_TRACE(c.call);
    clearState();
    // An empty update writes the files, so the interrupted update below finds an existing
    // state.json to read.
    ASSERT_TRUE(sysext::update([](sysext::Database&) {}).ok());
    // Injected for the whole iteration, so the read checks below also go through the faulty table.
    os::ScopedCalls inject(calls);
    // Only one EINTR is armed, so a success shows the interrupted call was issued again rather
    // than reported.
    arm(c.call, c.file, EINTR);
    auto written = sysext::update([](sysext::Database& database) { database.developerMode = true; });
    ASSERT_TRUE(written.ok()) << written.error().describe();
    EXPECT_EQ(gTimes, 0) << "the interruption was never met";
    // A read never writes state.json.new, so the write fault has no read to re-arm for.
    if (std::string_view(c.call) != "write") {
      // Re-armed so that sysext::read, not only update, has to repeat an interrupted lock or read.
      arm(c.call, c.file, EINTR);
      auto database = sysext::read();
      ASSERT_TRUE(database.ok()) << database.error().describe();
      EXPECT_EQ(gTimes, 0) << "the interruption was never met";
      EXPECT_TRUE(database.value().developerMode);
    }
    // Nothing is armed here, so this read runs with no faults.
    EXPECT_TRUE(sysext::read().value().developerMode);
  }
}

TEST(InstalledCopy, KeepsContentAndPermissionBitsAndRemovalNeverFollowsASymlink) {
  std::string base = stateRoot() + "/files";
  std::string from = base + "/from.systemextension";
  std::string to = base + "/to";
  std::string outside = base + "/outside";
  fs::create_directories(from + "/Contents/MacOS");
  fs::create_directories(outside);
  std::ofstream(from + "/Contents/Info.plist") << "plist";
  // 200000 bytes, so the copy has to loop over several reads and writes.
  std::ofstream(from + "/Contents/MacOS/camera") << std::string(200'000, 'x');  // several reads
  std::ofstream(outside + "/keep") << "keep";
  ASSERT_EQ(::chmod((from + "/Contents/MacOS/camera").c_str(), 0751), 0);
  ASSERT_EQ(::chmod((from + "/Contents/Info.plist").c_str(), 0640), 0);
  // A link inside the bundle that points at a directory outside it.
  fs::create_directory_symlink(outside, from + "/Contents/Linked");

  ASSERT_TRUE(sysext::files::makeDirectories(to).ok());
  auto copied = sysext::files::copyTree(from, to);
  ASSERT_TRUE(copied.ok()) << copied.error().describe();
  EXPECT_EQ(contents(to + "/Contents/MacOS/camera"), std::string(200'000, 'x'));
  EXPECT_EQ(modeOf(to + "/Contents/MacOS/camera"), 0751u);
  EXPECT_EQ(modeOf(to + "/Contents/Info.plist"), 0640u);
  // A symlink in the bundle is followed: the copy holds what it points at.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(to + "/Contents/Linked")));
  EXPECT_EQ(contents(to + "/Contents/Linked/keep"), "keep");

  // Removing the bundle removes the link itself; the directory it points at and its file are left
  // intact.
  auto removed = sysext::files::removeTree(from);
  ASSERT_TRUE(removed.ok()) << removed.error().describe();
  EXPECT_FALSE(fs::exists(fs::symlink_status(from)));
  EXPECT_EQ(contents(outside + "/keep"), "keep");
  // Removing a tree that is already gone is a success, not an ENOENT error.
  EXPECT_TRUE(sysext::files::removeTree(from).ok()) << "a missing tree is already removed";
}

TEST(InstalledCopy, AFailedCopyNamesTheCallAndTheFile) {
  std::string base = stateRoot() + "/files";
  std::string from = base + "/from";
  std::string to = base + "/to";
  fs::create_directories(from + "/Contents/MacOS");
  std::ofstream(from + "/Contents/MacOS/camera") << "binary";
  ASSERT_TRUE(sysext::files::makeDirectories(to).ok());
  struct Case {
    const char* call;
    int error;
    std::string reported;
  };
  // An open fault and a read fault land on the source, which is opened for reading first. A write
  // fault lands on the destination, so its error names the path under `to`.
  const Case cases[] = {
      {"open", EMFILE, from + "/Contents/MacOS/camera"},
      {"read", EIO, from + "/Contents/MacOS/camera"},
      {"write", ENOSPC, to + "/Contents/MacOS/camera"},
  };
  const os::Calls calls = faultyCalls();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // The source is opened first, so an open fault hits it.
    arm(c.call, "camera", c.error);
    os::Status copied;
    {
      os::ScopedCalls inject(calls);
      copied = sysext::files::copyTree(from, to);
    }
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error().code, c.error);
    EXPECT_EQ(copied.error().call, c.call);
    EXPECT_EQ(copied.error().text, c.reported);
  }
}

// Shared fake time in nanoseconds. The settable clock reads it, the systemctl fake moves it
// forward, and the deactivation clock advances it at each reading.
std::atomic<uint64_t> gClockNanos{0};
bool gClockFails = false;

// Ignores which clock is asked for. For example, 1'000'000'000'000 ns becomes tv_sec 1000 and
// tv_nsec 0. With gClockFails set, the call fails with EINVAL instead.
int settableClock(clockid_t, struct timespec* now) {
  if (gClockFails) {
    errno = EINVAL;
    return -1;
  }
  uint64_t nanos = gClockNanos.load();
  now->tv_sec = static_cast<time_t>(nanos / 1'000'000'000);
  now->tv_nsec = static_cast<long>(nanos % 1'000'000'000);
  return 0;
}

// The supervisor program is run at every login: only a file no one but this
// user (or root) may change qualifies.
TEST(SupervisorProgram, OnlyAnExecutableFileNoOtherUserMayWriteQualifies) {
  // Programs are made under XDG_RUNTIME_DIR.
  const fs::path dir = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "programs";
  fs::create_directories(dir);
  struct Case {
    const char* name;
    std::string path;
    mode_t mode;  // 0: a directory
    const char* refusal;  // nullptr: usable
  } cases[] = {
      {"usable", (dir / "usable").string(), 0755, nullptr},
      {"group-writable", (dir / "group").string(), 0775, "writable by other users"},
      {"world-writable", (dir / "world").string(), 0757, "writable by other users"},
      {"not executable", (dir / "plain").string(), 0644, "not executable"},
      {"a directory", (dir / "directory").string(), 0, "not a regular file"},
      {"relative", "relative/orvanta-sysextd", 0755, "not an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only absolute cases are made on disk; the relative path must be refused with "not an
    // absolute path".
    if (c.path[0] == '/') {
      if (c.mode == 0) {
        fs::create_directories(c.path);
      } else {
        std::ofstream(c.path) << "#!/bin/sh\n";
        ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
      }
    }
    // Status converts to bool; on refusal its error's description must contain the expected
    // reason.
    os::Status usable = sysext::checkProgram(c.path);
    if (!c.refusal) {
      EXPECT_TRUE(usable) << usable.error().describe();
    } else {
      ASSERT_FALSE(usable);
      EXPECT_NE(usable.error().describe().find(c.refusal), std::string::npos) << usable.error().describe();
    }
  }
}

// Every directory and link on the way counts too: another user who can
// replace one of them decides what runs. What is usable comes back with
// its links resolved, which is what the login entry gets.
TEST(SupervisorProgram, EveryDirectoryAndLinkOnTheWayMustBeTrusted) {
  // Each run starts from an empty tree, so links and directories left by an earlier run cannot
  // alter a case.
  const fs::path base = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "ways";
  fs::remove_all(base);
  fs::create_directories(base);
  // Makes the parent directories and writes a 0755 shell script, so the program file itself always
  // qualifies and only its surroundings can cause a refusal.
  auto program = [](const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), 0755);
    return path;
  };
  // Only root can chown a file to kAnotherUser, so the needsRoot cases are skipped when not
  // running as root.
  const bool root = ::geteuid() == 0;
  constexpr uid_t kAnotherUser = 65534;
  struct Case {
    const char* name;
    bool needsRoot;  // to make a file another user owns
    // Returns the path to ask about and the resolved path the check is expected to return.
    std::function<std::pair<fs::path, fs::path>(const fs::path&)> make;  // what is asked, what it resolves to
    const char* refusal;  // nullptr: usable
  } cases[] = {
      {"a plain path", false, [&](const fs::path& at) { auto p = program(at / "bin/sysextd"); return std::pair{p, p}; },
       nullptr},
      {"through a link of ours", false,
       [&](const fs::path& at) {
         auto p = program(at / "real/sysextd");
         // A relative link "real", resolved against its own directory, so the expected result is
         // at/real/sysextd.
         fs::create_directory_symlink("real", at / "link");
         return std::pair{at / "link/sysextd", p};
       },
       nullptr},
      {"up and back down", false,
       [&](const fs::path& at) {
         auto p = program(at / "a/sysextd");
         fs::create_directories(at / "b");
         // ".." and "." are resolved away; the expected result is at/a/sysextd even though at/b is
         // never used otherwise.
         return std::pair{at / "b/../a/./sysextd", p};
       },
       nullptr},
      {"in a sticky directory anyone may write to", false,
       [&](const fs::path& at) {
         fs::create_directories(at / "shared");
         ::chmod((at / "shared").c_str(), 01777);
         auto p = program(at / "shared/mine/sysextd");
         return std::pair{p, p};
       },
       nullptr},
      {"in a directory anyone may write to", false,
       [&](const fs::path& at) {
         auto p = program(at / "open/sysextd");
         ::chmod((at / "open").c_str(), 0777);
         return std::pair{p, p};
       },
       "in a directory other users may write to"},
      {"below a group-writable directory", false,
       [&](const fs::path& at) {
         auto p = program(at / "team/deeper/sysextd");
         ::chmod((at / "team").c_str(), 0775);
         return std::pair{p, p};
       },
       "in a directory other users may write to"},
      {"through a link another user owns", true,
       [&](const fs::path& at) {
         auto p = program(at / "real/sysextd");
         fs::create_symlink(p, at / "theirs");
         // lchown changes the link's own owner; its target stays ours.
         EXPECT_EQ(::lchown((at / "theirs").c_str(), kAnotherUser, kAnotherUser), 0);
         return std::pair{at / "theirs", p};
       },
       "owned by another user"},
      {"below a directory another user owns", true,
       [&](const fs::path& at) {
         auto p = program(at / "planted/libexec/sysextd");
         EXPECT_EQ(::chown((at / "planted").c_str(), kAnotherUser, kAnotherUser), 0);
         return std::pair{p, p};
       },
       "owned by another user"},
      {"a link that leads nowhere", false,
       [&](const fs::path& at) {
         fs::create_symlink(at / "missing", at / "dangling");
         // There is no resolved path; the refusal carries the system's message for the missing
         // target.
         return std::pair{at / "dangling", fs::path()};
       },
       "No such file"},
  };
  // Counts only the cases that run, so each case gets its own fresh directory named by its index.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    const fs::path at = base / std::to_string(index++);
    fs::create_directories(at);
    auto [asked, real] = c.make(at);
    auto trusted = sysext::trustedProgramPath(asked.string());
    if (!c.refusal) {
      ASSERT_TRUE(trusted) << trusted.error().describe();
      EXPECT_EQ(trusted.value(), real.string());
    } else {
      ASSERT_FALSE(trusted) << trusted.value();
      EXPECT_NE(trusted.error().describe().find(c.refusal), std::string::npos) << trusted.error().describe();
    }
  }
  // What the setting names is what gets written: the resolved path.
  auto p = program(base / "set/real/sysextd");
  fs::create_directory_symlink("real", base / "set/link");
  // The setting names a path through a link; supervisorProgram must return the resolved path.
  testing_support::ScopedEnvironment set{{sysext::supervisorProgramSetting, (base / "set/link/sysextd").c_str()}};
  auto found = sysext::supervisorProgram();
  ASSERT_TRUE(found) << found.error().describe();
  EXPECT_EQ(found.value(), p.string());
}

TEST(SupervisorProgram, TheSettingNamesItAndAnEmptySettingIsNoSetting) {
  const fs::path program = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "orvanta-sysextd";
  std::ofstream(program) << "#!/bin/sh\n";
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  {
    // A usable program named by the setting comes back as given, since it holds no links.
    testing_support::ScopedEnvironment set{{sysext::supervisorProgramSetting, program.c_str()}};
    auto found = sysext::supervisorProgram();
    ASSERT_TRUE(found) << found.error().describe();
    EXPECT_EQ(found.value(), program.string());
  }
  {
    // Made writable by everyone; the setting's program is then refused, and the message names the
    // setting.
    ASSERT_EQ(::chmod(program.c_str(), 0777), 0);
    testing_support::ScopedEnvironment set{{sysext::supervisorProgramSetting, program.c_str()}};
    auto found = sysext::supervisorProgram();
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().describe().find("ORVANTA_SYSEXTD names no usable program"), std::string::npos)
        << found.error().describe();
  }
  // An empty setting and an absent one must be treated the same way.
  for (const char* unset : std::initializer_list<const char*>{"", nullptr}) {
    SCOPED_TRACE(unset ? "empty" : "unset");
    testing_support::ScopedEnvironment set{{sysext::supervisorProgramSetting, unset}};
    auto found = sysext::supervisorProgram();
    // Falls back to the program beside the bundle or the installed one,
    // whichever this machine has; never a refusal of the setting.
    if (!found) {
      EXPECT_EQ(found.error().describe().find("names no usable program"), std::string::npos)
          << found.error().describe();
      EXPECT_NE(found.error().describe().find("no supervisor program"), std::string::npos)
          << found.error().describe();
    }
  }
}

// The supervisor's probe talks only to the process it started: a socket
// that another process put in its place is nothing to judge it by, or a
// same-user process could have a healthy camera killed.
TEST(ProviderLiveness, OnlyTheProcessAskedAboutIsJudged) {
  // Socket names are made in the runtime directory from cmio::runtime.
  auto dir = cmio::runtime::directory();
  ASSERT_TRUE(dir.ok());
  struct Case {
    const char* name;
    pid_t asked;
    sysext::Liveness heard;
  } cases[] = {
      {"it listens itself and never answers", ::getpid(), sysext::Liveness::silent},
      {"another process listens in its place", ::getppid(), sysext::Liveness::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.value() + "/" + cmio::runtime::providerSocketName(c.asked);
    ::unlink(path.c_str());
    os::UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit in sun_path together with its terminating NUL, which memcpy copies below.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    // Given 200 ms to hear an answer.
    EXPECT_EQ(sysext::probeProvider(c.asked, std::chrono::milliseconds(200)), c.heard);
    ::unlink(path.c_str());
  }
}

TEST(RestartBackoff, TheFirstRestartIsImmediateRepeatedYoungDeathsWaitLongerAndAStableRunForgives) {
  struct Case {
    const char* name;
    std::vector<bool> young;  // each death in turn: within the stable run of its start
    std::vector<long> waits;  // ms before each next start
  } cases[] = {
      {"keeps dying young", {true, true, true, true, true, true}, {0, 1000, 2000, 4000, 8000, 8000}},
      {"a stable run between", {true, true, false, true}, {0, 1000, 0, 1000}},
      {"dies after a stable run", {false}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sysext::RestartBackoff backoff;
    std::vector<long> waits;
    // Each death's wait is read as a count; the cases give it in milliseconds.
    for (bool young : c.young) waits.push_back(static_cast<long>(backoff.afterDeath(young).count()));
    EXPECT_EQ(waits, c.waits);
  }
}

// The supervisor's restart delays on the injected clock: an extension that
// dies at once again and again backs off; one that ran long restarts at once.
TEST(SupervisorPolicy, AnExtensionDyingAtOnceBacksOffAndOneThatRanLongRestartsAtOnce) {
  os::Calls calls = os::systemCalls();
  calls.clockGettime = settableClock;
  os::ScopedCalls inject(calls);
  // The fake clock starts at 1000 s and moves only when the loop below moves it.
  constexpr uint64_t kStart = 1'000'000'000'000;
  constexpr uint64_t kSecond = 1'000'000'000;
  struct Case {
    const char* name;
    std::vector<uint64_t> runs;  // seconds each start lived
    std::vector<long> waits;     // ms before each next start
  } cases[] = {
      {"dies at once, again and again", {0, 0, 0, 0, 0, 0}, {0, 1000, 2000, 4000, 8000, 8000}},
      {"dies just short of a stable run", {9, 9}, {0, 1000}},
      {"runs long each time", {60, 60, 3600}, {0, 0, 0}},
      {"dies at the stable run", {10, 10}, {0, 0}},
      {"a long run between quick deaths forgives them", {0, 0, 0, 60, 0}, {0, 1000, 2000, 0, 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gClockNanos = kStart;
    sysext::SupervisorPolicy policy;
    std::vector<long> waits;
    // Each start is marked at the current fake time. The clock then moves by the run's length
    // before the death, and by the returned wait before the next start, as a real restart would.
    for (uint64_t run : c.runs) {
      policy.started();
      gClockNanos += run * kSecond;
      auto wait = policy.died();
      waits.push_back(static_cast<long>(wait.count()));
      gClockNanos += static_cast<uint64_t>(std::chrono::nanoseconds(wait).count());
    }
    EXPECT_EQ(waits, c.waits);
  }
}

// A staged update waits while a reader streams the camera, so the reader is
// not cut off, and is applied once the reader stops.
TEST(SupervisorPolicy, AStagedChangeIsHeldWhileAReaderStreamsAndAppliedWhenItStops) {
  struct Poll {
    bool staged;
    bool streams;  // a reader streams the camera at this poll
    bool applied;
  } polls[] = {
      {false, false, false}, {false, true, false},  // nothing staged
      {true, true, false},   {true, true, false},   // staged while a reader streams: held
      {true, false, true},                          // the reader stopped
  };
  int asked = 0;
  for (const auto& poll : polls) {
    // The streaming callback is counted, to check when the policy asks about readers.
    bool applied = sysext::SupervisorPolicy::applyStagedNow(poll.staged, [&] {
      ++asked;
      return poll.streams;
    });
    EXPECT_EQ(applied, poll.applied) << "staged " << poll.staged << ", streaming " << poll.streams;
  }
  // Three: only the three staged polls asked whether a reader streams.
  EXPECT_EQ(asked, 3) << "the camera is asked about only when something is staged";
}

TEST(Deadline, FollowsTheInjectedClockAndAFailingClockEndsTheWait) {
  os::Calls calls = os::systemCalls();
  calls.clockGettime = settableClock;
  os::ScopedCalls inject(calls);
  constexpr uint64_t kStart = 1'000'000'000'000;
  struct Case {
    const char* name;
    uint64_t now;
    bool fails;
    bool passed;
  };
  const Case cases[] = {
      {"just set", kStart, false, false},
      {"a nanosecond early", kStart + 5'000'000'000 - 1, false, false},
      {"at the limit", kStart + 5'000'000'000, false, true},
      {"an hour late", kStart + 3'600'000'000'000, false, true},
      {"clock fails", kStart, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gClockFails = false;
    gClockNanos = kStart;
    // The deadline is taken at kStart; only then is the clock moved and made to fail.
    sysext::Deadline deadline(std::chrono::seconds(5));
    gClockNanos = c.now;
    gClockFails = c.fails;
    EXPECT_EQ(deadline.passed(), c.passed);
  }
  // Restores a working clock for later tests that share gClockFails.
  gClockFails = false;
}

// systemctl as login start meets it, through the table's waitpid and kill:
// waits that a signal interrupts, and a systemctl that never ends while the
// clock runs past the 10 s it is given.
struct Systemctl {
  // The number of WNOHANG polls still to fail with EINTR before real polls are made.
  static inline std::atomic<int> interruptions{0};  // polls still to fail with EINTR
  // Set when the fake systemctl sleeps for ever; each poll of a running child then moves the clock
  // past the 10 s limit.
  static inline std::atomic<bool> hangs{false};
  static inline std::string asked;  // the file where it notes each run
  // Guards waitedFor and signalled. asked, hangs and interruptions are set only before the call
  // under test.
  static inline std::mutex mutex;
  static inline std::vector<pid_t> waitedFor;
  static inline std::vector<std::pair<pid_t, int>> signalled;

  // Records every pid waited for. A blocking wait on a child that received SIGKILL is let through,
  // since the kill will end it.
  static pid_t waitpid(pid_t pid, int* status, int options) {
    bool killed = false;
    {
      std::lock_guard lock(mutex);
      waitedFor.push_back(pid);
      for (const auto& [to, signal] : signalled) killed = killed || (to == pid && signal == SIGKILL);
    }
    // WNOHANG polls fail with EINTR first, then poll the real child.
    if (options & WNOHANG) {
      if (interruptions > 0) {
        --interruptions;
        errno = EINTR;
        return -1;
      }
      pid_t got = os::systemCalls().waitpid(pid, status, options);
      // Only once it runs its script: killed earlier, it would note nothing.
      if (got == 0 && hangs && !contents(asked).empty()) gClockNanos += 11'000'000'000;
      return got;
    }
    // A hung child nobody killed would hold this wait for ever: the test
    // ends it, and fails on the missing kill instead.
    if (!killed) os::systemCalls().kill(pid, SIGKILL);
    // The blocking wait reaps the child, which the ECHILD check below relies on.
    return os::systemCalls().waitpid(pid, status, options);
  }
  // Records each signal before forwarding it, so the test can check who was killed.
  static int kill(pid_t pid, int signal) {
    {
      std::lock_guard lock(mutex);
      signalled.emplace_back(pid, signal);
    }
    return os::systemCalls().kill(pid, signal);
  }
};

TEST(LoginStart, SystemctlIsWaitedForThroughInterruptionsAndKilledWhenItHangs) {
  struct Case {
    const char* name;
    int interruptions;
    bool hangs;
    bool started;
    const char* asked;  // what systemctl was asked, one line a run
  };
  // Interrupted polls still end with both commands run. A systemctl that never ends stops the run
  // after daemon-reload, and start is never asked for.
  const Case cases[] = {
      {"its first polls interrupted", 2, false, true,
       "--user --no-ask-password daemon-reload\n--user --no-ask-password start orvanta-sysextd.service\n"},
      {"never ends", 0, true, false, "--user --no-ask-password daemon-reload\n"},
  };
  const fs::path base = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "login-start";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base);
    fs::create_directories(base / "bin");
    fs::create_directories(base / "home");
    const fs::path asked = base / "asked";
    // The fake systemctl appends its arguments, one line per run, then either exits 0 or sleeps
    // for ever.
    std::ofstream(base / "bin/systemctl") << "#!/bin/sh\necho \"$*\" >> '" << asked.string() << "'\n"
                                          << (c.hangs ? "exec sleep infinity\n" : "exit 0\n");
    // 0700, so the owner can execute it.
    fs::permissions(base / "bin/systemctl", fs::perms::owner_all);
    // The configuration directory the user's systemd reads, so it is told.
    const std::string home = (base / "home").string();
    const std::string config = home + "/.config";
    // The fake bin directory comes first, so "systemctl" resolves to the fake.
    const std::string path = (base / "bin").string() + ":/usr/bin:/bin";
    testing_support::ScopedEnvironment environment{
        {"HOME", home.c_str()}, {"XDG_CONFIG_HOME", config.c_str()}, {"PATH", path.c_str()}};
    Systemctl::interruptions = c.interruptions;
    Systemctl::hangs = c.hangs;
    Systemctl::asked = asked.string();
    Systemctl::waitedFor.clear();
    Systemctl::signalled.clear();
    // Each case starts the clock at 1000 s, so the previous case's 11 s jumps do not carry over.
    gClockNanos = 1'000'000'000'000;
    os::Calls calls = os::systemCalls();
    calls.clockGettime = settableClock;
    calls.waitpid = Systemctl::waitpid;
    calls.kill = Systemctl::kill;
    os::Result<bool> started = false;
    {
      os::ScopedCalls inject(calls);
      started = sysext::login::registerSupervisor("/usr/libexec/orvanta/orvanta-sysextd");
    }
    // Even a hung systemctl gives an ok result; it reports false for "not started" rather than an
    // error.
    ASSERT_TRUE(started.ok()) << started.error().describe();
    EXPECT_EQ(started.value(), c.started);
    EXPECT_EQ(contents(asked.string()), c.asked);
    EXPECT_EQ(Systemctl::interruptions.load(), 0) << "the interruptions were never met";
    ASSERT_FALSE(Systemctl::waitedFor.empty());
    // The last pid waited for is the fake systemctl's own process.
    pid_t child = Systemctl::waitedFor.back();
    if (c.hangs) {
      // Exactly one signal, SIGKILL, to the hung systemctl; the case that ends never signals
      // anything.
      EXPECT_EQ(Systemctl::signalled, (std::vector<std::pair<pid_t, int>>{{child, SIGKILL}}));
    } else {
      EXPECT_TRUE(Systemctl::signalled.empty());
    }
    // Reaped: nothing of it is left to wait for.
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  fs::remove_all(base);
}

// Records what a request tells its delegate.
class RecordingDelegate final : public NSObject, public OSSystemExtensionRequestDelegate {
 public:
  struct Ending {
    bool failed = false;
    // Holds the error's code for a failure, or the request result for a success.
    NSInteger code = 0;  // an error's code, or the result
    std::string description;
  };

  OSSystemExtensionReplacementAction requestActionForReplacingExtension(OSSystemExtensionRequest*,
                                                                        OSSystemExtensionProperties*,
                                                                        OSSystemExtensionProperties*) override {
    // Answers any replacement question by cancelling.
    return OSSystemExtensionReplacementActionCancel;
  }
  void requestNeedsUserApproval(OSSystemExtensionRequest*) override {}
  // Callbacks arrive on the request's queue while the test polls from its own thread, hence the
  // lock.
  void requestDidFinishWithResult(OSSystemExtensionRequest*, OSSystemExtensionRequestResult result) override {
    std::lock_guard lock(mutex_);
    endings_.push_back({false, result, ""});
  }
  void requestDidFailWithError(OSSystemExtensionRequest*, NSError* error) override {
    std::lock_guard lock(mutex_);
    endings_.push_back({true, error->code(), error->localizedDescription()->string()});
  }
  // Returns a copy taken under the lock, so waitUntil can poll while a callback appends.
  std::vector<Ending> endings() const {
    std::lock_guard lock(mutex_);
    return endings_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Ending> endings_;
};

constexpr const char* kIdentifier = "com.example.camera";

// Submits a deactivation and waits for its ending.
std::optional<RecordingDelegate::Ending> deactivate() {
  // The request's delegate callbacks are delivered on this serial queue.
  auto queue = dispatch_queue_create("test.sysext.request", DISPATCH_QUEUE_SERIAL);
  auto delegate = makeRef<RecordingDelegate>();
  Ref<NSString> identifier = NSStr(kIdentifier);
  auto request = OSSystemExtensionRequest::deactivationRequestForExtension(identifier.get(), queue.get());
  request->setDelegate(delegate);
  OSSystemExtensionManager::sharedManager()->submitRequest(request.get());
  // Gives nullopt if nothing ends within waitUntil's limit; otherwise returns the first ending.
  if (!waitUntil([&] { return !delegate->endings().empty(); })) return std::nullopt;
  return delegate->endings().front();
}

// A lock the test holds in the place of a process of the service.
os::UniqueFd gHeldLock;

// An installed extension with a copy on disk and the given supervisor pid.
std::string install(pid_t supervisorPid) {
  // The directory is created and checked before the copy is written into it.
  EXPECT_TRUE(sysext::stateDirectory().ok());  // made private before anything goes into it
  std::string copy = stateDir() + "/extensions/" + kIdentifier + "/1-1-1";
  fs::create_directories(copy + "/Contents/MacOS");
  std::ofstream(copy + "/Contents/MacOS/camera") << "binary";
  EXPECT_TRUE(sysext::update([&](sysext::Database& database) {
                sysext::Record& record = database.extensions[kIdentifier];
                record.version = "1";
                record.state = sysext::stateEnabled;
                record.installedPath = copy;
                record.executable = copy + "/Contents/MacOS/camera";
                // Either 0 (none recorded) or the test's own pid, which is a live process.
                record.supervisorPid = supervisorPid;
              }).ok());
  return copy;
}

TEST(Deactivation, EndsWithTheResultOrTheErrorItsCauseCallsFor) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool failed;
    NSInteger code;
    std::string description;
    const char* logged;  // in the one stderr line, or nullptr for none
  };
  const std::string quoted = std::string("\"") + kIdentifier + "\"";
  const std::vector<Case> cases = {
      {"nothing installed", [] {}, true, OSSystemExtensionErrorExtensionNotFound,
       "The system extension " + quoted + " is not installed.", nullptr},
      {"state directory open to others",
       [] {
         install(0);
         ASSERT_EQ(::chmod(stateDir().c_str(), 0750), 0);
       },
       true, OSSystemExtensionErrorUnknown, "The system extension " + quoted + " could not be stopped.",
       "open to other users:"},
      {"nobody supervises it, so the request removes it", [] { install(0); }, false, OSSystemExtensionRequestCompleted,
       "", nullptr},
      {"its supervisor never removes it",
       [] {
         install(::getpid());
         // This process holds the supervisor's lock, and never acts.
         auto held = sysext::claimLock(stateDir() + "/extensions/" + kIdentifier + "/" + sysext::supervisorLockName);
         ASSERT_TRUE(held.ok()) << held.error().describe();
         gHeldLock = std::move(held.value());
       },
       true, OSSystemExtensionErrorUnknown, "The system extension " + quoted + " could not be stopped.", "timed out"},
      {"the stored supervisor pid is alive but holds no lock, so the request removes it",
       [] { install(::getpid()); }, false, OSSystemExtensionRequestCompleted, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearState();
    c.prepare();
    gClockNanos = 1'000'000'000'000;
    // The clock jumps a second at every reading, so a wait for the
    // supervisor ends after a few polls.
    os::Calls calls = os::systemCalls();
    // fetch_add returns the value before the jump, so the first reading is the case's start time
    // and each later one is a second on.
    calls.clockGettime = [](clockid_t, struct timespec* now) {
      uint64_t nanos = gClockNanos.fetch_add(1'000'000'000);
      now->tv_sec = static_cast<time_t>(nanos / 1'000'000'000);
      now->tv_nsec = 0;
      return 0;
    };
    // Captures stderr around the request to count the lines it logs.
    testing::internal::CaptureStderr();
    std::optional<RecordingDelegate::Ending> ending;
    {
      os::ScopedCalls inject(calls);
      ending = deactivate();
    }
    std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ending.has_value()) << "the request never ended";
    EXPECT_EQ(ending->failed, c.failed);
    EXPECT_EQ(ending->code, c.code);
    EXPECT_EQ(ending->description, c.description);
    if (c.logged) {
      // A failing request logs exactly one line, which holds the delegate's description and the
      // cause.
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
      EXPECT_NE(logged.find(c.description), std::string::npos) << logged;
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
    ::chmod(stateDir().c_str(), 0700);
    gHeldLock.reset();
    // A completed deactivation leaves neither the record nor the installed copy.
    if (!c.failed) {
      auto database = sysext::read();
      ASSERT_TRUE(database.ok());
      EXPECT_EQ(database.value().extensions.count(kIdentifier), 0u);
      EXPECT_FALSE(fs::exists(stateDir() + "/extensions/" + kIdentifier));
    }
  }
}

}  // namespace
