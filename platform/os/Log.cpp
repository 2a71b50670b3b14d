#include "platform/os/Log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "platform/os/os.h"

namespace os {
namespace {

constexpr double kBurst = 20;
constexpr double kPerSecond = 5;

struct Limiter {
  std::mutex mutex;
  double tokens = kBurst;
  uint64_t last = 0;
  uint64_t heldBack = 0;
  std::function<void(const std::string&)> sink;
};

Limiter& limiter() {
  static auto* instance = new Limiter;
  return *instance;
}

// Writes "<component>: <text>" unless the rate limit holds it back.
void emit(std::string_view component, std::string_view text) {
  Limiter& state = limiter();
  std::string line;
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(state.mutex);
    uint64_t now = monotonicNanos();
    if (state.last != 0 && now > state.last) {
      state.tokens = std::min(kBurst, state.tokens + static_cast<double>(now - state.last) * kPerSecond / 1e9);
    }
    state.last = now;
    if (state.tokens < 1) {
      ++state.heldBack;
      return;
    }
    state.tokens -= 1;
    line.append(component).append(": ").append(text);
    if (state.heldBack > 0) line += " (" + std::to_string(state.heldBack) + " more refusals not shown)";
    state.heldBack = 0;
    line += '\n';
    sink = state.sink;
  }
  if (sink) {
    sink(line);
  } else {
    calls().write(STDERR_FILENO, line.data(), line.size());
  }
}

}  // namespace

void logRefusal(std::string_view component, std::string_view reason) {
  emit(component, std::string("refused: ").append(reason));
}

void logNotice(std::string_view component, std::string_view text) { emit(component, text); }

void setLogSinkForTesting(std::function<void(const std::string&)> sink) {
  Limiter& state = limiter();
  std::lock_guard lock(state.mutex);
  state.sink = std::move(sink);
  state.tokens = kBurst;
  state.last = 0;
  state.heldBack = 0;
}

}  // namespace os
