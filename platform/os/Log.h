// The camera system's log: one line per event on stderr, where the
// supervisor keeps it in the extension's log (sysextctl log), or where the
// journal records it with its level when stderr is the journal.
//
// Lines have levels (syslog's), and ORVANTA_LOG_LEVEL (error, warning,
// notice, info or debug; info by default) sets the least that is written.
// A hostile peer can provoke lines at will (by connecting, by sending
// garbage), so every line is rate-limited: a burst, then a few per second;
// what is held back is counted and reported with the next line that passes.
// Refusals have a budget of their own, so a flood of them cannot hide what
// the service does, and a busy service cannot hide why it turned a peer away.
// Nothing logs per frame.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace os {

enum class LogLevel { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

// "<component>: <text>". Thread rule: any thread; never blocks for long
// (one short write).
void log(LogLevel level, std::string_view component, std::string_view text);

// A peer or request turned away: "<component>: refused: <reason>", at
// warning level, counted against the refusals' own rate limit.
// Thread rule: any thread.
void logRefusal(std::string_view component, std::string_view reason);

// A change of state an operator should see once (a service that is
// unavailable, lost or back), never per event or per retry.
inline void logNotice(std::string_view component, std::string_view text) { log(LogLevel::notice, component, text); }

// What the service does: clients connecting and leaving, streams starting
// and stopping.
inline void logInfo(std::string_view component, std::string_view text) { log(LogLevel::info, component, text); }

// The level a name stands for ("warning"), or nothing for an unknown name.
std::optional<LogLevel> logLevelNamed(std::string_view name);

// Testing: where lines go instead of stderr (null restores stderr), a fresh
// rate limit, and the environment read again.
void setLogSinkForTesting(std::function<void(const std::string&)> sink);

}  // namespace os
