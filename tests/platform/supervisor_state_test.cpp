// The real supervisor and sysextctl, with this test's private state and
// runtime directories: a supervisor that loses both state files keeps its
// camera and puts the state back; a second supervisor says who runs; a user
// with nothing installed is told so and nothing is made; a reset leaves no
// runtime files of the processes it stopped. Every supervisor a test starts
// is its child, stopped by its pid.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/camerasystem/transport/Runtime.h"
#include "platform/systemextensions/ExtensionLog.h"
#include "platform/systemextensions/LoginStart.h"
#include "platform/systemextensions/Processes.h"
#include "platform/systemextensions/Store.h"
#include "tests/platform/StateTesting.h"
#include "tests/platform/SupervisorTesting.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace state_testing;
using testing_support::binary;
using testing_support::Child;
using testing_support::waitUntil;

std::string lockPath() { return extensionDir() + "/" + sysext::extensionLockName; }

// An installed extension running `script`, with what only the state file
// knows: developer mode and a log level.
void installWithState(const std::string& script) { installFake(script, {.stateOnlyFields = true}); }

pid_t runningPid() {
  auto holder = sysext::lockHolder(lockPath());
  return holder.ok() && holder.value().held ? holder.value().pid : 0;
}

// A state file as it is on disk, read without the store's own fallbacks.
std::optional<sysext::Record> recordOnDisk(bool& developerMode, const std::string& name = "state.json") {
  auto parsed = sysext::parseDatabase(contents(stateDir() + "/" + name), stateDir());
  if (!parsed.ok() || !parsed.value().extensions.count(kIdentifier)) return std::nullopt;
  developerMode = parsed.value().developerMode;
  return parsed.value().extensions.at(kIdentifier);
}

size_t count(const std::string& text, const std::string& part) {
  size_t found = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// Both state files damaged under a running supervisor: the camera goes on
// as the same process, nothing is forgotten, the supervisor says so once,
// and the state file is whole again with developer mode and the log level.
TEST(SupervisorStateLoss, BothFilesLostStopNothingAndTheStateIsPutBack) {
  struct Case {
    const char* name;
    std::string live;      // "-" for no file
    std::string lastGood;  // "-" for no file, "->" for a symlink to a whole state
  };
  const std::vector<Case> cases = {
      {"both corrupt", "{\"developerMode\": tru", "{\"developerMode\": tru"},
      {"the last good copy a symlink", "[]", "->"},
      {"the last good copy absent, the state corrupt", "{", "-"},
      {"both truncated", "{\"developerMode\": true, \"exten", "{\"developerMode\": true, \"exten"},
      {"the state absent, the last good copy corrupt", "-", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearState();
    installWithState("exec sleep 600");
    Supervisor supervisor;
    bool developerMode = false;
    // Both files written for the running camera: the supervisor writes nothing more until something happens.
    ASSERT_TRUE(waitUntil([&] {
      auto record = recordOnDisk(developerMode);
      auto kept = recordOnDisk(developerMode, "state.json.last-good");
      return runningPid() > 0 && record && record->extensionPid == runningPid() && kept &&
             kept->extensionPid == runningPid();
    })) << logText() << supervisor.child().errors();
    const pid_t camera = runningPid();

    const std::string live = stateDir() + "/state.json";
    const std::string lastGood = stateDir() + "/state.json.last-good";
    // Each file replaced whole, so the supervisor never reads half a write of ours.
    auto plant = [](const std::string& path, const std::string& text) {
      std::ofstream(path + ".planting", std::ios::binary) << text;
      fs::rename(path + ".planting", path);
    };
    if (c.lastGood == "->") {
      std::ofstream(stateRoot() + "/planted.json") << contents(lastGood);
      fs::remove(lastGood);
      fs::create_symlink(stateRoot() + "/planted.json", lastGood);
    } else if (c.lastGood == "-") {
      fs::remove(lastGood);
    } else {
      plant(lastGood, c.lastGood);
    }
    if (c.live == "-") {
      fs::remove(live);
    } else {
      plant(live, c.live);
    }

    std::optional<sysext::Record> restored;
    ASSERT_TRUE(waitUntil([&] {
      restored = recordOnDisk(developerMode);
      return restored && developerMode && restored->logLevel == "debug" &&
             logText().find("the state is restored") != std::string::npos;
    })) << logText() << supervisor.child().errors();
    EXPECT_EQ(restored->installedPath, copyDir());
    EXPECT_EQ(restored->approval, sysext::approvalApproved);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lastGood)));
    EXPECT_TRUE(sysext::parseDatabase(contents(lastGood), stateDir()).ok()) << contents(lastGood);
    EXPECT_TRUE(supervisor.child().running()) << supervisor.child().errors();
    EXPECT_EQ(runningPid(), camera) << "the camera runs on as the same process";
    std::string log = logText();
    EXPECT_EQ(log.find("stopped pid"), std::string::npos) << log;
    EXPECT_EQ(count(log, "cannot read the state; keeps what runs"), 1u) << log;
    EXPECT_EQ(count(log, "the state is restored"), 1u) << log;
    EXPECT_EQ(supervisor.stop(), 0) << supervisor.child().errors();
  }
}

// A state directory its owner closed to itself mid-run (0500) is still
// private: the state is read, and a camera that dies meanwhile is started
// again. (One opened to others is refused, and nothing is started from it.)
TEST(SupervisorStateLoss, ACameraThatDiesWhileItsOwnerClosedTheStateDirectoryIsStartedAgain) {
  clearState();
  installWithState("exec sleep 600");
  Supervisor supervisor;
  ASSERT_TRUE(waitUntil([] { return runningPid() > 0; })) << logText() << supervisor.child().errors();
  const pid_t first = runningPid();
  ASSERT_EQ(::chmod(stateDir().c_str(), 0500), 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_TRUE(waitUntil([&] { return runningPid() > 0 && runningPid() != first; }))
      << logText() << supervisor.child().errors();
  EXPECT_EQ(logText().find("cannot read the state"), std::string::npos) << logText();
  ASSERT_EQ(::chmod(stateDir().c_str(), 0700), 0);
  EXPECT_EQ(supervisor.stop(), 0) << supervisor.child().errors();
}

// A supervisor started at login on both state files damaged: the first
// read refuses the state file and moves it aside; it then supervises what
// is installed instead of exiting as if the state could never be read.
TEST(SupervisorStateLoss, ASupervisorStartedOnBothFilesDamagedRunsWhatIsInstalled) {
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{kIdentifier}, {"--all"}}) {
    SCOPED_TRACE(arguments.front());
    clearState();
    installWithState("exec sleep 600");
    for (const char* name : {"state.json", "state.json.last-good"}) std::ofstream(stateDir() + "/" + name) << "{";
    Child supervisor(binary("orvanta-sysextd"), arguments);
    EXPECT_TRUE(waitUntil([&] { return runningPid() > 0 || !supervisor.running(); })) << supervisor.errors();
    EXPECT_TRUE(supervisor.running()) << supervisor.errors();
    EXPECT_GT(runningPid(), 0) << supervisor.errors();
    supervisor.kill(SIGTERM);
    EXPECT_EQ(supervisor.wait(std::chrono::seconds(30)), 0) << supervisor.errors();
  }
}

TEST(SupervisorStateLoss, ASecondSupervisorSaysWhichProcessSupervisesAndExitsZero) {
  clearState();
  installWithState("exec sleep 600");
  Supervisor first;
  ASSERT_TRUE(waitUntil([&] { return runningPid() > 0; })) << logText();
  Ran second = run("orvanta-sysextd", {kIdentifier});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("already supervised by pid " + std::to_string(first.child().pid())), std::string::npos)
      << second.err;
  EXPECT_TRUE(first.child().running());
}

// A user who never installed anything: listing and reading the log say so
// on standard error, keep standard output for JSON lines, exit 0, and make
// no state directory.
TEST(NothingInstalled, ListSaysSoOnStandardErrorAndNothingIsMade) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string said;  // on standard error
  };
  const std::vector<Case> cases = {
      {{"list"}, 0, "no system extension is installed or waiting for approval"},
      {{"log"}, 0, ""},
      {{"log", kIdentifier}, 1, std::string(kIdentifier) + ": no such extension and no log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    clearState();
    Ran ran = run("sysextctl", c.arguments);
    EXPECT_EQ(ran.status, c.status) << ran.err;
    EXPECT_EQ(ran.out, "");
    if (!c.said.empty()) {
      EXPECT_NE(ran.err.find(c.said), std::string::npos) << ran.err;
    }
    EXPECT_FALSE(fs::exists(stateRoot())) << "nothing is made";
  }
  // With something listed, standard output holds its line and standard error nothing.
  clearState();
  installWithState("exit 0");
  Ran listed = run("sysextctl", {"list"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find(kIdentifier), std::string::npos) << listed.out;
  EXPECT_EQ(listed.err, "");
}

// The camera process a reset stops leaves its socket and lock file in the
// runtime directory; the reset removes them, and only them.
TEST(Reset, RemovesTheRuntimeFilesOfTheCameraItStopped) {
  clearState();
  auto runtime = cmio::runtime::directory();
  ASSERT_TRUE(runtime.ok());
  const std::string dir = runtime.value();
  // A camera stand-in that holds its provider lock as a provider does.
  installWithState("lock=\"" + dir + "/provider-$$.lock\"\n"
              "exec 4>\"$lock\"\nflock 4\n: > \"" + dir + "/provider-$$.sock\"\n"
              "exec 5>\"" + dir + "/device-stand-in.lock\"\nflock 5\nexec sleep 600");
  // Another camera, not the service's, whose files stay.
  auto other = os::lockFile(dir + "/" + cmio::runtime::providerLockName(1), LOCK_EX);
  ASSERT_TRUE(other.ok());
  std::ofstream(dir + "/" + cmio::runtime::providerSocketName(1)) << "";
  std::ofstream(dir + "/notes.txt") << "not ours";
  auto device = os::lockFile(dir + "/device-held.lock", LOCK_EX);
  ASSERT_TRUE(device.ok());

  pid_t camera = 0;
  {
    Supervisor supervisor;
    ASSERT_TRUE(waitUntil([&] {
      camera = runningPid();
      return camera > 0 && fs::exists(dir + "/provider-" + std::to_string(camera) + ".sock");
    })) << logText();
    Ran reset = run("sysextctl", {"reset"});
    EXPECT_EQ(reset.status, 0) << reset.err;
    EXPECT_EQ(reset.err, "");
    EXPECT_EQ(supervisor.stop(), 0);
  }
  for (const std::string& gone : {cmio::runtime::providerLockName(camera), cmio::runtime::providerSocketName(camera),
                                  std::string("device-stand-in.lock")}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/" + gone))) << gone;
  }
  for (const std::string& kept :
       {cmio::runtime::providerLockName(1), cmio::runtime::providerSocketName(1), std::string("notes.txt"),
        std::string("device-held.lock")}) {
    EXPECT_TRUE(fs::exists(dir + "/" + kept)) << kept;
  }
  other.value().reset();
  device.value().reset();
  for (const std::string& name : {cmio::runtime::providerLockName(1), cmio::runtime::providerSocketName(1),
                                  std::string("notes.txt"), std::string("device-held.lock")}) {
    fs::remove(dir + "/" + name);
  }
}

// A state directory open to others is refused and nothing in it is
// touched, but the reset says it failed, and the login entries (which are
// not in it) go, so nothing starts from it at the next login.
TEST(Reset, WithTheStateDirectoryRefusedItFailsAndStillEndsLoginStart) {
  clearState();
  ASSERT_TRUE(sysext::stateDirectory().ok());
  auto registered = sysext::login::registerSupervisor(binary("orvanta-sysextd"));
  ASSERT_TRUE(registered.ok()) << registered.error().describe();
  auto before = sysext::login::inspect();
  ASSERT_TRUE(before.ok());
  ASSERT_EQ(before.value().unit, sysext::login::Presence::ours);
  ASSERT_EQ(::chmod(stateDir().c_str(), 0750), 0);
  Ran reset = run("sysextctl", {"reset"});
  EXPECT_EQ(reset.status, 1);
  EXPECT_NE(reset.err.find("open to other users"), std::string::npos) << reset.err;
  auto after = sysext::login::inspect();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.value().unit, sysext::login::Presence::absent);
  EXPECT_EQ(after.value().autostart, sysext::login::Presence::absent);
  ASSERT_EQ(::chmod(stateDir().c_str(), 0700), 0);
}

}  // namespace
