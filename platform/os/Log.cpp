/*
 * One Logger for the whole process is built on first use and never destroyed. It holds the level
 * threshold, the journal flag, an optional test sink and two rate-limit budgets. emitLine filters
 * by level, charges a budget and formats the line under the mutex, then writes outside it.
 */
#include "platform/os/Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/os/os.h"

namespace os {
namespace {

constexpr double kBurst = 20;
constexpr double kPerSecond = 5;

// Whether stderr is the journal's stream: systemd then names it in
// JOURNAL_STREAM as "<device>:<inode>", and a "<N>" prefix gives a line its level.
bool stderrIsTheJournal() {
  const char* named = std::getenv("JOURNAL_STREAM");
  struct stat status {};
  if (!named || calls().fstat(STDERR_FILENO, &status) != 0) return false;
  unsigned long long device = 0, inode = 0;
  // Both numbers must parse and must match stderr's device and inode; otherwise stderr is treated
  // as plain output.
  if (std::sscanf(named, "%llu:%llu", &device, &inode) != 2) return false;
  return device == status.st_dev && inode == status.st_ino;
}

LogLevel levelFromEnvironment() {
  const char* named = std::getenv("ORVANTA_LOG_LEVEL");
  // An unset or empty variable means info, silently; only an unknown name is reported.
  if (!named || !*named) return LogLevel::info;
  auto level = logLevelNamed(named);
  if (!level) {
    std::string line = "log: ORVANTA_LOG_LEVEL=" + std::string(named) +
                       " is not one of error, warning, notice, info, debug; info is used\n";
    (void)writeAll(STDERR_FILENO, line.data(), line.size(), "the log");  // through signals and partial writes
  }
  return level.value_or(LogLevel::info);
}

// One rate limit: a burst, refilled at kPerSecond.
struct Budget {
  double tokens = kBurst;
  uint64_t last = 0;
  uint64_t heldBack = 0;

  // Whether a line may pass at `now`; a line held back is counted.
  bool take(uint64_t now) {
    // Each nanosecond adds kPerSecond/1e9 tokens, capped at the burst. For example, after 20 lines
    // at once the budget is empty; 200 ms later 0.2e9 × 5 / 1e9 = 1 token lets one line pass. A
    // first call (last 0) or a clock that has not moved adds nothing.
    if (last != 0 && now > last) tokens = std::min(kBurst, tokens + static_cast<double>(now - last) * kPerSecond / 1e9);
    last = now;
    // A line held back is counted so the next line that passes can report it.
    if (tokens < 1) {
      ++heldBack;
      return false;
    }
    tokens -= 1;
    return true;
  }
};

struct Logger {
  std::mutex mutex;
  Budget lines;     // everything but refusals
  Budget refusals;  // peers turned away
  LogLevel threshold = levelFromEnvironment();
  bool journal = stderrIsTheJournal();
  std::function<void(const std::string&)> sink;
};

Logger& logger() {
  // The Logger is deliberately leaked, so lines logged while other statics are torn down at exit
  // still find it.
  static auto* instance = new Logger;
  return *instance;
}

}  // namespace

std::optional<LogLevel> logLevelNamed(std::string_view name) {
  static constexpr std::pair<std::string_view, LogLevel> kNames[] = {
      {"error", LogLevel::error}, {"warning", LogLevel::warning}, {"notice", LogLevel::notice},
      {"info", LogLevel::info},   {"debug", LogLevel::debug},
  };
  for (const auto& [known, level] : kNames) {
    if (name == known) return level;
  }
  return std::nullopt;
}

namespace {

void emitLine(LogLevel level, std::string_view component, std::string_view prefix, std::string_view text,
              bool refusal) {
  Logger& state = logger();
  std::string line;
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(state.mutex);
    // Larger numbers are less severe, so with the default threshold info (6), debug (7) is
    // dropped.
    if (level > state.threshold) return;
    Budget& budget = refusal ? state.refusals : state.lines;
    if (!budget.take(monotonicNanos())) return;
    // In the journal a warning line starts with "<4>", which sets its level.
    if (state.journal) line += "<" + std::to_string(static_cast<int>(level)) + ">";
    line.append(component).append(": ").append(prefix).append(text);
    // Only the budget that just passed reports its held-back count, and that count then starts
    // again at zero.
    if (budget.heldBack > 0) line += " (" + std::to_string(budget.heldBack) + " more lines not shown)";
    budget.heldBack = 0;
    line += '\n';
    // The sink is copied so it runs unlocked, and a sink that logs cannot deadlock on the mutex.
    sink = state.sink;
  }
  if (sink) {
    sink(line);
  } else {
    (void)writeAll(STDERR_FILENO, line.data(), line.size(), "the log");  // through signals and partial writes
  }
}

}  // namespace

void log(LogLevel level, std::string_view component, std::string_view text) {
  emitLine(level, component, "", text, false);
}

void logRefusal(std::string_view component, std::string_view reason) {
  emitLine(LogLevel::warning, component, "refused: ", reason, true);
}

void setLogSinkForTesting(std::function<void(const std::string&)> sink) {
  Logger& state = logger();
  std::lock_guard lock(state.mutex);
  state.sink = std::move(sink);
  // Fresh budgets give each test a full burst of 20, regardless of what earlier tests logged.
  state.lines = Budget{};
  state.refusals = Budget{};
  state.threshold = levelFromEnvironment();
  state.journal = stderrIsTheJournal();
}

}  // namespace os
