/*
 * Lets outlets use a provider the way the framework would. Every call into an extension source
 * goes through onClientQueue and runs synchronously on the provider's client queue, while the
 * per-stream books of who runs and who holds a sink channel are read and updated through
 * stream->clients(). connectClient makes a client, and startStream and stopStream pair each source
 * start with one stop. openSink gives a client a sink channel, with a local queue or none.
 * disconnectClient stops a client's streams and closes its channels before telling the source it
 * left. Failures come back as CMIOHardware status codes, with one log line per start or stop.
 */
#include <algorithm>
#include <string>

#include "platform/camerasystem/host/Devices.h"
#include "platform/camerasystem/host/ProviderHost.h"
#include "platform/cmio/StreamClients.h"
#include "platform/os/Log.h"

namespace cmio {
namespace {

constexpr std::string_view kLogName = "camera service";

// `the source stream "out"`, for the log.
std::string describe(CMIOExtensionStream* stream) {
  return std::string(stream->direction() == CMIOExtensionStreamDirectionSink ? "the sink stream" : "the source stream") +
         " \"" + stream->localizedName()->string() + "\"";
}

}  // namespace

Ref<ProviderHost> ProviderHost::hostWithProvider(CMIOExtensionProvider* provider) {
  // A null provider gives a null host; otherwise the new host takes its own reference to the
  // provider.
  if (!provider) return nullptr;
  return Ref<ProviderHost>::adopt(new ProviderHost(Ref<CMIOExtensionProvider>::retain(provider)));
}

Ref<CMIOExtensionStream> ProviderHost::streamWithID(NSUUID* streamID) const {
  Ref<CMIOExtensionStream> found;
  // Walks the streams of every device; returning false once a match is retained ends the walk, so
  // the first stream with that ID wins.
  forEachStream(provider_.get(), [&](CMIOExtensionDevice*, CMIOExtensionStream* stream) {
    if (stream->streamID()->isEqual(streamID)) found = Ref<CMIOExtensionStream>::retain(stream);
    return !found;
  });
  return found;
}

template <class Callback>
void ProviderHost::onClientQueue(Callback&& callback) {
  // dispatch_sync returns only after the callback has run, which is why callers capture locals by
  // reference and read the results right after; called from the client queue itself, it would wait
  // on itself.
  dispatch_sync(provider_->clientQueue(), std::forward<Callback>(callback));
}

Ref<CMIOExtensionClient> ProviderHost::connectClient(Ref<ClientPort> port, pid_t pid, NSErrorOut error) {
  // Each connection gets a fresh client ID; the client exists before the provider sees it and is
  // simply dropped if refused.
  auto client = CMIOExtensionClient::initWithClientID(NSUUID::UUID(), nullptr, pid, std::move(port));
  bool accepted = false;
  onClientQueue([&] {
    auto source = provider_->source().lock();
    // A provider whose source is gone refuses like one that says no; error is only filled by the
    // source's own connectClient.
    accepted = source && source->connectClient(client.get(), error);
  });
  return accepted ? client : nullptr;
}

void ProviderHost::disconnectClient(CMIOExtensionClient* client) {
  if (!client) return;
  // Stop what the client left running, so each start has its stop, then say goodbye.
  forEachStream(provider_.get(), [&](CMIOExtensionDevice*, CMIOExtensionStream* stream) {
    stopStream(client, stream);
    // The channel is removed and closed whether or not the stream was running, so no sink channel
    // outlives the client.
    if (auto channel = stream->clients().removeChannel(client)) channel->close("The client is gone.");
    return true;
  });
  // The source is told last, after the client's streams are stopped and its channels closed.
  onClientQueue([&] {
    if (auto source = provider_->source().lock()) source->disconnectClient(client);
  });
}

OSStatus ProviderHost::startStream(CMIOExtensionClient* client, CMIOExtensionStream* stream) {
  // A stream not attached to a device is refused before the extension is asked.
  if (!client || !stream || !stream->belongsToDevice()) return kCMIOHardwareBadStreamError;
  // A repeated start by the same client is absorbed here, so the source sees one start per client
  // and stopStream makes one matching stop.
  if (stream->clients().isRunning(client)) return kCMIOHardwareNoError;
  OSStatus status = kCMIOHardwareNoError;
  onClientQueue([&] {
    auto source = stream->source().lock();
    // Authorization is asked on every new start; a missing source is reported like a refusal, as
    // kCMIOHardwareIllegalOperationError.
    if (!source || !source->authorizedToStartStreamForClient(client)) {
      status = kCMIOHardwareIllegalOperationError;
      return;
    }
    if (!source->startStreamAndReturnError(nullptr)) {
      status = kCMIOHardwareUnspecifiedError;
      return;
    }
    // Recorded on the client queue, so the stream's own next callback sees it.
    stream->clients().start(client);
  });
  if (status == kCMIOHardwareNoError) {
    os::logInfo(kLogName, describe(stream) + " started for pid " + std::to_string(client->pid()));
  } else {
    os::logNotice(kLogName, describe(stream) + " not started for pid " + std::to_string(client->pid()) + ": " +
                                (status == kCMIOHardwareIllegalOperationError
                                     ? "the camera did not authorize this client (another may hold it)"
                                     : "the camera could not start it"));
  }
  return status;
}

OSStatus ProviderHost::stopStream(CMIOExtensionClient* client, CMIOExtensionStream* stream) {
  if (!client || !stream) return kCMIOHardwareBadStreamError;
  std::shared_ptr<SinkChannel> channel;
  bool wasRunning = false;
  onClientQueue([&] {
    // stop() both reports whether this client was running and hands back its sink channel; only
    // then is the source stopped, so a stop without a matching start never reaches the extension.
    if (!stream->clients().stop(client, &channel)) return;
    wasRunning = true;
    if (auto source = stream->source().lock()) source->stopStreamAndReturnError(nullptr);
  });
  if (!wasRunning) return kCMIOHardwareNotRunningError;
  os::logInfo(kLogName, describe(stream) + " stopped for pid " + std::to_string(client->pid()));
  // The channel is closed after the queue call has returned, off the client queue.
  if (channel) channel->close("The stream stopped.");
  return kCMIOHardwareNoError;
}

// Capacity of a sink stream's queue: 8 when the stream reports no size, otherwise its size clamped
// to 1..64, so 100 gives 64 and 0 or -3 give 1.
int32_t ProviderHost::sinkQueueCapacity(CMIOExtensionStream* stream) {
  constexpr int32_t kDefaultCapacity = 8;
  constexpr int32_t kMaxCapacity = 64;
  auto properties =
      streamProperties(stream, NSSet::setWithObjects({CMIOKey(CMIOExtensionPropertyStreamSinkBufferQueueSize)}).get(),
                       nullptr);
  if (!properties || !properties->sinkBufferQueueSize()) return kDefaultCapacity;
  return std::clamp(properties->sinkBufferQueueSize()->intValue(), 1, kMaxCapacity);
}

OSStatus ProviderHost::openSink(CMIOExtensionClient* client, CMIOExtensionStream* stream, bool local,
                                CMSimpleQueueRef* out, int32_t* capacityOut) {
  // Source streams have no sink; the capacity is reported before the channel opens, even if
  // opening then fails.
  if (!client || !stream || stream->direction() != CMIOExtensionStreamDirectionSink) return kCMIOHardwareBadStreamError;
  int32_t capacity = sinkQueueCapacity(stream);
  if (capacityOut) *capacityOut = capacity;

  auto make = [&]() -> std::shared_ptr<SinkChannel> {
    Ref<CMSimpleQueue> queue;
    // Only a local sink gets a queue here; a remote one gets a channel with a null queue.
    if (local) {
      CMSimpleQueueRef made = nullptr;
      if (CMSimpleQueueCreate(kCFAllocatorDefault, capacity, &made) != noErr) return nullptr;
      queue = Ref<CMSimpleQueue>::adopt(made);
    }
    auto channel = std::make_shared<SinkChannel>(Ref<CMIOExtensionClient>::retain(client), stream, queue);
    if (queue) {
      // The queue calls this on the producer's thread after each enqueue.
      // Once the channel is gone nobody consumes; the queue's buffers are dropped.
      CMSimpleQueueSetEnqueueListener(queue.get(), [weak = std::weak_ptr(channel), raw = queue.get()] {
        if (auto live = weak.lock()) {
          live->fulfil();
        } else {
          while (const void* element = CMSimpleQueueDequeue(raw)) CFRelease(static_cast<CFTypeRef>(element));
        }
      });
    }
    return channel;
  };
  std::shared_ptr<SinkChannel> channel = stream->clients().openChannel(client, make);
  // A null channel becomes kCMIOHardwareUnspecifiedError.
  if (!channel) return kCMIOHardwareUnspecifiedError;
  // leak() hands the caller the one reference the header promises; with no queue, *out is left
  // untouched.
  if (out && channel->queue()) *out = Ref<CMSimpleQueue>::retain(channel->queue()).leak();
  return kCMIOHardwareNoError;
}

OSStatus ProviderHost::copyBufferQueue(CMIOExtensionClient* client, CMIOExtensionStream* stream,
                                       CMSimpleQueueRef* out) {
  if (!out) return kCMIOHardwareIllegalOperationError;
  *out = nullptr;
  return openSink(client, stream, true, out, nullptr);
}

OSStatus ProviderHost::openRemoteSink(CMIOExtensionClient* client, CMIOExtensionStream* stream, int32_t* capacity) {
  return openSink(client, stream, false, nullptr, capacity);
}

Ref<NSArray> ProviderHost::streamFormats(CMIOExtensionStream* stream) {
  Ref<NSArray> formats;
  if (!stream) return formats;
  onClientQueue([&] {
    if (auto source = stream->source().lock()) formats = source->formats();
  });
  return formats;
}

std::optional<ProviderHost::Picture> ProviderHost::streamPicture(CMIOExtensionStream* stream) {
  Ref<NSArray> formats = streamFormats(stream);
  // Only the first format counts; no formats, a first entry that is not a stream format, or one
  // without a description gives nothing.
  auto* format = formats ? dynamic_cast<CMIOExtensionStreamFormat*>(formats->objectAtIndex(0)) : nullptr;
  if (!format || !format->formatDescription()) return std::nullopt;
  CMFormatDescriptionRef description = format->formatDescription();
  CMVideoDimensions size = CMVideoFormatDescriptionGetDimensions(description);
  // Zero or negative dimensions become 0, so a -1 x 480 format gives width 0 and height 480.
  auto positive = [](int32_t length) { return length > 0 ? static_cast<uint32_t>(length) : 0u; };
  return Picture{CMFormatDescriptionGetMediaSubType(description), positive(size.width), positive(size.height),
                 format->minFrameDuration()};
}

Ref<CMIOExtensionStreamProperties> ProviderHost::streamProperties(CMIOExtensionStream* stream, NSSet* keys,
                                                                  NSErrorOut error) {
  Ref<CMIOExtensionStreamProperties> properties;
  if (!stream) return properties;
  onClientQueue([&] {
    if (auto source = stream->source().lock()) properties = source->streamPropertiesForProperties(keys, error);
  });
  return properties;
}

// Reads only the client books, not the extension, so it needs no hop to the client queue.
bool ProviderHost::streamIsRunning(CMIOExtensionStream* stream) const { return stream->clients().anyRunning(); }

}  // namespace cmio
