// What carries one client of a provider: the framework pushes frames and
// notifications through it. The socket service has one per connection, the
// PipeWire publisher one per node; in-process tests record what arrives.
#pragma once

#include "platform/cmio/CMIOExtension.h"

namespace cmio {

// Thread rule: every call comes from any thread and must never block; a
// port that cannot keep up drops.
class ClientPort : public NSObject {
 public:
  virtual void deliverSample(CMIOExtensionStream* stream, CMSampleBufferRef sampleBuffer,
                             CMIOExtensionStreamDiscontinuityFlags discontinuity, uint64_t hostTimeInNanoseconds) = 0;
  virtual void scheduledOutputChanged(CMIOExtensionStream* stream, CMIOExtensionScheduledOutput* output) = 0;
  // For a client whose sink buffers live in its own process: ask it for the
  // next one, which it supplies through CMIOExtensionStream::supplySinkBuffer
  // when it has one. Local clients fill a queue instead and ignore this.
  // False when the request could not go out now; the channel asks again.
  // Called under the sink channel's lock: it must not call back into the stream.
  virtual bool requestSinkBuffer(CMIOExtensionStream* stream) { return (void)stream, true; }
};

}  // namespace cmio
