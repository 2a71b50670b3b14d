// The publisher's life cycle, and the control queue's work: looking at the
// devices and running each node's source stream while a consumer streams.
#include "platform/camerasystem/pipewire/Publisher.h"

#include <mutex>

#include "platform/camerasystem/host/Devices.h"
#include "platform/camerasystem/host/SourceStreams.h"
#include "platform/camerasystem/pipewire/PublisherState.h"
#include "platform/os/Log.h"

namespace pipewire {

void Publisher::State::reconcile(Node& node) {
  bool wanted = node.wanted.load();
  if (wanted && !node.client) {
    cmio::SourceClient started = cmio::startSourceClient(*host, node.port, node.stream.get());
    if (started.refused) {
      os::logNotice(kLogName, "the provider refused the client of node " + node.name);
    } else if (!started.client) {
      os::logNotice(kLogName, "the source stream of node " + node.name + " did not start (status " +
                                  std::to_string(started.status) + ")");
    }
    node.client = std::move(started.client);
  } else if (!wanted && node.client) {
    // Stops the source stream, the one start this client made.
    cmio::stopSourceClient(*host, node.client, *node.port);
  }
}

Publisher::State::~State() {
  // The devices are looked at on the control queue; wait for that first.
  if (control) dispatch_sync(control.get(), [] {});
  if (threadLoop) {
    pw_thread_loop_lock(threadLoop);
    disconnect();
    for (auto& node : nodes) {
      if (node->wake) pw_loop_destroy_source(loop, node->wake);
    }
    if (retry) pw_loop_destroy_source(loop, retry);
    if (renewal) pw_loop_destroy_source(loop, renewal);
    pw_thread_loop_unlock(threadLoop);
    pw_thread_loop_stop(threadLoop);
    if (context) pw_context_destroy(context);
    pw_thread_loop_destroy(threadLoop);
  }
  // The PipeWire thread is gone; what it asked of the control queue runs
  // before this, and then every node's client goes.
  if (control) {
    dispatch_sync(control.get(), [this] {
      for (auto& node : nodes) {
        node->wanted = false;
        reconcile(*node);
      }
    });
  }
}

void Publisher::State::discover() {
  std::vector<std::unique_ptr<Node>> found;
  cmio::forEachDevice(host->provider(), [&](CMIOExtensionDevice* device) {
    auto node = nodeForDevice(*host, device);
    if (!node) return true;
    node->owner = this;
    node->port = cmio::FramePort::make();
    if (!node->port) {
      os::logNotice(kLogName, os::lastError("eventfd", "node " + node->name).describe());
      return true;
    }
    found.push_back(std::move(node));
    return true;
  });
  // Handed to the PipeWire thread under its lock; it connects once they are there.
  pw_thread_loop_lock(threadLoop);
  nodes = std::move(found);
  for (auto& node : nodes) {
    node->wake = pw_loop_add_io(loop, node->port->wakeFd(), SPA_IO_IN, false, onWake, node.get());
  }
  if (!nodes.empty()) armTimer(loop, retry, 0);
  pw_thread_loop_unlock(threadLoop);
}

std::unique_ptr<Publisher> Publisher::start(Ref<cmio::ProviderHost> host) {
  if (!host) return nullptr;
  auto state = std::make_unique<State>();
  state->host = std::move(host);
  static std::once_flag initialised;
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
  state->threadLoop = pw_thread_loop_new("pipewire-camera", nullptr);
  if (!state->threadLoop) {
    os::logNotice(kLogName, "PipeWire cannot run in this process (no thread loop); the camera is served without it");
    return nullptr;
  }
  state->loop = pw_thread_loop_get_loop(state->threadLoop);
  pw_thread_loop_lock(state->threadLoop);
  state->context = pw_context_new(state->loop, pw_properties_new(PW_KEY_CONFIG_NAME, "client.conf", nullptr), 0);
  if (state->context) {
    state->retry = pw_loop_add_timer(state->loop, State::onRetry, state.get());
    state->renewal = pw_loop_add_timer(state->loop, State::onRenewal, state.get());
  }
  pw_thread_loop_unlock(state->threadLoop);
  if (!state->retry || !state->renewal || pw_thread_loop_start(state->threadLoop) < 0) {
    os::logNotice(kLogName, "PipeWire cannot run in this process (no context); the camera is served without it");
    return nullptr;  // ~State tears down what was made
  }
  // Asking the provider for its formats waits for its client queue, which
  // the caller may be on.
  state->control = dispatch_queue_create("pipewire-camera-control", DISPATCH_QUEUE_SERIAL);
  dispatch_async(state->control.get(), [raw = state.get()] { raw->discover(); });
  return std::unique_ptr<Publisher>(new Publisher(std::move(state)));
}

Publisher::Publisher(std::unique_ptr<State> state) : state_(std::move(state)) {}

Publisher::~Publisher() = default;

std::string_view Publisher::name() const { return kLogName; }

uint64_t Publisher::connectAttemptsForTesting() const { return state_->attempts.load(std::memory_order_relaxed); }

std::vector<std::chrono::milliseconds> Publisher::retryDelaysForTesting() const {
  std::lock_guard lock(state_->retryDelaysMutex);
  std::vector<std::chrono::milliseconds> delays;
  for (uint64_t nanos : state_->retryDelays) {
    delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(nanos)));
  }
  return delays;
}

}  // namespace pipewire
