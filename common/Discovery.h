// Finding the camera through the object model: by its UID alone, and its
// sink stream as the first stream of the device's output scope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/cmio/CMIOHardware.h"

namespace orvanta {

// Property values above this size are treated as unreadable.
inline constexpr uint32_t maxPropertyBytes = 1'048'576;

// One property of one object, zero-filled to the size the object model
// reported (bytes past what the read returned stay zero), or nothing.
std::optional<std::vector<uint8_t>> property(CMIOObjectID object, CMIOObjectPropertySelector selector,
                                             CMIOObjectPropertyScope scope);

// The device whose UID is deviceUID, or 0.
CMIODeviceID device();

// Why the camera service turned this process away at the last device
// listing, when it serves but refused the connection (its table is full of
// connections in use); nothing when it did not, or the object model cannot
// say. A camera that does not enumerate for this reason is busy, not missing.
std::optional<std::string> serviceRefusal();

// The first device, in list order, whose UID is exactly `uid` (letter case
// counts), or 0. A device whose UID value is not one string reference is
// passed over; every UID string read is released.
CMIODeviceID deviceWithUID(const char* uid);

// The first stream of the device's output scope, or 0.
CMIOStreamID findSinkStream(CMIODeviceID device);

// The first stream of the device's input scope (what applications read), or 0.
CMIOStreamID findSourceStream(CMIODeviceID device);

// Whether the device is gone for good: its provider stayed away longer than
// the object model waits for it. A model without that property never says so.
// No system call: cheap enough for every refused frame.
bool deviceLost(CMIODeviceID device);

}  // namespace orvanta
