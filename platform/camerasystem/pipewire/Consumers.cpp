// What is linked to the nodes, from the registry, on the PipeWire thread:
// each consumer's node and client, so that a node whose last consumer left
// is made afresh (PipeWire would keep offering only the format it last ran
// with), and the session manager's clients, so that the consumers it linked
// before it restarted, which hold every buffer, are dealt with.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/camerasystem/pipewire/PublisherState.h"
#include "platform/os/Log.h"

namespace pipewire {
namespace {

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global = Publisher::State::onGlobal;
  events.global_remove = Publisher::State::onGlobalRemove;
  return events;
}();

// A client of the session manager, by the application name the registry
// shows: "WirePlumber" and "WirePlumber [export]", or pipewire-media-session.
bool isSessionManager(const spa_dict* props) {
  if (!props) return false;
  const char* name = spa_dict_lookup(props, PW_KEY_APP_NAME);
  if (!name) return false;
  std::string_view application(name);
  return application.starts_with("WirePlumber") || application == "pipewire-media-session";
}

// The client's stream gets an error it can act on (as the session manager
// tells a stream with no target), then its node goes, so that the buffers
// it holds come back even if it ignores the error. The registry's methods
// are macros with C casts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
void tellAndDestroy(pw_registry* registry, uint32_t client, uint32_t node, const char* why) {
  if (client != SPA_ID_INVALID) {
    if (auto* proxy = static_cast<pw_client*>(pw_registry_bind(registry, client, PW_TYPE_INTERFACE_Client,
                                                               PW_VERSION_CLIENT, 0))) {
      pw_client_error(proxy, node, -EPIPE, why);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(proxy));
    }
  }
  pw_registry_destroy(registry, node);
}
#pragma GCC diagnostic pop

}  // namespace

void Publisher::State::watchRegistry() {
  // Watches the session manager's clients: the links it made for our nodes
  // do not survive it, and a node it had linked streams to nobody after it
  // comes back.
  watchCore = pw_context_connect(context, nullptr, 0);
  registry = watchCore ? pw_core_get_registry(watchCore, PW_VERSION_REGISTRY, 0) : nullptr;
  if (registry) {
    spa_zero(registryListener);
    pw_proxy_add_object_listener(reinterpret_cast<pw_proxy*>(registry), &registryListener, &kRegistryEvents, this);
  }
}

void Publisher::State::unwatchRegistry() {
  if (registry) {
    spa_hook_remove(&registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    registry = nullptr;
  }
  if (watchCore) {
    pw_core_disconnect(watchCore);
    watchCore = nullptr;
  }
  sessionManagerClients.clear();
  sessionManagerLeft = false;
  staleClients.clear();
  consumers.clear();
  nodeClients.clear();
}

bool Publisher::State::hasConsumers(const Node& node) const {
  return std::any_of(consumers.begin(), consumers.end(), [&](const auto& entry) { return entry.ours == &node; });
}

bool Publisher::State::isStale(const Consumer& consumer, const Node& node) const {
  return consumer.ours == &node && consumer.node != SPA_ID_INVALID &&
         std::find(staleClients.begin(), staleClients.end(), consumer.client) != staleClients.end();
}

bool Publisher::State::hasStaleConsumers(const Node& node) const {
  return registry && std::any_of(consumers.begin(), consumers.end(),
                                 [&](const Consumer& consumer) { return isStale(consumer, node); });
}

void Publisher::State::disconnectStaleConsumers(Node& node) {
  std::string destroyed;
  for (const Consumer& entry : consumers) {
    if (!isStale(entry, node)) continue;
    tellAndDestroy(registry, entry.client, entry.node, "the session manager restarted; connect again");
    destroyed += (destroyed.empty() ? "" : ", ") + std::to_string(entry.node);
  }
  os::logNotice(kLogName, "a consumer that the restarted session manager linked again to node " + node.name +
                              " took no frame in " + std::to_string(kStarvedFramesWithStaleConsumer) +
                              " frames; its node (" + destroyed + ") was disconnected so that it can connect again");
}

void Publisher::State::onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
  auto* state = static_cast<State*>(data);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0 && isSessionManager(props)) {
    state->sessionManagerClients.push_back(id);
    // Said when it is back, not when it goes: the daemon itself often goes
    // right after it, and then that is what the log says.
    if (state->sessionManagerLeft) {
      state->sessionManagerLeft = false;
      std::string names;
      for (auto& node : state->nodes) names += (names.empty() ? "" : ", ") + node->name;
      os::logNotice(kLogName, "the session manager restarted; the node " + names +
                                  " was published afresh for it when it left");
    }
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0 && props) {
    const char* client = spa_dict_lookup(props, PW_KEY_CLIENT_ID);
    uint32_t clientId = 0;
    if (client && spa_atou32(client, &clientId, 10)) state->nodeClients.emplace_back(id, clientId);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0 && props) {
    const char* output = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
    const char* input = spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE);
    uint32_t outputId = 0, inputId = 0;
    if (!output || !input || !spa_atou32(output, &outputId, 10) || !spa_atou32(input, &inputId, 10)) return;
    for (auto& node : state->nodes) {
      if (!node->pwStream || pw_stream_get_node_id(node->pwStream) != outputId) continue;
      uint32_t clientId = SPA_ID_INVALID;
      for (const auto& [nodeId, client] : state->nodeClients) {
        if (nodeId == inputId) clientId = client;
      }
      auto& consumers = state->consumers;
      bool known = std::any_of(consumers.begin(), consumers.end(), [&](const Consumer& consumer) {
        return consumer.node == inputId && consumer.ours == node.get();
      });
      if (!known) consumers.push_back({inputId, clientId, node.get()});
    }
  }
}

void Publisher::State::onGlobalRemove(void* data, uint32_t id) {
  auto* state = static_cast<State*>(data);
  std::erase_if(state->nodeClients, [&](const auto& entry) { return entry.first == id; });
  std::erase(state->staleClients, id);
  auto& consumers = state->consumers;
  bool consumerLeft = false;
  for (auto& consumer : consumers) {
    if (consumer.node == id) consumer.node = SPA_ID_INVALID;
  }
  for (auto& node : state->nodes) {
    // Gone: its client (or, if that was never known, its node).
    auto gone = std::erase_if(consumers, [&](const Consumer& entry) {
      return entry.ours == node.get() &&
             (entry.client == id || (entry.client == SPA_ID_INVALID && entry.node == SPA_ID_INVALID));
    });
    if (gone == 0) continue;
    consumerLeft = true;
    // The last consumer left. PipeWire keeps the format the node ran with
    // as its only one, so a V4L2 client that comes next is offered just
    // that, or gets nothing; a fresh stream offers every format again.
    if (!state->hasConsumers(*node)) state->renewLater(*node, true);
  }
  if (consumerLeft) return;
  // Gone once its last connection is: it may open and close others while
  // it runs.
  auto& clients = state->sessionManagerClients;
  if (std::erase(clients, id) == 0 || !clients.empty()) return;
  // Only a node that has consumers is made afresh: an idle one has nothing
  // the manager could link again.
  for (auto& node : state->nodes) {
    if (!node->streaming && !state->hasConsumers(*node)) continue;
    auto& stale = state->staleClients;
    for (const Consumer& consumer : consumers) {
      if (consumer.ours == node.get() && consumer.client != SPA_ID_INVALID &&
          std::find(stale.begin(), stale.end(), consumer.client) == stale.end()) {
        stale.push_back(consumer.client);
      }
    }
    state->sessionManagerLeft = true;
    state->renewLater(*node);
  }
}

}  // namespace pipewire
