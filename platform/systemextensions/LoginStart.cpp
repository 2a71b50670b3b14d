/*
 * Registers the supervisor to start at login in two ways: a systemd user unit with its
 * default.target.wants link, and an XDG autostart desktop entry, both under XDG_CONFIG_HOME or
 * ~/.config. A file counts as ours only when it carries the marker line, and the link only when it
 * points at our unit; anything else there is left alone and reported. The text builders quote the
 * program and state home for each format, and stateHomeOf parses them back out. This lets
 * registerSupervisor refuse to take over another live state home's entries and lets
 * unregisterSupervisor remove only its own. Both begin with inspect, and systemctl is told only
 * when the manager reads that directory.
 */
#include "platform/systemextensions/LoginStart.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/os/os.h"
#include "platform/systemextensions/ExtensionService.h"
#include "platform/systemextensions/Files.h"
#include "platform/systemextensions/Store.h"

// Passed to posix_spawnp so that systemctl runs with this process's environment.
extern char** environ;

namespace sysext::login {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Bytes below 0x20 and DEL count as control characters; bytes 0x80 and above, as in UTF-8 names,
// pass.
bool hasControl(const std::string& word) {
  for (char c : word) {
    auto code = static_cast<unsigned char>(c);
    if (code < 0x20 || code == 0x7f) return true;
  }
  return false;
}

// Matches `line` only as a whole line: it must start the text or follow '\n', and end the text or
// precede '\n'. An occurrence inside "Xmarker" is skipped, and the search resumes one byte past
// it.
bool containsLine(const std::string& text, const std::string& line) {
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
    bool starts = at == 0 || text[at - 1] == '\n';
    size_t end = at + line.size();
    if (starts && (end == text.size() || text[end] == '\n')) return true;
  }
  return false;
}

// Uses lstat, so a symlink at the path counts as foreign rather than being followed. Any lstat
// failure, not only ENOENT, reads as absent. An unreadable regular file is foreign.
Presence presenceOfFile(const std::string& path) {
  struct stat status {};
  if (os::calls().lstat(path.c_str(), &status) != 0) return Presence::absent;
  if (!S_ISREG(status.st_mode)) return Presence::foreign;
  auto text = files::readFile(path);
  return text && containsLine(text.value(), marker) ? Presence::ours : Presence::foreign;
}

os::Result<std::string> readLink(const std::string& path) {
  std::vector<char> buffer(4096);
  // A result that fills the 4096-byte buffer may be cut short, so it is refused rather than
  // trusted.
  ssize_t got = os::calls().readlink(path.c_str(), buffer.data(), buffer.size());
  if (got < 0) return os::lastError("readlink", path);
  if (static_cast<size_t>(got) >= buffer.size()) return os::refusal("link too long:", path);
  return std::string(buffer.data(), static_cast<size_t>(got));
}

// Ours: a symlink to our unit, as systemctl enable makes it (absolute or
// relative to the wants directory).
Presence presenceOfLink(const Paths& where) {
  struct stat status {};
  if (os::calls().lstat(where.wantsLink.c_str(), &status) != 0) return Presence::absent;
  if (!S_ISLNK(status.st_mode)) return Presence::foreign;
  auto target = readLink(where.wantsLink);
  if (!target) return Presence::foreign;
  // Only two spellings count as ours: the absolute unit path, or "../<unit>" relative to the wants
  // directory, which is what registerSupervisor writes. Any other name for the same file is
  // foreign.
  bool ours = target.value() == where.unit || target.value() == std::string("../") + unitName;
  return ours ? Presence::ours : Presence::foreign;
}

// The state home the supervisor must use: the parent of the state directory.
// Named without making or checking its state directory: entries are
// removed also when that directory is refused.
os::Result<std::string> stateHome() { return stateRoot(); }

// Runs `systemctl --user ARGS`, its output dropped, for at most a few
// seconds. Whether it succeeded.
bool systemctlUser(const std::vector<std::string>& arguments) {
  // --no-ask-password keeps systemctl from waiting on an authentication prompt that nobody would
  // answer.
  std::vector<std::string> words = {"systemctl", "--user", "--no-ask-password"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // All three standard streams go to /dev/null, so the child neither reads our input nor writes
  // into our output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  int failed = ::posix_spawnp(&child, "systemctl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return false;
  Deadline deadline(seconds(10));
  int status = 0;
  for (;;) {
    // With WNOHANG, 0 means the child still runs; the loop polls every 10 ms until it ends or the
    // deadline passes.
    pid_t ended = os::calls().waitpid(child, &status, WNOHANG);
    if (ended == child) break;
    if (ended < 0 && errno != EINTR) return false;
    if (deadline.passed()) {
      // After SIGKILL, the blocking waitpid reaps the child so that no zombie is left behind.
      os::calls().kill(child, SIGKILL);
      os::retryInterrupted([&] { return os::calls().waitpid(child, &status, 0); });
      return false;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  // Only a normal exit with status 0 counts; a child ended by a signal is a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

os::Status removeIt(const std::string& path) {
  // A path that is already gone counts as removed, so removing twice succeeds.
  if (os::calls().unlink(path.c_str()) != 0 && errno != ENOENT) return os::lastError("unlink", path);
  return {};
}

// The program as a condition or TryExec names it. Both formats drop a
// value's trailing blanks, so a path ending in one could not be named.
os::Status checkNamedPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return os::refusal("not an absolute path:", path);
  if (hasControl(path)) return os::refusal("a control character in", path);
  // A trailing tab is already refused as a control character; a space is the only blank left to
  // check.
  if (path.back() == ' ') return os::refusal("a space at the end of", path);
  return {};
}

std::string defaultConfigRoot() {
  const char* home = std::getenv("HOME");
  // Yields "" when HOME is unset or relative. For example, HOME=/home/u gives /home/u/.config.
  return home && home[0] == '/' ? std::string(home) + "/.config" : "";
}

Paths pathsUnder(const std::string& root) {
  Paths where;
  where.unit = root + "/systemd/user/" + unitName;
  where.wantsLink = root + "/systemd/user/default.target.wants/" + unitName;
  where.autostart = root + "/autostart/" + autostartName;
  where.managerReadsThem = root == defaultConfigRoot();
  return where;
}

// The value of the first `key=` line.
std::string valueOf(const std::string& text, const std::string& key) {
  // The key must begin a line with no blanks before '=', and sections are not considered. With key
  // "Exec", the prefix "Exec=" does not match an "ExecStart=" line.
  std::string start = key + "=";
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, start.size(), start) == 0) return text.substr(at + start.size(), end - at - start.size());
    at = end + 1;
  }
  return "";
}

// A desktop entry's string value as its readers take it.
std::string desktopString(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // A lone trailing backslash is kept as it is. An escape other than \s, \n, \t or \r yields the
    // escaped character, so "\\\\" becomes one backslash.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    char next = value[++i];
    out += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
  }
  return out;
}

// A command line's words as systemd (`unit`) or a desktop entry's reader
// splits them: double quotes whose backslash takes the next character
// as it is, "%%" for '%' and, in a unit's arguments, "$$" for '$'. Empty
// when a quote is left open.
std::vector<std::string> commandWords(const std::string& line, bool unit) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    bool doubled = i + 1 < line.size() && line[i + 1] == c;
    // A backslash escapes only inside quotes; outside them it is an ordinary character.
    if (quoted && c == '\\' && i + 1 < line.size()) {
      word += line[++i];
    } else if (c == '"') {
      // A quote also marks a word as begun, so "" yields an empty word.
      quoted = !quoted;
      inWord = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else if ((c == '%' || (c == '$' && unit && !words.empty())) && doubled) {
      word += line[++i];
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  // An open quote yields no words, which stateHomeOf reads as naming no state home.
  if (quoted) return {};
  if (inWord) words.push_back(word);
  return words;
}

// Without a state directory there, a state home has nothing to start.
bool stale(const std::string& home) {
  struct stat status {};
  std::string dir = home + "/orvanta-sysext";
  // Stale only when the directory is positively missing. Any other lstat error, such as EACCES,
  // keeps that home counted as live.
  return os::calls().lstat(dir.c_str(), &status) != 0 && errno == ENOENT;
}

}  // namespace

os::Result<Paths> paths() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME is used only when absolute; otherwise the root falls back to $HOME/.config.
  std::string root = config && config[0] == '/' ? config : defaultConfigRoot();
  if (root.empty()) return os::refusal("login start:", "neither XDG_CONFIG_HOME nor HOME is an absolute path");
  return pathsUnder(root);
}

std::string stateHomeOf(const std::string& text, bool unit) {
  // A desktop entry's Exec is first unescaped as a string value, undoing desktopExecWord's outer
  // layer before the words are split.
  std::string line = unit ? valueOf(text, "ExecStart") : desktopString(valueOf(text, "Exec"));
  auto words = commandWords(line, unit);
  if (words.empty()) return "";
  // The scan starts at word 1, so a leading "env" or "/usr/bin/env" does not hide the flag. 13 is
  // the length of "--state-home=".
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "--state-home") return i + 1 < words.size() ? words[i + 1] : "";
    if (words[i].starts_with("--state-home=")) return words[i].substr(13);
  }
  const char* home = std::getenv("HOME");
  // Without the flag, the state home is taken as $HOME/.local/state, or "" when HOME is not
  // absolute.
  return home && home[0] == '/' ? std::string(home) + "/.local/state" : "";
}

bool sameStateHome(const std::string& a, const std::string& b) {
  // Collapses repeated slashes and drops trailing ones. For example, "/home/u//state/" becomes
  // "/home/u/state", while "/" stays "/".
  auto plain = [](const std::string& path) {
    std::string out;
    for (char c : path) {
      if (!(c == '/' && !out.empty() && out.back() == '/')) out += c;
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
  };
  if (a.empty() || b.empty()) return false;
  if (plain(a) == plain(b)) return true;
  struct stat first {}, second {};
  // Otherwise stat, which follows links, compares device and inode, so a symlink matches its
  // target. A failed stat on either path means different.
  return os::calls().stat(a.c_str(), &first) == 0 && os::calls().stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Each word is quoted for ExecStart. An argument `a"b` becomes `"a\"b"`, `50%` becomes `"50%%"`
// and `$HOME` becomes `"$$HOME"`.
os::Result<std::string> systemdWord(const std::string& word, bool program) {
  if (hasControl(word)) return os::refusal("a control character in", word);
  // systemd refuses a program path with quotes or backslashes in it; env
  // takes such a path as an argument.
  if (program && word.find_first_of("\"'\\") != std::string::npos) {
    // The recursive call quotes the word as an argument and cannot recurse again, since `program`
    // is false.
    auto argument = systemdWord(word, false);
    if (!argument) return argument;
    return "/usr/bin/env " + argument.value();
  }
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    // Variables are expanded in the arguments only.
    if (c == '$' && !program) out += '$';
    out += c;
  }
  return out + "\"";
}

// Quotes a word in two layers. For example, `/a$b` becomes `"/a\$b"` under Exec quoting, then
// `"/a\\$b"` as a string value; `/a%b` ends as `"/a%%b"`.
os::Result<std::string> desktopExecWord(const std::string& word) {
  if (hasControl(word)) return os::refusal("a control character in", word);
  // The Exec quoting first: '"', '`', '$' and '\' take a backslash inside quotes.
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // Then the string value's escapes, which are undone first: '\' doubled;
  // and "%" as "%%", since a lone one starts a field code.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// Both words are quoted and the path checked before any text is built, so a refused path yields an
// error and no unit.
os::Result<std::string> unitText(const std::string& program, const std::string& state) {
  auto programWord = systemdWord(program, true);
  if (!programWord) return programWord.error();
  auto stateWord = systemdWord(state, false);
  if (!stateWord) return stateWord.error();
  if (auto named = checkNamedPath(program); !named) return named.error();
  // The condition takes the path as it is, but for its specifiers.
  std::string condition;
  // For example, /opt/50%/sysextd is written as /opt/50%%/sysextd so that no specifier is
  // expanded.
  for (char c : program) condition += c == '%' ? std::string("%%") : std::string(1, c);
  return "# Starts the installed system extensions (the Orvanta Camera) at login.\n"
         "# Written when an extension was installed; removed with the last one.\n"
         "# Skipped, not failed, once the supervisor is uninstalled.\n"
         "[Unit]\n"
         "Description=Orvanta system extensions\n"
         "ConditionFileIsExecutable=" +
         condition + "\n" + std::string(marker) +
         "\n"
         "\n"
         "[Service]\n"
         "Type=exec\n"
         "ExecStart=" +
         programWord.value() + " --all --state-home " + stateWord.value() +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=2\n"
         "# The supervisor refuses a path others could replace; retrying would not help.\n"
         "RestartPreventExitStatus=78\n"
         "SyslogIdentifier=orvanta-sysextd\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

os::Result<std::string> autostartText(const std::string& program, const std::string& state) {
  auto programWord = desktopExecWord(program);
  if (!programWord) return programWord.error();
  auto stateWord = desktopExecWord(state);
  if (!stateWord) return stateWord.error();
  if (auto named = checkNamedPath(program); !named) return named.error();
  // A string value: only '\' takes an escape here.
  std::string tryExec;
  // TryExec takes the bare path, so only backslashes are doubled: /a\b becomes /a\\b.
  for (char c : program) tryExec += c == '\\' ? std::string("\\\\") : std::string(1, c);
  // GLib looks for the program before it undoes "%%": a program whose path
  // holds a '%' is started through env, which gets its path as an argument.
  std::string start = program.find('%') == std::string::npos ? "" : "env ";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Orvanta system extensions\n"
         "Comment=Starts the installed system extensions (the Orvanta Camera) at login\n"
         "TryExec=" +
         tryExec +
         "\n"
         "Exec=" +
         start + programWord.value() + " --all --state-home " + stateWord.value() +
         "\n"
         "NoDisplay=true\n"
         "Terminal=false\n"
         "X-GNOME-HiddenUnderSystemd=true\n"
         "X-GNOME-Autostart-enabled=true\n" +
         std::string(marker) + "\n";
}

const char* describe(Presence presence) {
  switch (presence) {
    case Presence::absent:
      return "absent";
    case Presence::ours:
      return "registered";
    case Presence::foreign:
      return "foreign";
  }
  // Reached only for a value outside the enumeration.
  return "absent";
}

os::Result<Registration> inspect() {
  auto where = paths();
  if (!where) return where.error();
  Registration registration;
  registration.paths = where.value();
  // Only files that are ours are read for a state home; one that cannot be read names "".
  registration.unit = presenceOfFile(registration.paths.unit);
  registration.wantsLink = presenceOfLink(registration.paths);
  registration.autostart = presenceOfFile(registration.paths.autostart);
  auto named = [](const std::string& path, Presence presence, bool unit) {
    if (presence != Presence::ours) return std::string();
    auto text = files::readFile(path);
    return text ? stateHomeOf(text.value(), unit) : std::string();
  };
  registration.unitStateHome = named(registration.paths.unit, registration.unit, true);
  registration.autostartStateHome = named(registration.paths.autostart, registration.autostart, false);
  return registration;
}

os::Result<bool> registerSupervisor(const std::string& program) {
  auto now = inspect();
  if (!now) return now.error();
  const Registration& found = now.value();
  const Paths& where = found.paths;
  auto state = stateHome();
  if (!state) return state.error();
  // Both texts are built before anything is written, so a path that cannot be named leaves every
  // file untouched.
  auto unit = unitText(program, state.value());
  if (!unit) return unit.error();
  auto entry = autostartText(program, state.value());
  if (!entry) return entry.error();

  // Rewriting another state home's files would take its camera's login
  // start away; one whose state is gone has nothing left to start.
  std::string elsewhere;
  const std::string& unitHome = found.unitStateHome;
  const std::string& entryHome = found.autostartStateHome;
  auto other = [&](const std::string& named) {
    // A named home counts as another only if it differs from ours and its state directory still
    // exists.
    return !named.empty() && !sameStateHome(named, state.value()) && !stale(named);
  };
  // When both files name the same other home, it is reported once with both paths.
  if (other(unitHome) && other(entryHome) && sameStateHome(unitHome, entryHome)) {
    elsewhere = unitHome + " (" + where.unit + ", " + where.autostart + ")";
  } else {
    if (other(unitHome)) elsewhere = unitHome + " (" + where.unit + ")";
    if (other(entryHome)) elsewhere += (elsewhere.empty() ? "" : "; ") + entryHome + " (" + where.autostart + ")";
  }
  if (!elsewhere.empty()) return os::refusal("login start: left to the state home that registered it:", elsewhere);

  std::string foreign;
  auto note = [&](const std::string& path) { foreign += (foreign.empty() ? "" : ", ") + path; };
  auto write = [&](const std::string& path, Presence presence, const std::string& text) -> os::Status {
    // A foreign file is noted and skipped. The refusal comes only after the other entries are
    // written.
    if (presence == Presence::foreign) {
      note(path);
      return {};
    }
    std::string dir = path.substr(0, path.rfind('/'));
    if (auto made = files::makeDirectories(dir); !made) return made;
    // An identical file is left as it is, so registering again changes nothing on disk.
    if (auto current = files::readFile(path); current && current.value() == text) return {};
    return files::replaceFile(path, text);
  };
  if (auto written = write(where.unit, found.unit, unit.value()); !written) return written.error();
  // The link is made only beside a unit that is ours or was just written; an existing link that is
  // ours is kept as it is.
  if (found.unit != Presence::foreign) {
    if (found.wantsLink == Presence::foreign) {
      note(where.wantsLink);
    } else if (found.wantsLink == Presence::absent) {
      std::string dir = where.wantsLink.substr(0, where.wantsLink.rfind('/'));
      if (auto made = files::makeDirectories(dir); !made) return made.error();
      std::string target = std::string("../") + unitName;
      // EEXIST is tolerated for a link that appeared after inspect looked.
      if (os::calls().symlink(target.c_str(), where.wantsLink.c_str()) != 0 && errno != EEXIST) {
        return os::lastError("symlink", where.wantsLink);
      }
    }
  }
  if (auto written = write(where.autostart, found.autostart, entry.value()); !written) return written.error();

  bool started = false;
  // Only a manager that reads this directory may be told: one that does not
  // would start whatever unit of that name it knows.
  if (found.unit != Presence::foreign && where.managerReadsThem && systemctlUser({"daemon-reload"})) {
    // The result is true only when the manager was reloaded and the unit started; a registration
    // that is written but not started yields false.
    started = systemctlUser({"start", unitName});
  }
  if (!foreign.empty()) return os::refusal("login start: left alone, since not ours:", foreign);
  return started;
}

os::Status unregisterSupervisor() {
  auto now = inspect();
  if (!now) return now.error();
  const Registration& found = now.value();
  auto state = stateHome();
  if (!state) return state.error();
  // A file that is ours but whose state home cannot be read is kept, since sameStateHome treats ""
  // as different from every home.
  bool unit = found.unit == Presence::ours && sameStateHome(found.unitStateHome, state.value());
  bool entry = found.autostart == Presence::ours && sameStateHome(found.autostartStateHome, state.value());
  os::Status first;
  auto keep = [&](os::Status status) {
    // Every removal is still tried; the first failure is the one returned.
    if (first && !status) first = std::move(status);
  };
  // The link goes with the unit it enables, or when it enables nothing.
  if (found.wantsLink == Presence::ours && (unit || found.unit == Presence::absent)) {
    keep(removeIt(found.paths.wantsLink));
  }
  if (unit) keep(removeIt(found.paths.unit));
  if (entry) keep(removeIt(found.paths.autostart));
  // The reload runs whenever the unit was to be removed, and its outcome does not change the
  // result.
  if (unit && found.paths.managerReadsThem) systemctlUser({"daemon-reload"});
  return first;
}

std::vector<std::string> namedStateHomes() {
  std::vector<std::string> roots;
  // Both roots are scanned, unlike paths(), so registrations written under either are found; a
  // root seen twice is harmless.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') roots.push_back(config);
  if (std::string root = defaultConfigRoot(); !root.empty()) roots.push_back(root);
  std::vector<std::string> homes;
  auto add = [&](const std::string& path, bool unit) {
    if (presenceOfFile(path) != Presence::ours) return;
    auto text = files::readFile(path);
    std::string home = text ? stateHomeOf(text.value(), unit) : "";
    // Only absolute homes are listed, each at most once as sameStateHome judges it.
    if (home.empty() || home[0] != '/') return;
    for (const std::string& known : homes) {
      if (sameStateHome(known, home)) return;
    }
    homes.push_back(home);
  };
  for (const std::string& root : roots) {
    Paths where = pathsUnder(root);
    add(where.unit, true);
    add(where.autostart, false);
  }
  return homes;
}

}  // namespace sysext::login
