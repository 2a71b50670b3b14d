// The relay run end to end from inside the built Orvanta.app and from
// outside a bundle: --host-info, and the activate and deactivate commands
// against the system-extension service, with this test's private state and
// runtime directories; every activation test ends with `sysextctl reset`, so
// no supervisor or extension outlives it.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/Constants.h"
#include "platform/camerasystem/transport/Runtime.h"
#include "platform/systemextensions/Processes.h"
#include "platform/systemextensions/Store.h"
#include "tests/platform/StateTesting.h"
#include "tests/relay/AppTesting.h"
#include "tests/relay/StatusLines.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using relay_testing::expectLines;
using relay_testing::statusLines;
using relay_testing::appRelay;
using relay_testing::statusState;
using relay_testing::sysextctl;
using testing_support::binary;
using testing_support::Child;

const std::string kDenied =
    std::string("The user denied the system extension \"") + orvanta::extensionBundleIdentifier + "\".";

class Activation : public ::testing::Test {
 protected:
  void TearDown() override {
    // What the extension and its supervisor said is the first thing to read
    // when an activation goes wrong, and reset removes it.
    if (HasFailure()) {
      std::string log;
      sysextctl({"log", "-n", "200"}, &log);
      std::fprintf(stderr, "the extension's log:\n%s\n", log.c_str());
    }
    EXPECT_EQ(sysextctl({"reset"}), 0);
  }

  // Waits for the relay's first line, which says it waits for the user.
  static void expectAwaiting(Child& relay) {
    ASSERT_TRUE(relay.waitForLines(1)) << relay.output() << relay.errors();
    EXPECT_EQ(statusLines(relay)[0]["state"], "awaiting-approval");
  }

  // A copy of the app whose extension has another version.
  static std::string appWithExtensionVersion(const std::string& version) {
    fs::path copy = fs::path(std::getenv("XDG_RUNTIME_DIR")) / ("v" + version) / "Orvanta.app";
    fs::create_directories(copy.parent_path());
    fs::copy(ORVANTA_APP_DIR, copy, fs::copy_options::recursive);
    fs::path plist = copy / "Contents/Library/SystemExtensions" /
                     (std::string(orvanta::extensionBundleIdentifier) + ".systemextension") / "Contents/Info.plist";
    std::ifstream in(plist);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    for (size_t at; (at = text.find(orvanta::productVersion)) != std::string::npos;) {
      text.replace(at, std::string(orvanta::productVersion).size(), version);
    }
    std::ofstream(plist) << text;
    return (copy / "Contents/MacOS/orvanta-relay").string();
  }
};

// A copy of the app whose extension starts slowly: it takes the provider
// lock of its pid, as the extension does first (waiting out a probe that
// holds it for a moment, as the extension does), then serves nothing for two
// seconds before the real extension runs in its place. The service sees it
// starting; its device enumerates only later.
std::string appWithASlowExtension() {
  fs::path copy = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "slow" / "Orvanta.app";
  fs::create_directories(copy.parent_path());
  fs::copy(ORVANTA_APP_DIR, copy, fs::copy_options::recursive);
  fs::path macos = copy / "Contents/Library/SystemExtensions" /
                   (std::string(orvanta::extensionBundleIdentifier) + ".systemextension") / "Contents/MacOS";
  fs::rename(macos / "orvanta-lens", macos / "orvanta-lens.real");
  std::ofstream(macos / "orvanta-lens") << "#!/bin/sh\n"
                                        << "dir=\"$XDG_RUNTIME_DIR/orvanta-camera\"\n"
                                        << "mkdir -p -m 700 \"$dir\" || exit 1\n"
                                        << "exec 9>\"$dir/provider-$$.lock\"\n"
                                        << "flock -w 2 9 || exit 1\n"
                                        << "sleep 2\n"
                                        << "flock -u 9\n"
                                        << "exec 9>&-\n"
                                        << "exec \"$(dirname \"$0\")/orvanta-lens.real\" \"$@\"\n";
  fs::permissions(macos / "orvanta-lens", fs::perms::owner_all);
  return (copy / "Contents/MacOS/orvanta-relay").string();
}

// A copy of the relay at `directory`, with `identifier` in the Info.plist
// of the bundle-shaped tree around it.
fs::path placeRelay(const fs::path& directory, const std::string& identifier) {
  fs::create_directories(directory);
  fs::copy_file(binary("orvanta-relay"), directory / "orvanta-relay");
  std::ofstream(directory.parent_path() / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      << "\t<key>CFBundleIdentifier</key>\n\t<string>" << identifier << "</string>\n</dict>\n</plist>\n";
  return directory / "orvanta-relay";
}

// --host-info names the .app the relay runs from and its identifier; run
// from anywhere else, the relay's own directory and an empty identifier.
TEST(HostInfo, NamesTheBundleTheRelayRunsFrom) {
  fs::path scratch = fs::canonical(std::getenv("XDG_RUNTIME_DIR"));
  fs::path other = scratch / "Other.app";
  fs::path plain = scratch / "Plain";  // shaped like a bundle, without the .app extension
  struct Row {
    std::string relay;
    std::string bundlePath;
    std::string bundleIdentifier;
  };
  const Row rows[] = {
      {appRelay(), fs::canonical(ORVANTA_APP_DIR), orvanta::hostBundleIdentifier},
      {binary("orvanta-relay"), fs::canonical(ORVANTA_BIN_DIR), ""},
      {placeRelay(other / "Contents/MacOS", "com.example.other"), other, "com.example.other"},
      {placeRelay(plain / "Contents/MacOS", "com.example.plain"), plain / "Contents/MacOS", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.relay);
    Child relay(row.relay, {"--host-info"});
    EXPECT_EQ(relay.wait(), 0);
    auto lines = relay.outputLines();
    ASSERT_EQ(lines.size(), 1u) << relay.output();
    EXPECT_EQ(json::parse(lines[0]),
              (json{{"bundlePath", row.bundlePath}, {"bundleIdentifier", row.bundleIdentifier}}));
    EXPECT_EQ(relay.errors(), "");
  }
}

TEST_F(Activation, OutsideAnAppBundleBothCommandsRefuseWithExitTwo) {
  for (const char* command : {"activate", "deactivate"}) {
    Child relay(binary("orvanta-relay"), {command});
    EXPECT_EQ(relay.wait(), 2) << command;
    expectLines(relay, {{"error", "Helper must run inside the signed host .app bundle."}});
  }
}

TEST_F(Activation, ApprovalThenReadyAndTheCameraEnumerates) {
  Child relay(appRelay(), {"activate"});
  expectAwaiting(relay);
  std::string listed;
  ASSERT_EQ(sysextctl({"list"}, &listed), 0);
  auto entry = json::parse(listed);
  EXPECT_EQ(entry["identifier"], orvanta::extensionBundleIdentifier);
  EXPECT_EQ(entry["state"], "activated_waiting_for_user");
  EXPECT_TRUE(entry["approved"].is_null());

  ASSERT_EQ(sysextctl({"approve", orvanta::extensionBundleIdentifier}), 0);
  EXPECT_EQ(relay.wait(), 0);
  expectLines(relay, {{"awaiting-approval", "Approve the camera extension in macOS System Settings."},
                      {"ready", "Camera device enumerates."}});
  // The status line stays the host's; the user reads how to approve here.
  EXPECT_NE(relay.errors().find(std::string("sysextctl approve ") + orvanta::extensionBundleIdentifier),
            std::string::npos)
      << relay.errors();
  EXPECT_EQ(statusState(appRelay()), "ready");
  ASSERT_EQ(sysextctl({"list"}, &listed), 0);
  EXPECT_EQ(json::parse(listed)["state"], "activated_enabled");
  EXPECT_EQ(json::parse(listed)["approved"], true);
}

// An extension that is slow to serve once approved is still the camera the
// user just approved: activation waits for its device rather than calling it
// unavailable.
TEST_F(Activation, AnExtensionSlowToServeAfterApprovalIsWaitedForAndReady) {
  const std::string relayPath = appWithASlowExtension();
  Child relay(relayPath, {"activate"});
  expectAwaiting(relay);
  ASSERT_EQ(sysextctl({"approve", orvanta::extensionBundleIdentifier}), 0);
  EXPECT_EQ(relay.wait(), 0);
  expectLines(relay, {{"awaiting-approval", "Approve the camera extension in macOS System Settings."},
                      {"ready", "Camera device enumerates."}});
  EXPECT_EQ(statusState(relayPath), "ready");
}

// While the supervisor starts a camera that died, `status` waits for it and
// says it is ready: "not-installed" would have the host offer to install it.
// The slow extension serves only two seconds after it starts.
TEST_F(Activation, WhileACameraThatDiedIsStartedAgainStatusWaitsForIt) {
  const std::string relayPath = appWithASlowExtension();
  ASSERT_EQ(sysextctl({"developer", "on"}), 0);
  Child activate(relayPath, {"activate"});
  ASSERT_EQ(activate.wait(), 0) << activate.output();
  auto sockets = cmio::runtime::liveProviderSockets();
  ASSERT_EQ(sockets.size(), 1u);
  pid_t camera = cmio::runtime::providerOfSocket(sockets[0]);
  ASSERT_GT(camera, 0);
  ASSERT_EQ(::kill(camera, SIGKILL), 0);
  // Once the supervisor's log says so, it has seen the death.
  const std::string death = "pid " + std::to_string(camera) + " ";
  ASSERT_TRUE(testing_support::waitUntil([&] {
    std::string log;
    sysextctl({"log", "-n", "20"}, &log);
    size_t at = log.find(death);
    return at != std::string::npos && log.find("restarting in", at) != std::string::npos;
  }));
  EXPECT_EQ(statusState(relayPath), "ready");
  std::string listed;
  ASSERT_EQ(sysextctl({"list"}, &listed), 0);
  EXPECT_EQ(json::parse(listed)["state"], "activated_enabled");
}

TEST_F(Activation, DeniedRequestFailsWithTheDescription) {
  Child relay(appRelay(), {"activate"});
  expectAwaiting(relay);
  ASSERT_EQ(sysextctl({"deny", orvanta::extensionBundleIdentifier}), 0);
  EXPECT_EQ(relay.wait(), 1);
  expectLines(relay, {{"awaiting-approval", "Approve the camera extension in macOS System Settings."},
                      {"error", kDenied}});
  EXPECT_EQ(statusState(appRelay()), "not-installed");
}

TEST_F(Activation, DeactivateFinishesWithoutTheDeviceAndStatusSaysNotInstalled) {
  ASSERT_EQ(sysextctl({"developer", "on"}), 0);
  Child activate(appRelay(), {"activate"});
  EXPECT_EQ(activate.wait(), 0);
  expectLines(activate, {{"ready", "Camera device enumerates."}});

  Child deactivate(appRelay(), {"deactivate"});
  EXPECT_EQ(deactivate.wait(), 0);
  expectLines(deactivate, {{"unavailable", "Request completed; camera device has not enumerated."}});
  EXPECT_EQ(statusState(appRelay()), "not-installed");

  Child again(appRelay(), {"deactivate"});
  EXPECT_EQ(again.wait(), 1);
  auto parsed = statusLines(again);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0]["state"], "error");
}

TEST_F(Activation, ReplacingAStreamingExtensionCompletesLater) {
  ASSERT_EQ(sysextctl({"developer", "on"}), 0);
  Child first(appRelay(), {"activate"});
  ASSERT_EQ(first.wait(), 0) << first.output() << first.errors();
  // A reader keeps the camera streaming while the new version asks to replace it.
  Child reader(binary("orvanta-capture"), {"--frames", "100000", "--timeout", "120"});
  Child probe(binary("orvanta-capture"), {"--frames", "1", "--timeout", "60"});
  ASSERT_EQ(probe.wait(), 0) << "the camera serves readers";
  Child replace(appWithExtensionVersion("2.0.0"), {"activate"});
  EXPECT_EQ(replace.wait(), 0);
  expectLines(replace, {{"awaiting-approval", "Request will complete after reboot."}});
  std::string listed;
  ASSERT_EQ(sysextctl({"list"}, &listed), 0);
  EXPECT_EQ(json::parse(listed)["state"], "activated_waiting_for_restart");
  // The supervisor asks whether the camera streams ten times a second; in
  // two seconds it has asked often, and each time held the update.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ(sysextctl({"list"}, &listed), 0);
  EXPECT_EQ(json::parse(listed)["version"], orvanta::productVersion) << "applied while a reader streams";
  EXPECT_TRUE(reader.running()) << "the streaming camera was stopped under its reader";

  // Once nobody streams, the staged version takes over.
  reader.kill(SIGTERM);
  reader.wait();
  bool replaced = false;
  for (int i = 0; i < 1000 && !replaced; ++i) {
    ASSERT_EQ(sysextctl({"list"}, &listed), 0);
    replaced = json::parse(listed)["version"] == "2.0.0" && json::parse(listed)["state"] == "activated_enabled";
    if (!replaced) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(replaced) << listed;
}

// Without ORVANTA_SYSEXTD, the supervisor started is the one the install
// layout puts beside the bundle, when it is usable: here a copy of the app
// laid out as installed, and beside it a supervisor that notes it ran.
TEST_F(Activation, TheSupervisorBesideTheBundleIsTheOneStarted) {
  fs::path layout = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "layout";
  fs::path app = layout / "lib/orvanta/Orvanta.app";
  fs::path beside = (app / ORVANTA_SYSEXTD_FROM_BUNDLE).lexically_normal();
  ASSERT_EQ(std::mismatch(layout.begin(), layout.end(), beside.begin()).first, layout.end())
      << beside << " is in the copy's layout";
  fs::create_directories(app.parent_path());
  fs::copy(ORVANTA_APP_DIR, app, fs::copy_options::recursive);
  fs::create_directories(beside.parent_path());
  fs::path ran = beside.parent_path() / "ran";
  std::ofstream(beside) << "#!/bin/sh\n: > '" << ran.string() << "'\nexec '" << binary("orvanta-sysextd")
                        << "' \"$@\"\n";
  fs::permissions(beside, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  ASSERT_EQ(sysextctl({"developer", "on"}), 0);
  testing_support::ScopedEnvironment unset{{"ORVANTA_SYSEXTD", nullptr}};
  Child activate((app / "Contents/MacOS/orvanta-relay").string(), {"activate"});
  EXPECT_EQ(activate.wait(), 0) << activate.output() << activate.errors();
  EXPECT_TRUE(fs::exists(ran)) << "the supervisor beside the bundle was not the one started";
}

// As after a reboot: the service's processes are gone, and the pids the
// state names belong to other processes now. They neither stand in for a
// supervisor nor get signalled, by the next activation or by a reset.
TEST_F(Activation, StoredPidsOfOtherProcessesNeitherBlockTheNextStartNorAreSignalled) {
  ASSERT_EQ(sysextctl({"developer", "on"}), 0);
  Child first(appRelay(), {"activate"});
  ASSERT_EQ(first.wait(), 0);
  auto dir = sysext::extensionDirectory(orvanta::extensionBundleIdentifier);
  ASSERT_TRUE(dir.ok());
  // Stopping the supervisor stops its extension.
  ASSERT_TRUE(sysext::stopHolder(dir.value() + "/" + sysext::supervisorLockName).ok());
  ASSERT_TRUE(testing_support::waitUntil([&] {
    auto holder = sysext::lockHolder(dir.value() + "/" + sysext::extensionLockName);
    return holder.ok() && !holder.value().held;
  }));
  state_testing::Sleeper supervisorPid, extensionPid;
  ASSERT_TRUE(sysext::update([&](sysext::Database& database) {
                sysext::Record& record = database.extensions[orvanta::extensionBundleIdentifier];
                record.supervisorPid = supervisorPid.pid();
                record.extensionPid = extensionPid.pid();
              }).ok());

  Child again(appRelay(), {"activate"});
  EXPECT_EQ(again.wait(), 0);
  expectLines(again, {{"ready", "Camera device enumerates."}});
  ASSERT_TRUE(sysext::update([&](sysext::Database& database) {
                sysext::Record& record = database.extensions[orvanta::extensionBundleIdentifier];
                record.supervisorPid = supervisorPid.pid();
                record.extensionPid = extensionPid.pid();
              }).ok());
  EXPECT_EQ(sysextctl({"reset"}), 0);
  EXPECT_TRUE(supervisorPid.neverSignalled());
  EXPECT_TRUE(extensionPid.neverSignalled());
}

// A user who never installed anything: the relay's status and a
// deactivation only read the state, so neither makes a state directory.
TEST(NothingInstalled, StatusAndDeactivateMakeNoState) {
  state_testing::clearState();
  Child status(appRelay(), {"status"});
  EXPECT_EQ(status.wait(), 0);
  expectLines(status, {{"not-installed", "Camera device does not enumerate; signed host activation is required."}});
  Child deactivate(appRelay(), {"deactivate"});
  EXPECT_EQ(deactivate.wait(), 1);
  expectLines(deactivate, {{"error", std::string("The system extension \"") + orvanta::extensionBundleIdentifier +
                                         "\" is not installed."}});
  EXPECT_FALSE(fs::exists(state_testing::stateRoot())) << "nothing is made";
}

}  // namespace
