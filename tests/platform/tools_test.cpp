// sysextctl and orvanta-sysextd run as the user runs them, with this test's
// private state directory: their command lines, approval of only what was
// asked for, a corrupt state file, and the extension's log that a
// supervisor keeps. Every supervisor a test starts is its child, stopped by
// its pid.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
using testing_support::ScopedEnvironment;
using testing_support::waitUntil;

// Counts the extension records in the state database; a failed read fails the test here and counts
// as zero, so the caller's own expectation still runs.
size_t recordCount() {
  auto database = sysext::read();
  EXPECT_TRUE(database.ok());
  return database.ok() ? database.value().extensions.size() : 0;
}

// Each case runs one tool against freshly cleared state and checks three things: its exit status,
// the expected substrings in its output, and that it left no record and no extensions directory
// behind. Status 0 is checked on standard output and any other status on standard error.
TEST(ToolCommandLines, HelpAndVersionExitZeroAndUsageErrorsNameTheArgumentWith64) {
  struct Case {
    const char* tool;
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> said;  // on standard output for status 0, standard error otherwise
  };
  // Usage errors all end with 64, and the help text must mention 64 too; the last case is the only
  // one that parses but fails at run time, so it ends with 1 instead.
  const std::vector<Case> cases = {
      {"sysextctl", {"--help"}, 0,
       {"list", "approve", "deny", "developer", "reset", "log", "IDENTIFIER", "--lines", "--version", "64"}},
      {"sysextctl", {"-h"}, 0, {"approve"}},
      {"sysextctl", {"--version"}, 0, {ORVANTA_VERSION}},
      {"sysextctl", {}, 64, {"a command"}},
      {"sysextctl", {"lsit"}, 64, {"lsit"}},
      {"sysextctl", {"approve"}, 64, {"IDENTIFIER"}},
      {"sysextctl", {"approve", "--bogus"}, 64, {"--bogus"}},
      {"sysextctl", {"developer", "--on"}, 64, {"--on"}},
      {"sysextctl", {"approve", "../x"}, 64, {"\"../x\" is not a reverse-DNS name"}},
      {"sysextctl", {"deny", "a", "b"}, 64, {"b"}},
      {"sysextctl", {"developer", "maybe"}, 64, {"maybe"}},
      {"sysextctl", {"list", "--bogus"}, 64, {"--bogus"}},
      {"sysextctl", {"log", "--lines", "0"}, 64, {"--lines"}},
      {"orvanta-sysextd", {"--help"}, 0, {"--detach", "IDENTIFIER", "--version", "--stop-session"}},
      {"orvanta-sysextd", {"--version"}, 0, {ORVANTA_VERSION}},
      {"orvanta-sysextd", {}, 64, {"IDENTIFIER"}},
      {"orvanta-sysextd", {"--bogus", kIdentifier}, 64, {"--bogus"}},
      {"orvanta-sysextd", {"--detach", "--help-me"}, 64, {"--help-me"}},
      {"orvanta-sysextd", {"-"}, 64, {"\"-\" is not a reverse-DNS name"}},
      {"orvanta-sysextd", {"../../x.y"}, 64, {"\"../../x.y\" is not a reverse-DNS name"}},
      {"orvanta-sysextd", {"--stop-session", "--all"}, 64, {"--all excludes --stop-session"}},
      {"orvanta-sysextd", {"--stop-session", kIdentifier}, 64, {"--stop-session excludes IDENTIFIER"}},
      {"orvanta-sysextd", {"--detach", "--stop-session"}, 64, {"--detach excludes --stop-session"}},
      // Well formed, but nothing is installed: nothing to supervise.
      {"orvanta-sysextd", {kIdentifier}, 1, {"not installed"}},
  };
  for (const Case& c : cases) {
    // The command line is rebuilt as one string, as in "sysextctl approve --bogus", so a failing
    // case names itself in the trace.
    std::string line = c.tool;
    for (const auto& argument : c.arguments) line += " " + argument;
    SCOPED_TRACE(line);
    // Clearing state per case makes the record and file checks below hold for this case alone, not
    // for whatever an earlier case left.
    clearState();
    Ran ran = run(c.tool, c.arguments);
    EXPECT_EQ(ran.status, c.status) << ran.out << ran.err;
    const std::string& said = c.status == 0 ? ran.out : ran.err;
    // Each expected text is a substring search, so "64" or "IDENTIFIER" may sit anywhere in the
    // help.
    for (const auto& text : c.said) EXPECT_NE(said.find(text), std::string::npos) << text << " in:\n" << said;
    EXPECT_EQ(recordCount(), 0u) << "no record is left behind";
    EXPECT_FALSE(fs::exists(stateDir() + "/extensions")) << "nor any file";
  }
}

// The supervisor checks the path it runs from, as login start runs it: a
// copy where another user could replace it refuses to run, before it
// touches any state; the same copy in a private directory runs.
TEST(ToolCommandLines, TheSupervisorRefusesToRunFromAPathOthersCouldReplace) {
  // Cleared once: with nothing installed, the private copy must reach "no system extension is
  // installed" rather than fail on leftover state.
  clearState();
  struct Case {
    const char* name;
    mode_t directoryMode;
    bool refused;
  } cases[] = {{"a private directory", 0700, false}, {"a directory anyone may write to", 0777, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // std::to_string prints the mode in decimal, so the directories are named copy-448 for 0700
    // and copy-511 for 0777.
    const fs::path dir = fs::path(std::getenv("XDG_RUNTIME_DIR")) / ("copy-" + std::to_string(c.directoryMode));
    fs::create_directories(dir);
    fs::copy_file(binary("orvanta-sysextd"), dir / "orvanta-sysextd", fs::copy_options::overwrite_existing);
    // The mode is set after the copy, so the directory can still be written while it is filled,
    // including on a rerun.
    ASSERT_EQ(::chmod(dir.c_str(), c.directoryMode), 0);
    Child supervisor((dir / "orvanta-sysextd").string(), {"--all"});
    // The check runs before any extension would start, so both runs are expected to end well
    // within the 30 seconds.
    int status = supervisor.wait(std::chrono::seconds(30));
    if (c.refused) {
      EXPECT_EQ(status, 78) << "not restarted by its login unit";
      EXPECT_NE(supervisor.errors().find("refuses to run: in a directory other users may write to: " + dir.string()),
                std::string::npos)
          << supervisor.errors();
    } else {
      EXPECT_EQ(status, 0) << supervisor.errors();
      EXPECT_NE(supervisor.errors().find("no system extension is installed"), std::string::npos)
          << supervisor.errors();
    }
  }
}

// Approve and deny succeed only where a request waits or the extension is installed. Otherwise
// they end with 1, name the identifier, and leave the approval as it was, or leave no record at
// all.
TEST(Approval, OnlyForAWaitingRequestOrAnInstalledExtension) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* command;
    int status;
    std::string approval;  // afterwards; "-" for no record
  };
  // Writes a record that both is pending and waits for the user, which is what makes the answer
  // accepted.
  auto pending = [] {
    ASSERT_TRUE(sysext::update([](sysext::Database& database) {
                  database.extensions[kIdentifier].approval = sysext::approvalPending;
                  database.extensions[kIdentifier].state = sysext::stateWaitingForUser;
                }).ok());
  };
  // An earlier answer with no waiting state, so a later deny must be refused and "approved" must
  // stay.
  auto approvedOnly = [] {
    ASSERT_TRUE(sysext::update([](sysext::Database& database) {
                  database.extensions[kIdentifier].approval = sysext::approvalApproved;
                }).ok());
  };
  const std::vector<Case> cases = {
      {"nothing asked", [] {}, "approve", 1, "-"},
      {"nothing asked, denied", [] {}, "deny", 1, "-"},
      {"answered before, nothing waits", approvedOnly, "deny", 1, sysext::approvalApproved},
      {"a waiting request", pending, "approve", 0, sysext::approvalApproved},
      {"a waiting request, denied", pending, "deny", 0, sysext::approvalDenied},
      {"installed", [] { installFake("exit 0"); }, "deny", 0, sysext::approvalDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearState();
    // Preparation runs after clearing, so each case starts from exactly the record it builds.
    c.prepare();
    Ran ran = run("sysextctl", {c.command, kIdentifier});
    EXPECT_EQ(ran.status, c.status) << ran.err;
    if (c.status != 0) {
      EXPECT_NE(ran.err.find(kIdentifier), std::string::npos) << "the refusal names it: " << ran.err;
    }
    auto database = sysext::read();
    ASSERT_TRUE(database.ok());
    auto found = database.value().extensions.find(kIdentifier);
    // An absent record compares as "-", matching the cases that expect nothing to be created.
    EXPECT_EQ(found == database.value().extensions.end() ? "-" : found->second.approval, c.approval);
  }
}

// A state file that fails to parse must be reported with the failing field and moved aside
// unchanged, whichever command reads it.
TEST(CorruptState, EveryCommandSaysWhatIsWrongAndKeepsTheFileAside) {
  struct Case {
    std::vector<std::string> arguments;
    int status;  // list and reset keep 0 when the state fails
  };
  const std::vector<Case> cases = {
      {{"list"}, 0},
      {{"developer", "on"}, 1},
      {{"approve", kIdentifier}, 1},
      {{"log"}, 1},
      {{"reset"}, 0},
  };
  // developerMode holds a string where a boolean is wanted, so parsing fails with the message
  // checked below.
  const std::string text = "{\"developerMode\": \"yes\", \"extensions\": {}}";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    clearState();
    // The state directory is asked for first, and must succeed, before state.json is written into
    // stateDir().
    ASSERT_TRUE(sysext::stateDirectory().ok());
    std::ofstream(stateDir() + "/state.json") << text;
    Ran ran = run("sysextctl", c.arguments);
    EXPECT_EQ(ran.status, c.status) << ran.err;
    EXPECT_NE(ran.err.find("developerMode: wants true or false"), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find("moved aside to"), std::string::npos) << ran.err;
    // Exactly one moved-aside file must exist, and its bytes must equal what was written.
    auto aside = besideState("state.json.corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(contents(aside[0]), text);
  }
}

// Returns the record's lastExit, or an empty string while there is no readable record, so it can
// be polled before the supervisor writes anything.
std::string lastExit() {
  auto database = sysext::read();
  return database.ok() && database.value().extensions.count(kIdentifier)
             ? database.value().extensions.at(kIdentifier).lastExit
             : "";
}

TEST(ExtensionLog, KeepsTheOutputAndHowTheExtensionEndedAndSysextctlPrintsIt) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> logged;
    std::string ended;  // in the record's lastExit and the last line of `sysextctl log`
  };
  // Both paths lie outside the extension's directory; the marker exists only if the script planted
  // there is ever run.
  std::string outside = stateRoot() + "/outside";
  std::string marker = stateRoot() + "/ran";
  // The first case exits and is restarted, so its log also shows the start line and a zero-delay
  // restart.
  const std::vector<Case> cases = {
      {"writes and exits", [] { installFake("echo 'a line on stderr' >&2\necho 'a line on stdout'\nexit 3"); },
       {"a line on stderr", "a line on stdout", "started " + executable() + " as pid", "restarting in 0 ms"},
       "exited with status 3"},
      {"killed by a signal", [] { installFake("echo going >&2\nkill -SEGV $$"); }, {"going"}, "was killed by SIGSEGV"},
      {"cannot be run", [] { installFake("exit 0", {.mode = fs::perms::owner_read | fs::perms::owner_write}); }, {},
       "could not be started: posix_spawn " + executable() + ": Permission denied"},
      {"a copy that is a symlink out of the extension's directory",
       [&] {
         // The extension is installed normally first; its copy directory is then replaced by a
         // symlink to a tree holding a runnable camera script.
         installFake("exit 0");
         fs::create_directories(outside + "/Contents/MacOS");
         std::ofstream(outside + "/Contents/MacOS/camera") << "#!/bin/sh\ntouch " << marker << "\n";
         fs::permissions(outside + "/Contents/MacOS/camera", fs::perms::owner_all);
         fs::remove_all(copyDir());
         fs::create_directory_symlink(outside, copyDir());
       },
       {}, "could not be started: not a directory: " + copyDir()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearState();
    c.prepare();
    {
      // The supervisor is scoped so it is stopped and destroyed before the log is read and before
      // sysextctl reads the same state.
      Supervisor supervisor;
      // Waiting on lastExit rather than on the log means the run has ended at least once before
      // stopping.
      ASSERT_TRUE(waitUntil([&] { return lastExit().find(c.ended) != std::string::npos; }))
          << "last exit: " << lastExit() << "\nlog:\n" << logText() << supervisor.child().errors();
      EXPECT_EQ(supervisor.stop(), 0) << supervisor.child().errors();
    }
    std::string log = logText();
    for (const auto& line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << line << " in:\n" << log;
    EXPECT_NE(log.find(c.ended), std::string::npos) << log;
    // Checked in every case, not only the symlink one.
    EXPECT_FALSE(fs::exists(marker)) << "nothing outside the extension's directory ran";

    Ran printed = run("sysextctl", {"log", kIdentifier});
    EXPECT_EQ(printed.status, 0) << printed.err;
    EXPECT_NE(printed.out.find("supervises " + std::string(kIdentifier)), std::string::npos) << printed.out;
    for (const auto& line : c.logged) EXPECT_NE(printed.out.find(line), std::string::npos) << line;
    // Searching back from size()-2 skips the trailing newline, so the substring is the last whole
    // line. For "a\nlast exit: x\n" the search finds index 1 and the substring is "last exit:
    // x\n".
    auto lastLine = printed.out.substr(printed.out.rfind('\n', printed.out.size() - 2) + 1);
    EXPECT_TRUE(lastLine.starts_with("last exit: ")) << lastLine;
    EXPECT_NE(lastLine.find(c.ended), std::string::npos) << lastLine;

    Ran two = run("sysextctl", {"log", "--lines", "2", kIdentifier});
    EXPECT_EQ(std::count(two.out.begin(), two.out.end(), '\n'), 3) << "two lines and the last exit:\n" << two.out;
  }
  // Run after the loop, against the last case's state, where only kIdentifier has a record.
  Ran unknown = run("sysextctl", {"log", "com.example.other"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("com.example.other"), std::string::npos) << unknown.err;
}

// A supervisor killed with SIGKILL leaves its extension holding the extension lock; the next
// supervisor must stop that process before it starts its own.
TEST(Supervisor, TheExtensionHoldsItsLockAndTheNextSupervisorStopsOneLeftRunning) {
  clearState();
  installFake("exec sleep 600");
  std::string lockPath = extensionDir() + "/" + sysext::extensionLockName;
  // A failed lockHolder gives a default Holder, so the polling checks below keep waiting instead
  // of failing on an error.
  auto holder = [&] {
    auto found = sysext::lockHolder(lockPath);
    return found.ok() ? found.value() : sysext::Holder{};
  };
  // Reads the extension pid stored in the record, or 0 when the read fails.
  auto recordedPid = [] {
    auto database = sysext::read();
    return database.ok() ? database.value().extensions[kIdentifier].extensionPid : 0;
  };

  pid_t first = 0;
  {
    Supervisor killed;
    // Waits until the lock holder is also the pid in the record, so the extension has both started
    // and been recorded.
    ASSERT_TRUE(waitUntil([&] { return holder().pid > 0 && recordedPid() == holder().pid; })) << logText();
    first = holder().pid;
    EXPECT_EQ(holder().executable, executable());
    // Killed outright, it cannot stop its extension, which keeps the lock.
    killed.child().kill(SIGKILL);
    // A child ended by a signal reports 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(killed.child().wait(), 128 + SIGKILL);
  }
  EXPECT_TRUE(holder().held);
  EXPECT_EQ(holder().pid, first);

  Supervisor next;
  // A new holder pid shows the earlier extension was stopped and a fresh one took the lock.
  ASSERT_TRUE(waitUntil([&] { return holder().pid > 0 && holder().pid != first; })) << logText();
  EXPECT_NE(logText().find("stops an earlier extension process " + std::to_string(first)), std::string::npos)
      << logText();
  EXPECT_EQ(next.stop(), 0);
  EXPECT_FALSE(holder().held) << "a stopped supervisor stops its extension";
  // Stopping ends the extension with SIGTERM, and that is what the record keeps.
  EXPECT_NE(lastExit().find("was killed by SIGTERM"), std::string::npos) << lastExit();
}

// The package's removal runs `orvanta-sysextd --stop-session` as each user:
// it stops the supervisors and extensions of every state home the session
// may run them from, through their lock files, leaves them installed and
// makes nothing in a home where it finds nothing.
TEST(StopSession, StopsWhatRunsInEachStateHomeTheSessionNamesAndLeavesItInstalled) {
  // Every path in a case lives under this sessions directory, which is removed before each case
  // and at the end.
  fs::path base = fs::path(stateRoot()).parent_path() / "sessions";
  const std::string program = binary("orvanta-sysextd");
  // The ways a session can point at the state home: its own variable, the default under HOME, our
  // systemd unit, our autostart entry, or a unit lacking our marker.
  enum class Named { environment, defaultHome, unitInConfig, entryInXdgConfig, foreignUnit };
  struct Case {
    const char* name;
    Named named;
    bool orphan;   // its supervisor was killed, leaving the extension running
    bool stopped;
  };
  const std::vector<Case> cases = {
      {"the session's XDG_STATE_HOME", Named::environment, false, true},
      {"the default state home", Named::defaultHome, false, true},
      {"named by our unit in ~/.config", Named::unitInConfig, false, true},
      {"named by our autostart entry in XDG_CONFIG_HOME", Named::entryInXdgConfig, false, true},
      {"an extension whose supervisor was killed", Named::environment, true, true},
      {"named only by a unit that is not ours", Named::foreignUnit, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base);
    const std::string home = (base / "home").string(), config = (base / "config").string();
    fs::create_directories(home);
    // Only the default-home case puts state under HOME/.local/state; the others use a separate
    // state directory.
    std::string state = c.named == Named::defaultHome ? home + "/.local/state" : (base / "state").string();
    std::string lockPath, supervisorLock;
    {
      // Lock paths are taken while XDG_STATE_HOME is set, because extensionDir() depends on it.
      ScopedEnvironment installing({{"XDG_STATE_HOME", state.c_str()}});
      installFake("exec sleep 600");
      lockPath = extensionDir() + "/" + sysext::extensionLockName;
      supervisorLock = extensionDir() + "/" + sysext::supervisorLockName;
    }
    auto held = [](const std::string& path) {
      auto holder = sysext::lockHolder(path);
      return holder.ok() && holder.value().held && holder.value().pid > 0;
    };
    // Held in an optional so it can be started inside the environment scope and destroyed
    // explicitly at the end of each case.
    std::optional<Supervisor> supervisor;
    {
      ScopedEnvironment supervising({{"XDG_STATE_HOME", state.c_str()}});
      // The supervisor is started while the variable is set; the tool run later sees only what the
      // session environment names.
      supervisor.emplace();
    }
    ASSERT_TRUE(waitUntil([&] { return held(lockPath) && held(supervisorLock); }));
    // The orphan case kills the supervisor so that only the extension lock stays held.
    if (c.orphan) {
      supervisor->child().kill(SIGKILL);
      supervisor->child().wait();
      ASSERT_TRUE(held(lockPath));
    }
    auto write = [](const std::string& path, const std::string& text) {
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream(path) << text;
    };
    // Our own unit text for this program and state home; the foreign case derives its text from
    // it.
    std::string unit = sysext::login::unitText(program, state).value();
    if (c.named == Named::unitInConfig) write(home + "/.config/systemd/user/orvanta-sysextd.service", unit);
    if (c.named == Named::entryInXdgConfig) {
      write(config + "/autostart/orvanta-sysextd.desktop", sysext::login::autostartText(program, state).value());
    }
    if (c.named == Named::foreignUnit) {
      std::string foreign = unit;
      // Removing our marker is the only difference between a foreign unit and ours, and it alone
      // makes the tool leave that home alone.
      foreign.erase(foreign.find(sysext::login::marker), std::string(sysext::login::marker).size());
      write(home + "/.config/systemd/user/orvanta-sysextd.service", foreign);
    }

    Ran ran;
    {
      // XDG_STATE_HOME is given only in the environment case, so in the other cases only HOME and
      // the config files can name the state.
      const char* own = c.named == Named::environment ? state.c_str() : nullptr;
      ScopedEnvironment session({{"HOME", home.c_str()}, {"XDG_STATE_HOME", own}, {"XDG_CONFIG_HOME", config.c_str()}});
      ran = run("orvanta-sysextd", {"--stop-session"});
    }
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(held(lockPath), !c.stopped) << ran.err;
    // The supervisor lock stays held only when nothing was stopped; in the orphan case its holder
    // is already dead.
    EXPECT_EQ(held(supervisorLock), !c.stopped && !c.orphan) << ran.err;
    if (c.stopped && !c.orphan) {
      EXPECT_EQ(supervisor->child().wait(), 0) << "a supervisor asked to stop ends cleanly, so it is not restarted";
    }
    if (c.stopped) {
      // An orphan is reported as its extension stopped, and a live supervisor as the supervisor
      // stopped.
      std::string said = std::string(c.orphan ? "stopped the extension of " : "stopped the supervisor of ") + kIdentifier;
      EXPECT_NE(ran.err.find(said), std::string::npos) << ran.err;
    }
    {
      ScopedEnvironment installed({{"XDG_STATE_HOME", state.c_str()}});
      auto database = sysext::read();
      ASSERT_TRUE(database.ok());
      EXPECT_EQ(database.value().extensions[kIdentifier].installedPath, copyDir()) << "it stays installed";
    }
    // The prefix test is skipped when state lives under HOME, where .local was made by the test
    // itself.
    if (state.rfind(home, 0) != 0) {
      EXPECT_FALSE(fs::exists(home + "/.local")) << "nothing is made in the home";
    }
    // Cleanup: the supervisor is dropped, then anything still holding the lock, as in the
    // foreign-unit case, is stopped through it.
    supervisor.reset();
    if (held(lockPath)) {
      EXPECT_TRUE(sysext::stopHolder(lockPath).ok());
    }
  }
  fs::remove_all(base);
}

}  // namespace
