/*
 * Finds the camera and its streams by reading CoreMediaIO object properties as raw bytes. The
 * system object's device list is reinterpreted as IDs, each device's UID is read and compared, and
 * streams are taken as the first of the input or output scope. Service refusal and liveness are
 * read as single fixed-size values. Nothing is cached, so every call queries the object model
 * again.
 */
#include "common/Discovery.h"

#include <cstring>
#include <string>

#include "common/Constants.h"

namespace orvanta {
namespace {

// Reinterprets the bytes as IDs, dropping a trailing partial one: 10 bytes of 4-byte IDs give 2. A
// missing value gives an empty list.
std::vector<CMIOObjectID> identifiers(const std::optional<std::vector<uint8_t>>& value) {
  std::vector<CMIOObjectID> ids;
  if (!value) return ids;
  ids.resize(value->size() / sizeof(CMIOObjectID));
  // memcpy rather than a pointer cast, since the byte buffer need not be aligned for IDs.
  if (!ids.empty()) std::memcpy(ids.data(), value->data(), ids.size() * sizeof(CMIOObjectID));
  return ids;
}

// The device's UID: exactly one string reference, reported and delivered,
// or nothing. The string is the caller's, so it is released here.
std::optional<std::string> uidOf(CMIOObjectID device) {
  CMIOObjectPropertyAddress address{kCMIODevicePropertyDeviceUID, kCMIOObjectPropertyScopeGlobal,
                                    kCMIOObjectPropertyElementMain};
  UInt32 size = 0;
  // A wrong size is refused before the read, so no string is handed out for it.
  if (CMIOObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != 0 || size != sizeof(CFStringRef)) {
    return std::nullopt;
  }
  CFStringRef string = nullptr;
  UInt32 used = 0;
  if (CMIOObjectGetPropertyData(device, &address, 0, nullptr, sizeof string, &used, &string) != 0 ||
      used != sizeof string || !string) {
    return std::nullopt;  // fewer bytes are no reference at all
  }
  // The text is copied out before the reference is released.
  std::string text = string->string();
  CFRelease(string);
  return text;
}

}  // namespace

std::optional<std::vector<uint8_t>> property(CMIOObjectID object, CMIOObjectPropertySelector selector,
                                             CMIOObjectPropertyScope scope) {
  CMIOObjectPropertyAddress address{selector, scope, kCMIOObjectPropertyElementMain};
  UInt32 size = 0;
  // The size is checked before anything is allocated, so an oversized report never makes a buffer.
  // A size of zero gives an empty buffer, not nothing.
  if (CMIOObjectGetPropertyDataSize(object, &address, 0, nullptr, &size) != 0 || size > maxPropertyBytes) {
    return std::nullopt;
  }
  std::vector<uint8_t> buffer(size, 0);
  UInt32 used = 0;
  if (CMIOObjectGetPropertyData(object, &address, 0, nullptr, size, &used, buffer.data()) != 0) return std::nullopt;
  return buffer;
}

CMIODeviceID device() { return deviceWithUID(deviceUID); }

std::optional<std::string> serviceRefusal() {
  CMIOObjectPropertyAddress address{kCMIOHardwarePropertyServiceRefusal, kCMIOObjectPropertyScopeGlobal,
                                    kCMIOObjectPropertyElementMain};
  CFStringRef string = nullptr;
  UInt32 used = 0;
  // Read straight into a pointer-sized slot with no size query. A failed read, a short read or a
  // null string all mean nothing.
  if (CMIOObjectGetPropertyData(kCMIOObjectSystemObject, &address, 0, nullptr, sizeof string, &used, &string) != 0 ||
      used != sizeof string || !string) {
    return std::nullopt;
  }
  std::string text = string->string();
  CFRelease(string);
  return text;
}

CMIODeviceID deviceWithUID(const char* wanted) {
  for (CMIOObjectID candidate :
       identifiers(property(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal))) {
    // The optional matches only when it holds a UID, so a device whose UID cannot be read never
    // matches.
    if (uidOf(candidate) == wanted) return candidate;
  }
  return kCMIOObjectUnknown;
}

CMIOStreamID findSinkStream(CMIODeviceID device) {
  auto streams = identifiers(property(device, kCMIODevicePropertyStreams, kCMIODevicePropertyScopeOutput));
  // Only the first stream counts; any others of the scope are ignored.
  return streams.empty() ? kCMIOObjectUnknown : streams.front();
}

CMIOStreamID findSourceStream(CMIODeviceID device) {
  auto streams = identifiers(property(device, kCMIODevicePropertyStreams, kCMIODevicePropertyScopeInput));
  return streams.empty() ? kCMIOObjectUnknown : streams.front();
}

bool deviceLost(CMIODeviceID device) {
  CMIOObjectPropertyAddress address{kCMIODevicePropertyDeviceIsAlive, kCMIOObjectPropertyScopeGlobal,
                                    kCMIOObjectPropertyElementMain};
  // Starts at 1 so a short read can never report the device lost. A failed read also counts as not
  // lost.
  uint32_t alive = 1;
  UInt32 used = 0;
  if (CMIOObjectGetPropertyData(device, &address, 0, nullptr, sizeof alive, &used, &alive) != 0) return false;
  return used == sizeof alive && alive == 0;
}

}  // namespace orvanta
