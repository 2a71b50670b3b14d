// The object model's registry: the process's view of the camera system.
// Objects (the system object, devices, streams) are known by their UUIDs,
// so a provider that comes back with the same device is the same device
// here: its IDs, queues and started streams carry over to its new
// connection, and a watcher thread looks for providers that went away.
// Thread rule: every public method may be called from any thread; those
// that list or reconnect block on the providers.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/camerasystem/client/ProviderConnection.h"

namespace cmio::client {

// How long a device whose provider went away is waited for; zero restores
// the default (10 s).
void setOutageBound(std::chrono::milliseconds bound);
// Devices of this process that came back on a new provider connection.
uint64_t reattachCount();

struct ObjectEntry {
  std::weak_ptr<ProviderConnection> connection;  // the provider's current connection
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
class ObjectRegistry {
 public:
  static ObjectRegistry& shared();

  // Connects to new providers, forgets gone ones, lists every device again
  // and reattaches devices that came back. Any thread; blocks on providers.
  std::vector<CMIODeviceID> devices();

  // Records the proc that hears of a sink stream's scheduled outputs (none:
  // forgets it), to tell a provider that comes back. Any thread.
  void watchScheduledOutput(const UUIDBytes& stream, CMIOStreamScheduledOutputNotificationProcAndRefCon watcher);

  // On a connection's thread.
  void scheduledOutput(const wire::ScheduledOutput& output);

  std::optional<ObjectEntry> object(CMIOObjectID id);

  // The object and its provider's live connection. A connection the
  // provider closed for want of use is made again first, so that a client
  // that sat idle goes on as if it had never been closed. Any thread; blocks
  // on the provider when it connects again.
  std::pair<std::optional<ObjectEntry>, std::shared_ptr<ProviderConnection>> withConnection(CMIOObjectID id);

  // Why a provider refused this process at the last listing, if one did. Any thread.
  std::optional<std::string> refusal();

  // Whether the device serves, or went away less than the outage bound ago.
  // Any thread; no system call.
  bool alive(CMIODeviceID id);

  // Records a start or stop of this process's, to repeat on a new connection. Any thread.
  void started(const UUIDBytes& stream, bool running);

  // What a stream lost, parked or not. Any thread.
  uint64_t dropped(const UUIDBytes& stream, const std::shared_ptr<ProviderConnection>& connection);

 private:
  CMIOObjectID idFor(const UUIDBytes& uuid, bool isDevice, CMIODeviceID device);

  // On the dead connection's thread: its queues wait here for the provider
  // to come back, and the watcher looks for it.
  void closed(ProviderConnection& gone);

  // One thread while devices are away: a directory listing and lock probes
  // every interval; a provider not yet connected gets a full refresh.
  void watch();

  // A stream this process had started runs again on the provider's new connection.
  static void restartStream(ProviderConnection& connection, const UUIDBytes& stream, bool sink);

  // A sink stream whose scheduled outputs this process hears of is watched
  // again on a provider's new connection.
  static void watchAgain(ProviderConnection& connection, const UUIDBytes& stream);

  std::mutex refresh_;  // one refresh at a time, so a device is reattached once
  std::mutex mutex_;
  std::vector<std::shared_ptr<ProviderConnection>> connections_;
  std::map<CMIOObjectID, ObjectEntry> objects_;
  std::map<UUIDBytes, StreamQueue> parked_;  // queues of streams whose provider is away
  std::set<UUIDBytes> started_;              // streams this process started and did not stop
  std::map<UUIDBytes, CMIOStreamScheduledOutputNotificationProcAndRefCon> outputWatchers_;
  bool watching_ = false;
  std::optional<std::string> refusal_;  // why a provider refused us at the last listing
  CMIOObjectID lastID_ = kCMIOObjectSystemObject;
};

}  // namespace cmio::client
