// orvanta-lens's command line: it answers --help and --version, and refuses
// any other argument before it publishes anything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/camerasystem/transport/Runtime.h"
#include "tests/support/Process.h"

namespace {

using testing_support::binary;
using testing_support::Child;

// Each case runs orvanta-lens with one argument and checks three things: its exit status, that the
// expected text is somewhere in its output, and that no provider socket is live afterwards. An
// unknown argument must exit with status 64.
TEST(LensCommandLine, AnswersHelpAndVersionAndRefusesTheRest) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* says;
  } cases[] = {
      {{"--help"}, 0, "usage: orvanta-lens"},
      {{"--version"}, 0, "orvanta-lens 1."},
      {{"--serve-forever"}, 64, "unknown argument '--serve-forever'"},
  };
  for (const auto& c : cases) {
    Child lens(binary("orvanta-lens"), c.args);
    EXPECT_EQ(lens.wait(), c.exit) << c.args[0];
    // Standard output and standard error are joined, so the expected text may come from either
    // one.
    std::string text = lens.output() + lens.errors();
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_TRUE(cmio::runtime::liveProviderSockets().empty()) << c.args[0] << ": nothing was published";
  }
}

}  // namespace
