/*
 * Maps CMIO object IDs to the devices and streams of provider processes, with one
 * ProviderConnection per live provider socket, all guarded by mutex_. devices() is the refresh
 * path: it drops dead or unlisted connections, opens new ones, asks each for its devices and gives
 * every UUID a lasting ID. When a device shows up on a different connection after a loss, it hands
 * over the parked queues, restarts started streams and registers output watchers again there.
 * closed() parks a closing connection's queues, stamps its devices lost and starts one detached
 * watch() thread. That thread polls for new sockets until no lost device is still within the
 * outage bound.
 */
#include "platform/camerasystem/client/ObjectRegistry.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/camerasystem/transport/Runtime.h"
#include "platform/os/Log.h"
#include "platform/os/os.h"

namespace cmio::client {
namespace {

// How long a device whose provider went away is waited for, and how often
// the runtime directory is looked at meanwhile.
constexpr std::chrono::milliseconds kDefaultOutageBound = std::chrono::seconds(10);
// Stored as milliseconds in an atomic, so the test setter and the watcher thread can share it
// without the registry's lock.
std::atomic<int64_t> gOutageBoundMs{kDefaultOutageBound.count()};
// Devices of this process that came back on a new provider connection: a
// reader or producer carries on through it unnoticed, so it is counted.
std::atomic<uint64_t> gReattached{0};
std::chrono::milliseconds outageBound() { return std::chrono::milliseconds(gOutageBoundMs.load()); }
constexpr std::chrono::milliseconds kWatchInterval{50};
// The longest wait for a provider being started again: past a supervisor's
// longest backoff (8 s) and a start.
constexpr std::chrono::milliseconds kRestartWait = std::chrono::seconds(12);

// Whether a device lost at `lostAt` is still within the outage bound at `now`
// (both os::monotonicNanos, so an injected clock reaches the watcher).
bool withinOutage(uint64_t lostAt, uint64_t now) {
  // With the default 10 s bound (10,000,000,000 ns), a loss at 5e9 checked at 12e9 gives 7e9,
  // which is within the bound. If now were earlier than lostAt, the unsigned difference would wrap
  // to a huge value and the device would count as outside the bound.
  auto bound = static_cast<uint64_t>(std::chrono::nanoseconds(outageBound()).count());
  return now - lostAt < bound;
}

}  // namespace

void setOutageBound(std::chrono::milliseconds bound) {
  // A zero or negative bound falls back to the default, so setOutageBound(0ms) gives 10 s rather
  // than an outage that ends at once.
  gOutageBoundMs.store(bound.count() > 0 ? bound.count() : kDefaultOutageBound.count());
}

uint64_t reattachCount() { return gReattached.load(); }

void ObjectRegistry::watchScheduledOutput(const UUIDBytes& stream,
                                          CMIOStreamScheduledOutputNotificationProcAndRefCon watcher) {
  std::lock_guard lock(mutex_);
  // Each stream has at most one watcher: setting one again overwrites it, and a null procedure
  // removes it.
  if (watcher.scheduledOutputNotificationProc) {
    outputWatchers_[stream] = watcher;
  } else {
    outputWatchers_.erase(stream);
  }
}

ObjectRegistry& ObjectRegistry::shared() {
  // Allocated on the heap and never deleted, so it stays usable by the detached watch() thread for
  // the whole life of the process.
  static auto* registry = new ObjectRegistry;
  return *registry;
}

std::vector<CMIODeviceID> ObjectRegistry::devices() {
  // refresh_ is held for the whole refresh, including the restart wait and every provider request,
  // so concurrent refreshes run one after another. mutex_ is taken only in short sections, so
  // lookups do not wait on replies.
  std::lock_guard refreshing(refresh_);
  // A provider being started again is waited for, for a while, rather than
  // reported missing: a host told "not installed" offers to install it.
  for (auto until = std::chrono::steady_clock::now() + kRestartWait;
       runtime::restartAnnounced() && std::chrono::steady_clock::now() < until;) {
    // Polls every 50 ms while a restart is announced, for at most kRestartWait (12 s), and then
    // goes on with whatever sockets are live.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<std::string> live = runtime::liveProviderSockets();
  std::vector<std::shared_ptr<ProviderConnection>> connections;
  {
    std::lock_guard lock(mutex_);
    refusal_.reset();
    // A connection is dropped when it is no longer alive or when its socket path is no longer
    // listed as live.
    std::erase_if(connections_, [&](const auto& connection) {
      return !connection->alive() || std::find(live.begin(), live.end(), connection->path()) == live.end();
    });
    for (const auto& path : live) {
      bool known = std::any_of(connections_.begin(), connections_.end(),
                               [&](const auto& connection) { return connection->path() == path; });
      if (!known) {
        std::string refused;
        // Both handlers capture this and run on the connection's side; closed() and
        // scheduledOutput() take mutex_ themselves.
        ProviderConnection::Events events{[this](ProviderConnection& gone) { closed(gone); },
                                          [this](const wire::ScheduledOutput& output) { scheduledOutput(output); }};
        auto connection = ProviderConnection::open(path, std::move(events), &refused);
        if (connection) connections_.push_back(connection);
        if (!refused.empty() && !refusal_) refusal_ = refused;
      }
    }
    // Copied so the ListDevices requests below run without mutex_ held.
    connections = connections_;
  }
  std::vector<CMIODeviceID> ids;
  for (const auto& connection : connections) {
    auto reply = connection->request(wire::ListDevices{});
    // A provider that does not answer is skipped: its devices keep their old entries but are left
    // out of the IDs returned.
    if (!reply) continue;
    std::vector<std::pair<UUIDBytes, bool>> restart;  // stream, is a sink
    std::vector<UUIDBytes> rewatch;                     // sink streams whose scheduled outputs are heard
    {
      std::lock_guard lock(mutex_);
      for (const auto& device : reply->devices) {
        // idFor reuses the ID already given to this UUID, so a device keeps its CMIO ID across
        // reconnections.
        CMIODeviceID id = idFor(device.id, true, 0);
        ObjectEntry& entry = objects_[id];
        // moved is also true for a device seen for the first time, whose empty weak pointer never
        // equals a connection. Only an earlier loss stamp turns that into a counted reattach.
        bool moved = entry.connection.lock() != connection;
        if (moved && entry.lostAt) {
          gReattached.fetch_add(1);
          os::logNotice(kLogName, "device \"" + device.name + "\" is back: reattached to " + connection->path());
        }
        entry.connection = connection;
        entry.info = device;
        // Clearing the stamp makes alive() report true again and lets watch() stop once no other
        // device is waiting.
        entry.lostAt.reset();
        std::vector<CMIOStreamID> streams;
        for (const auto& stream : device.streams) {
          CMIOStreamID streamID = idFor(stream.id, false, id);
          objects_[streamID].connection = connection;
          objects_[streamID].stream = stream;
          streams.push_back(streamID);
          // Queues, started streams and watchers are carried over only when the device changed
          // connection.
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
    // Run after mutex_ is released, since each is a blocking request to the provider.
    for (const auto& [stream, sink] : restart) restartStream(*connection, stream, sink);
    for (const auto& stream : rewatch) watchAgain(*connection, stream);
  }
  return ids;
}

// Called for each ScheduledOutput the provider sends. The watcher is copied under the lock and
// called after the lock is released, so the callback may call back into the registry without
// deadlocking on mutex_.
void ObjectRegistry::scheduledOutput(const wire::ScheduledOutput& output) {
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

std::optional<ObjectEntry> ObjectRegistry::object(CMIOObjectID id) {
  std::lock_guard lock(mutex_);
  auto found = objects_.find(id);
  if (found == objects_.end()) return std::nullopt;
  // Returns a copy, so later refreshes do not change it; callers that refresh must look the object
  // up again.
  return found->second;
}

std::pair<std::optional<ObjectEntry>, std::shared_ptr<ProviderConnection>> ObjectRegistry::withConnection(CMIOObjectID id) {
  auto entry = object(id);
  auto connection = entry ? entry->connection.lock() : nullptr;
  // Only a connection that is both dead and dismissed triggers a refresh. Its provider serves on,
  // and devices() drops the dead connection and finds the new one.
  if (connection && !connection->alive() && connection->dismissed()) {
    devices();
    entry = object(id);
    connection = entry ? entry->connection.lock() : nullptr;
  }
  return {entry, connection};
}

std::optional<std::string> ObjectRegistry::refusal() {
  std::lock_guard lock(mutex_);
  return refusal_;
}

bool ObjectRegistry::alive(CMIODeviceID id) {
  std::lock_guard lock(mutex_);
  auto found = objects_.find(id);
  if (found == objects_.end()) return false;
  const auto& lostAt = found->second.lostAt;
  // A device that was never lost counts as alive, and so does one lost less than the outage bound
  // ago; an unknown ID counts as not alive.
  return !lostAt || withinOutage(*lostAt, os::monotonicNanos());
}

void ObjectRegistry::started(const UUIDBytes& stream, bool running) {
  std::lock_guard lock(mutex_);
  if (running) {
    started_.insert(stream);
  } else {
    started_.erase(stream);
  }
}

uint64_t ObjectRegistry::dropped(const UUIDBytes& stream, const std::shared_ptr<ProviderConnection>& connection) {
  std::lock_guard lock(mutex_);
  auto parked = parked_.find(stream);
  // A parked queue's count wins, so drops are still reported while the stream has no connection.
  if (parked != parked_.end()) return parked->second.dropped;
  return connection ? connection->dropped(stream) : 0;
}

CMIOObjectID ObjectRegistry::idFor(const UUIDBytes& uuid, bool isDevice, CMIODeviceID device) {
  // The scan matches both the UUID and the kind, so a device and a stream with the same UUID bytes
  // get separate IDs. New IDs come from ++lastID_ and are never reused.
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

void ObjectRegistry::closed(ProviderConnection& gone) {
  auto queues = gone.takeQueues();
  std::lock_guard lock(mutex_);
  // Queues are parked by stream UUID until a later devices() hands them to the device's new
  // connection.
  for (auto& [stream, queue] : queues) parked_[stream] = std::move(queue);
  // The provider serves on; the queues move to the next connection.
  if (gone.dismissed()) return;
  // Its socket closes when its thread lets go, not at the next discovery.
  std::erase_if(connections_, [&](const auto& connection) { return connection.get() == &gone; });
  bool lost = false;
  for (auto& [id, entry] : objects_) {
    // Only devices not already stamped get a stamp, so lostAt keeps the time of the first loss.
    if (!entry.isDevice || entry.lostAt || entry.connection.lock().get() != &gone) continue;
    entry.lostAt = os::monotonicNanos();
    lost = true;
  }
  // watching_ is read and set under mutex_, so at most one watcher thread runs at a time.
  if (lost && !watching_) {
    watching_ = true;
    std::thread([this] { watch(); }).detach();
  }
}

void ObjectRegistry::watch() {
  for (;;) {
    std::this_thread::sleep_for(kWatchInterval);
    bool fresh = false;
    std::vector<std::string> live = runtime::liveProviderSockets();
    {
      std::lock_guard lock(mutex_);
      uint64_t now = os::monotonicNanos();
      // The loop ends once no stamped device is within the bound, either because each one
      // reattached (its stamp was cleared) or because its time ran out.
      bool waiting = std::any_of(objects_.begin(), objects_.end(), [&](const auto& object) {
        return object.second.lostAt && withinOutage(*object.second.lostAt, now);
      });
      if (!waiting) {
        watching_ = false;
        return;
      }
      for (const auto& path : live) {
        // fresh is set when a listed socket has no live connection yet, which is what a restarted
        // provider looks like.
        fresh = fresh || std::none_of(connections_.begin(), connections_.end(), [&](const auto& connection) {
                  return connection->path() == path && connection->alive();
                });
      }
    }
    // Called outside mutex_, since devices() takes refresh_ and then mutex_ itself.
    if (fresh) devices();
  }
}

void ObjectRegistry::restartStream(ProviderConnection& connection, const UUIDBytes& stream, bool sink) {
  std::optional<wire::Reply> reply;
  // A sink must be opened before it can start, so StartStream is sent only when OpenSink succeeds;
  // a source is started directly.
  if (sink) reply = connection.request(wire::OpenSink{0, stream});
  if (!sink || (reply && reply->status == 0)) reply = connection.request(wire::StartStream{0, stream});
  // A failed restart is only logged: started_ still holds the stream, so a later reattach tries
  // again.
  if (!reply || reply->status != 0) {
    os::logRefusal(kLogName, connection.path() + ": a stream could not be started again after the provider came back");
  }
}

void ObjectRegistry::watchAgain(ProviderConnection& connection, const UUIDBytes& stream) {
  auto reply = connection.request(wire::WatchScheduledOutput{0, stream, 1});
  if (!reply || reply->status != 0) {
    os::logRefusal(kLogName,
                   connection.path() + ": scheduled outputs could not be watched again after the provider came back");
  }
}

}  // namespace cmio::client
