/*
 * Runs a source stream as a client of this process: startSourceClient connects and starts, undoing
 * the connection when the start fails, and stopSourceClient disconnects and clears the port.
 */
#include "platform/camerasystem/host/SourceStreams.h"

#include <unistd.h>

#include "platform/camerasystem/host/VideoLayouts.h"

namespace cmio {

bool sendsConvertibleFrames(const ProviderHost::Picture& picture) {
  return picture.pixelFormat == kSourceFormat && picture.width != 0 && picture.height != 0;
}

SourceClient startSourceClient(ProviderHost& host, Ref<FramePort> port, CMIOExtensionStream* stream) {
  SourceClient started;
  // The client carries this process's own pid.
  started.client = host.connectClient(std::move(port), ::getpid(), nullptr);
  if (!started.client) {
    started.refused = true;
    started.status = kCMIOHardwareUnspecifiedError;
    return started;
  }
  started.status = host.startStream(started.client.get(), stream);
  if (started.status != kCMIOHardwareNoError) {
    // A refused or failed start leaves no connected client, while the status stays for the caller.
    host.disconnectClient(started.client.get());
    started.client = nullptr;
  }
  return started;
}

void stopSourceClient(ProviderHost& host, Ref<CMIOExtensionClient>& client, FramePort& port) {
  if (client) {
    host.disconnectClient(client.get());  // stops the stream this client started
    client = nullptr;
  }
  // The port is cleared even when there was no client.
  port.clear();
}

}  // namespace cmio
