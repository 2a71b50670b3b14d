// An extension that stops answering (here stopped with SIGSTOP, as a
// deadlock or a debugger would leave it) is noticed by its supervisor,
// which says so in the extension's log and starts it again, so readers and
// status get the camera back without anyone stepping in.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "common/Constants.h"
#include "platform/camerasystem/transport/Runtime.h"
#include "platform/systemextensions/ExtensionService.h"
#include "platform/systemextensions/Store.h"
#include "tests/relay/AppTesting.h"
#include "tests/relay/StatusLines.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

namespace {

using relay_testing::statusLines;
using relay_testing::appRelay;
using relay_testing::statusState;
using relay_testing::sysextctl;
using testing_support::binary;
using testing_support::Child;
using testing_support::waitUntil;

// The running extension's pid, as its lock names it.
pid_t runningExtension() { return sysext::runningExtension(orvanta::extensionBundleIdentifier); }

TEST(HungExtension, IsNoticedByItsSupervisorAndStartedAgain) {
  ASSERT_EQ(sysextctl({"developer", "on"}), 0);
  Child activate(appRelay(), {"activate"});
  ASSERT_EQ(activate.wait(), 0) << activate.errors();
  pid_t hung = runningExtension();
  ASSERT_GT(hung, 0);
  ASSERT_EQ(::kill(hung, SIGSTOP), 0);

  auto stopped = std::chrono::steady_clock::now();
  // Serving, not only started: the reader below looks for the camera once.
  bool served = waitUntil(
      [&] {
        pid_t now = runningExtension();
        return now > 0 && now != hung && cmio::runtime::providerServes(now);
      },
      std::chrono::seconds(60));
  if (!served) {
    std::string said;
    sysextctl({"log", orvanta::extensionBundleIdentifier, "-n", "200"}, &said);
    ADD_FAILURE() << "no new extension serves (running: pid " << runningExtension() << ")\n" << said;
  }
  std::printf("a new extension ran %lld ms after the old one stopped answering\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - stopped)
                                         .count()));
  ::kill(hung, SIGKILL);  // if the supervisor had not
  EXPECT_TRUE(waitUntil([] { return statusState() == "ready"; }, std::chrono::seconds(30)));
  Child reader(binary("orvanta-capture"), {"--frames", "3", "--timeout", "60"});
  EXPECT_EQ(reader.wait(), 0) << reader.errors();
  std::string log;
  ASSERT_EQ(sysextctl({"log", orvanta::extensionBundleIdentifier, "-n", "200"}, &log), 0);
  const std::string pid = "pid " + std::to_string(hung);
  size_t killed = log.find(pid + " stopped answering (3 greetings in a row");
  EXPECT_NE(killed, std::string::npos) << log;
  // Killed at the third silent greeting: two were let pass before it, not three.
  size_t silent = 0;
  for (size_t at = log.find(pid + " did not answer a greeting"); at < killed;
       at = log.find(pid + " did not answer a greeting", at + 1)) {
    ++silent;
  }
  EXPECT_EQ(silent, 2u) << log;
  EXPECT_EQ(sysextctl({"reset"}), 0);
}

// The installed camera's log level is set with sysextctl, without a new
// activation: the supervisor starts it again with that level once no reader
// streams. Its lines carry their time and level in the log.
TEST(ExtensionLogLevel, IsSetForTheInstalledCameraWithoutActivatingAgain) {
  ASSERT_EQ(sysextctl({"developer", "on"}), 0);
  Child activate(appRelay(), {"activate"});
  ASSERT_EQ(activate.wait(), 0) << activate.errors();
  std::string log;
  auto logHas = [&](const std::string& text) {
    return sysextctl({"log", orvanta::extensionBundleIdentifier, "-n", "400"}, &log) == 0 &&
           log.find(text) != std::string::npos;
  };
  ASSERT_TRUE(waitUntil([&] { return logHas(" info camera service: serves at "); })) << log;
  EXPECT_EQ(log.find(" debug "), std::string::npos) << "info is the default";
  pid_t before = runningExtension();

  EXPECT_EQ(sysextctl({"log-level", orvanta::extensionBundleIdentifier, "verbose"}), 64);
  ASSERT_EQ(sysextctl({"log-level", orvanta::extensionBundleIdentifier, "debug"}), 0);
  // The supervisor's visits are logged at debug level.
  EXPECT_TRUE(waitUntil([&] { return logHas(" debug camera service: pid "); }, std::chrono::seconds(30))) << log;
  EXPECT_NE(log.find("(its log level is now debug)"), std::string::npos) << log;
  EXPECT_NE(runningExtension(), before);
  EXPECT_TRUE(waitUntil([] { return statusState() == "ready"; }, std::chrono::seconds(30)));
  Child reader(binary("orvanta-capture"), {"--frames", "3", "--timeout", "60"});
  EXPECT_EQ(reader.wait(), 0) << reader.errors();
  EXPECT_EQ(sysextctl({"reset"}), 0);
}

}  // namespace
