#include "platform/camerasystem/pipewire/Publisher.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/corevideo/CoreVideo.h"
#include "platform/os/Log.h"
#include "platform/camerasystem/pipewire/FramePort.h"
#include "platform/camerasystem/pipewire/VideoLayouts.h"

namespace pipewire {
namespace {

constexpr std::string_view kLogName = "PipeWire publisher";
constexpr uint64_t kFirstRetryNanos = 100'000'000;
constexpr uint64_t kLastRetryNanos = 2'000'000'000;
constexpr int kBuffers = 4;
constexpr int kMinBuffers = 2;
constexpr int kMaxBuffers = 8;
// Five seconds at 30 fps: far longer than a consumer that is merely behind,
// or one still starting on a loaded machine, keeps every buffer.
constexpr uint32_t kStarvedFrames = 150;
// A consumer that was streaming when the session manager left and that the
// new one linked again holds every buffer it is given and never resumes
// (GStreamer's pipewiresrc does so). Once one is linked, a node that finds
// no free buffer for this many frames disconnects it: the others get
// frames again at once, and it gets an error it can reconnect on.
constexpr uint32_t kStarvedFramesWithStaleConsumer = 15;
constexpr const char* kDeviceUIDKey = "orvanta.device-uid";

// What PipeWire calls each format a node offers, and the name
// ORVANTA_PIPEWIRE_FORMATS gives it (in any case).
struct SpaFormat {
  OSType format;
  spa_video_format spa;
  std::string_view name;
};
constexpr SpaFormat kSpaFormats[] = {
    {kCVPixelFormatType_32BGRA, SPA_VIDEO_FORMAT_BGRx, "BGRx"},  // the camera's bytes; the alpha is not promised
    {kCVPixelFormatType_420YpCbCr8Planar, SPA_VIDEO_FORMAT_I420, "I420"},
    {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, SPA_VIDEO_FORMAT_NV12, "NV12"},
    {kCVPixelFormatType_422YpCbCr8_yuvs, SPA_VIDEO_FORMAT_YUY2, "YUY2"},
};

constexpr const SpaFormat* spaFormat(OSType format) {
  for (const SpaFormat& entry : kSpaFormats) {
    if (entry.format == format) return &entry;
  }
  return nullptr;
}
static_assert(std::ranges::all_of(kConvertibleFormats, [](OSType format) { return spaFormat(format) != nullptr; }),
              "every format a node can offer has a name in PipeWire");

std::optional<OSType> formatOf(uint32_t spa) {
  for (OSType format : kConvertibleFormats) {
    if (spaFormat(format)->spa == spa) return format;
  }
  return std::nullopt;
}

// Where libpipewire looks for the daemon, for the log line only.
std::string daemonAddress() {
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  std::string name = remote && *remote ? remote : "pipewire-0";
  if (name.front() == '/') return "at " + name;
  const char* directory = std::getenv("PIPEWIRE_RUNTIME_DIR");
  if (!directory || !*directory) directory = std::getenv("XDG_RUNTIME_DIR");
  if (!directory || !*directory) return "(neither PIPEWIRE_RUNTIME_DIR nor XDG_RUNTIME_DIR is set)";
  return "at " + std::string(directory) + "/" + name;
}

uint64_t nanosOf(CMTime time) {
  if (!CMTIME_IS_VALID(time) || time.timescale <= 0 || time.value < 0) return 0;
  auto value = static_cast<uint64_t>(time.value);
  auto scale = static_cast<uint64_t>(time.timescale);
  return value / scale * 1'000'000'000u + value % scale * 1'000'000'000u / scale;
}

}  // namespace

std::string nodeNameForDevice(std::string_view deviceUID) {
  std::string name = "orvanta-camera-";
  for (char c : deviceUID) {
    auto byte = static_cast<unsigned char>(c);
    name += std::isalnum(byte) ? static_cast<char>(std::tolower(byte)) : '-';
  }
  return name;
}

// The publisher's control thread: it makes the calls that wait for the
// provider's client queue (looking at the devices, starting and stopping the
// source stream), one at a time and in the order they were posted, so that
// neither the PipeWire thread nor whoever starts the publisher (who may be
// on that queue) waits for them. A serial dispatch queue would serve as
// well: the pool starts another thread (up to 64) for work that finds every
// thread busy, waiting ones included, and the socket service's connection
// queues make the same waits on it.
class ControlThread {
 public:
  ControlThread() : thread_([this] { run(); }) {}
  // Runs what was posted, then ends the thread. Thread rule: not on it.
  ~ControlThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  ControlThread(const ControlThread&) = delete;
  ControlThread& operator=(const ControlThread&) = delete;

  // Thread rule: any thread; never waits for the job.
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }
  // Runs `job` after everything posted before it, and waits for it.
  // Thread rule: any thread but this one.
  void sync(const std::function<void()>& job) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    post([&] {
      job();
      std::lock_guard lock(mutex);
      finished = true;
      done.notify_one();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is made
};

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
  Ref<FramePort> port;
  // The EnumFormat params, built once.
  uint8_t formatStorage[2048];
  const spa_pod* formats[std::size(kConvertibleFormats)] = {};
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
  std::optional<FrameLayout> layout;
  uint64_t sequence = 0;

  // Whether a consumer streams from the node: written on the PipeWire
  // thread, acted on by the control thread.
  std::atomic<bool> wanted{false};
  // Control thread only: the node's client while it runs the source stream.
  Ref<CMIOExtensionClient> client;
};

struct Publisher::State {
  Ref<cmio::ProviderHost> host;
  std::unique_ptr<ControlThread> control;
  // Set once by the control thread, under the PipeWire thread's lock.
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

  // Control thread: finds the devices to publish and hands them over.
  void discover();

  // PipeWire thread.
  void connect();
  void disconnect();
  bool createStream(Node& node);
  void destroyStream(Node& node);
  void retryLater();
  void lost(const std::string& why);
  void registered();
  void setWanted(Node& node, bool wanted);
  void renewLater(Node& node, bool ifIdle = false);
  bool hasConsumers(const Node& node) const;
  bool isStale(const Consumer& consumer, const Node& node) const;
  bool hasStaleConsumers(const Node& node) const;
  void disconnectStaleConsumers(Node& node);
  void renew();

  // Control thread.
  void reconcile(Node& node);

  // PipeWire callbacks, all on the PipeWire thread.
  static void onRetry(void* data, uint64_t expirations);
  static void onRenewal(void* data, uint64_t expirations);
  static void onGlobal(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                       const spa_dict* props);
  static void onGlobalRemove(void* data, uint32_t id);
  static void onWake(void* data, int fd, uint32_t mask);
  static void onCoreError(void* data, uint32_t id, int seq, int result, const char* message);
  static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
  static void onParamChanged(void* data, uint32_t id, const spa_pod* param);
  static void onAddBuffer(void* data, pw_buffer* buffer);
  static void onRemoveBuffer(void* data, pw_buffer* buffer);
  static void onProcess(void* data);
};

namespace {

const pw_core_events kCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.error = Publisher::State::onCoreError;
  return events;
}();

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

const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = Publisher::State::onStateChanged;
  events.param_changed = Publisher::State::onParamChanged;
  events.add_buffer = Publisher::State::onAddBuffer;
  events.remove_buffer = Publisher::State::onRemoveBuffer;
  events.process = Publisher::State::onProcess;
  return events;
}();

void armTimer(pw_loop* loop, spa_source* timer, uint64_t nanos) {
  nanos = std::max<uint64_t>(nanos, 1);  // zero would disarm it
  timespec value{static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)};
  pw_loop_update_timer(loop, timer, &value, nullptr, false);
}

}  // namespace

std::vector<OSType> offeredFormats() {
  std::vector<OSType> all(std::begin(kConvertibleFormats), std::end(kConvertibleFormats));
  const char* named = std::getenv("ORVANTA_PIPEWIRE_FORMATS");
  if (!named || !*named) return all;
  auto lowered = [](std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
  };
  std::vector<OSType> chosen;
  std::string_view rest = named;
  while (!rest.empty()) {
    std::string_view word = rest.substr(0, rest.find(','));
    rest.remove_prefix(std::min(rest.size(), word.size() + 1));
    // "BGRx, NV12" as written by hand: the spaces are no part of a name.
    while (!word.empty() && (word.front() == ' ' || word.front() == '\t')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == ' ' || word.back() == '\t')) word.remove_suffix(1);
    if (word.empty()) continue;
    std::string lower = lowered(word);
    auto found = std::find_if(all.begin(), all.end(),
                              [&](OSType format) { return lowered(spaFormat(format)->name) == lower; });
    if (found == all.end()) {
      std::string names;
      for (OSType format : all) names += (names.empty() ? "" : ", ") + std::string(spaFormat(format)->name);
      os::logNotice(kLogName, "ORVANTA_PIPEWIRE_FORMATS: \"" + std::string(word) + "\" is not one of " + names +
                                  " and is left out");
      continue;
    }
    if (std::find(chosen.begin(), chosen.end(), *found) == chosen.end()) chosen.push_back(*found);
  }
  return chosen.empty() ? all : chosen;
}

namespace {

// The device's first source stream and the picture it sends, if PipeWire
// consumers can be offered it.
std::unique_ptr<Node> nodeForDevice(cmio::ProviderHost* host, CMIOExtensionDevice* device) {
  Ref<NSArray> streams = device->streams();
  for (const auto& object : streams->objects()) {
    auto* stream = static_cast<CMIOExtensionStream*>(object.get());
    if (stream->direction() != CMIOExtensionStreamDirectionSource) continue;
    std::optional<cmio::ProviderHost::Picture> picture = host->streamPicture(stream);
    if (!picture) return nullptr;
    CMTime duration = picture->frameDuration;
    if (picture->pixelFormat != kSourceFormat || picture->width == 0 || picture->height == 0 ||
        !CMTIME_IS_VALID(duration) || duration.value <= 0 || duration.timescale <= 0) {
      os::logNotice(kLogName, "device \"" + device->localizedName()->string() +
                                  "\" is not published: its stream sends no BGRA picture at a fixed rate");
      return nullptr;
    }
    auto node = std::make_unique<Node>();
    node->stream = Ref<CMIOExtensionStream>::retain(stream);
    node->uid = device->legacyDeviceID() && !device->legacyDeviceID()->string().empty()
                    ? device->legacyDeviceID()->string()
                    : device->deviceID()->UUIDString()->string();
    node->description = device->localizedName()->string();
    node->name = nodeNameForDevice(node->uid);
    node->width = picture->width;
    node->height = picture->height;
    node->framerate = {static_cast<uint32_t>(duration.timescale), static_cast<uint32_t>(duration.value)};
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(node->formatStorage, sizeof node->formatStorage);
    for (OSType offered : offeredFormats()) {
      spa_video_info_raw info{};
      info.format = spaFormat(offered)->spa;
      info.size = {node->width, node->height};
      info.framerate = node->framerate;
      if (CVPixelFormatGetGeometry(offered)->ycbcr) {
        // What libyuv's conversion produces.
        info.color_range = SPA_VIDEO_COLOR_RANGE_16_235;
        info.color_matrix = SPA_VIDEO_COLOR_MATRIX_BT601;
      }
      node->formats[node->formatCount++] = spa_format_video_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
      if (auto frame = frameLayout(offered, node->width, node->height)) {
        node->scratch.resize(std::max(node->scratch.size(), scratchBytes(*frame)));
      }
    }
    return node;
  }
  return nullptr;
}

}  // namespace

// --- Connection, on the PipeWire thread ---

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
  // Watches the session manager's clients: the links it made for our nodes
  // do not survive it, and a node it had linked streams to nobody after it
  // comes back.
  watchCore = pw_context_connect(context, nullptr, 0);
  registry = watchCore ? pw_core_get_registry(watchCore, PW_VERSION_REGISTRY, 0) : nullptr;
  if (registry) {
    spa_zero(registryListener);
    pw_proxy_add_object_listener(reinterpret_cast<pw_proxy*>(registry), &registryListener, &kRegistryEvents, this);
  }
  for (auto& node : nodes) {
    if (!createStream(*node)) {
      lost("cannot create the node " + node->name);
      return;
    }
  }
}

void Publisher::State::disconnect() {
  for (auto& node : nodes) destroyStream(*node);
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
  if (core) {
    spa_hook_remove(&coreListener);
    pw_core_disconnect(core);
    core = nullptr;
  }
  published = false;
}

bool Publisher::State::createStream(Node& node) {
  pw_properties* properties = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
      PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_NAME, node.description.c_str(), PW_KEY_NODE_NAME,
      node.name.c_str(), PW_KEY_NODE_DESCRIPTION, node.description.c_str(), kDeviceUIDKey, node.uid.c_str(), nullptr);
  node.pwStream = pw_stream_new(core, node.name.c_str(), properties);  // owns the properties, also on failure
  if (!node.pwStream) return false;
  spa_zero(node.listener);
  pw_stream_add_listener(node.pwStream, &node.listener, &kStreamEvents, &node);
  auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS);
  return pw_stream_connect(node.pwStream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, node.formats, node.formatCount) >= 0;
}

void Publisher::State::destroyStream(Node& node) {
  if (node.pwStream) {
    // Removes the buffers through onRemoveBuffer, which unmaps them.
    pw_stream_destroy(node.pwStream);
    node.pwStream = nullptr;
  }
  node.streaming = false;
  node.starved = 0;
  node.stale = Node::Stale::no;
  std::erase_if(consumers, [&](const auto& consumer) { return consumer.ours == &node; });
  node.layout.reset();
  node.port->clear();
  setWanted(node, false);
}

bool Publisher::State::hasConsumers(const Node& node) const {
  return std::any_of(consumers.begin(), consumers.end(), [&](const auto& entry) { return entry.ours == &node; });
}

namespace {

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

void Publisher::State::renewLater(Node& node, bool ifIdle) {
  if (node.stale != Node::Stale::always) node.stale = ifIdle ? Node::Stale::ifIdle : Node::Stale::always;
  // Not inside the stream's or the registry's own callback.
  armTimer(loop, renewal, 0);
}

void Publisher::State::renew() {
  if (!core) return;
  for (auto& node : nodes) {
    if (node->stale == Node::Stale::no) continue;
    // A consumer that came meanwhile (a client may replace its node while
    // it connects) keeps an idle node as it is.
    bool keep = node->stale == Node::Stale::ifIdle && (hasConsumers(*node) || node->streaming);
    node->stale = Node::Stale::no;
    if (keep) continue;
    destroyStream(*node);
    if (!createStream(*node)) {
      lost("cannot create the node " + node->name);
      return;
    }
  }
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

void Publisher::State::setWanted(Node& node, bool wanted) {
  if (node.wanted.exchange(wanted) == wanted) return;
  control->post([this, raw = &node] { reconcile(*raw); });
}

// --- Source stream, on the control thread ---

void Publisher::State::reconcile(Node& node) {
  bool wanted = node.wanted.load();
  if (wanted && !node.client) {
    node.client = host->connectClient(node.port, ::getpid(), nullptr);
    if (!node.client) {
      os::logNotice(kLogName, "the provider refused the client of node " + node.name);
      return;
    }
    OSStatus status = host->startStream(node.client.get(), node.stream.get());
    if (status != kCMIOHardwareNoError) {
      os::logNotice(kLogName, "the source stream of node " + node.name + " did not start (status " +
                                  std::to_string(status) + ")");
      host->disconnectClient(node.client.get());
      node.client = nullptr;
    }
  } else if (!wanted && node.client) {
    // Stops the source stream, the one start this client made.
    host->disconnectClient(node.client.get());
    node.client = nullptr;
    node.port->clear();
  }
}

// --- PipeWire callbacks ---

void Publisher::State::onRetry(void* data, uint64_t) { static_cast<State*>(data)->connect(); }

void Publisher::State::onRenewal(void* data, uint64_t) { static_cast<State*>(data)->renew(); }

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

void Publisher::State::onWake(void* data, int, uint32_t) {
  auto& node = *static_cast<Node*>(data);
  node.port->clearWake();
  if (node.pwStream && node.streaming) {
    pw_stream_trigger_process(node.pwStream);
  } else {
    node.port->clear();
  }
}

void Publisher::State::onCoreError(void* data, uint32_t id, int, int result, const char* message) {
  if (id != PW_ID_CORE) return;
  auto* state = static_cast<State*>(data);
  state->lost(std::string("lost the PipeWire daemon (") + (message ? message : std::strerror(-result)) + ")");
}

void Publisher::State::onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto& node = *static_cast<Node*>(data);
  node.streaming = state == PW_STREAM_STATE_STREAMING;
  node.owner->setWanted(node, node.streaming);
  if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) node.owner->registered();
  if (state == PW_STREAM_STATE_ERROR) {
    node.owner->lost("node " + node.name + " failed (" + (error ? error : "no reason given") + ")");
  }
}

void Publisher::State::onParamChanged(void* data, uint32_t id, const spa_pod* param) {
  auto& node = *static_cast<Node*>(data);
  if (id != SPA_PARAM_Format) return;
  node.layout.reset();
  if (!param) return;
  spa_video_info_raw info{};
  std::optional<OSType> format;
  if (spa_format_video_raw_parse(param, &info) >= 0) format = formatOf(info.format);
  if (!format || info.size.width != node.width || info.size.height != node.height) {
    pw_stream_set_error(node.pwStream, -EINVAL, "unsupported format");
    return;
  }
  node.layout = frameLayout(*format, node.width, node.height);
  if (!node.layout) return;

  uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[2];
  spa_pod_frame frame;
  spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
  spa_pod_builder_add(&builder, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(kBuffers, kMinBuffers, kMaxBuffers),
                      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
                      SPA_POD_Int(static_cast<int>(node.layout->size)), SPA_PARAM_BUFFERS_stride,
                      SPA_POD_Int(static_cast<int>(node.layout->stride)), SPA_PARAM_BUFFERS_dataType,
                      SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd), 0);
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame));
  spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
  spa_pod_builder_add(&builder, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
                      SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header))), 0);
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame));
  pw_stream_update_params(node.pwStream, params, 2);
}

void Publisher::State::onAddBuffer(void* data, pw_buffer* buffer) {
  auto& node = *static_cast<Node*>(data);
  spa_data& block = buffer->buffer->datas[0];
  if (!node.layout || !(block.type & (1u << SPA_DATA_MemFd))) return;
  uint32_t size = node.layout->size;
  const os::Calls& calls = os::calls();
  os::UniqueFd memory(calls.memfdCreate("pipewire-camera-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  // Populated here, once per negotiation, so no frame pays for page faults.
  void* mapped = MAP_FAILED;
  if (memory && calls.ftruncate(memory.get(), size) == 0 &&
      calls.fcntl(memory.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) == 0) {
    mapped = calls.mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, memory.get(), 0);
  }
  if (mapped == MAP_FAILED) {
    os::logNotice(kLogName, os::lastError("memfd", "a buffer of node " + node.name).describe());
    return;
  }
  block.type = SPA_DATA_MemFd;
  block.flags = SPA_DATA_FLAG_READWRITE;
  block.fd = memory.release();
  block.mapoffset = 0;
  block.maxsize = size;
  block.data = mapped;
}

void Publisher::State::onRemoveBuffer(void*, pw_buffer* buffer) {
  spa_data& block = buffer->buffer->datas[0];
  if (!block.data) return;
  os::calls().munmap(block.data, block.maxsize);
  os::calls().close(static_cast<int>(block.fd));
  block.data = nullptr;
  block.fd = -1;
}

void Publisher::State::onProcess(void* data) {
  auto& node = *static_cast<Node*>(data);
  Ref<CMSampleBuffer> sample = Ref<CMSampleBuffer>::adopt(node.port->take());
  if (!sample || !node.layout) return;
  CVPixelBufferRef pixel = CMSampleBufferGetImageBuffer(sample.get());
  if (!pixel || CVPixelBufferGetWidth(pixel) != node.width || CVPixelBufferGetHeight(pixel) != node.height ||
      CVPixelBufferGetPixelFormatType(pixel) != kSourceFormat) {
    return;
  }
  // No free buffer: the consumers are behind, and this frame is lost to them.
  pw_buffer* buffer = pw_stream_dequeue_buffer(node.pwStream);
  if (!buffer) {
    // Every buffer stays with the consumers. A consumer that the session
    // manager linked again after a restart never hands them back, and the
    // node then sends nothing to anyone: that consumer is disconnected.
    // Whoever else holds them all for long gets the node published afresh:
    // its links go and the session manager deals with the consumers.
    ++node.starved;
    if (node.starved == kStarvedFramesWithStaleConsumer && node.owner->hasStaleConsumers(node)) {
      node.owner->disconnectStaleConsumers(node);
    } else if (node.starved == kStarvedFrames) {
      os::logNotice(kLogName, "no consumer of node " + node.name + " took a frame in " +
                                  std::to_string(kStarvedFrames) + " frames; the node is published afresh");
      node.owner->renewLater(node);
    }
    return;
  }
  node.starved = 0;
  spa_data& block = buffer->buffer->datas[0];
  bool filled = false;
  if (block.data && CVPixelBufferLockBaseAddress(pixel, kCVPixelBufferLock_ReadOnly) == kCVReturnSuccess) {
    filled = convertFromBGRA(static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(pixel)),
                             CVPixelBufferGetBytesPerRow(pixel), *node.layout, static_cast<uint8_t*>(block.data),
                             block.maxsize, node.scratch.data(), node.scratch.size());
    CVPixelBufferUnlockBaseAddress(pixel, kCVPixelBufferLock_ReadOnly);
  }
  block.chunk->offset = 0;
  block.chunk->size = filled ? node.layout->size : 0;
  block.chunk->stride = static_cast<int32_t>(node.layout->stride);
  block.chunk->flags = filled ? SPA_CHUNK_FLAG_NONE : SPA_CHUNK_FLAG_CORRUPTED;
  if (auto* header = static_cast<spa_meta_header*>(
          spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
    header->flags = 0;
    header->offset = 0;
    header->pts = static_cast<int64_t>(nanosOf(CMSampleBufferGetPresentationTimeStamp(sample.get())));
    header->dts_offset = 0;
    header->seq = node.sequence++;
  }
  pw_stream_queue_buffer(node.pwStream, buffer);
}

// --- Life cycle ---

Publisher::State::~State() {
  // The devices are looked at on the control thread; wait for that first.
  if (control) control->sync([] {});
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
  // The PipeWire thread is gone; what it asked of the control thread runs
  // before this, and then every node's client goes.
  if (control) {
    control->sync([this] {
      for (auto& node : nodes) {
        node->wanted = false;
        reconcile(*node);
      }
    });
  }
}

void Publisher::State::discover() {
  std::vector<std::unique_ptr<Node>> found;
  Ref<NSArray> devices = host->provider()->devices();
  for (const auto& object : devices->objects()) {
    auto node = nodeForDevice(host.get(), static_cast<CMIOExtensionDevice*>(object.get()));
    if (!node) continue;
    node->owner = this;
    node->port = FramePort::make();
    if (!node->port) {
      os::logNotice(kLogName, os::lastError("eventfd", "node " + node->name).describe());
      continue;
    }
    found.push_back(std::move(node));
  }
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
  state->control = std::make_unique<ControlThread>();
  state->control->post([raw = state.get()] { raw->discover(); });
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
