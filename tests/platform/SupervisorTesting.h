// Helpers for tests that run the supervisor and sysextctl as processes:
// a tool run to its end, and a supervisor of the test's extension that is
// stopped by its pid at the end of its scope.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/systemextensions/ExtensionLog.h"
#include "tests/platform/StateTesting.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

namespace state_testing {

struct Ran {
  int status;
  std::string out;
  std::string err;
};

// Runs the built tool to its end (30 s at most).
inline Ran run(const std::string& tool, const std::vector<std::string>& arguments) {
  testing_support::Child child(testing_support::binary(tool), arguments);
  int status = child.wait(std::chrono::seconds(30));
  return {status, child.output(), child.errors()};
}

// The extension's log, as the supervisor keeps it.
inline std::string logText() { return contents(extensionDir() + "/" + sysext::extensionLogName); }

// A supervisor started here, stopped by its pid at the end of the scope.
class Supervisor {
 public:
  Supervisor() : child_(testing_support::binary("orvanta-sysextd"), {kIdentifier}) {}
  ~Supervisor() { stop(); }
  int stop() {
    if (!child_.running()) return child_.wait();
    child_.kill(SIGTERM);
    return child_.wait(std::chrono::seconds(30));
  }
  testing_support::Child& child() { return child_; }

 private:
  testing_support::Child child_;
};

}  // namespace state_testing
