// The publisher's insides, which its files share: the published nodes and
// the state of the connection to the daemon, with the thread each part
// belongs to. Publisher.cpp: life cycle and the control queue;
// Connection.cpp: the daemon and the backoff; Consumers.cpp: the registry
// and the session manager; Stream.cpp: each node's PipeWire stream;
// Frames.cpp: one frame into one buffer; NodeFormats.cpp: what a node is and
// offers; Environment.cpp: what the environment asks for.
#pragma once

#include <pipewire/pipewire.h>
#include <spa/param/video/raw.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/camerasystem/host/FramePort.h"
#include "platform/camerasystem/host/ProviderHost.h"
#include "platform/camerasystem/host/VideoLayouts.h"
#include "platform/camerasystem/pipewire/Publisher.h"
#include "platform/dispatch/dispatch.h"

namespace pipewire {

inline constexpr std::string_view kLogName = "PipeWire publisher";
inline constexpr uint64_t kFirstRetryNanos = 100'000'000;
inline constexpr uint64_t kLastRetryNanos = 2'000'000'000;
// A consumer that was streaming when the session manager left and that the
// new one linked again holds every buffer it is given and never resumes
// (GStreamer's pipewiresrc does so). Once one is linked, a node that finds
// no free buffer for this many frames disconnects it: the others get
// frames again at once, and it gets an error it can reconnect on.
inline constexpr uint32_t kStarvedFramesWithStaleConsumer = 15;

// One published device.
struct Node {
  Publisher::State* owner = nullptr;
  Ref<CMIOExtensionStream> stream;
  std::string uid;
  std::string description;
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  spa_fraction framerate{0, 1};
  Ref<cmio::FramePort> port;
  // The EnumFormat params, built once.
  uint8_t formatStorage[2048];
  const spa_pod* formats[std::size(cmio::kConvertibleFormats)] = {};
  uint32_t formatCount = 0;
  // Working memory of the conversions, for the most demanding layout.
  std::vector<uint8_t> scratch;

  // PipeWire thread only.
  spa_source* wake = nullptr;
  pw_stream* pwStream = nullptr;
  spa_hook listener{};
  bool streaming = false;
  uint32_t starved = 0;  // frames in a row that found no free buffer
  // The stream is made afresh at the next turn of the loop (see renew()):
  // always, or only if no consumer came meanwhile.
  enum class Stale { no, ifIdle, always } stale = Stale::no;
  std::optional<cmio::FrameLayout> layout;
  uint64_t sequence = 0;

  // Whether a consumer streams from the node: written on the PipeWire
  // thread, acted on by the control queue.
  std::atomic<bool> wanted{false};
  // Control queue only: the node's client while it runs the source stream.
  Ref<CMIOExtensionClient> client;
};

struct Publisher::State {
  Ref<cmio::ProviderHost> host;
  // Serial: the calls that wait for the provider's client queue (looking
  // at the devices, starting and stopping the source stream) run there one
  // at a time and in order, so that neither the PipeWire thread nor whoever
  // starts the publisher (who may be on that queue) waits for them. The pool
  // starts another thread for work that finds every thread busy, waiting
  // ones included, as for the socket service's connection queues.
  Ref<DispatchQueue> control;
  // Set once by the control queue, under the PipeWire thread's lock.
  std::vector<std::unique_ptr<Node>> nodes;
  pw_thread_loop* threadLoop = nullptr;
  pw_loop* loop = nullptr;
  pw_context* context = nullptr;

  // PipeWire thread (or its lock) only.
  pw_core* core = nullptr;
  spa_hook coreListener{};
  spa_source* retry = nullptr;
  spa_source* renewal = nullptr;  // makes the stale streams afresh
  // The registry is watched on a connection of its own, so that its events
  // never share a connection with the nodes' buffer traffic.
  pw_core* watchCore = nullptr;
  pw_registry* registry = nullptr;
  spa_hook registryListener{};
  // The registry ids of the session manager's clients; the manager left
  // when one of them goes.
  std::vector<uint32_t> sessionManagerClients;
  bool sessionManagerLeft = false;  // since this connection was made
  // The clients that streamed from one of our nodes when the session
  // manager left: linked again, each may hold every buffer for good.
  std::vector<uint32_t> staleClients;
  // What is linked to our nodes: the consumer's node and client (registry
  // ids; the node is SPA_ID_INVALID once gone, the client while unknown).
  // A consumer has left when its client goes: a client may replace its
  // node while it connects, and that is no reason to make ours afresh.
  struct Consumer {
    uint32_t node;
    uint32_t client;
    Node* ours;
  };
  std::vector<Consumer> consumers;
  std::vector<std::pair<uint32_t, uint32_t>> nodeClients;  // every node's client
  uint64_t retryNanos = kFirstRetryNanos;
  bool outage = false;     // said so in the log; the next publication says it is back
  bool published = false;  // some node was registered since the last connect
  std::atomic<uint64_t> attempts{0};
  // The waits retryLater chose, for the tests; bounded, as outages can be long.
  static constexpr size_t kKeptRetryDelays = 1000;
  mutable std::mutex retryDelaysMutex;
  std::vector<uint64_t> retryDelays;  // nanoseconds

  ~State();

  // Control queue: finds the devices to publish and hands them over.
  void discover();
  // Control queue: runs or stops the node's source stream as `wanted` says.
  void reconcile(Node& node);

  // PipeWire thread: the daemon (Connection.cpp).
  void connect();
  void disconnect();
  void retryLater();
  void lost(const std::string& why);
  void registered();

  // PipeWire thread: the registry and the session manager (Consumers.cpp).
  void watchRegistry();
  void unwatchRegistry();
  bool hasConsumers(const Node& node) const;
  bool isStale(const Consumer& consumer, const Node& node) const;
  bool hasStaleConsumers(const Node& node) const;
  void disconnectStaleConsumers(Node& node);

  // PipeWire thread: a node's stream (Stream.cpp).
  bool createStream(Node& node);
  void destroyStream(Node& node);
  void setWanted(Node& node, bool wanted);
  void renewLater(Node& node, bool ifIdle = false);
  void renew();

  // PipeWire callbacks, all on the PipeWire thread.
  static void onRetry(void* data, uint64_t expirations);
  static void onRenewal(void* data, uint64_t expirations);
  static void onCoreError(void* data, uint32_t id, int seq, int result, const char* message);
  static void onGlobal(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                       const spa_dict* props);
  static void onGlobalRemove(void* data, uint32_t id);
  static void onWake(void* data, int fd, uint32_t mask);
  static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
  static void onParamChanged(void* data, uint32_t id, const spa_pod* param);
  static void onAddBuffer(void* data, pw_buffer* buffer);
  static void onRemoveBuffer(void* data, pw_buffer* buffer);
  static void onProcess(void* data);
};

// Arms a one-shot timer of the loop (`nanos` 0: at its next turn).
// Thread rule: the PipeWire thread, or under its lock.
void armTimer(pw_loop* loop, spa_source* timer, uint64_t nanos);

// Where libpipewire looks for the daemon, for the log line only.
// Thread rule: any thread.
std::string daemonAddress();

// A node for the device's first source stream, with its EnumFormat params
// built, if PipeWire consumers can be offered what it sends (else null, the
// reason logged); NodeFormats.cpp. Thread rule: the control queue; waits
// for the provider.
std::unique_ptr<Node> nodeForDevice(cmio::ProviderHost& host, CMIOExtensionDevice* device);
// The stream properties of a node (pw_stream_new takes them); NodeFormats.cpp.
// Thread rule: any thread.
pw_properties* nodeProperties(const Node& node);

}  // namespace pipewire
