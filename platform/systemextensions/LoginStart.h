// Starting the supervisor at every login, so that installed extensions are
// there after a reboot without the app that installed them. Two ways,
// written into the user's configuration directory ($XDG_CONFIG_HOME, or
// ~/.config):
// - a systemd user unit, systemd/user/orvanta-sysextd.service, enabled by
//   its link in systemd/user/default.target.wants/ (no running systemd is
//   needed to register it);
// - an XDG autostart entry, autostart/orvanta-sysextd.desktop, for sessions
//   without a systemd user manager; a systemd-managed session skips it
//   (X-GNOME-HiddenUnderSystemd).
// Both run `orvanta-sysextd --all --state-home DIR`, which supervises every
// installed extension of that state directory; the supervisor's lock keeps
// it to one supervisor per extension when both fire. Both do nothing once
// the supervisor is uninstalled (ConditionFileIsExecutable, TryExec), so
// that what stays in a home after the package is purged fails no login.
//
// Only files that carry our marker are ever replaced or removed; a foreign
// file of the same name is reported and left alone. The files belong to the
// state home they name: another state home's activation or reset leaves
// them to it.
#pragma once

#include <string>
#include <vector>

#include "platform/os/os.h"

namespace sysext::login {

inline constexpr const char* unitName = "orvanta-sysextd.service";
inline constexpr const char* autostartName = "orvanta-sysextd.desktop";
// The line that marks a file as ours, in the unit's [Unit] and the entry's
// [Desktop Entry] (both formats ignore keys that start with X-).
inline constexpr const char* marker = "X-Orvanta-Login-Start=true";

struct Paths {
  std::string unit;       // <config>/systemd/user/orvanta-sysextd.service
  std::string wantsLink;  // <config>/systemd/user/default.target.wants/orvanta-sysextd.service
  std::string autostart;  // <config>/autostart/orvanta-sysextd.desktop
  bool managerReadsThem = false;  // the user's systemd reads units there (the default directory)
};

// Where the files go, or why there is nowhere.
os::Result<Paths> paths();

// One word of a unit's ExecStart, quoted so that systemd reads back `word`
// ("%" as "%%", '"' and '\' escaped, "$" as "$$" in an argument); a program
// path systemd would refuse is started through /usr/bin/env. Refused for
// control characters.
os::Result<std::string> systemdWord(const std::string& word, bool program);
// One argument of a desktop entry's Exec, quoted as the Desktop Entry
// Specification asks and then escaped as its string values are ('\' doubled).
os::Result<std::string> desktopExecWord(const std::string& word);

// The state home an entry's text starts: the argument of its --state-home,
// else the default one ($HOME/.local/state); "" when its command line cannot
// be read. `unit` for a unit's ExecStart, else a desktop entry's Exec.
std::string stateHomeOf(const std::string& text, bool unit);

// Whether two state homes are one directory: the same path once trailing
// and doubled slashes are dropped, or the same directory on disk.
bool sameStateHome(const std::string& a, const std::string& b);

// The two files for the supervisor `program` and the state home `stateHome`.
os::Result<std::string> unitText(const std::string& program, const std::string& stateHome);
os::Result<std::string> autostartText(const std::string& program, const std::string& stateHome);

enum class Presence { absent, ours, foreign };
const char* describe(Presence presence);

struct Registration {
  Paths paths;
  Presence unit = Presence::absent;
  Presence wantsLink = Presence::absent;  // ours: a symlink to our unit
  Presence autostart = Presence::absent;
  std::string unitStateHome;       // what our unit starts (stateHomeOf), "" when not ours
  std::string autostartStateHome;  // what our entry starts, "" when not ours
};

// What is registered now. Thread rule: any thread.
os::Result<Registration> inspect();

// Writes (or rewrites) our files for `program` and the current state home,
// then, when the user's systemd reads them and `systemctl --user` answers,
// reloads it and starts the unit now. A foreign file is left alone and
// reported in the error; the others are still written. When one of our
// files starts another state home that still has a state directory,
// nothing is written and the error names that state home: login start is
// that home's until it is reset. Returns whether systemd started the unit.
// Thread rule: any thread; blocks on systemctl.
os::Result<bool> registerSupervisor(const std::string& program);

// Removes our files that start the current state home (and the unit's link
// with the unit) and lets the user's systemd forget the unit. It never
// stops the unit: the supervisor that removes the last extension may be
// the one it runs, and it ends by itself. Thread rule: any thread.
os::Status unregisterSupervisor();

// Every state home that our files start, in $XDG_CONFIG_HOME and in
// ~/.config: where a session's supervisors may run from.
std::vector<std::string> namedStateHomes();

}  // namespace sysext::login
