// Publishes the devices of a served provider to PipeWire: one Video/Source
// camera node per device with a source stream, so every Linux application
// that lists cameras through PipeWire (or through its V4L2 shim) sees it.
//
// Each node is one more client of its source stream, connected through the
// ProviderHost with a FramePort of its own. It runs the stream only while a
// PipeWire consumer streams from the node. PipeWire runs on a thread of its
// own (pw_thread_loop); starting and stopping the source stream happens on a
// serial dispatch queue of its own, so neither the camera's queue nor the
// PipeWire thread waits for the other. Without a daemon the provider is served as before, with
// one line in the log, and the publisher keeps trying with backoff; when the
// daemon goes away and comes back, the nodes come back.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/camerasystem/host/Outlet.h"
#include "platform/camerasystem/host/ProviderHost.h"

namespace pipewire {

class Publisher final : public cmio::Outlet {
 public:
  // Starts publishing; returns at once (looking at the devices and
  // connecting happen later, on the publisher's own thread and queue). Null
  // when PipeWire cannot run in this process at all (logged).
  // Thread rule: any thread; never waits for the provider.
  static std::unique_ptr<Publisher> start(Ref<cmio::ProviderHost> host);
  // Removes the nodes, ends the PipeWire thread, then stops every source
  // stream a node still runs. Thread rule: any thread but the provider's
  // client queue and the publisher's own thread and queue; blocks.
  ~Publisher() override;
  // Thread rule: any thread.
  std::string_view name() const override;
  // Testing: how often it tried to reach a daemon. Thread rule: any thread.
  uint64_t connectAttemptsForTesting() const;
  // Testing: the waits it chose before trying to reach the daemon again,
  // oldest first (the first thousand). Thread rule: any thread.
  std::vector<std::chrono::milliseconds> retryDelaysForTesting() const;

  struct State;

 private:
  explicit Publisher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The formats the nodes offer: all of them, or those ORVANTA_PIPEWIRE_FORMATS
// names (BGRx, I420, NV12, YUY2, comma-separated, spaces around a name
// allowed), for an application that picks a format poorly, and for tests of
// each. An unknown name is said once and left out; a list of none is all of
// them. Thread rule: any thread.
std::vector<OSType> offeredFormats();

// The node.name of a device's node: "orvanta-camera-" and the device UID in
// lower case, with anything but letters, digits and '-' as '-'.
std::string nodeNameForDevice(std::string_view deviceUID);

}  // namespace pipewire
