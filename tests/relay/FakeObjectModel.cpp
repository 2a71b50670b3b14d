/*
 * Stands in for the CoreMediaIO client: each C function answers from the one process-wide Model,
 * which install() replaces, and records what callers asked so tests can check it afterwards.
 * Device lists and stream lists follow the platform's two-step pattern, a size query and then a
 * read into the caller's buffer, with writeIDs truncating to whole identifiers. Each CFStringRef
 * handed out carries a reference the caller must release. The UID strings also have extra
 * references held in guards(), so a release too many lowers a count instead of freeing the string.
 */
#include "tests/relay/FakeObjectModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace fake_model {
namespace {

// Holds the extra references to each UID string; with the one in Device::uidString, a string that
// has no outstanding reads has exactly ownReferences.
std::vector<Ref<NSString>>& guards() {
  static std::vector<Ref<NSString>> strings;
  return strings;
}

Device* find(CMIOObjectID id) {
  for (auto& candidate : model().devices) {
    if (candidate.id == id) return &candidate;
  }
  return nullptr;
}

std::vector<CMIOObjectID> deviceIDs() {
  std::vector<CMIOObjectID> ids;
  for (const auto& candidate : model().devices) ids.push_back(candidate.id);
  return ids;
}

const std::vector<CMIOStreamID>* streams(const Device& device, CMIOObjectPropertyScope scope) {
  if (scope == kCMIODevicePropertyScopeOutput) return &device.sinks;
  if (scope == kCMIODevicePropertyScopeInput) return &device.sources;
  return nullptr;
}

UInt32 bytesOf(const std::vector<CMIOObjectID>& ids) { return static_cast<UInt32>(ids.size() * sizeof(CMIOObjectID)); }

// As many whole identifiers as fit, as the platform's model answers.
OSStatus writeIDs(const std::vector<CMIOObjectID>& ids, UInt32 dataSize, UInt32* dataUsed, void* data) {
  // Integer division keeps only whole identifiers: with 4-byte IDs and dataSize 10, count is 2 and
  // dataUsed is 8. A zero count never touches data, so a null buffer with size 0 is accepted.
  size_t count = std::min<size_t>(ids.size(), dataSize / sizeof(CMIOObjectID));
  if (count) std::memcpy(data, ids.data(), count * sizeof(CMIOObjectID));
  *dataUsed = static_cast<UInt32>(count * sizeof(CMIOObjectID));
  return kCMIOHardwareNoError;
}

}  // namespace

Model& model() {
  static Model instance;
  return instance;
}

void install(std::vector<Device> devices) {
  // A string released too often would now be freed while still referenced:
  // it is kept alive instead, and the test has already failed on its count.
  for (auto& guard : guards()) {
    // A count below ownReferences means a release too many; leak() gives up this guard's reference
    // without releasing it, so the string stays alive.
    if (guard->retainCount() < ownReferences) (void)guard.leak();
  }
  guards().clear();
  // A fresh Model resets every status, counter, recorded call and the held queue.
  model() = Model{};
  for (auto& entry : devices) {
    entry.uidString = NSStr(entry.uid);
    // Starting at 1 counts uidString itself, so each string ends with ownReferences references.
    for (long extra = 1; extra < ownReferences; ++extra) guards().push_back(entry.uidString);
  }
  // Moved in only after the loop, so the stored devices carry the uidString each was given.
  model().devices = std::move(devices);
}

Device& device(CMIOObjectID id) {
  if (Device* found = find(id)) return *found;
  ADD_FAILURE() << "no device " << id;
  // A shared placeholder lets a failed lookup return a reference and the test go on.
  static Device none;
  return none;
}

}  // namespace fake_model

using fake_model::model;

OSStatus CMIOObjectGetPropertyDataSize(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address, UInt32,
                                       const void*, UInt32* dataSize) {
  if (!address || !dataSize) return kCMIOHardwareIllegalOperationError;
  if (objectID == kCMIOObjectSystemObject) {
    if (address->mSelector != kCMIOHardwarePropertyDevices) return kCMIOHardwareUnknownPropertyError;
    *dataSize = model().reportedListSize = fake_model::bytesOf(fake_model::deviceIDs());
    return kCMIOHardwareNoError;
  }
  fake_model::Device* device = fake_model::find(objectID);
  if (!device) return kCMIOHardwareBadObjectError;
  if (address->mSelector == kCMIODevicePropertyDeviceUID) {
    *dataSize = device->uidSize.value_or(sizeof(CFStringRef));
    return kCMIOHardwareNoError;
  }
  if (address->mSelector == kCMIODevicePropertyStreams) {
    const auto* ids = fake_model::streams(*device, address->mScope);
    if (!ids) return kCMIOHardwareUnknownPropertyError;
    *dataSize = fake_model::bytesOf(*ids);
    return kCMIOHardwareNoError;
  }
  // The alive property exists only while model().alive is set; otherwise it is unknown, here and
  // in the read.
  if (address->mSelector == kCMIODevicePropertyDeviceIsAlive && model().alive) {
    *dataSize = sizeof(uint32_t);
    return kCMIOHardwareNoError;
  }
  return kCMIOHardwareUnknownPropertyError;
}

OSStatus CMIOObjectGetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address, UInt32,
                                   const void*, UInt32 dataSize, UInt32* dataUsed, void* data) {
  // data may be null only when no room is offered.
  if (!address || !dataUsed || (!data && dataSize > 0)) return kCMIOHardwareIllegalOperationError;
  *dataUsed = 0;
  if (objectID == kCMIOObjectSystemObject) {
    if (address->mSelector == kCMIOHardwarePropertyServiceRefusal && model().serviceRefusal) {
      if (dataSize < sizeof(CFStringRef)) return kCMIOHardwareBadPropertySizeError;
      // A new string on every read, whose one reference leak() passes to the caller.
      CFStringRef string = NSStr(*model().serviceRefusal).leak();  // the caller's reference
      std::memcpy(data, &string, sizeof string);
      *dataUsed = sizeof string;
      return kCMIOHardwareNoError;
    }
    if (address->mSelector != kCMIOHardwarePropertyDevices) return kCMIOHardwareUnknownPropertyError;
    model().requestedListSize = dataSize;
    return fake_model::writeIDs(model().devicesAtRead.value_or(fake_model::deviceIDs()), dataSize, dataUsed, data);
  }
  fake_model::Device* device = fake_model::find(objectID);
  if (!device) return kCMIOHardwareBadObjectError;
  if (address->mSelector == kCMIODevicePropertyDeviceUID) {
    UInt32 delivered = device->uidDelivered.value_or(sizeof(CFStringRef));
    if (dataSize < delivered) return kCMIOHardwareBadPropertySizeError;
    // Any other delivered size fills the buffer with bytes that are not a string reference and
    // leaves uidReads unchanged.
    if (delivered == sizeof(CFStringRef)) {
      // The copy adds a reference that leak() hands over; once the caller releases it, the count
      // is back to ownReferences.
      CFStringRef string = Ref<NSString>(device->uidString).leak();  // the caller's reference
      std::memcpy(data, &string, sizeof string);
      ++device->uidReads;
    } else {
      std::memset(data, 0x41, delivered);  // not a string reference
    }
    *dataUsed = delivered;
    return kCMIOHardwareNoError;
  }
  if (address->mSelector == kCMIODevicePropertyStreams) {
    const auto* ids = fake_model::streams(*device, address->mScope);
    if (!ids) return kCMIOHardwareUnknownPropertyError;
    return fake_model::writeIDs(*ids, dataSize, dataUsed, data);
  }
  if (address->mSelector == kCMIODevicePropertyDeviceIsAlive && model().alive) {
    if (dataSize < sizeof(uint32_t)) return kCMIOHardwareBadPropertySizeError;
    ++model().aliveReads;
    std::memcpy(data, &*model().alive, sizeof(uint32_t));
    *dataUsed = sizeof(uint32_t);
    return kCMIOHardwareNoError;
  }
  return kCMIOHardwareUnknownPropertyError;
}

OSStatus CMIOStreamCopyBufferQueue(CMIOStreamID streamID, CMIODeviceStreamQueueAlteredProc, void*,
                                   CMSimpleQueueRef* queue) {
  if (!queue) return kCMIOHardwareIllegalOperationError;
  *queue = nullptr;
  model().queuesCopied.push_back(streamID);
  // The stream ID is recorded before any failure, so failed copies show in queuesCopied too.
  if (model().copyQueueStatus != kCMIOHardwareNoError) return model().copyQueueStatus;
  if (model().copyQueueGivesNothing) return kCMIOHardwareNoError;
  CMSimpleQueueRef made = nullptr;
  if (CMSimpleQueueCreate(kCFAllocatorDefault, model().queueCapacity, &made) != noErr) {
    return kCMIOHardwareUnspecifiedError;
  }
  // The model keeps its own reference, so a test can inspect the queue after the caller has
  // released it.
  model().queue = Ref<CMSimpleQueue>::adopt(made);
  *queue = Ref<CMSimpleQueue>(model().queue).leak();  // the caller's reference
  return kCMIOHardwareNoError;
}

OSStatus CMIODeviceStartStream(CMIODeviceID, CMIOStreamID streamID) {
  // Every start is recorded, even when startStatus makes it fail.
  model().starts.push_back(streamID);
  return model().startStatus;
}

OSStatus CMIODeviceStopStream(CMIODeviceID, CMIOStreamID streamID) {
  model().stops.push_back(streamID);
  return kCMIOHardwareNoError;
}

uint64_t CMIOStreamGetDroppedSampleCount(CMIOStreamID) { return 0; }

pid_t CMIODeviceGetProviderPID(CMIODeviceID) { return 0; }
