// The system side of the camera-extension framework: what the camera system
// does with a served provider. A transport (the socket server, or a test in
// the same process) connects clients through a ProviderHost, starts and
// stops their streams and takes their sink queues; the host calls the
// extension's sources on the provider's client queue and keeps the books
// that the framework keeps: which client runs which stream, and that every
// start is matched by one stop, also when a client goes away.
#pragma once

#include <sys/types.h>

#include "platform/cmio/CMIOExtension.h"

namespace cmio {

// What carries one client: the framework pushes frames and notifications
// through it. Thread rule: both calls come from any thread and must never
// block; a port that cannot keep up drops.
class ClientPort : public NSObject {
 public:
  virtual void deliverSample(CMIOExtensionStream* stream, CMSampleBufferRef sampleBuffer,
                             CMIOExtensionStreamDiscontinuityFlags discontinuity, uint64_t hostTimeInNanoseconds) = 0;
  virtual void scheduledOutputChanged(CMIOExtensionStream* stream, CMIOExtensionScheduledOutput* output) = 0;
};

// Status codes of host operations, as the object model reports them.
inline constexpr OSStatus kCMIOHardwareNoError = 0;
inline constexpr OSStatus kCMIOHardwareUnspecifiedError = 0x77686174;     // 'what'
inline constexpr OSStatus kCMIOHardwareIllegalOperationError = 0x6E6F7065;  // 'nope'
inline constexpr OSStatus kCMIOHardwareBadStreamError = 0x21737472;        // '!str'
inline constexpr OSStatus kCMIOHardwareNotRunningError = 0x73746F70;       // 'stop'

class ProviderHost final : public NSObject {
 public:
  static Ref<ProviderHost> hostWithProvider(CMIOExtensionProvider* provider);
  // The host of a provider started with startServiceWithProvider, or null.
  static Ref<ProviderHost> runningHostForProvider(CMIOExtensionProvider* provider);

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

  Ref<CMIOExtensionStreamProperties> streamProperties(CMIOExtensionStream* stream, NSSet* keys, NSErrorOut error);
  bool setStreamProperties(CMIOExtensionStream* stream, CMIOExtensionStreamProperties* properties,
                           NSErrorOut error);
  Ref<NSSet> streamAvailableProperties(CMIOExtensionStream* stream);

 private:
  explicit ProviderHost(Ref<CMIOExtensionProvider> provider) : provider_(std::move(provider)) {}
  template <class Work>
  void onClientQueue(Work&& work);

  Ref<CMIOExtensionProvider> provider_;
};

}  // namespace cmio
