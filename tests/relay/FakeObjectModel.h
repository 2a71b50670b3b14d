// An object model of the test's making. FakeObjectModel.cpp defines the
// CoreMediaIO C functions of platform/cmio/CMIOHardware.h, so a test program
// that links it never links the platform's client: discovery and the stream
// pump talk to this model instead, in process, with no provider running.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/cmio/CMIOHardware.h"
#include "platform/foundation/Foundation.h"

namespace fake_model {

struct Device {
  CMIOObjectID id = kCMIOObjectUnknown;
  std::string uid;
  // What the model reports as the UID's size, and how many bytes a read of
  // it delivers; a string reference's size when unset.
  std::optional<UInt32> uidSize;
  std::optional<UInt32> uidDelivered;
  std::vector<CMIOStreamID> sinks;    // output scope
  std::vector<CMIOStreamID> sources;  // input scope

  // Set by install(): the one string every UID read hands out (+1 each time).
  Ref<NSString> uidString;
  int uidReads = 0;
};

struct Model {
  std::vector<Device> devices;
  // The device list a read delivers, when it changed after the size query.
  std::optional<std::vector<CMIOObjectID>> devicesAtRead;
  UInt32 reportedListSize = 0;   // the last size query of the device list
  UInt32 requestedListSize = 0;  // the room the last read of it offered

  OSStatus copyQueueStatus = kCMIOHardwareNoError;
  bool copyQueueGivesNothing = false;  // success, but no queue
  int32_t queueCapacity = 3;
  Ref<CMSimpleQueue> queue;  // the queue handed out, kept here too
  std::vector<CMIOStreamID> queuesCopied;

  // Why the camera service refused this process, as the system object's
  // 'refu' reads; the property is unknown when unset.
  std::optional<std::string> serviceRefusal;

  // What every device's 'livn' reads; the property is unknown when unset.
  std::optional<uint32_t> alive;
  int aliveReads = 0;

  OSStatus startStatus = kCMIOHardwareNoError;
  std::vector<CMIOStreamID> starts;
  std::vector<CMIOStreamID> stops;
};

// The model the C functions answer from.
Model& model();

// Replaces the model with these devices and a fresh string for each UID. The
// model keeps several references to each string, so releases too many show
// as a count instead of freeing the string under the test.
void install(std::vector<Device> devices);

// The device with this ID in the installed model.
Device& device(CMIOObjectID id);

// References the model holds to each UID string: every string handed out
// has been released exactly once when its count is back to this.
inline constexpr long ownReferences = 16;

}  // namespace fake_model
