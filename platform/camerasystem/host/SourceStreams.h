// What the outlets that convert the camera's frames (the PipeWire node, the
// V4L2 output) share about a source stream: whether they can take its
// frames, and running it for them as one more client of the host.
#pragma once

#include <optional>

#include "platform/camerasystem/host/Devices.h"
#include "platform/camerasystem/host/FramePort.h"
#include "platform/camerasystem/host/ProviderHost.h"

namespace cmio {

// Calls visit(stream, picture) for each source stream of the device, in its
// order, with what the stream sends (nothing when it has no format), until
// visit returns false. Thread rule: any thread but the provider's client
// queue; blocks (each picture is asked of the stream's source).
template <class Visit>
void forEachSourceStream(ProviderHost& host, CMIOExtensionDevice* device, Visit&& visit) {
  forEachStream(device, [&](CMIOExtensionStream* stream) {
    if (stream->direction() != CMIOExtensionStreamDirectionSource) return true;
    return visit(stream, host.streamPicture(stream));
  });
}

// Whether an outlet can take the frames of a stream that sends `picture`:
// BGRA (what every conversion starts from) of a positive size.
bool sendsConvertibleFrames(const ProviderHost::Picture& picture);

// A client that runs a source stream for an outlet, or why there is none.
struct SourceClient {
  Ref<CMIOExtensionClient> client;  // null when the stream does not run
  bool refused = false;             // the provider refused the client itself
  OSStatus status = kCMIOHardwareNoError;  // kCMIOHardwareUnspecifiedError when refused
};

// Connects `port` as a client of this process and starts `stream` for it;
// a client whose stream does not start is disconnected again. Thread rule:
// any thread but the provider's client queue; blocks.
SourceClient startSourceClient(ProviderHost& host, Ref<FramePort> port, CMIOExtensionStream* stream);
// Disconnects `client` (which stops the stream it started) and releases a
// frame left in `port`; leaves `client` null. Thread rule: as
// startSourceClient.
void stopSourceClient(ProviderHost& host, Ref<CMIOExtensionClient>& client, FramePort& port);

}  // namespace cmio
