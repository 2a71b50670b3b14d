/*
 * Finds the relay's camera among the CoreMediaIO devices, and its streams. property reads a
 * property's raw bytes and identifiers reads them as object IDs. deviceWithUID walks the system
 * object's devices and compares each one's UID string with the wanted one, and device applies that
 * to the relay's own UID. The stream lookups read a device's output or input streams the same way.
 */
#include "relay/Discovery.h"

#include <cstring>

#include "common/Constants.h"

namespace orvanta::relay {
namespace {

std::vector<CMIOObjectID> identifiers(const std::optional<std::vector<uint8_t>>& value) {
  std::vector<CMIOObjectID> ids;
  if (!value) return ids;
  // Only whole IDs are kept: with 4-byte IDs, 10 bytes give 2 IDs and the last 2 bytes are
  // dropped.
  ids.resize(value->size() / sizeof(CMIOObjectID));
  if (!ids.empty()) std::memcpy(ids.data(), value->data(), ids.size() * sizeof(CMIOObjectID));
  return ids;
}

}  // namespace

std::optional<std::vector<uint8_t>> property(CMIOObjectID object, CMIOObjectPropertySelector selector,
                                             CMIOObjectPropertyScope scope) {
  CMIOObjectPropertyAddress address{selector, scope, kCMIOObjectPropertyElementMain};
  UInt32 size = 0;
  // A failed size query, or a size over maxPropertyBytes, yields nothing before any buffer is
  // allocated.
  if (CMIOObjectGetPropertyDataSize(object, &address, 0, nullptr, &size) != 0 || size > maxPropertyBytes) {
    return std::nullopt;
  }
  std::vector<uint8_t> buffer(size, 0);
  UInt32 used = 0;
  if (CMIOObjectGetPropertyData(object, &address, 0, nullptr, size, &used, buffer.data()) != 0) return std::nullopt;
  return buffer;
}

CMIODeviceID device() { return deviceWithUID(deviceUID); }

CMIODeviceID deviceWithUID(const char* wanted) {
  for (CMIOObjectID candidate :
       identifiers(property(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal))) {
    auto uid = property(candidate, kCMIODevicePropertyDeviceUID, kCMIOObjectPropertyScopeGlobal);
    // Only a value exactly the size of one CFStringRef is read as a string reference.
    if (!uid || uid->size() != sizeof(CFStringRef)) continue;
    CFStringRef string = nullptr;
    std::memcpy(&string, uid->data(), sizeof string);
    if (!string) continue;
    bool matches = string->string() == wanted;
    CFRelease(string);
    if (matches) return candidate;
  }
  return kCMIOObjectUnknown;
}

CMIOStreamID findSinkStream(CMIODeviceID device) {
  auto streams = identifiers(property(device, kCMIODevicePropertyStreams, kCMIODevicePropertyScopeOutput));
  return streams.empty() ? kCMIOObjectUnknown : streams.front();
}

CMIOStreamID findSourceStream(CMIODeviceID device) {
  auto streams = identifiers(property(device, kCMIODevicePropertyStreams, kCMIODevicePropertyScopeInput));
  return streams.empty() ? kCMIOObjectUnknown : streams.front();
}

}  // namespace orvanta::relay
