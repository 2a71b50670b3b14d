// Writes the camera into a V4L2 loopback device, for applications that
// read only /dev/video* on machines with the v4l2loopback module (see the
// README for its modprobe line). Started beside the PipeWire publisher when
// ORVANTA_V4L2_DEVICE names a device or a device labelled "Orvanta Camera"
// exists.
//
// The outlet is one more client of one source stream, the first of BGRA
// frames among the provider's devices (one loopback device carries one
// stream), with a FramePort of its own, on a thread of its own. It keeps the device
// streaming while it has it open, so applications list it; it runs the
// camera's stream while someone has the device open and converts every
// frame once into the driver's buffer, and while nobody does it rests,
// queueing the last frame again once a second. A device that goes away (or
// that another program streams into) is opened again when it can be, tried
// every two seconds, and the log says once why it is not writing.
#pragma once

#include <memory>
#include <string_view>

#include "platform/camerasystem/host/Outlet.h"
#include "platform/camerasystem/host/ProviderHost.h"

namespace v4l2 {

class LoopbackOutlet final : public cmio::Outlet {
 public:
  // Null when not configured and no labelled device exists (one info line).
  // Thread rule: any thread; never waits for the provider.
  static std::unique_ptr<LoopbackOutlet> start(Ref<cmio::ProviderHost> host);
  // Stops writing and the source stream. Thread rule: not the provider's
  // client queue nor the outlet's thread; blocks.
  ~LoopbackOutlet() override;
  // Thread rule: any thread.
  std::string_view name() const override;

  struct State;

 private:
  explicit LoopbackOutlet(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace v4l2
