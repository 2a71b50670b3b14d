#include "platform/cmio/CMIOHardware.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/camerasystem/transport/Leases.h"
#include "platform/camerasystem/transport/Runtime.h"
#include "platform/camerasystem/transport/SinkPacer.h"
#include "platform/camerasystem/transport/Wire.h"
#include "platform/os/Log.h"
#include "platform/os/os.h"

namespace {

using cmio::wire::UUIDBytes;
namespace wire = cmio::wire;

constexpr std::chrono::milliseconds kDefaultReplyTimeout = std::chrono::seconds(5);
std::atomic<int64_t> gReplyTimeoutMs{kDefaultReplyTimeout.count()};
std::chrono::milliseconds replyTimeout() { return std::chrono::milliseconds(gReplyTimeoutMs.load()); }
constexpr int32_t kSourceQueueCapacity = 30;  // one second of frames for a reader
// Sink buffers lent to the provider at once: more than its readers and the
// camera may hold together (Leases.h), so readers that keep frames never
// stall us; a provider that does not release cannot pin more of our memory.
constexpr size_t kMaxLeasesToProvider = cmio::kMaxSinkLeases;
constexpr std::string_view kLogName = "camera object model";
// How long a device whose provider went away is waited for, and how often
// the runtime directory is looked at meanwhile.
constexpr std::chrono::milliseconds kDefaultOutageBound = std::chrono::seconds(10);
std::atomic<int64_t> gOutageBoundMs{kDefaultOutageBound.count()};
// Devices of this process that came back on a new provider connection: a
// reader or producer carries on through it unnoticed, so it is counted.
std::atomic<uint64_t> gReattached{0};
std::chrono::milliseconds outageBound() { return std::chrono::milliseconds(gOutageBoundMs.load()); }
constexpr std::chrono::milliseconds kWatchInterval{50};

// Whether a device lost at `lostAt` is still within the outage bound at `now`
// (both os::monotonicNanos, so an injected clock reaches the watcher).
bool withinOutage(uint64_t lostAt, uint64_t now) {
  auto bound = static_cast<uint64_t>(std::chrono::nanoseconds(outageBound()).count());
  return now - lostAt < bound;
}

struct Reply {
  int32_t status = 0;
  uint32_t value = 0;
  std::vector<wire::DeviceInfo> devices;  // for listDevices
};

// A stream's queue on this side, and what the system keeps for it.
struct StreamQueue {
  CMIOStreamID id = 0;
  bool sink = false;
  Ref<CMSimpleQueue> queue;
  CMIODeviceStreamQueueAlteredProc altered = nullptr;
  void* refCon = nullptr;
  bool wanted = false;  // the provider asked for a sink buffer
  cmio::SinkPacer pacer;
  bool sawSample = false;
  uint64_t lastSequence = 0;
  uint64_t dropped = 0;  // source: samples not received; sink: buffers skipped to end a standing queue
};

// Hands a scheduled output to the proc this process set for the stream, if any.
void scheduledOutputArrived(const wire::ScheduledOutput& output);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::string path, os::UniqueFd fd, std::function<void(Connection&)> closed)
      : path_(std::move(path)), fd_(std::move(fd)), closed_(std::move(closed)) {}

  // `closed` runs once, on the connection's thread, after the provider went
  // away or closed the connection. When the provider refused us, `refused`
  // gets its reason.
  static std::shared_ptr<Connection> open(const std::string& path, std::function<void(Connection&)> closed,
                                          std::string* refused = nullptr) {
    auto connected = cmio::runtime::connectProvider(path);
    if (!connected) {
      os::logRefusal(kLogName, connected.error().describe());
      return nullptr;
    }
    os::UniqueFd fd = std::move(connected.value());
    const os::Calls& kernel = os::calls();
    // A provider that accepts but never answers must not hang discovery.
    auto limitMs = replyTimeout().count();
    timeval limit{static_cast<time_t>(limitMs / 1000), static_cast<suseconds_t>(limitMs % 1000 * 1000)};
    kernel.setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (os::Status greeted = wire::handshake(fd.get(), wire::Side::client); !greeted) {
      os::logRefusal(kLogName, path + ": " + greeted.error().describe());
      if (refused && greeted.error().text.starts_with(wire::kRefusedPrefix)) {
        *refused = greeted.error().text.substr(wire::kRefusedPrefix.size());
      }
      return nullptr;
    }
    timeval none{0, 0};
    kernel.setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    auto connection = std::make_shared<Connection>(path, std::move(fd), std::move(closed));
    std::thread([connection] { connection->run(); }).detach();
    return connection;
  }

  const std::string& path() const { return path_; }
  // The provider closed the connection for want of use, and serves on: the
  // next use connects again. Any thread, once `closed` ran.
  bool dismissed() const { return dismissed_.load(); }
  bool alive() {
    std::lock_guard lock(mutex_);
    return alive_;
  }

  // Sends a request (ListDevices, or a StreamRequest with its stream set)
  // and waits for its answer, at most the reply timeout.
  template <class Request>
  std::optional<Reply> request(Request message) {
    uint32_t id;
    {
      std::lock_guard lock(mutex_);
      if (!alive_) return std::nullopt;
      id = ++lastRequest_;
    }
    message.request = id;
    if (!wire::send(fd_.get(), message)) return std::nullopt;
    std::unique_lock lock(mutex_);
    bool answered = changed_.wait_for(lock, replyTimeout(), [&] { return replies_.count(id) || !alive_; });
    if (!answered || !replies_.count(id)) return std::nullopt;
    Reply reply = std::move(replies_[id]);
    replies_.erase(id);
    return reply;
  }

  // The queue of a stream on this side, made on first use.
  Ref<CMSimpleQueue> queueFor(const UUIDBytes& stream, CMIOStreamID id, bool sink, int32_t capacity,
                              CMIODeviceStreamQueueAlteredProc altered, void* refCon) {
    std::lock_guard lock(mutex_);
    StreamQueue& entry = queues_[stream];
    entry.altered = altered;
    entry.refCon = refCon;
    if (entry.queue) return entry.queue;
    CMSimpleQueueRef queue = nullptr;
    if (CMSimpleQueueCreate(kCFAllocatorDefault, capacity, &queue) != noErr) return nullptr;
    entry.id = id;
    entry.sink = sink;
    entry.queue = Ref<CMSimpleQueue>::adopt(queue);
    if (sink) listenTo(entry.queue.get(), stream);
    return entry.queue;
  }

  // Every queue of this connection, taken away: it is gone. Any thread.
  std::vector<std::pair<UUIDBytes, StreamQueue>> takeQueues() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<UUIDBytes, StreamQueue>> taken;
    for (auto& [stream, entry] : queues_) {
      if (entry.queue) taken.emplace_back(stream, std::move(entry));
    }
    queues_.clear();
    return taken;
  }

  // A queue of a previous connection goes on here: the same queue object,
  // its enqueue path pointed at this provider. Any thread.
  void adoptQueue(const UUIDBytes& stream, StreamQueue entry) {
    entry.wanted = false;
    entry.pacer = cmio::SinkPacer{};
    entry.sawSample = false;  // the new provider numbers its samples afresh
    std::lock_guard lock(mutex_);
    StreamQueue& adopted = queues_[stream] = std::move(entry);
    if (adopted.sink) listenTo(adopted.queue.get(), stream);
  }

  // After a stop: a sink's buffers are dropped; nothing more is asked for.
  void stopped(const UUIDBytes& stream) {
    Ref<CMSimpleQueue> queue;
    {
      std::lock_guard lock(mutex_);
      auto found = queues_.find(stream);
      if (found == queues_.end() || !found->second.sink) return;
      found->second.wanted = false;
      queue = found->second.queue;
    }
    while (const void* element = CMSimpleQueueDequeue(queue.get())) CFRelease(static_cast<CFTypeRef>(element));
  }

  uint64_t dropped(const UUIDBytes& stream) {
    std::lock_guard lock(mutex_);
    auto found = queues_.find(stream);
    return found == queues_.end() ? 0 : found->second.dropped;
  }

 private:
  void run() {
    // Frames and buffer requests arrive here on the camera's clock; a reader
    // or producer on a busy machine should not add its scheduling delay.
    os::raiseThreadPriority(os::kFramePathPriority);
    wire::Message message;
    for (;;) {
      wire::ReceiveResult received = wire::receive(fd_.get(), message);
      if (received == wire::ReceiveResult::closed) break;
      if (received != wire::ReceiveResult::message) {
        os::logRefusal(kLogName, path_ + ": " + message.refused);
        break;
      }
      if (wire::Refusal refusal; wire::decode(message, refusal)) {
        // Idle, or closed to make room for another: not an outage.
        os::logInfo(kLogName, path_ + ": the camera service closed the connection: " + refusal.reason);
        dismissed_ = true;
        break;
      }
      if (!handle(message)) {
        os::logRefusal(kLogName, path_ + ": " + wire::refusalReason(message, refused_));
        break;
      }
    }
    {
      std::lock_guard lock(mutex_);
      alive_ = false;
    }
    leases_.dropAll();
    changed_.notify_all();
    if (closed_) closed_(*this);
    // Last: once the provider sees our end, this side is done with the connection.
    os::calls().shutdown(fd_.get(), SHUT_RDWR);
  }

  bool handle(wire::Message& message) {
    switch (message.type) {
      case wire::Type::reply: {
        wire::Reply reply;
        if (!wire::decode(message, reply)) return false;
        deliverReply(reply.request, Reply{reply.status, reply.value, {}});
        return true;
      }
      case wire::Type::deviceList: {
        wire::DeviceList list;
        if (!wire::decode(message, list)) return false;
        deliverReply(list.request, Reply{0, 0, std::move(list.devices)});
        return true;
      }
      case wire::Type::bufferRequest: {
        wire::BufferRequest request;
        if (!wire::decode(message, request)) return false;
        std::vector<CFTypeRef> skipped;
        {
          std::lock_guard lock(mutex_);
          StreamQueue& entry = queues_[request.stream];
          entry.wanted = true;
          if (entry.queue) {
            auto depth = static_cast<uint32_t>(CMSimpleQueueGetCount(entry.queue.get()));
            for (uint32_t skip = entry.pacer.onRequest(depth); skip > 0; --skip) {
              skipped.push_back(static_cast<CFTypeRef>(CMSimpleQueueDequeue(entry.queue.get())));
              ++entry.dropped;
            }
          }
        }
        for (CFTypeRef buffer : skipped) CFRelease(buffer);
        sendSinkBuffer(request.stream);
        return true;
      }
      case wire::Type::sample:
        return receiveSample(message);
      case wire::Type::scheduledOutput: {
        wire::ScheduledOutput output;
        if (!wire::decode(message, output)) return false;
        scheduledOutputArrived(output);
        return true;
      }
      case wire::Type::release: {
        wire::Release release;
        if (!wire::decode(message, release)) return false;
        bool leaseWaited = false;
        {
          // Under the lock that sendSinkBuffer looks at the leases under, so a lease
          // coming back is never missed by a sender that just found none.
          std::lock_guard lock(mutex_);
          leases_.giveBack(release.lease);  // a forged or repeated lease changes nothing
          leaseWaited = std::exchange(outOfLeases_, false);
        }
        if (leaseWaited) sendWaitingSinkBuffers();
        return true;
      }
      default:
        return false;
    }
  }

  void listenTo(CMSimpleQueueRef queue, const UUIDBytes& stream) {
    CMSimpleQueueSetEnqueueListener(queue, [weak = weak_from_this(), stream] {
      if (auto live = weak.lock()) live->sendSinkBuffer(stream);
    });
  }

  void deliverReply(uint32_t id, Reply reply) {
    {
      std::lock_guard lock(mutex_);
      replies_[id] = std::move(reply);
    }
    changed_.notify_all();
  }

  // Sends the oldest queued sink buffer if the provider asked for one. With
  // every lease out, the request stays wanted and the buffer queued: the
  // next frame the provider gives back sends it.
  void sendSinkBuffer(const UUIDBytes& stream) {
    CMSampleBufferRef sample = nullptr;
    uint32_t lease = 0;
    CMIODeviceStreamQueueAlteredProc altered = nullptr;
    void* refCon = nullptr;
    CMIOStreamID id = 0;
    bool justRanOut = false;
    {
      std::lock_guard lock(mutex_);
      auto found = queues_.find(stream);
      if (found == queues_.end() || !found->second.wanted || !found->second.queue) return;
      if (CMSimpleQueueGetCount(found->second.queue.get()) == 0) return;
      // Under the lock, so no other sender takes the last lease between this look and the take.
      if (leases_.count() >= leases_.cap()) {
        justRanOut = !std::exchange(outOfLeases_, true);
      } else {
        sample = static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(found->second.queue.get())));
        if (sample) lease = leases_.take(CMSampleBufferGetImageBuffer(sample));
        found->second.wanted = false;
        altered = found->second.altered;
        refCon = found->second.refCon;
        id = found->second.id;
      }
    }
    if (justRanOut) {
      os::logNotice(kLogName, path_ + ": the provider holds all " + std::to_string(leases_.cap()) +
                                  " frames lent to it; frames wait until it gives some back");
    }
    if (!sample) return;
    if (lease != 0) {
      wire::SinkBuffer message{stream, lease, *wire::frameOf(sample)};
      CVPixelBufferRef pixel = CMSampleBufferGetImageBuffer(sample);
      if (!wire::send(fd_.get(), message, CVPixelBufferGetSurfaceFdForLease(pixel))) leases_.giveBack(lease);
    }
    CFRelease(sample);  // the queue's reference; the lease keeps the pixels for the provider
    if (altered) altered(id, nullptr, refCon);
  }

  // After the provider gave back a frame while every lease was out: each
  // sink it asked meanwhile gets its buffer. The receiving thread.
  void sendWaitingSinkBuffers() {
    std::vector<UUIDBytes> waiting;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [stream, entry] : queues_) {
        if (entry.sink && entry.wanted) waiting.push_back(stream);
      }
    }
    for (const auto& stream : waiting) sendSinkBuffer(stream);
  }

  bool receiveSample(wire::Message& message) {
    wire::Sample header;
    if (!wire::decode(message, header)) return false;
    const UUIDBytes& stream = header.stream;
    uint64_t sequence = header.sequence;
    auto giveBack = [weak = weak_from_this(), lease = header.lease] {
      if (auto live = weak.lock()) (void)wire::send(live->fd_.get(), wire::Release{lease}, -1, true);
    };
    wire::ReceivedFrame received = wire::receiveFrame(std::move(message.fd), header.frame, giveBack);
    if (!received.surfaceValid) {  // a provider whose frames lie about their memory is dropped
      refused_ = "a sample's " + received.refused;
      return false;
    }
    if (!received.sample) return true;
    CMSampleBufferRef sample = received.sample.leak();  // the queue's reference, if it takes it

    CMIODeviceStreamQueueAlteredProc altered = nullptr;
    void* refCon = nullptr;
    CMIOStreamID id = 0;
    bool accepted = false;
    {
      std::lock_guard lock(mutex_);
      auto found = queues_.find(stream);
      if (found != queues_.end() && found->second.queue && !found->second.sink) {
        StreamQueue& entry = found->second;
        if (entry.sawSample && sequence > entry.lastSequence + 1) entry.dropped += sequence - entry.lastSequence - 1;
        entry.sawSample = true;
        entry.lastSequence = sequence;
        accepted = CMSimpleQueueEnqueue(entry.queue.get(), sample) == noErr;
        if (!accepted) ++entry.dropped;
        altered = entry.altered;
        refCon = entry.refCon;
        id = entry.id;
      }
    }
    if (!accepted) CFRelease(sample);
    if (accepted && altered) altered(id, nullptr, refCon);
    return true;
  }

  std::string path_;
  std::atomic<bool> dismissed_{false};
  std::string refused_;  // why the last message was refused, when not for its shape; the receiving thread only
  os::UniqueFd fd_;
  std::function<void(Connection&)> closed_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool alive_ = true;
  uint32_t lastRequest_ = 0;
  std::map<uint32_t, Reply> replies_;
  std::map<UUIDBytes, StreamQueue> queues_;
  cmio::LeaseTable leases_{kMaxLeasesToProvider};
  bool outOfLeases_ = false;  // a wanted buffer waits for a lease to come back; under mutex_
};

struct ObjectEntry {
  std::weak_ptr<Connection> connection;  // the provider's current connection
  UUIDBytes uuid{};
  bool isDevice = false;
  CMIODeviceID device = 0;  // for streams
  wire::DeviceInfo info;     // for devices, as last listed
  std::vector<CMIOStreamID> streams;  // for devices, in published order
  wire::StreamInfo stream;   // for streams
  // For devices: when the provider went away (os::monotonicNanos); unset while it serves.
  std::optional<uint64_t> lostAt;
};

// The process's view of the camera system. Objects are known by UUID, so a
// provider that comes back with the same device is the same device here:
// its IDs, queues and started streams carry over to the new connection.
class System {
 public:
  static System& shared() {
    static auto* system = new System;
    return *system;
  }

  // Connects to new providers, forgets gone ones, lists every device again
  // and reattaches devices that came back. Any thread; blocks on providers.
  std::vector<CMIODeviceID> devices() {
    std::lock_guard refreshing(refresh_);
    std::vector<std::string> live = cmio::runtime::liveProviderSockets();
    std::vector<std::shared_ptr<Connection>> connections;
    {
      std::lock_guard lock(mutex_);
      refusal_.reset();
      std::erase_if(connections_, [&](const auto& connection) {
        return !connection->alive() || std::find(live.begin(), live.end(), connection->path()) == live.end();
      });
      for (const auto& path : live) {
        bool known = std::any_of(connections_.begin(), connections_.end(),
                                 [&](const auto& connection) { return connection->path() == path; });
        if (!known) {
          std::string refused;
          auto connection = Connection::open(path, [this](Connection& gone) { closed(gone); }, &refused);
          if (connection) connections_.push_back(connection);
          if (!refused.empty() && !refusal_) refusal_ = refused;
        }
      }
      connections = connections_;
    }
    std::vector<CMIODeviceID> ids;
    for (const auto& connection : connections) {
      auto reply = connection->request(wire::ListDevices{});
      if (!reply) continue;
      std::vector<std::pair<UUIDBytes, bool>> restart;  // stream, is a sink
      std::vector<UUIDBytes> rewatch;                     // sink streams whose scheduled outputs are heard
      {
        std::lock_guard lock(mutex_);
        for (const auto& device : reply->devices) {
          CMIODeviceID id = idFor(device.id, true, 0);
          ObjectEntry& entry = objects_[id];
          bool moved = entry.connection.lock() != connection;
          if (moved && entry.lostAt) {
            gReattached.fetch_add(1);
            os::logNotice(kLogName, "device \"" + device.name + "\" is back: reattached to " + connection->path());
          }
          entry.connection = connection;
          entry.info = device;
          entry.lostAt.reset();
          std::vector<CMIOStreamID> streams;
          for (const auto& stream : device.streams) {
            CMIOStreamID streamID = idFor(stream.id, false, id);
            objects_[streamID].connection = connection;
            objects_[streamID].stream = stream;
            streams.push_back(streamID);
            if (!moved) continue;
            // Under the lock, so a stream's drop count is never read between homes.
            if (auto parked = parked_.extract(stream.id)) connection->adoptQueue(stream.id, std::move(parked.mapped()));
            if (started_.count(stream.id)) restart.emplace_back(stream.id, stream.direction == wire::Direction::sink);
            if (outputWatchers_.count(stream.id)) rewatch.push_back(stream.id);
          }
          objects_[id].streams = std::move(streams);
          ids.push_back(id);
        }
      }
      for (const auto& [stream, sink] : restart) restartStream(*connection, stream, sink);
      for (const auto& stream : rewatch) watchAgain(*connection, stream);
    }
    return ids;
  }

  // Records the proc that hears of a sink stream's scheduled outputs (none:
  // forgets it), to tell a provider that comes back. Any thread.
  void watchScheduledOutput(const UUIDBytes& stream,
                            CMIOStreamScheduledOutputNotificationProcAndRefCon watcher) {
    std::lock_guard lock(mutex_);
    if (watcher.scheduledOutputNotificationProc) {
      outputWatchers_[stream] = watcher;
    } else {
      outputWatchers_.erase(stream);
    }
  }

  // On a connection's thread.
  void scheduledOutput(const wire::ScheduledOutput& output) {
    CMIOStreamScheduledOutputNotificationProcAndRefCon watcher{};
    {
      std::lock_guard lock(mutex_);
      auto found = outputWatchers_.find(output.stream);
      if (found == outputWatchers_.end()) return;
      watcher = found->second;
    }
    watcher.scheduledOutputNotificationProc(output.sequence, output.hostTime,
                                            watcher.scheduledOutputNotificationRefCon);
  }

  std::optional<ObjectEntry> object(CMIOObjectID id) {
    std::lock_guard lock(mutex_);
    auto found = objects_.find(id);
    if (found == objects_.end()) return std::nullopt;
    return found->second;
  }

  // The object and its provider's live connection. A connection the
  // provider closed for want of use is made again first, so that a client
  // that sat idle goes on as if it had never been closed. Any thread; blocks
  // on the provider when it connects again.
  std::pair<std::optional<ObjectEntry>, std::shared_ptr<Connection>> withConnection(CMIOObjectID id) {
    auto entry = object(id);
    auto connection = entry ? entry->connection.lock() : nullptr;
    if (connection && !connection->alive() && connection->dismissed()) {
      devices();
      entry = object(id);
      connection = entry ? entry->connection.lock() : nullptr;
    }
    return {entry, connection};
  }

  // Why a provider refused this process at the last listing, if one did. Any thread.
  std::optional<std::string> refusal() {
    std::lock_guard lock(mutex_);
    return refusal_;
  }

  // Whether the device serves, or went away less than the outage bound ago.
  // Any thread; no system call.
  bool alive(CMIODeviceID id) {
    std::lock_guard lock(mutex_);
    auto found = objects_.find(id);
    if (found == objects_.end()) return false;
    const auto& lostAt = found->second.lostAt;
    return !lostAt || withinOutage(*lostAt, os::monotonicNanos());
  }

  // Records a start or stop of this process's, to repeat on a new connection. Any thread.
  void started(const UUIDBytes& stream, bool running) {
    std::lock_guard lock(mutex_);
    if (running) {
      started_.insert(stream);
    } else {
      started_.erase(stream);
    }
  }

  // What a stream lost, parked or not. Any thread.
  uint64_t dropped(const UUIDBytes& stream, const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    auto parked = parked_.find(stream);
    if (parked != parked_.end()) return parked->second.dropped;
    return connection ? connection->dropped(stream) : 0;
  }

 private:
  CMIOObjectID idFor(const UUIDBytes& uuid, bool isDevice, CMIODeviceID device) {
    for (auto& [id, entry] : objects_) {
      if (entry.uuid == uuid && entry.isDevice == isDevice) return id;
    }
    CMIOObjectID id = ++lastID_;
    ObjectEntry& entry = objects_[id];
    entry.uuid = uuid;
    entry.isDevice = isDevice;
    entry.device = device;
    return id;
  }

  // On the dead connection's thread: its queues wait here for the provider
  // to come back, and the watcher looks for it.
  void closed(Connection& gone) {
    auto queues = gone.takeQueues();
    std::lock_guard lock(mutex_);
    for (auto& [stream, queue] : queues) parked_[stream] = std::move(queue);
    // The provider serves on; the queues move to the next connection.
    if (gone.dismissed()) return;
    // Its socket closes when its thread lets go, not at the next discovery.
    std::erase_if(connections_, [&](const auto& connection) { return connection.get() == &gone; });
    bool lost = false;
    for (auto& [id, entry] : objects_) {
      if (!entry.isDevice || entry.lostAt || entry.connection.lock().get() != &gone) continue;
      entry.lostAt = os::monotonicNanos();
      lost = true;
    }
    if (lost && !watching_) {
      watching_ = true;
      std::thread([this] { watch(); }).detach();
    }
  }

  // One thread while devices are away: a directory listing and lock probes
  // every interval; a provider not yet connected gets a full refresh.
  void watch() {
    for (;;) {
      std::this_thread::sleep_for(kWatchInterval);
      bool fresh = false;
      std::vector<std::string> live = cmio::runtime::liveProviderSockets();
      {
        std::lock_guard lock(mutex_);
        uint64_t now = os::monotonicNanos();
        bool waiting = std::any_of(objects_.begin(), objects_.end(), [&](const auto& object) {
          return object.second.lostAt && withinOutage(*object.second.lostAt, now);
        });
        if (!waiting) {
          watching_ = false;
          return;
        }
        for (const auto& path : live) {
          fresh = fresh || std::none_of(connections_.begin(), connections_.end(), [&](const auto& connection) {
                    return connection->path() == path && connection->alive();
                  });
        }
      }
      if (fresh) devices();
    }
  }

  // A stream this process had started runs again on the provider's new connection.
  static void restartStream(Connection& connection, const UUIDBytes& stream, bool sink) {
    std::optional<Reply> reply;
    if (sink) reply = connection.request(wire::OpenSink{0, stream});
    if (!sink || (reply && reply->status == 0)) reply = connection.request(wire::StartStream{0, stream});
    if (!reply || reply->status != 0) {
      os::logRefusal(kLogName, connection.path() + ": a stream could not be started again after the provider came back");
    }
  }

  // A sink stream whose scheduled outputs this process hears of is watched
  // again on a provider's new connection.
  static void watchAgain(Connection& connection, const UUIDBytes& stream) {
    auto reply = connection.request(wire::WatchScheduledOutput{0, stream, 1});
    if (!reply || reply->status != 0) {
      os::logRefusal(kLogName,
                     connection.path() + ": scheduled outputs could not be watched again after the provider came back");
    }
  }

  std::mutex refresh_;  // one refresh at a time, so a device is reattached once
  std::mutex mutex_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::map<CMIOObjectID, ObjectEntry> objects_;
  std::map<UUIDBytes, StreamQueue> parked_;  // queues of streams whose provider is away
  std::set<UUIDBytes> started_;              // streams this process started and did not stop
  std::map<UUIDBytes, CMIOStreamScheduledOutputNotificationProcAndRefCon> outputWatchers_;
  bool watching_ = false;
  std::optional<std::string> refusal_;  // why a provider refused us at the last listing
  CMIOObjectID lastID_ = kCMIOObjectSystemObject;
};

void scheduledOutputArrived(const wire::ScheduledOutput& output) { System::shared().scheduledOutput(output); }

std::string uidOf(const wire::DeviceInfo& device) {
  if (!device.legacyID.empty()) return device.legacyID;
  return NSUUID::UUIDWithBytes(device.id)->UUIDString()->string();
}

bool inScope(const wire::StreamInfo& stream, CMIOObjectPropertyScope scope) {
  if (scope == kCMIODevicePropertyScopeOutput) return stream.direction == wire::Direction::sink;
  if (scope == kCMIODevicePropertyScopeInput) return stream.direction == wire::Direction::source;
  return scope == kCMIOObjectPropertyScopeGlobal;
}

// The property's value, as bytes (arrays of IDs) or as a string to hand out.
struct Value {
  std::vector<CMIOObjectID> ids;
  std::optional<std::string> string;
  std::optional<uint32_t> number;
};

OSStatus valueOf(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address, Value& value) {
  if (!address) return kCMIOHardwareIllegalOperationError;
  System& system = System::shared();
  if (objectID == kCMIOObjectSystemObject) {
    if (address->mSelector == kCMIOHardwarePropertyServiceRefusal) {
      value.string = system.refusal();
      return value.string ? 0 : kCMIOHardwareUnknownPropertyError;
    }
    if (address->mSelector != kCMIOHardwarePropertyDevices) return kCMIOHardwareUnknownPropertyError;
    value.ids = system.devices();
    return 0;
  }
  auto object = system.object(objectID);
  if (!object) return kCMIOHardwareBadObjectError;
  if (object->isDevice) {
    switch (address->mSelector) {
      case kCMIODevicePropertyDeviceUID:
        value.string = uidOf(object->info);
        return 0;
      case kCMIOObjectPropertyName:
        value.string = object->info.name;
        return 0;
      case kCMIODevicePropertyDeviceIsAlive:
        value.number = system.alive(objectID) ? 1 : 0;
        return 0;
      case kCMIODevicePropertyDeviceIsRunningSomewhere:
        system.devices();  // as of now
        if (auto fresh = system.object(objectID)) value.number = fresh->info.runningSomewhere;
        return 0;
      case kCMIODevicePropertyStreams:
        system.devices();  // stream IDs of this device, as now published
        if (auto fresh = system.object(objectID)) {
          for (CMIOStreamID streamID : fresh->streams) {
            auto stream = system.object(streamID);
            if (stream && inScope(stream->stream, address->mScope)) value.ids.push_back(streamID);
          }
        }
        return 0;
      default:
        return kCMIOHardwareUnknownPropertyError;
    }
  }
  switch (address->mSelector) {
    case kCMIOObjectPropertyName:
      value.string = object->stream.name;
      return 0;
    case kCMIOStreamPropertyDirection:
      value.number = static_cast<uint32_t>(object->stream.direction);
      return 0;
    default:
      return kCMIOHardwareUnknownPropertyError;
  }
}

}  // namespace

OSStatus CMIOObjectGetPropertyDataSize(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address, UInt32,
                                       const void*, UInt32* dataSize) {
  if (!dataSize) return kCMIOHardwareIllegalOperationError;
  Value value;
  OSStatus status = valueOf(objectID, address, value);
  if (status != 0) return status;
  if (value.string) {
    *dataSize = sizeof(CFStringRef);
  } else if (value.number) {
    *dataSize = sizeof(uint32_t);
  } else {
    *dataSize = static_cast<UInt32>(value.ids.size() * sizeof(CMIOObjectID));
  }
  return 0;
}

OSStatus CMIOObjectGetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address, UInt32,
                                   const void*, UInt32 dataSize, UInt32* dataUsed, void* data) {
  if (!dataUsed || (!data && dataSize > 0)) return kCMIOHardwareIllegalOperationError;
  *dataUsed = 0;
  Value value;
  OSStatus status = valueOf(objectID, address, value);
  if (status != 0) return status;
  if (value.string) {
    if (dataSize < sizeof(CFStringRef)) return kCMIOHardwareBadPropertySizeError;
    CFStringRef string = NSStr(*value.string).leak();  // the caller owns it
    std::memcpy(data, &string, sizeof string);
    *dataUsed = sizeof string;
  } else if (value.number) {
    if (dataSize < sizeof(uint32_t)) return kCMIOHardwareBadPropertySizeError;
    std::memcpy(data, &*value.number, sizeof(uint32_t));
    *dataUsed = sizeof(uint32_t);
  } else {
    // As many whole identifiers as fit.
    size_t count = std::min<size_t>(value.ids.size(), dataSize / sizeof(CMIOObjectID));
    if (count) std::memcpy(data, value.ids.data(), count * sizeof(CMIOObjectID));
    *dataUsed = static_cast<UInt32>(count * sizeof(CMIOObjectID));
  }
  return 0;
}

OSStatus CMIOObjectSetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address, UInt32,
                                   const void*, UInt32 dataSize, const void* data) {
  if (!address) return kCMIOHardwareIllegalOperationError;
  auto object = System::shared().object(objectID);
  if (!object) return kCMIOHardwareBadObjectError;
  if (address->mSelector != kCMIOStreamPropertyScheduledOutputNotificationProc || object->isDevice ||
      object->stream.direction != wire::Direction::sink) {
    return kCMIOHardwareUnknownPropertyError;
  }
  CMIOStreamScheduledOutputNotificationProcAndRefCon watcher{};
  if (!data || dataSize != sizeof watcher) return kCMIOHardwareBadPropertySizeError;
  std::memcpy(&watcher, data, sizeof watcher);
  auto connection = System::shared().withConnection(objectID).second;
  if (!connection || !connection->alive()) return kCMIOHardwareNotRunningError;
  // Recorded first, so an output that follows the answer at once is heard.
  System::shared().watchScheduledOutput(object->uuid, watcher);
  bool watch = watcher.scheduledOutputNotificationProc != nullptr;
  auto reply = connection->request(wire::WatchScheduledOutput{0, object->uuid, watch ? 1u : 0u});
  if (!reply) return kCMIOHardwareTimeoutError;
  if (reply->status != 0) System::shared().watchScheduledOutput(object->uuid, {});
  return reply->status;
}

OSStatus CMIOStreamCopyBufferQueue(CMIOStreamID streamID, CMIODeviceStreamQueueAlteredProc altered, void* refCon,
                                   CMSimpleQueueRef* queue) {
  if (!queue) return kCMIOHardwareIllegalOperationError;
  *queue = nullptr;
  auto [object, connection] = System::shared().withConnection(streamID);
  if (!object || object->isDevice) return kCMIOHardwareBadStreamError;
  if (!connection || !connection->alive()) return kCMIOHardwareNotRunningError;
  bool sink = object->stream.direction == wire::Direction::sink;
  int32_t capacity = kSourceQueueCapacity;
  if (sink) {
    auto reply = connection->request(wire::OpenSink{0, object->uuid});
    if (!reply) return kCMIOHardwareTimeoutError;
    if (reply->status != 0) return reply->status;
    capacity = static_cast<int32_t>(reply->value);
  }
  Ref<CMSimpleQueue> result = connection->queueFor(object->uuid, streamID, sink, capacity, altered, refCon);
  if (!result) return kCMIOHardwareUnspecifiedError;
  *queue = result.leak();
  return 0;
}

namespace {
template <class Request>
OSStatus startOrStop(CMIODeviceID deviceID, CMIOStreamID streamID) {
  auto device = System::shared().object(deviceID);
  auto stream = System::shared().object(streamID);
  if (!device || !device->isDevice) return kCMIOHardwareBadDeviceError;
  if (!stream || stream->isDevice || stream->device != deviceID) return kCMIOHardwareBadStreamError;
  constexpr bool start = std::is_same_v<Request, wire::StartStream>;
  if constexpr (!start) System::shared().started(stream->uuid, false);
  auto connection = System::shared().withConnection(streamID).second;
  if (!connection || !connection->alive()) return kCMIOHardwareNotRunningError;
  auto reply = connection->request(Request{0, stream->uuid});
  if constexpr (!start) connection->stopped(stream->uuid);
  if (!reply) return kCMIOHardwareTimeoutError;
  if (start && reply->status == 0) System::shared().started(stream->uuid, true);
  return reply->status;
}
}  // namespace

OSStatus CMIODeviceStartStream(CMIODeviceID deviceID, CMIOStreamID streamID) {
  return startOrStop<wire::StartStream>(deviceID, streamID);
}

OSStatus CMIODeviceStopStream(CMIODeviceID deviceID, CMIOStreamID streamID) {
  return startOrStop<wire::StopStream>(deviceID, streamID);
}

uint64_t CMIOStreamGetDroppedSampleCount(CMIOStreamID streamID) {
  auto object = System::shared().object(streamID);
  if (!object) return 0;
  return System::shared().dropped(object->uuid, object->connection.lock());
}

pid_t CMIODeviceGetProviderPID(CMIODeviceID deviceID) {
  auto [object, live] = System::shared().withConnection(deviceID);
  auto connection = object && object->isDevice ? live : nullptr;
  if (!connection || !connection->alive()) return 0;
  return cmio::runtime::providerOfSocket(connection->path());
}

void CMIOHardwareSetReplyTimeoutForTesting(std::chrono::milliseconds timeout) {
  gReplyTimeoutMs.store(timeout.count() > 0 ? timeout.count() : kDefaultReplyTimeout.count());
}

uint64_t CMIOHardwareGetReattachCount() { return gReattached.load(); }

void CMIOHardwareSetOutageBoundForTesting(std::chrono::milliseconds bound) {
  gOutageBoundMs.store(bound.count() > 0 ? bound.count() : kDefaultOutageBound.count());
}
