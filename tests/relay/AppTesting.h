// Running the built Orvanta.app's relay and sysextctl in tests, with the
// test's private state and runtime directories.
#pragma once

#include <string>
#include <vector>

#include "tests/relay/StatusLines.h"
#include "tests/support/Process.h"

namespace relay_testing {

// The relay inside the built app bundle.
inline std::string appRelay() { return std::string(ORVANTA_APP_DIR) + "/Contents/MacOS/orvanta-relay"; }

// Runs sysextctl; its exit status, and its output into `output` if given.
inline int sysextctl(const std::vector<std::string>& arguments, std::string* output = nullptr) {
  testing_support::Child control(testing_support::binary("sysextctl"), arguments);
  int status = control.wait();
  if (output) *output = control.output();
  return status;
}

// The state `relay status` reports ("ready", "not-installed", ...), or "".
inline std::string statusState(const std::string& relay = appRelay()) {
  testing_support::Child status(relay, {"status"});
  status.wait();
  auto parsed = statusLines(status);
  return parsed.empty() ? "" : parsed[0]["state"].get<std::string>();
}

}  // namespace relay_testing
