// A private PipeWire session for tests: pipewire and wireplumber on this
// test's private runtime directory, with private copies of the stock
// configuration that leave out what needs D-Bus, X11 or hardware (the
// portal and bell modules, bluetooth, the ALSA, libcamera and V4L2
// monitors). Every process of the test, and every child it starts, sees
// the same environment. Both daemons are stopped by PID, wireplumber first.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/Process.h"

namespace pipewire_testing {

// The program's path on PATH, or empty.
std::string findProgram(const std::string& name);

// How to start `program` so that the kernel kills it when this test process
// dies, even by a crash or a watchdog's SIGKILL (setpriv --pdeathsig; the
// child keeps its PID through the exec). Call it on the test's main thread.
struct Command {
  std::string program;
  std::vector<std::string> arguments;
};
Command tied(const std::string& program, const std::vector<std::string>& arguments);

// Empty when every program the tests run is installed, else which program
// is missing and the Debian package that has it.
std::string missingPrograms();

class Session {
 public:
  Session();
  ~Session();  // stops what still runs
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts pipewire, waits for its socket, starts wireplumber and waits for
  // its policy to be up. Empty on success, else why the session cannot run
  // on this machine (the daemons' own words included).
  std::string start();
  // Stops wireplumber, then pipewire, each by its PID with `signal`, and
  // waits for both.
  void stop(int signal = SIGTERM);
  // Kills pipewire alone, as a crash does, while the session manager still
  // runs (its links stay until the daemon is gone); then stops wireplumber.
  void crashDaemon();
  // Stops wireplumber alone by its PID with `signal`, leaves the session
  // without it for `away` once its objects are gone, then starts it again
  // and waits for its policy as start() does. Empty on success, else why not.
  std::string restartSessionManager(int signal, std::chrono::milliseconds away);

  // Every object the daemon knows, as pw-dump lists them (empty on failure).
  nlohmann::json dump();
  // The properties of the node with this node.name, if it exists now.
  std::optional<nlohmann::json> nodeProperties(const std::string& nodeName);
  // Links whose output node has this node.name.
  size_t linksFrom(const std::string& nodeName);

 private:
  std::unique_ptr<testing_support::Child> daemon_;
  std::unique_ptr<testing_support::Child> sessionManager_;
  std::string runtime_;

  std::string startSessionManager();
};

}  // namespace pipewire_testing
