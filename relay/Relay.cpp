/*
 * Runs one relay command per process, picked from the first argument: host info, status, stream,
 * self-test, activate or deactivate. Each command reports as JSON lines on standard output and
 * returns the process exit code. An argument that is missing, invalid UTF-8 or unknown gets the
 * usage text as an error event.
 */
#include "relay/Relay.h"

#include <csignal>
#include <cstdio>
#include <string_view>

#include "platform/foundation/NSBundle.h"
#include "relay/Activation.h"
#include "common/Discovery.h"
#include "relay/ExitCode.h"
#include "relay/FramePipe.h"
#include "relay/Status.h"
#include "relay/StreamPump.h"

namespace orvanta::relay {

int hostInfo() {
  NSBundle* bundle = NSBundle::mainBundle();
  // A missing bundle or bundle path becomes an empty string, so host info is still written as a
  // JSON line with empty fields.
  const char* path = bundle && bundle->bundlePath() ? bundle->bundlePath()->UTF8String() : "";
  const char* identifier = bundle && bundle->bundleIdentifier() ? bundle->bundleIdentifier()->UTF8String() : "";
  std::string line = hostInfoJSON(path, identifier);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  return exitDone;
}

int status() {
  // An enumerating device wins. Without one, a service refusal is told apart from a device that
  // was never installed.
  if (device() != kCMIOObjectUnknown) {
    emit("ready", "Camera device enumerates.");
  } else if (auto why = serviceRefusal()) {
    emit("unavailable", ("Camera service refused the connection: " + *why + ".").c_str());
  } else {
    emit("not-installed", "Camera device does not enumerate; signed host activation is required.");
  }
  return exitDone;
}

int relayMain(int argc, char** argv) {
  // A host that closed its end of a pipe must not kill the relay mid-write.
  std::signal(SIGPIPE, SIG_IGN);
  // With no argument the command is status. An argument that is not valid UTF-8 leaves `command`
  // null, so it skips every match and ends at the usage error.
  Ref<NSString> command = argc < 2 ? NSStr("status") : NSString::stringWithValidatedUTF8(argv[1]);
  std::string_view word = command ? std::string_view(command->string()) : std::string_view();
  if (command) {
    if (word == "--host-info") return hostInfo();
    if (word == "--self-test") return selfTest();
    if (word == "stream") return stream();
    if (word == "status") return status();
    if (word == "activate" || word == "deactivate") return activation(word == "activate");
  }
  emit("error", usageText);
  return exitUsage;
}

}  // namespace orvanta::relay
