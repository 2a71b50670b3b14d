// The object model's C interface (CMIOHardware.h) over the registry: each
// call finds its object there and, where it needs the provider, asks it on
// the object's connection. A property read of the device list, of a
// device's streams or of whether it runs somewhere lists the devices again,
// as of now. Thread rule: any thread; calls that ask a provider block, at
// most the reply timeout.
#include "platform/cmio/CMIOHardware.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/camerasystem/client/ObjectRegistry.h"
#include "platform/camerasystem/transport/Runtime.h"

namespace {

namespace wire = cmio::wire;
using cmio::client::ObjectRegistry;

// Only source streams use this capacity; a sink's queue capacity comes from the value in the
// provider's reply to OpenSink.
constexpr int32_t kSourceQueueCapacity = 30;  // one second of frames for a reader

// A non-empty legacyID takes precedence; otherwise the UID is the UUID string of the device's id
// bytes.
std::string uidOf(const wire::DeviceInfo& device) {
  if (!device.legacyID.empty()) return device.legacyID;
  return NSUUID::UUIDWithBytes(device.id)->UUIDString()->string();
}

// Any scope other than output, input or global selects no stream, so a Streams read with such a
// scope returns an empty list with status 0.
bool inScope(const wire::StreamInfo& stream, CMIOObjectPropertyScope scope) {
  if (scope == kCMIODevicePropertyScopeOutput) return stream.direction == wire::Direction::sink;
  if (scope == kCMIODevicePropertyScopeInput) return stream.direction == wire::Direction::source;
  return scope == kCMIOObjectPropertyScopeGlobal;
}

// The property's value, as bytes (arrays of IDs) or as a string to hand out.
struct Value {
  // valueOf sets at most one of string and number. The size and data calls check string first,
  // then number, and otherwise answer with ids, so an empty ids reads as an empty array.
  std::vector<CMIOObjectID> ids;
  std::optional<std::string> string;
  std::optional<uint32_t> number;
};

// Shared by the size and data calls and evaluated afresh by each, so the device list can change
// between them; the data call copies only the whole IDs that fit.
OSStatus valueOf(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address, Value& value) {
  if (!address) return kCMIOHardwareIllegalOperationError;
  ObjectRegistry& system = ObjectRegistry::shared();
  if (objectID == kCMIOObjectSystemObject) {
    if (address->mSelector == kCMIOHardwarePropertyServiceRefusal) {
      // The text comes from the last refresh. Before any refresh, or when no open was refused, the
      // property reads as unknown rather than empty.
      value.string = system.refusal();
      return value.string ? 0 : kCMIOHardwareUnknownPropertyError;
    }
    if (address->mSelector != kCMIOHardwarePropertyDevices) return kCMIOHardwareUnknownPropertyError;
    // devices() refreshes connections and asks each provider, so this blocks for at most the reply
    // timeout per provider.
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
        // Called for its side effect only. The copy in object predates the refresh, so it is
        // looked up again; if that lookup failed, no number would be set and the answer would fall
        // to an empty ID array.
        system.devices();  // as of now
        if (auto fresh = system.object(objectID)) value.number = fresh->info.runningSomewhere;
        return 0;
      case kCMIODevicePropertyStreams:
        system.devices();  // stream IDs of this device, as now published
        if (auto fresh = system.object(objectID)) {
          for (CMIOStreamID streamID : fresh->streams) {
            auto stream = system.object(streamID);
            // Streams are filtered by the requested scope; for example, input scope keeps only
            // source streams.
            if (stream && inScope(stream->stream, address->mScope)) value.ids.push_back(streamID);
          }
        }
        return 0;
      default:
        return kCMIOHardwareUnknownPropertyError;
    }
  }
  // Any object that is not a device is a stream.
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
  // A string reports the size of a CFStringRef and not its length, since the data call hands out a
  // string reference.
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
  // data may be null only when dataSize is 0, and then nothing is copied: strings and numbers fail
  // their size checks, and the ID branch copies zero identifiers.
  if (!dataUsed || (!data && dataSize > 0)) return kCMIOHardwareIllegalOperationError;
  *dataUsed = 0;
  Value value;
  OSStatus status = valueOf(objectID, address, value);
  if (status != 0) return status;
  if (value.string) {
    if (dataSize < sizeof(CFStringRef)) return kCMIOHardwareBadPropertySizeError;
    // leak() hands the reference to the caller, who must release it.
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
    // A dataSize that holds two and a half identifiers copies two, and dataUsed reports the bytes
    // of two.
    if (count) std::memcpy(data, value.ids.data(), count * sizeof(CMIOObjectID));
    *dataUsed = static_cast<UInt32>(count * sizeof(CMIOObjectID));
  }
  return 0;
}

OSStatus CMIOObjectSetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address, UInt32,
                                   const void*, UInt32 dataSize, const void* data) {
  if (!address) return kCMIOHardwareIllegalOperationError;
  auto object = ObjectRegistry::shared().object(objectID);
  if (!object) return kCMIOHardwareBadObjectError;
  // Only the scheduled-output notification procedure of a sink stream can be set; every other
  // property is unknown here.
  if (address->mSelector != kCMIOStreamPropertyScheduledOutputNotificationProc || object->isDevice ||
      object->stream.direction != wire::Direction::sink) {
    return kCMIOHardwareUnknownPropertyError;
  }
  CMIOStreamScheduledOutputNotificationProcAndRefCon watcher{};
  if (!data || dataSize != sizeof watcher) return kCMIOHardwareBadPropertySizeError;
  std::memcpy(&watcher, data, sizeof watcher);
  // withConnection may refresh the device list first, when the stream's connection is dead and
  // dismissed.
  auto connection = ObjectRegistry::shared().withConnection(objectID).second;
  if (!connection || !connection->alive()) return kCMIOHardwareNotRunningError;
  // Recorded first, so an output that follows the answer at once is heard.
  ObjectRegistry::shared().watchScheduledOutput(object->uuid, watcher);
  // A null procedure means stop watching; the local record was already erased by the call above.
  bool watch = watcher.scheduledOutputNotificationProc != nullptr;
  auto reply = connection->request(wire::WatchScheduledOutput{0, object->uuid, watch ? 1u : 0u});
  if (!reply) return kCMIOHardwareTimeoutError;
  // A refused request clears the local record, so no callbacks arrive. A timeout returns before
  // this line and leaves the watcher recorded.
  if (reply->status != 0) ObjectRegistry::shared().watchScheduledOutput(object->uuid, {});
  return reply->status;
}

OSStatus CMIOStreamCopyBufferQueue(CMIOStreamID streamID, CMIODeviceStreamQueueAlteredProc altered, void* refCon,
                                   CMSimpleQueueRef* queue) {
  if (!queue) return kCMIOHardwareIllegalOperationError;
  *queue = nullptr;
  auto [object, connection] = ObjectRegistry::shared().withConnection(streamID);
  if (!object || object->isDevice) return kCMIOHardwareBadStreamError;
  if (!connection || !connection->alive()) return kCMIOHardwareNotRunningError;
  bool sink = object->stream.direction == wire::Direction::sink;
  int32_t capacity = kSourceQueueCapacity;
  // A sink is opened with the provider first, and its capacity is the provider's reply value; a
  // source keeps kSourceQueueCapacity.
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
  auto device = ObjectRegistry::shared().object(deviceID);
  auto stream = ObjectRegistry::shared().object(streamID);
  if (!device || !device->isDevice) return kCMIOHardwareBadDeviceError;
  // The stream must belong to the given device, or the call fails as a bad stream.
  if (!stream || stream->isDevice || stream->device != deviceID) return kCMIOHardwareBadStreamError;
  constexpr bool start = std::is_same_v<Request, wire::StartStream>;
  // A stop clears the started mark before asking the provider, so a later reattach does not
  // restart the stream even if this request fails or times out.
  if constexpr (!start) ObjectRegistry::shared().started(stream->uuid, false);
  auto connection = ObjectRegistry::shared().withConnection(streamID).second;
  if (!connection || !connection->alive()) return kCMIOHardwareNotRunningError;
  auto reply = connection->request(Request{0, stream->uuid});
  // Called whether or not a reply came back.
  if constexpr (!start) connection->stopped(stream->uuid);
  if (!reply) return kCMIOHardwareTimeoutError;
  // Only a start the provider acknowledged with status 0 is recorded, and only recorded streams
  // are restarted when the device reattaches.
  if (start && reply->status == 0) ObjectRegistry::shared().started(stream->uuid, true);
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
  auto object = ObjectRegistry::shared().object(streamID);
  if (!object) return 0;
  // The weak connection may already be gone; a parked queue's count still answers in that case.
  return ObjectRegistry::shared().dropped(object->uuid, object->connection.lock());
}

pid_t CMIODeviceGetProviderPID(CMIODeviceID deviceID) {
  auto [object, live] = ObjectRegistry::shared().withConnection(deviceID);
  // Only devices have a provider PID here; a stream ID yields 0, as does a dead connection.
  auto connection = object && object->isDevice ? live : nullptr;
  if (!connection || !connection->alive()) return 0;
  return cmio::runtime::providerOfSocket(connection->path());
}

void CMIOHardwareSetReplyTimeoutForTesting(std::chrono::milliseconds timeout) {
  cmio::client::setReplyTimeout(timeout);
}

uint64_t CMIOHardwareGetReattachCount() { return cmio::client::reattachCount(); }

void CMIOHardwareSetOutageBoundForTesting(std::chrono::milliseconds bound) { cmio::client::setOutageBound(bound); }
