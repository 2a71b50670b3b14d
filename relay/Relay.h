// orvanta-relay: one command per run, answered with status lines and the
// exit code.
#pragma once

namespace orvanta::relay {

// The process: picks the command from the first argument and returns the
// exit code (activate and deactivate end the process themselves once a
// request is submitted).
int relayMain(int argc, char** argv);

// The commands.
int hostInfo();
int status();

}  // namespace orvanta::relay
