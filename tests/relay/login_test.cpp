// Login start as a user meets it: activating registers the supervisor with
// the session (a systemd user unit and an XDG autostart entry), a later
// login with nothing running brings the camera back from either file as its
// reader parses it, both firing at once leave one supervisor, and removing
// the last extension removes what was registered and only that.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Constants.h"
#include "platform/camerasystem/pipewire/Publisher.h"
#include "platform/systemextensions/LoginStart.h"
#include "platform/systemextensions/Processes.h"
#include "platform/systemextensions/Store.h"
#include "tests/pipewire/PipeWireFixture.h"
#include "tests/pipewire/PipeWireSession.h"
#include "tests/platform/StateTesting.h"
#include "tests/relay/AppTesting.h"
#include "tests/relay/StatusLines.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using relay_testing::statusLines;
using relay_testing::appRelay;
using relay_testing::statusState;
using relay_testing::sysextctl;
using testing_support::binary;
using testing_support::Child;
using testing_support::waitUntil;

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The value of the first `key=` line.
std::string keyOf(const std::string& text, const std::string& key) {
  size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return text.substr(at, text.find('\n', at) - at);
}

// ExecStart's words as systemd splits them: double quotes with C escapes,
// "%%" for '%' and, in the arguments, "$$" for '$'.
std::vector<std::string> systemdWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size()) {
        word += line[++i];
      } else if (c == '"') {
        quoted = false;
      } else if (c == '%' && i + 1 < line.size() && line[i + 1] == c) {
        word += line[++i];
      } else if (c == '$' && !words.empty() && i + 1 < line.size() && line[i + 1] == c) {
        word += line[++i];
      } else {
        word += c;
      }
    } else if (c == ' ') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else if (c == '"') {
      quoted = inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

std::string configHome() { return std::getenv("XDG_CONFIG_HOME"); }

class LoginStart : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(configHome());
    ASSERT_EQ(sysextctl({"developer", "on"}), 0);
  }
  void TearDown() override { EXPECT_EQ(sysextctl({"reset"}), 0); }

  static std::string extensionDir() {
    auto dir = sysext::extensionDirectory(orvanta::extensionBundleIdentifier);
    return dir.ok() ? dir.value() : "";
  }

  // As at a reboot: nothing of the service runs, the state stays.
  static void stopEverything() {
    ASSERT_TRUE(sysext::stopHolder(extensionDir() + "/" + sysext::supervisorLockName).ok());
    ASSERT_TRUE(sysext::stopHolder(extensionDir() + "/" + sysext::extensionLockName).ok());
  }

  // A new session's runtime directory, which the programs started from now on inherit.
  void newRuntimeDirectory(const std::string& name) {
    fs::path dir = fs::path(std::getenv("XDG_STATE_HOME")).parent_path() / name;
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }

  // The supervisors of this test's state that run now.
  static int supervisorsRunning() {
    std::string state = std::getenv("XDG_STATE_HOME");
    // Processes come and go while /proc is listed: a listing that fails
    // midway is made again, never thrown or counted short.
    std::error_code error;
    for (int attempt = 0; attempt < 100; ++attempt) {
      int count = 0;
      error.clear();
      for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
        std::string command = contents(entry->path() / "cmdline");
        for (char& c : command) c = c == '\0' ? ' ' : c;
        if (command.find("orvanta-sysextd ") != std::string::npos && command.find(state) != std::string::npos &&
            command.find("--all") != std::string::npos) {
          ++count;
        }
      }
      if (!error) return count;
    }
    ADD_FAILURE() << "/proc could not be listed: " << error.message();
    return -1;
  }
};

TEST_F(LoginStart, ActivationRegistersBothWaysAndRemovingTheExtensionRemovesThem) {
  Child activate(appRelay(), {"activate"});
  ASSERT_EQ(activate.wait(), 0) << activate.output() << activate.errors();
  auto registration = sysext::login::inspect();
  ASSERT_TRUE(registration.ok());
  EXPECT_EQ(registration.value().unit, sysext::login::Presence::ours);
  EXPECT_EQ(registration.value().wantsLink, sysext::login::Presence::ours);
  EXPECT_EQ(registration.value().autostart, sysext::login::Presence::ours);
  EXPECT_EQ(fs::read_symlink(registration.value().paths.wantsLink), "../orvanta-sysextd.service");
  std::string unit = contents(registration.value().paths.unit);
  EXPECT_EQ(keyOf(unit, "Type"), "exec");
  EXPECT_EQ(keyOf(unit, "Restart"), "on-failure");
  EXPECT_EQ(keyOf(unit, "WantedBy"), "default.target");
  EXPECT_EQ(keyOf(contents(registration.value().paths.autostart), "X-GNOME-HiddenUnderSystemd"), "true");

  std::string shown;
  ASSERT_EQ(sysextctl({"login"}, &shown), 0);
  std::vector<json> ways;
  for (size_t at = 0, end; (end = shown.find('\n', at)) != std::string::npos; at = end + 1) {
    ways.push_back(json::parse(shown.substr(at, end - at)));
  }
  ASSERT_EQ(ways.size(), 2u) << shown;
  EXPECT_EQ(ways[0]["state"], "registered");
  EXPECT_EQ(ways[0]["enabledAtLogin"], true);
  EXPECT_EQ(ways[1]["state"], "registered");

  Child deactivate(appRelay(), {"deactivate"});
  ASSERT_EQ(deactivate.wait(), 0);
  registration = sysext::login::inspect();
  ASSERT_TRUE(registration.ok());
  EXPECT_FALSE(fs::exists(registration.value().paths.unit));
  EXPECT_FALSE(fs::is_symlink(registration.value().paths.wantsLink));
  EXPECT_FALSE(fs::exists(registration.value().paths.autostart));
}

TEST_F(LoginStart, ForeignFilesOfTheSameNameAreReportedAndNeverTouched) {
  auto where = sysext::login::paths();
  ASSERT_TRUE(where.ok());
  fs::create_directories(fs::path(where.value().unit).parent_path());
  fs::create_directories(fs::path(where.value().autostart).parent_path());
  const std::string foreignUnit = "[Service]\nExecStart=/bin/true\n";
  const std::string foreignEntry = "[Desktop Entry]\nExec=/bin/true\n";
  std::ofstream(where.value().unit) << foreignUnit;
  std::ofstream(where.value().autostart) << foreignEntry;

  Child activate(appRelay(), {"activate"});
  ASSERT_EQ(activate.wait(), 0) << "login start never fails the activation";
  EXPECT_NE(activate.errors().find("not ours"), std::string::npos) << activate.errors();
  EXPECT_EQ(contents(where.value().unit), foreignUnit);
  EXPECT_EQ(contents(where.value().autostart), foreignEntry);
  EXPECT_FALSE(fs::is_symlink(where.value().wantsLink)) << "a foreign unit is not enabled either";

  Child deactivate(appRelay(), {"deactivate"});
  ASSERT_EQ(deactivate.wait(), 0);
  EXPECT_EQ(contents(where.value().unit), foreignUnit);
  EXPECT_EQ(contents(where.value().autostart), foreignEntry);
}

// Each file is judged ours by the marker on a line of its own, and each by
// its own marker: deactivation removes exactly the files activation wrote,
// whatever the other file is.
TEST_F(LoginStart, DeactivationRemovesEachFileOnlyWhenItIsOurs) {
  auto where = sysext::login::paths();
  ASSERT_TRUE(where.ok());
  const std::string unit = where.value().unit, autostart = where.value().autostart;
  // The marker begins a longer line: someone else's setting, not ours.
  const std::string lookalike = std::string(sysext::login::marker) + "-and-more\n";
  const std::string foreignUnit = "[Service]\nExecStart=/bin/true\n" + lookalike;
  const std::string foreignEntry = "[Desktop Entry]\nExec=/bin/true\n" + lookalike;
  struct Case {
    const char* name;
    bool foreignUnitFile;
    bool foreignEntryFile;
  } cases[] = {
      {"a foreign unit, no autostart entry", true, false},
      {"a foreign autostart entry, no unit", false, true},
      {"both foreign, each with the marker beginning a longer line", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(unit);
    fs::remove(autostart);
    fs::create_directories(fs::path(unit).parent_path());
    fs::create_directories(fs::path(autostart).parent_path());
    if (c.foreignUnitFile) std::ofstream(unit) << foreignUnit;
    if (c.foreignEntryFile) std::ofstream(autostart) << foreignEntry;

    Child activate(appRelay(), {"activate"});
    ASSERT_EQ(activate.wait(), 0) << activate.errors();
    if (c.foreignUnitFile) {
      EXPECT_EQ(contents(unit), foreignUnit) << "a foreign unit is never overwritten";
    }
    if (c.foreignEntryFile) {
      EXPECT_EQ(contents(autostart), foreignEntry) << "a foreign entry is never overwritten";
    }
    EXPECT_TRUE(fs::exists(unit) && fs::exists(autostart)) << "ours written where nothing was";

    Child deactivate(appRelay(), {"deactivate"});
    ASSERT_EQ(deactivate.wait(), 0);
    if (c.foreignUnitFile) {
      EXPECT_EQ(contents(unit), foreignUnit);
    } else {
      EXPECT_FALSE(fs::exists(unit)) << "our unit removed beside a foreign entry";
    }
    if (c.foreignEntryFile) {
      EXPECT_EQ(contents(autostart), foreignEntry);
    } else {
      EXPECT_FALSE(fs::exists(autostart)) << "our entry removed beside a foreign unit";
    }
  }
}

// A home folder named with a space, a '%', a '$', quotes or non-ASCII
// letters: systemd finds the program the unit names, and GLib's autostart
// reader starts it with the arguments as written.
TEST(LoginStartFiles, BothFormatsReadBackAwkwardPaths) {
  fs::path scratch = fs::path(std::getenv("XDG_STATE_HOME")).parent_path() / "awkward";
  const std::vector<std::string> names = {"with space", "100%done", "cost$HOME", "say \"hi\"", "back\\slash",
                                          "Ürsula é"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    fs::path dir = scratch / name;
    fs::create_directories(dir);
    fs::path program = dir / "orvanta-sysextd";
    fs::path said = scratch / "arguments";
    fs::remove(said);
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << said.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    std::string state = (dir / "state").string();

    auto unit = sysext::login::unitText(program.string(), state);
    ASSERT_TRUE(unit.ok()) << unit.error().describe();
    fs::path unitDir = scratch / "unit";
    fs::create_directories(unitDir);
    std::ofstream(unitDir / sysext::login::unitName) << unit.value();
    Child verify("/usr/bin/systemd-analyze", {"verify", (unitDir / sysext::login::unitName).string()});
    EXPECT_EQ(verify.wait(), 0) << verify.output() << verify.errors();
    // The supervisor's refusal of an untrusted path ends it for good.
    EXPECT_EQ(keyOf(unit.value(), "RestartPreventExitStatus"), "78");
    auto words = systemdWords(keyOf(unit.value(), "ExecStart"));
    if (!words.empty() && words[0] == "/usr/bin/env") words.erase(words.begin());
    EXPECT_EQ(words, (std::vector<std::string>{program.string(), "--all", "--state-home", state}));

    auto entry = sysext::login::autostartText(program.string(), state);
    ASSERT_TRUE(entry.ok()) << entry.error().describe();
    fs::path entryPath = scratch / "entry.desktop";
    std::ofstream(entryPath) << entry.value();
    Child launch("/usr/bin/gio", {"launch", entryPath.string()});
    ASSERT_EQ(launch.wait(), 0) << launch.errors();
    ASSERT_TRUE(waitUntil([&] { return contents(said.string()).find('\n') != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the script's one write is done
    EXPECT_EQ(contents(said.string()), "--all\n--state-home\n" + state + "\n");

    // Once the program is gone (the package purged), the unit is skipped
    // by its condition and the entry by its TryExec, and neither fails.
    std::string condition = "ConditionFileIsExecutable=" + keyOf(unit.value(), "ConditionFileIsExecutable");
    Child present("/usr/bin/systemd-analyze", {"condition", condition});
    EXPECT_EQ(present.wait(), 0) << condition << "\n" << present.errors();
    fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
    Child absent("/usr/bin/systemd-analyze", {"condition", condition});
    EXPECT_NE(absent.wait(), 0) << condition << " holds for a program that cannot run";
    // Skipped as an entry that does not apply, not tried and failed.
    testing_support::ScopedEnvironment english({{"LC_ALL", "C"}});
    Child skipped("/usr/bin/gio", {"launch", entryPath.string()});
    EXPECT_NE(skipped.wait(), 0);
    EXPECT_NE(skipped.errors().find("Unable to load"), std::string::npos) << skipped.errors();
  }
  for (const char* control : {"new\nline", "tab\there"}) {
    EXPECT_FALSE(sysext::login::unitText("/usr/bin/x", std::string("/home/") + control).ok());
    EXPECT_FALSE(sysext::login::autostartText("/usr/bin/x", std::string("/home/") + control).ok());
  }
  // Paths a condition or TryExec could not name as they are.
  for (const char* program : {"relative/orvanta-sysextd", "/ends/in/a/space "}) {
    EXPECT_FALSE(sysext::login::unitText(program, "/home/x/.local/state").ok()) << program;
    EXPECT_FALSE(sysext::login::autostartText(program, "/home/x/.local/state").ok()) << program;
  }
}

// Our files belong to the state home they start. Another state home's
// activation leaves them alone unless that home's state is gone, and its
// reset removes only what starts it; a state home is one directory however
// its path is spelled.
TEST(LoginStartOwner, EachStateHomeTakesOverAndRemovesOnlyItsOwnFiles) {
  std::string here = std::getenv("XDG_STATE_HOME");
  fs::path scratch = fs::path(here).parent_path() / "owners";
  std::string other = (scratch / "other-state").string();
  std::string gone = (scratch / "gone-state").string();
  const std::string program = binary("orvanta-sysextd");
  const std::string olderProgram = "/opt/older/orvanta-sysextd";
  struct Case {
    const char* name;
    std::optional<std::string> unitHome;   // what our unit starts, none for no unit
    std::optional<std::string> entryHome;  // what our autostart entry starts
    bool refused;                          // activation leaves both files as they were
    bool unitRemoved, entryRemoved;        // by this state home's reset
  };
  const std::vector<Case> cases = {
      {"both start another state home", other, other, true, false, false},
      {"only an entry, for another state home", std::nullopt, other, true, false, false},
      {"a unit for another state home beside an entry for this one", other, here, true, false, true},
      {"both start this one, from an older supervisor", here, here, false, true, true},
      {"this one spelled with doubled and trailing slashes", "/" + here + "//", here + "/", false, true, true},
      {"both start a state home whose state is gone", gone, gone, false, false, false},
  };
  auto where = sysext::login::paths();
  ASSERT_TRUE(where.ok());
  const std::string unit = where.value().unit, link = where.value().wantsLink, entry = where.value().autostart;
  // What an earlier activation wrote, as it wrote it.
  auto lay = [&](const Case& c) {
    fs::remove_all(configHome());
    if (c.unitHome) {
      fs::create_directories(fs::path(link).parent_path());
      std::ofstream(unit) << sysext::login::unitText(olderProgram, *c.unitHome).value();
      fs::create_symlink("../orvanta-sysextd.service", link);
    }
    if (c.entryHome) {
      fs::create_directories(fs::path(entry).parent_path());
      std::ofstream(entry) << sysext::login::autostartText(olderProgram, *c.entryHome).value();
    }
  };
  fs::remove_all(scratch);
  fs::create_directories(other + "/orvanta-sysext");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lay(c);
    std::string unitBefore = contents(unit), entryBefore = contents(entry);
    auto registered = sysext::login::registerSupervisor(program);
    if (c.refused) {
      ASSERT_FALSE(registered.ok());
      EXPECT_NE(registered.error().describe().find(other), std::string::npos) << registered.error().describe();
      EXPECT_EQ(contents(unit), unitBefore);
      EXPECT_EQ(contents(entry), entryBefore);
      EXPECT_EQ(fs::is_symlink(link), c.unitHome.has_value()) << "the link is left as it was";
    } else {
      ASSERT_TRUE(registered.ok()) << registered.error().describe();
      EXPECT_EQ(contents(unit), sysext::login::unitText(program, here).value());
      EXPECT_EQ(contents(entry), sysext::login::autostartText(program, here).value());
      EXPECT_TRUE(fs::is_symlink(link));
    }

    lay(c);
    ASSERT_TRUE(sysext::login::unregisterSupervisor().ok());
    EXPECT_EQ(fs::exists(unit), c.unitHome && !c.unitRemoved);
    EXPECT_EQ(fs::is_symlink(link), c.unitHome && !c.unitRemoved) << "the link goes with its unit";
    EXPECT_EQ(fs::exists(entry), c.entryHome && !c.entryRemoved);
  }
  fs::remove_all(configHome());
}

// Activation goes on when login start is another state home's, and says so
// once, naming that state home.
TEST_F(LoginStart, ActivationLeavesAnotherStateHomesLoginStartToItAndSaysSoOnce) {
  auto where = sysext::login::paths();
  ASSERT_TRUE(where.ok());
  std::string other = (fs::path(std::getenv("XDG_STATE_HOME")).parent_path() / "first-state").string();
  fs::create_directories(other + "/orvanta-sysext");
  fs::create_directories(fs::path(where.value().unit).parent_path());
  fs::create_directories(fs::path(where.value().autostart).parent_path());
  const std::string unit = sysext::login::unitText("/usr/libexec/orvanta/orvanta-sysextd", other).value();
  const std::string entry = sysext::login::autostartText("/usr/libexec/orvanta/orvanta-sysextd", other).value();
  std::ofstream(where.value().unit) << unit;
  std::ofstream(where.value().autostart) << entry;

  Child activate(appRelay(), {"activate"});
  ASSERT_EQ(activate.wait(), 0) << activate.errors();
  EXPECT_EQ(statusState(), "ready");
  std::vector<std::string> said;
  std::string errors = activate.errors();
  for (size_t at = 0, end; (end = errors.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = errors.substr(at, end - at);
    if (line.find("login start") != std::string::npos) said.push_back(line);
  }
  ASSERT_EQ(said.size(), 1u) << errors;
  EXPECT_NE(said[0].find(other), std::string::npos) << said[0];
  EXPECT_EQ(contents(where.value().unit), unit);
  EXPECT_EQ(contents(where.value().autostart), entry);

  Child deactivate(appRelay(), {"deactivate"});
  ASSERT_EQ(deactivate.wait(), 0) << deactivate.errors();
  EXPECT_EQ(contents(where.value().unit), unit) << "this state home's removal leaves the first one's";
  EXPECT_EQ(contents(where.value().autostart), entry);
}

// The next login: the state of an earlier session, a new runtime
// directory, nothing running. What each file starts brings the camera back.
TEST_F(LoginStart, ALaterLoginBringsTheCameraBackFromEitherFile) {
  Child activate(appRelay(), {"activate"});
  ASSERT_EQ(activate.wait(), 0) << activate.errors();
  auto where = sysext::login::paths();
  ASSERT_TRUE(where.ok());

  // The unit's ExecStart, as systemd would run it, in a session with PipeWire.
  stopEverything();
  newRuntimeDirectory("login-unit");
  ASSERT_EQ(statusState(), "not-installed");
  pipewire_testing::Session pipewire;
  if (std::string why = pipewire.start(); !why.empty()) {
    // CI installs everything, so there it must run.
    if (pipewire_testing::inCI()) FAIL() << "the private PipeWire session did not start: " << why;
    GTEST_SKIP() << "no PipeWire session here: " << why;
  }
  auto words = systemdWords(keyOf(contents(where.value().unit), "ExecStart"));
  ASSERT_GE(words.size(), 1u);
  std::string program = words[0];
  words.erase(words.begin());
  auto started = std::chrono::steady_clock::now();
  Child unit(program, words);
  EXPECT_TRUE(waitUntil([] { return statusState() == "ready"; }, std::chrono::seconds(30))) << unit.errors();
  std::printf("the unit's supervisor served after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
  Child reader(binary("orvanta-capture"), {"--frames", "3", "--timeout", "60"});
  EXPECT_EQ(reader.wait(), 0) << reader.errors();
  EXPECT_TRUE(waitUntil([&] {
    return pipewire.nodeProperties(pipewire::nodeNameForDevice(orvanta::deviceUID)).has_value();
  })) << "PipeWire lists the camera";
  unit.kill(SIGTERM);
  EXPECT_EQ(unit.wait(), 0) << unit.errors();

  // The autostart entry's Exec, started by GLib's desktop-entry launcher.
  stopEverything();
  newRuntimeDirectory("login-autostart");
  ASSERT_EQ(statusState(), "not-installed");
  Child launch("/usr/bin/gio", {"launch", where.value().autostart});
  ASSERT_EQ(launch.wait(), 0) << launch.errors();
  EXPECT_TRUE(waitUntil([] { return statusState() == "ready"; }, std::chrono::seconds(30)));
  EXPECT_EQ(supervisorsRunning(), 1);
}

TEST_F(LoginStart, TheUnitAndTheAutostartEntryFiringTogetherLeaveOneSupervisor) {
  Child activate(appRelay(), {"activate"});
  ASSERT_EQ(activate.wait(), 0) << activate.errors();
  auto where = sysext::login::paths();
  ASSERT_TRUE(where.ok());
  stopEverything();
  newRuntimeDirectory("login-both");

  auto words = systemdWords(keyOf(contents(where.value().unit), "ExecStart"));
  ASSERT_GE(words.size(), 1u);
  std::string program = words[0];
  words.erase(words.begin());
  Child unit(program, words);
  Child launch("/usr/bin/gio", {"launch", where.value().autostart});
  ASSERT_EQ(launch.wait(), 0) << launch.errors();
  EXPECT_TRUE(waitUntil([] { return statusState() == "ready"; }, std::chrono::seconds(30)));
  // The one that lost the lock ends at once; the other stays.
  EXPECT_TRUE(waitUntil([&] { return supervisorsRunning() == 1; }));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(supervisorsRunning(), 1);
  auto holder = sysext::lockHolder(extensionDir() + "/" + sysext::supervisorLockName);
  ASSERT_TRUE(holder.ok());
  EXPECT_TRUE(holder.value().held);
}

// Logout removes the runtime directory under a streaming camera. The
// camera serves again at a fresh socket once the directory is back, so a
// reader that connects anew gets frames and a later activation completes,
// with no reset.
TEST_F(LoginStart, ARemovedRuntimeDirectoryLeavesACameraThatServesAgain) {
  newRuntimeDirectory("session-1");
  Child activate(appRelay(), {"activate"});
  ASSERT_EQ(activate.wait(), 0) << activate.errors();
  Child streaming(binary("orvanta-capture"), {"--frames", "100000", "--timeout", "120", "--report-every", "1"});
  ASSERT_TRUE(streaming.waitForLines(1)) << streaming.errors();
  ASSERT_NE(streaming.outputLines()[0].find("\"received\":"), std::string::npos) << streaming.output();
  ASSERT_EQ(streaming.outputLines()[0].find("\"received\":0,"), std::string::npos) << "streaming before the logout";

  fs::path runtime = std::getenv("XDG_RUNTIME_DIR");
  fs::remove_all(runtime);
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitUntil([] { return statusState() == "ready"; }, std::chrono::seconds(30)));
  Child again(binary("orvanta-capture"), {"--frames", "3", "--timeout", "60"});
  EXPECT_EQ(again.wait(), 0) << again.errors();
  std::printf("a new reader had frames %lld ms after the directory came back\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
  EXPECT_TRUE(streaming.running()) << "the reader connected before goes on: " << streaming.errors();

  Child activateAgain(appRelay(), {"activate"});
  EXPECT_EQ(activateAgain.wait(), 0) << activateAgain.output() << activateAgain.errors();
}

}  // namespace
