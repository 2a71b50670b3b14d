// A gtest fixture on a private PipeWire session (see Session): SetUp starts
// it, and a session that cannot start fails the test in CI, where every
// program is installed, but skips it on a developer's machine, with why.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/pipewire/PipeWireSession.h"

namespace pipewire_testing {

// Whether the tests run in CI (CI=true), where PipeWire must run.
bool inCI();

class PrivateSessionTest : public ::testing::Test {
 protected:
  // `missingHint` follows the list of missing programs, to say how to get them.
  explicit PrivateSessionTest(std::string missingHint = {});

  // Only notices in the children's stderr, so that it holds what the
  // PipeWire publisher says. Then starts the session, and startOnSession()
  // once it runs.
  void SetUp() final;
  // stopBeforeSession(), then the session.
  void TearDown() final;

  // What the test runs on the session: started after it, stopped before it.
  virtual void startOnSession() {}
  virtual void stopBeforeSession() {}

  Session session_;

 private:
  std::string missingHint_;
};

}  // namespace pipewire_testing
