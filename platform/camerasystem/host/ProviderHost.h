// The system side of the camera-extension framework: what the camera system
// does with a served provider. Each outlet of a provider started with
// startServiceWithProvider (the socket service, the PipeWire node, the V4L2
// output; see Outlet.h), and an in-process test, connects its clients
// through the provider's ProviderHost and starts and stops their streams;
// the socket service and tests also take sink queues for producers. The
// host calls the extension's sources on the provider's client queue and
// keeps the books that the framework keeps: which client runs which stream,
// and that every start is matched by one stop, also when a client goes away.
#pragma once

#include <sys/types.h>

#include <optional>

#include "platform/cmio/CMIOExtension.h"
#include "platform/cmio/ClientPort.h"
#include "platform/cmio/CMIOHardware.h"

namespace cmio {

class ProviderHost final : public NSObject {
 public:
  static Ref<ProviderHost> hostWithProvider(CMIOExtensionProvider* provider);

  CMIOExtensionProvider* provider() const { return provider_.get(); }
  // The stream with this ID among the provider's devices, or null.
  Ref<CMIOExtensionStream> streamWithID(NSUUID* streamID) const;

  // Every operation below calls the extension on the provider's client
  // queue and waits for it. Thread rule: any thread but that queue; blocks.

  // Makes a client for a new connection; null if the provider refuses it.
  Ref<CMIOExtensionClient> connectClient(Ref<ClientPort> port, pid_t pid, NSErrorOut error);
  // Stops every stream the client runs, then tells the provider it left.
  void disconnectClient(CMIOExtensionClient* client);
  // Admits and starts; a client that already runs the stream gets noErr.
  OSStatus startStream(CMIOExtensionClient* client, CMIOExtensionStream* stream);
  OSStatus stopStream(CMIOExtensionClient* client, CMIOExtensionStream* stream);
  // The client's queue for a sink stream, with the capacity the stream
  // reports as its sink buffer queue size. *out owns one reference.
  OSStatus copyBufferQueue(CMIOExtensionClient* client, CMIOExtensionStream* stream, CMSimpleQueueRef* out);
  // The same for a client in another process: no queue here; buffers are
  // asked for through its port. *capacity is the size its own queue must have.
  OSStatus openRemoteSink(CMIOExtensionClient* client, CMIOExtensionStream* stream, int32_t* capacity);

  // The stream's formats, as its source gives them.
  Ref<NSArray> streamFormats(CMIOExtensionStream* stream);
  // What a stream sends, as its first format describes it, for an outlet
  // to offer; nothing when it has no format.
  struct Picture {
    OSType pixelFormat;
    uint32_t width;   // 0 when the format's is not positive
    uint32_t height;  // likewise
    CMTime frameDuration;  // the format's shortest
  };
  std::optional<Picture> streamPicture(CMIOExtensionStream* stream);
  Ref<CMIOExtensionStreamProperties> streamProperties(CMIOExtensionStream* stream, NSSet* keys, NSErrorOut error);
  // Whether some client runs the stream now. Thread rule: any thread.
  bool streamIsRunning(CMIOExtensionStream* stream) const;

 private:
  explicit ProviderHost(Ref<CMIOExtensionProvider> provider) : provider_(std::move(provider)) {}
  template <class Callback>
  void onClientQueue(Callback&& callback);
  int32_t sinkQueueCapacity(CMIOExtensionStream* stream);
  OSStatus openSink(CMIOExtensionClient* client, CMIOExtensionStream* stream, bool local, CMSimpleQueueRef* out,
                    int32_t* capacity);

  Ref<CMIOExtensionProvider> provider_;
};

}  // namespace cmio
