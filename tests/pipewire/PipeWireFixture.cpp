/*
 * SetUp first requires every needed program. It then starts the private session, failing in CI or
 * skipping elsewhere if the session cannot start, and only then calls startOnSession. TearDown
 * reverses this order.
 */
#include "tests/pipewire/PipeWireFixture.h"

#include <cstdlib>
#include <utility>

namespace pipewire_testing {

bool inCI() {
  const char* ci = std::getenv("CI");
  // Only the exact value "true" counts, and an unset CI means false.
  return ci && std::string(ci) == "true";
}

PrivateSessionTest::PrivateSessionTest(std::string missingHint) : missingHint_(std::move(missingHint)) {}

void PrivateSessionTest::SetUp() {
  ::setenv("ORVANTA_LOG_LEVEL", "notice", 1);
  if (std::string missing = missingPrograms(); !missing.empty()) FAIL() << "missing: " << missing << missingHint_;
  if (std::string why = session_.start(); !why.empty()) {
    // CI installs everything, so there it must run.
    if (inCI()) FAIL() << "the private PipeWire session did not start: " << why;
    GTEST_SKIP() << "PipeWire cannot run on this machine: " << why;
  }
  startOnSession();
}

void PrivateSessionTest::TearDown() {
  stopBeforeSession();
  session_.stop();
}

}  // namespace pipewire_testing
