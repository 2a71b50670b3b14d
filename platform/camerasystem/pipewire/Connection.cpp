// The connection to the daemon, on the PipeWire thread: connecting, losing
// it, and trying again with backoff (0.1 s doubling to 2 s, from 0.1 s again
// once the nodes are published), with one log line for each outage.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "platform/camerasystem/pipewire/PublisherState.h"
#include "platform/os/Log.h"

namespace pipewire {
namespace {

const pw_core_events kCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.error = Publisher::State::onCoreError;
  return events;
}();

}  // namespace

void armTimer(pw_loop* loop, spa_source* timer, uint64_t nanos) {
  nanos = std::max<uint64_t>(nanos, 1);  // zero would disarm it
  timespec value{static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)};
  pw_loop_update_timer(loop, timer, &value, nullptr, false);
}

void Publisher::State::connect() {
  disconnect();
  attempts.fetch_add(1, std::memory_order_relaxed);
  core = pw_context_connect(context, nullptr, 0);
  if (!core) {
    if (!outage) {
      outage = true;
      os::logNotice(kLogName, "no PipeWire daemon " + daemonAddress() +
                                  "; the camera is served without PipeWire until one appears");
    }
    retryLater();
    return;
  }
  spa_zero(coreListener);
  // A core is its own proxy; this is pw_core_add_listener without the macro.
  pw_proxy_add_object_listener(reinterpret_cast<pw_proxy*>(core), &coreListener, &kCoreEvents, this);
  watchRegistry();
  for (auto& node : nodes) {
    if (!createStream(*node)) {
      lost("cannot create the node " + node->name);
      return;
    }
  }
}

void Publisher::State::disconnect() {
  for (auto& node : nodes) destroyStream(*node);
  unwatchRegistry();
  if (core) {
    spa_hook_remove(&coreListener);
    pw_core_disconnect(core);
    core = nullptr;
  }
  published = false;
}

void Publisher::State::retryLater() {
  armTimer(loop, retry, retryNanos);
  {
    std::lock_guard lock(retryDelaysMutex);
    if (retryDelays.size() < kKeptRetryDelays) retryDelays.push_back(retryNanos);
  }
  retryNanos = std::min(retryNanos * 2, kLastRetryNanos);
}

void Publisher::State::lost(const std::string& why) {
  if (!outage) {
    outage = true;
    os::logNotice(kLogName, why + "; the camera is served without PipeWire and reconnects when it can");
  }
  // Torn down from the timer, not inside the callback that reported it.
  retryLater();
}

void Publisher::State::registered() {
  if (published) return;
  published = true;
  retryNanos = kFirstRetryNanos;
  if (outage) {
    outage = false;
    os::logNotice(kLogName, "PipeWire is reachable again; the camera nodes are published");
  }
}

void Publisher::State::onRetry(void* data, uint64_t) { static_cast<State*>(data)->connect(); }

void Publisher::State::onCoreError(void* data, uint32_t id, int, int result, const char* message) {
  if (id != PW_ID_CORE) return;
  auto* state = static_cast<State*>(data);
  state->lost(std::string("lost the PipeWire daemon (") + (message ? message : std::strerror(-result)) + ")");
}

}  // namespace pipewire
