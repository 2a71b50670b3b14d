// The walk over a provider's devices and their streams, which the host and
// the outlets each make: one place that knows how the object model lists
// them.
#pragma once

#include "platform/cmio/CMIOExtension.h"

namespace cmio {

// Calls visit(device) for each device of the provider, in its order, until
// visit returns false; false if it stopped the walk. Thread rule: any
// thread (the list is a snapshot taken once).
template <class Visit>
bool forEachDevice(CMIOExtensionProvider* provider, Visit&& visit) {
  Ref<NSArray> devices = provider->devices();
  for (const auto& object : devices->objects()) {
    if (!visit(static_cast<CMIOExtensionDevice*>(object.get()))) return false;
  }
  return true;
}

// Calls visit(stream) for each stream of the device, in its order, until
// visit returns false; false if it stopped the walk. Thread rule: any thread.
template <class Visit>
bool forEachStream(CMIOExtensionDevice* device, Visit&& visit) {
  Ref<NSArray> streams = device->streams();
  for (const auto& object : streams->objects()) {
    if (!visit(static_cast<CMIOExtensionStream*>(object.get()))) return false;
  }
  return true;
}

// Calls visit(device, stream) for every stream of every device of the
// provider, until visit returns false; false if it stopped the walk.
// Thread rule: any thread.
template <class Visit>
bool forEachStream(CMIOExtensionProvider* provider, Visit&& visit) {
  return forEachDevice(provider, [&](CMIOExtensionDevice* device) {
    return forEachStream(device, [&](CMIOExtensionStream* stream) { return visit(device, stream); });
  });
}

}  // namespace cmio
