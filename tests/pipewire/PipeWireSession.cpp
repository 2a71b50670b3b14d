/*
 * Runs a private PipeWire session for the tests. The Session constructor points this process's
 * environment at the private runtime directory. start() builds configuration copies without the
 * unwanted modules and monitors. It starts pipewire and waits until pw-cli gets an answer, then
 * starts wireplumber and waits for its "default" metadata. The daemons run under setpriv so they
 * die with the tests. dump(), nodeProperties() and linksFrom() read the graph through pw-dump.
 */
#include "tests/pipewire/PipeWireSession.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace pipewire_testing {
namespace fs = std::filesystem;
using testing_support::Child;

namespace {

// How long each wait for a daemon sleeps between checks.
constexpr auto kPoll = std::chrono::milliseconds(50);

// A required program and the package that provides it, named in the missing-programs message.
struct Tool {
  const char* program;
  const char* package;
};
constexpr Tool kTools[] = {
    {"pipewire", "pipewire-bin"},        {"wireplumber", "wireplumber"},  {"pw-cli", "pipewire-bin"},
    {"pw-dump", "pipewire-bin"},         {"gst-launch-1.0", "gstreamer1.0-tools"},
    {"gst-inspect-1.0", "gstreamer1.0-tools"}, {"pw-v4l2", "pipewire-v4l2"}, {"ffmpeg", "ffmpeg"},
    {"setpriv", "util-linux"},
};

// A missing file gives an empty string.
std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The last lines of a daemon's log, to say why it did not come up.
std::string tail(const fs::path& path) {
  std::string text = readText(path);
  // A long log keeps only its last 800 characters after "...", so a 1000-character log shows
  // characters 200 to 999.
  if (text.size() > 800) text = "..." + text.substr(text.size() - 800);
  return text.empty() ? "(no output)" : text;
}

// pipewire.conf without the context.modules entries named in `drop`: each
// entry is a brace block that starts on the line naming the module.
std::string withoutModules(const std::string& conf, const std::vector<std::string>& drop) {
  std::istringstream lines(conf);
  std::string out, line;
  int depth = 0;
  bool skipping = false;
  // For example, "{ name = libpipewire-module-portal" starts skipping at depth 1, and a later "}"
  // brings the depth to 0. Both lines and everything between them are dropped.
  while (std::getline(lines, line)) {
    if (!skipping) {
      for (const auto& name : drop) {
        if (line.find("name = " + name) != std::string::npos) skipping = true;
      }
      // The depth is reset only outside a skipped block, so a new block is counted from zero.
      depth = 0;
    }
    if (skipping) {
      for (char c : line) depth += c == '{' ? 1 : c == '}' ? -1 : 0;
      if (depth <= 0) skipping = false;
      continue;
    }
    out += line + "\n";
  }
  return out;
}

std::string prepareConfiguration(const fs::path& root) {
  std::error_code error;
  fs::path daemon = root / "pipewire-conf";
  fs::path manager = root / "wireplumber-conf";
  fs::create_directories(daemon, error);
  // The client configurations are copied unchanged. A failed copy returns a reason that names the
  // package.
  for (const char* name : {"client.conf", "client-rt.conf"}) {
    fs::copy_file(fs::path("/usr/share/pipewire") / name, daemon / name, fs::copy_options::overwrite_existing, error);
    if (error) return std::string("cannot copy /usr/share/pipewire/") + name + " (package pipewire-bin)";
  }
  std::string conf = readText("/usr/share/pipewire/pipewire.conf");
  if (conf.empty()) return "no /usr/share/pipewire/pipewire.conf (package pipewire-bin)";
  // The daemon's own configuration is written without the portal and x11-bell modules.
  std::ofstream(daemon / "pipewire.conf")
      << withoutModules(conf, {"libpipewire-module-portal", "libpipewire-module-x11-bell"});

  // WirePlumber finds its stock scripts in the system data directory.
  fs::remove_all(manager, error);
  fs::copy("/usr/share/wireplumber", manager, fs::copy_options::recursive, error);
  if (error) return "cannot copy /usr/share/wireplumber (package wireplumber)";
  fs::remove_all(manager / "scripts", error);
  std::string main = readText(manager / "wireplumber.conf");
  std::istringstream lines(main);
  std::string kept, line;
  // Every line that mentions bluetooth.lua is dropped from the manager's main configuration.
  while (std::getline(lines, line)) {
    if (line.find("bluetooth.lua") == std::string::npos) kept += line + "\n";
  }
  std::ofstream(manager / "wireplumber.conf") << kept;
  // After the stock *-config.lua files (50-), before they are enabled (90-).
  std::ofstream(manager / "main.lua.d" / "60-private-session.lua")
      << "alsa_monitor.properties[\"alsa.reserve\"] = false\n"
         "default_access.properties[\"enable-flatpak-portal\"] = false\n"
         "alsa_monitor.enabled = false\n"
         "libcamera_monitor.enabled = false\n"
         "v4l2_monitor.enabled = false\n";

  ::setenv("PIPEWIRE_CONFIG_DIR", daemon.c_str(), 1);
  ::setenv("WIREPLUMBER_CONFIG_DIR", manager.c_str(), 1);
  // An empty string means success. Any other string is the reason the configuration could not be
  // prepared.
  return {};
}

// Starts a daemon whose output goes to `log`; the shell's exec keeps the
// child's PID the daemon's, and the daemon dies with this process.
std::unique_ptr<Child> startLogged(const std::string& program, const fs::path& log) {
  return std::make_unique<Child>(
      "/bin/sh", std::vector<std::string>{"-c", "exec setpriv --pdeathsig KILL -- " + program + " >'" + log.string() +
                                                    "' 2>&1 </dev/null"});
}

// Does nothing for a child already stopped or never started, so stop() may run again, for example
// from the destructor after TearDown.
void stopChild(std::unique_ptr<Child>& child, int signal) {
  if (!child) return;
  child->kill(signal);
  child->wait(std::chrono::seconds(20));  // kills it if it does not go
  child.reset();
}

}  // namespace

// Searches PATH in order and returns the first executable match. An unset PATH means
// /usr/bin:/bin, and no match gives an empty string.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream directories(path ? path : "/usr/bin:/bin");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    fs::path candidate = fs::path(directory) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// For example, tied("orvanta-relay", {"stream"}) runs setpriv --pdeathsig KILL -- orvanta-relay
// stream, so the child gets SIGKILL when its parent dies.
Command tied(const std::string& program, const std::vector<std::string>& arguments) {
  Command command{findProgram("setpriv"), {"--pdeathsig", "KILL", "--", program}};
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  return command;
}

// Missing programs are joined with "; ". Only when every program is found does gst-inspect check
// the pipewiresrc element, and a non-zero exit counts as missing.
std::string missingPrograms() {
  std::string missing;
  for (const Tool& tool : kTools) {
    if (findProgram(tool.program).empty()) {
      missing += std::string(missing.empty() ? "" : "; ") + tool.program + " (package " + tool.package + ")";
    }
  }
  if (missing.empty()) {
    Child inspect(findProgram("gst-inspect-1.0"), {"pipewiresrc"});
    if (inspect.wait(std::chrono::seconds(60)) != 0) missing = "GStreamer's pipewiresrc (package gstreamer1.0-pipewire)";
  }
  return missing;
}

Session::Session() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset XDG_RUNTIME_DIR leaves runtime_ empty, and start() then refuses to run.
  runtime_ = runtime ? runtime : "";
  // Nothing of the developer's session may leak in.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("PIPEWIRE_RUNTIME_DIR");
  ::unsetenv("PIPEWIRE_REMOTE");
  ::unsetenv("DISPLAY");
  // Configuration and cache files also go under the private runtime directory.
  std::string config = runtime_ + "/config", cache = runtime_ + "/cache";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
}

// Stops both daemons if the test did not.
Session::~Session() { stop(); }

std::string Session::start() {
  if (runtime_.empty()) return "no private XDG_RUNTIME_DIR";
  if (std::string why = prepareConfiguration(runtime_); !why.empty()) return why;
  fs::path socket = fs::path(runtime_) / "pipewire-0";
  fs::path daemonLog = fs::path(runtime_) / "pipewire.log";

  // A daemon that was killed leaves its socket behind; wait for a new one.
  std::error_code ignored;
  // Removing the old socket first means the existence check below can only succeed for the new
  // daemon.
  fs::remove(socket, ignored);
  daemon_ = startLogged("pipewire", daemonLog);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Up once a client gets an answer on its socket.
  for (;;) {
    if (fs::exists(socket)) {
      Child probe(findProgram("pw-cli"), {"info", "0"});
      if (probe.wait(std::chrono::seconds(20)) == 0) break;
    }
    // A daemon that exits is reported at once, with its log, instead of waiting for the deadline.
    if (!daemon_->running()) return "pipewire exited: " + tail(daemonLog);
    if (std::chrono::steady_clock::now() > deadline) return "pipewire did not answer in 20 s: " + tail(daemonLog);
    std::this_thread::sleep_for(kPoll);
  }

  // The session manager is started only after the daemon answers.
  return startSessionManager();
}

std::string Session::startSessionManager() {
  fs::path daemonLog = fs::path(runtime_) / "pipewire.log";
  fs::path managerLog = fs::path(runtime_) / "wireplumber.log";
  sessionManager_ = startLogged("wireplumber", managerLog);
  // The policy is up once the "default" metadata exists.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    Child list(findProgram("pw-cli"), {"ls", "Metadata"});
    // The manager is up only when pw-cli succeeds and lists metadata named "default".
    if (list.wait(std::chrono::seconds(20)) == 0 &&
        list.output().find("metadata.name = \"default\"") != std::string::npos) {
      return {};
    }
    if (!sessionManager_->running()) return "wireplumber exited: " + tail(managerLog);
    // The daemon is checked as well, since the manager cannot come up without it.
    if (!daemon_->running()) return "pipewire exited: " + tail(daemonLog);
    if (std::chrono::steady_clock::now() > deadline) return "wireplumber was not up in 30 s: " + tail(managerLog);
    std::this_thread::sleep_for(kPoll);
  }
}

std::string Session::restartSessionManager(int signal, std::chrono::milliseconds away) {
  // Needs a daemon from an earlier start().
  if (!daemon_) return "the session was not started";
  stopChild(sessionManager_, signal);
  // Its "default" metadata goes with it; waiting for that keeps the old one
  // from being taken for the new one.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    Child list(findProgram("pw-cli"), {"ls", "Metadata"});
    if (list.wait(std::chrono::seconds(20)) == 0 &&
        list.output().find("metadata.name = \"default\"") == std::string::npos) {
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return "the old wireplumber's metadata stayed for 30 s";
    std::this_thread::sleep_for(kPoll);
  }
  // `away` keeps the session running with no manager for that long before it starts again.
  std::this_thread::sleep_for(away);
  return startSessionManager();
}

void Session::stop(int signal) {
  // The manager is stopped before the daemon it depends on.
  stopChild(sessionManager_, signal);
  stopChild(daemon_, signal);
}

// The daemon is killed outright first, and only then is the manager stopped with SIGTERM.
void Session::crashDaemon() {
  stopChild(daemon_, SIGKILL);
  stopChild(sessionManager_, SIGTERM);
}

nlohmann::json Session::dump() {
  Child dumper(findProgram("pw-dump"), {});
  // A failed pw-dump, unparsable output or output that is not an array all give an empty array.
  // The parse is called so that it does not throw.
  if (dumper.wait(std::chrono::seconds(30)) != 0) return nlohmann::json::array();
  auto parsed = nlohmann::json::parse(dumper.output(), nullptr, false);
  return parsed.is_array() ? parsed : nlohmann::json::array();
}

std::optional<nlohmann::json> Session::nodeProperties(const std::string& nodeName) {
  // Returns the props of the first Node whose node.name matches, or nothing if no Node does.
  for (const auto& object : dump()) {
    if (object.value("type", "") != "PipeWire:Interface:Node") continue;
    const auto& props = object["info"]["props"];
    if (props.is_object() && props.value("node.name", "") == nodeName) return props;
  }
  return std::nullopt;
}

size_t Session::linksFrom(const std::string& nodeName) {
  nlohmann::json objects = dump();
  std::optional<int64_t> node;
  for (const auto& object : objects) {
    if (object.value("type", "") != "PipeWire:Interface:Node") continue;
    const auto& props = object["info"]["props"];
    // If several Nodes share the name, the last one's id is used. A Node without an id gets -1.
    if (props.is_object() && props.value("node.name", "") == nodeName) node = object.value("id", int64_t{-1});
  }
  size_t links = 0;
  for (const auto& object : objects) {
    if (node && object.value("type", "") == "PipeWire:Interface:Link" &&
        object["info"].value("output-node-id", int64_t{-2}) == *node) {
      ++links;
    }
  }
  return links;
}

}  // namespace pipewire_testing
