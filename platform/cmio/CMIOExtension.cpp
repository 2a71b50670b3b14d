#include "platform/cmio/CMIOExtension.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/cmio/CMIOExtensionHost.h"
#include "platform/cmio/Runtime.h"
#include "platform/cmio/Service.h"

NSString* const CMIOExtensionPropertyStreamActiveFormatIndex = NSStr("CMIOExtensionPropertyStreamActiveFormatIndex").leak();
NSString* const CMIOExtensionPropertyStreamFrameDuration = NSStr("CMIOExtensionPropertyStreamFrameDuration").leak();
NSString* const CMIOExtensionPropertyStreamSinkBufferQueueSize = NSStr("CMIOExtensionPropertyStreamSinkBufferQueueSize").leak();
NSString* const CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup =
    NSStr("CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup").leak();
NSString* const CMIOExtensionPropertyStreamSinkEndOfData = NSStr("CMIOExtensionPropertyStreamSinkEndOfData").leak();

const char* const CMIOExtensionErrorDomain = "CMIOExtensionErrorDomain";

namespace {

void fail(NSErrorOut error, NSInteger code, std::string_view description) {
  if (error) *error = NSError::errorWithDomain(CMIOExtensionErrorDomain, code, description);
}

Ref<NSMutableDictionary> copyValues(NSDictionary* dictionary) {
  auto values = NSMutableDictionary::dictionary();
  if (dictionary) {
    for (const auto& [key, value] : dictionary->entries()) values->setObject(value, key);
  }
  return values;
}

// Runs a completion on a framework thread, as the real framework does.
void completeLater(CMIOConsumeCompletion completion, CMSampleBufferRef owned, uint64_t sequence, bool more,
                   Ref<NSError> error) {
  dispatch_async(dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0),
                 [completion = std::move(completion), owned, sequence, more, error = std::move(error)] {
                   completion(owned, sequence, CMIOExtensionStreamDiscontinuityFlagNone, more, error.get());
                   if (owned) CFRelease(owned);
                 });
}

void releaseAll(CMSimpleQueueRef queue) {
  while (const void* element = CMSimpleQueueDequeue(queue)) CFRelease(static_cast<CFTypeRef>(element));
}

}  // namespace

// --- Property objects ---

Ref<CMIOExtensionProviderProperties> CMIOExtensionProviderProperties::initWithDictionary(NSDictionary* dictionary) {
  auto properties = makeRef<CMIOExtensionProviderProperties>();
  properties->values_ = copyValues(dictionary);
  return properties;
}
Ref<NSDictionary> CMIOExtensionProviderProperties::propertiesDictionary() const { return copyValues(values_.get()); }

Ref<CMIOExtensionDeviceProperties> CMIOExtensionDeviceProperties::initWithDictionary(NSDictionary* dictionary) {
  auto properties = makeRef<CMIOExtensionDeviceProperties>();
  properties->values_ = copyValues(dictionary);
  return properties;
}
Ref<NSDictionary> CMIOExtensionDeviceProperties::propertiesDictionary() const { return copyValues(values_.get()); }

Ref<CMIOExtensionStreamProperties> CMIOExtensionStreamProperties::initWithDictionary(NSDictionary* dictionary) {
  auto properties = makeRef<CMIOExtensionStreamProperties>();
  properties->values_ = copyValues(dictionary);
  return properties;
}
Ref<NSDictionary> CMIOExtensionStreamProperties::propertiesDictionary() const { return copyValues(values_.get()); }

NSObject* CMIOExtensionStreamProperties::value(NSString* key) const { return values_->objectForKey(key); }
void CMIOExtensionStreamProperties::setValue(NSString* key, Ref<NSObject> value) {
  values_->setObject(std::move(value), CMIOKey(key));
}

NSNumber* CMIOExtensionStreamProperties::activeFormatIndex() const {
  return dynamic_cast<NSNumber*>(value(CMIOExtensionPropertyStreamActiveFormatIndex));
}
void CMIOExtensionStreamProperties::setActiveFormatIndex(Ref<NSNumber> index) {
  setValue(CMIOExtensionPropertyStreamActiveFormatIndex, std::move(index));
}
NSDictionary* CMIOExtensionStreamProperties::frameDuration() const {
  return dynamic_cast<NSDictionary*>(value(CMIOExtensionPropertyStreamFrameDuration));
}
void CMIOExtensionStreamProperties::setFrameDuration(Ref<NSDictionary> duration) {
  setValue(CMIOExtensionPropertyStreamFrameDuration, std::move(duration));
}
NSNumber* CMIOExtensionStreamProperties::sinkBufferQueueSize() const {
  return dynamic_cast<NSNumber*>(value(CMIOExtensionPropertyStreamSinkBufferQueueSize));
}
void CMIOExtensionStreamProperties::setSinkBufferQueueSize(Ref<NSNumber> size) {
  setValue(CMIOExtensionPropertyStreamSinkBufferQueueSize, std::move(size));
}
NSNumber* CMIOExtensionStreamProperties::sinkBuffersRequiredForStartup() const {
  return dynamic_cast<NSNumber*>(value(CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup));
}
void CMIOExtensionStreamProperties::setSinkBuffersRequiredForStartup(Ref<NSNumber> count) {
  setValue(CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup, std::move(count));
}
NSNumber* CMIOExtensionStreamProperties::sinkEndOfData() const {
  return dynamic_cast<NSNumber*>(value(CMIOExtensionPropertyStreamSinkEndOfData));
}
void CMIOExtensionStreamProperties::setSinkEndOfData(Ref<NSNumber> endOfData) {
  setValue(CMIOExtensionPropertyStreamSinkEndOfData, std::move(endOfData));
}

// --- Client, scheduled output, stream format ---

Ref<CMIOExtensionClient> CMIOExtensionClient::initWithClientID(Ref<NSUUID> clientID, Ref<NSString> signingID,
                                                               pid_t pid, Ref<cmio::ClientPort> port) {
  auto client = makeRef<CMIOExtensionClient>();
  client->clientID_ = clientID ? std::move(clientID) : NSUUID::UUID();
  client->signingID_ = std::move(signingID);
  client->pid_ = pid;
  client->port_ = std::move(port);
  return client;
}

bool CMIOExtensionClient::isEqual(const NSObject* other) const {
  auto* client = dynamic_cast<const CMIOExtensionClient*>(other);
  return client && client->clientID_->isEqual(clientID_.get());
}

Ref<CMIOExtensionScheduledOutput> CMIOExtensionScheduledOutput::initWithSequenceNumber(
    uint64_t sequenceNumber, uint64_t hostTimeInNanoseconds) {
  auto output = makeRef<CMIOExtensionScheduledOutput>();
  output->sequenceNumber_ = sequenceNumber;
  output->hostTimeInNanoseconds_ = hostTimeInNanoseconds;
  return output;
}

Ref<CMIOExtensionStreamFormat> CMIOExtensionStreamFormat::initWithFormatDescription(
    CMFormatDescriptionRef formatDescription, CMTime maxFrameDuration, CMTime minFrameDuration,
    NSArray* validFrameDurations) {
  if (!formatDescription) return nullptr;
  auto format = makeRef<CMIOExtensionStreamFormat>();
  format->formatDescription_ = Ref<CMFormatDescription>::retain(formatDescription);
  format->maxFrameDuration_ = maxFrameDuration;
  format->minFrameDuration_ = minFrameDuration;
  format->validFrameDurations_ = Ref<NSArray>::retain(validFrameDurations);
  return format;
}

// --- Stream ---

struct CMIOExtensionStream::SinkChannel {
  Ref<CMIOExtensionClient> client;
  Ref<CMSimpleQueue> queue;  // null for a client in another process
  CMIOExtensionStream* stream = nullptr;
  std::mutex mutex;
  CMIOConsumeCompletion pending;
  bool asked = false;  // a remote client was asked and has not answered
  uint64_t nextSequence = 0;

  // Completes the waiting request if a buffer is there, or asks a remote
  // client for one.
  void fulfil() {
    CMIOConsumeCompletion completion;
    const void* element = nullptr;
    uint64_t sequence = 0;
    bool more = false;
    {
      std::lock_guard lock(mutex);
      if (!pending) return;
      if (!queue) {
        if (asked) return;
        asked = true;
      }
    }
    if (!queue) {
      if (auto* port = client->port()) port->requestSinkBuffer(stream);
      return;
    }
    {
      std::lock_guard lock(mutex);
      if (!pending) return;
      element = CMSimpleQueueDequeue(queue.get());
      if (!element) return;
      completion = std::move(pending);
      pending = nullptr;
      sequence = nextSequence++;
      more = CMSimpleQueueGetCount(queue.get()) > 0;
    }
    // The queue's reference passes to the completion, which drops it after the call.
    completeLater(std::move(completion), const_cast<CMSampleBufferRef>(static_cast<const CMSampleBuffer*>(element)),
                  sequence, more, nullptr);
  }

  // A remote client's answer.
  void supply(CMSampleBufferRef sample) {
    CMIOConsumeCompletion completion;
    uint64_t sequence = 0;
    {
      std::lock_guard lock(mutex);
      asked = false;
      if (!pending) return;  // nobody waits any more: the caller drops it
      completion = std::move(pending);
      pending = nullptr;
      sequence = nextSequence++;
    }
    completeLater(std::move(completion), static_cast<CMSampleBufferRef>(const_cast<NSObject*>(CFRetain(sample))),
                  sequence, false, nullptr);
  }

  // Ends the waiting request without a buffer and drops what is queued.
  void close(std::string_view why) {
    CMIOConsumeCompletion completion;
    {
      std::lock_guard lock(mutex);
      completion = std::move(pending);
      pending = nullptr;
      asked = false;
      if (queue) releaseAll(queue.get());
    }
    if (completion) {
      completeLater(std::move(completion), nullptr, 0, false,
                    NSError::errorWithDomain(CMIOExtensionErrorDomain, CMIOExtensionErrorStopped, why));
    }
  }
};

Ref<CMIOExtensionStream> CMIOExtensionStream::make(Ref<NSString> localizedName, Ref<NSUUID> streamID,
                                                   CMIOExtensionStreamDirection direction,
                                                   CMIOExtensionStreamClockType clockType,
                                                   CMIOWeakSource<CMIOExtensionStreamSource> source) {
  if (!localizedName || !streamID) return nullptr;
  auto stream = Ref<CMIOExtensionStream>::adopt(new CMIOExtensionStream());
  stream->localizedName_ = std::move(localizedName);
  stream->streamID_ = std::move(streamID);
  stream->direction_ = direction;
  stream->clockType_ = clockType;
  stream->source_ = std::move(source);
  return stream;
}

CMIOExtensionStream::~CMIOExtensionStream() {
  for (auto& channel : channels_) {
    if (channel->queue) CMSimpleQueueSetEnqueueListener(channel->queue.get(), nullptr);
    channel->close("The stream is gone.");
  }
}

void CMIOExtensionStream::consumeSampleBufferFromClient(CMIOExtensionClient* client,
                                                        CMIOConsumeCompletion completionHandler) {
  std::shared_ptr<SinkChannel> channel;
  {
    std::lock_guard lock(mutex_);
    auto running = std::find_if(started_.begin(), started_.end(),
                                [&](const Started& entry) { return entry.client->isEqual(client); });
    if (direction_ == CMIOExtensionStreamDirectionSink && running != started_.end()) channel = running->sink;
  }
  if (!channel) {
    completeLater(std::move(completionHandler), nullptr, 0, false,
                  NSError::errorWithDomain(CMIOExtensionErrorDomain, CMIOExtensionErrorNotStreaming,
                                           "The client does not stream into this stream."));
    return;
  }
  {
    std::lock_guard lock(channel->mutex);
    if (channel->pending) {
      // One request at a time; the second is refused, the first stays.
      completeLater(std::move(completionHandler), nullptr, 0, false,
                    NSError::errorWithDomain(CMIOExtensionErrorDomain, CMIOExtensionErrorInvalidArgument,
                                             "A buffer request is already outstanding."));
      return;
    }
    channel->pending = std::move(completionHandler);
  }
  channel->fulfil();
}

void CMIOExtensionStream::supplySinkBuffer(CMIOExtensionClient* client, CMSampleBufferRef sampleBuffer) {
  std::shared_ptr<SinkChannel> channel;
  {
    std::lock_guard lock(mutex_);
    for (const auto& candidate : channels_) {
      if (candidate->client->isEqual(client)) channel = candidate;
    }
  }
  if (channel && sampleBuffer) channel->supply(sampleBuffer);
}

void CMIOExtensionStream::notifyScheduledOutputChanged(CMIOExtensionScheduledOutput* scheduledOutput) {
  if (!scheduledOutput) return;
  std::vector<Started> started;
  {
    std::lock_guard lock(mutex_);
    started = started_;
  }
  for (const auto& entry : started) {
    if (auto* port = entry.client->port()) port->scheduledOutputChanged(this, scheduledOutput);
  }
}

void CMIOExtensionStream::sendSampleBuffer(CMSampleBufferRef sampleBuffer,
                                           CMIOExtensionStreamDiscontinuityFlags discontinuity,
                                           uint64_t hostTimeInNanoseconds) {
  if (!sampleBuffer || direction_ != CMIOExtensionStreamDirectionSource) return;
  std::vector<Started> started;
  {
    std::lock_guard lock(mutex_);
    started = started_;
  }
  for (const auto& entry : started) {
    if (auto* port = entry.client->port()) port->deliverSample(this, sampleBuffer, discontinuity, hostTimeInNanoseconds);
  }
}

// --- Device ---

Ref<CMIOExtensionDevice> CMIOExtensionDevice::make(Ref<NSString> localizedName, Ref<NSUUID> deviceID,
                                                   Ref<NSString> legacyDeviceID,
                                                   CMIOWeakSource<CMIOExtensionDeviceSource> source) {
  if (!localizedName || !deviceID) return nullptr;
  auto device = Ref<CMIOExtensionDevice>::adopt(new CMIOExtensionDevice());
  device->localizedName_ = std::move(localizedName);
  device->deviceID_ = std::move(deviceID);
  device->legacyDeviceID_ = std::move(legacyDeviceID);
  device->source_ = std::move(source);
  return device;
}

Ref<NSArray> CMIOExtensionDevice::streams() const {
  std::lock_guard lock(mutex_);
  return NSArray::arrayWithVector({streams_.begin(), streams_.end()});
}

bool CMIOExtensionDevice::addStream(CMIOExtensionStream* stream, NSErrorOut error) {
  if (!stream) {
    fail(error, CMIOExtensionErrorInvalidArgument, "No stream was given.");
    return false;
  }
  std::scoped_lock lock(mutex_, stream->mutex_);
  if (stream->added_) {
    fail(error, CMIOExtensionErrorAlreadyAdded, "The stream already belongs to a device.");
    return false;
  }
  for (const auto& existing : streams_) {
    if (existing->streamID_->isEqual(stream->streamID_.get())) {
      fail(error, CMIOExtensionErrorDuplicateID, "The device already has a stream with this ID.");
      return false;
    }
  }
  stream->added_ = true;
  streams_.push_back(Ref<CMIOExtensionStream>::retain(stream));
  return true;
}

bool CMIOExtensionDevice::removeStream(CMIOExtensionStream* stream, NSErrorOut error) {
  std::lock_guard lock(mutex_);
  auto found = std::find(streams_.begin(), streams_.end(), Ref<CMIOExtensionStream>::retain(stream));
  if (!stream || found == streams_.end()) {
    fail(error, CMIOExtensionErrorInvalidArgument, "The stream does not belong to this device.");
    return false;
  }
  {
    std::lock_guard streamLock(stream->mutex_);
    stream->added_ = false;
  }
  streams_.erase(found);
  return true;
}

// --- Provider and the service registry ---

namespace {

struct Running {
  Ref<cmio::ProviderHost> host;
  std::unique_ptr<cmio::Service> service;  // null if no endpoint could be made
};

struct Registry {
  std::mutex mutex;
  std::vector<Running> running;
};

Registry& registry() {
  static auto* instance = new Registry;
  return *instance;
}

}  // namespace

Ref<CMIOExtensionProvider> CMIOExtensionProvider::make(CMIOWeakSource<CMIOExtensionProviderSource> source,
                                                       dispatch_queue_t clientQueue) {
  if (!clientQueue) return nullptr;
  auto provider = Ref<CMIOExtensionProvider>::adopt(new CMIOExtensionProvider());
  provider->source_ = std::move(source);
  provider->clientQueue_ = Ref<DispatchQueue>::retain(clientQueue);
  return provider;
}

CMIOExtensionProvider::~CMIOExtensionProvider() {
  for (const auto& device : devices_) {
    std::lock_guard lock(device->mutex_);
    device->added_ = false;
    device->idLock_.reset();
  }
}

Ref<NSArray> CMIOExtensionProvider::devices() const {
  std::lock_guard lock(mutex_);
  return NSArray::arrayWithVector({devices_.begin(), devices_.end()});
}

bool CMIOExtensionProvider::addDevice(CMIOExtensionDevice* device, NSErrorOut error) {
  if (!device) {
    fail(error, CMIOExtensionErrorInvalidArgument, "No device was given.");
    return false;
  }
  std::scoped_lock lock(mutex_, device->mutex_);
  if (device->added_) {
    fail(error, CMIOExtensionErrorAlreadyAdded, "The device already belongs to a provider.");
    return false;
  }
  for (const auto& existing : devices_) {
    if (existing->deviceID_->isEqual(device->deviceID_.get())) {
      fail(error, CMIOExtensionErrorDuplicateID, "The provider already has a device with this ID.");
      return false;
    }
  }
  std::string why;
  device->idLock_ = cmio::runtime::lockDevice(device->deviceID_->UUIDString()->string(), &why);
  if (!device->idLock_) {
    fail(error, CMIOExtensionErrorIDPublished, why);
    return false;
  }
  device->added_ = true;
  devices_.push_back(Ref<CMIOExtensionDevice>::retain(device));
  return true;
}

bool CMIOExtensionProvider::removeDevice(CMIOExtensionDevice* device, NSErrorOut error) {
  std::lock_guard lock(mutex_);
  auto found = std::find(devices_.begin(), devices_.end(), Ref<CMIOExtensionDevice>::retain(device));
  if (!device || found == devices_.end()) {
    fail(error, CMIOExtensionErrorInvalidArgument, "The device does not belong to this provider.");
    return false;
  }
  {
    std::lock_guard deviceLock(device->mutex_);
    device->added_ = false;
    device->idLock_.reset();
  }
  devices_.erase(found);
  return true;
}

void CMIOExtensionProvider::startServiceWithProvider(CMIOExtensionProvider* provider) {
  if (!provider) return;
  std::lock_guard lock(registry().mutex);
  for (const auto& entry : registry().running) {
    if (entry.host->provider() == provider) return;
  }
  Running entry{cmio::ProviderHost::hostWithProvider(provider), nullptr};
  std::string error;
  entry.service = cmio::Service::start(entry.host, &error);
  // The framework's own diagnostic; the extension itself reports nothing.
  if (!entry.service) std::fprintf(stderr, "CMIOExtension: the provider is not served: %s\n", error.c_str());
  registry().running.push_back(std::move(entry));
}

void CMIOExtensionProvider::stopServiceWithProvider(CMIOExtensionProvider* provider) {
  Running stopped;
  {
    std::lock_guard lock(registry().mutex);
    auto& running = registry().running;
    auto found = std::find_if(running.begin(), running.end(),
                              [&](const auto& entry) { return entry.host->provider() == provider; });
    if (found == running.end()) return;
    stopped = std::move(*found);
    running.erase(found);
  }
  // The service ends its connections here, outside the registry's lock.
}

// --- Host ---

namespace cmio {

Ref<ProviderHost> ProviderHost::hostWithProvider(CMIOExtensionProvider* provider) {
  if (!provider) return nullptr;
  return Ref<ProviderHost>::adopt(new ProviderHost(Ref<CMIOExtensionProvider>::retain(provider)));
}

Ref<ProviderHost> ProviderHost::runningHostForProvider(CMIOExtensionProvider* provider) {
  std::lock_guard lock(registry().mutex);
  for (const auto& entry : registry().running) {
    if (entry.host->provider() == provider) return entry.host;
  }
  return nullptr;
}

Ref<CMIOExtensionStream> ProviderHost::streamWithID(NSUUID* streamID) const {
  Ref<NSArray> devices = provider_->devices();
  for (const auto& device : devices->objects()) {
    Ref<NSArray> streams = static_cast<CMIOExtensionDevice*>(device.get())->streams();
    for (const auto& stream : streams->objects()) {
      auto* candidate = static_cast<CMIOExtensionStream*>(stream.get());
      if (candidate->streamID()->isEqual(streamID)) return Ref<CMIOExtensionStream>::retain(candidate);
    }
  }
  return nullptr;
}

template <class Work>
void ProviderHost::onClientQueue(Work&& work) {
  dispatch_sync(provider_->clientQueue(), std::forward<Work>(work));
}

Ref<CMIOExtensionClient> ProviderHost::connectClient(Ref<ClientPort> port, pid_t pid, NSErrorOut error) {
  auto client = CMIOExtensionClient::initWithClientID(NSUUID::UUID(), nullptr, pid, std::move(port));
  bool accepted = false;
  onClientQueue([&] {
    auto source = provider_->source().lock();
    accepted = source && source->connectClient(client.get(), error);
  });
  return accepted ? client : nullptr;
}

void ProviderHost::disconnectClient(CMIOExtensionClient* client) {
  if (!client) return;
  // Stop what the client left running, so each start has its stop, then say goodbye.
  Ref<NSArray> devices = provider_->devices();
  for (const auto& device : devices->objects()) {
    Ref<NSArray> streams = static_cast<CMIOExtensionDevice*>(device.get())->streams();
    for (const auto& object : streams->objects()) {
      auto* stream = static_cast<CMIOExtensionStream*>(object.get());
      stopStream(client, stream);
      std::vector<std::shared_ptr<CMIOExtensionStream::SinkChannel>> dropped;
      {
        std::lock_guard lock(stream->mutex_);
        auto& channels = stream->channels_;
        for (auto it = channels.begin(); it != channels.end();) {
          if ((*it)->client->isEqual(client)) {
            dropped.push_back(std::move(*it));
            it = channels.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (auto& channel : dropped) channel->close("The client is gone.");
    }
  }
  onClientQueue([&] {
    if (auto source = provider_->source().lock()) source->disconnectClient(client);
  });
}

OSStatus ProviderHost::startStream(CMIOExtensionClient* client, CMIOExtensionStream* stream) {
  if (!client || !stream) return kCMIOHardwareBadStreamError;
  {
    std::lock_guard lock(stream->mutex_);
    if (!stream->added_) return kCMIOHardwareBadStreamError;
    for (const auto& entry : stream->started_) {
      if (entry.client->isEqual(client)) return kCMIOHardwareNoError;
    }
  }
  OSStatus status = kCMIOHardwareNoError;
  onClientQueue([&] {
    auto source = stream->source().lock();
    if (!source || !source->authorizedToStartStreamForClient(client)) {
      status = kCMIOHardwareIllegalOperationError;
      return;
    }
    if (!source->startStreamAndReturnError(nullptr)) {
      status = kCMIOHardwareUnspecifiedError;
      return;
    }
    // Recorded on the client queue, so the stream's own next callback sees it.
    std::lock_guard lock(stream->mutex_);
    CMIOExtensionStream::Started entry{Ref<CMIOExtensionClient>::retain(client), nullptr};
    for (const auto& channel : stream->channels_) {
      if (channel->client->isEqual(client)) entry.sink = channel;
    }
    stream->started_.push_back(std::move(entry));
  });
  return status;
}

OSStatus ProviderHost::stopStream(CMIOExtensionClient* client, CMIOExtensionStream* stream) {
  if (!client || !stream) return kCMIOHardwareBadStreamError;
  std::shared_ptr<CMIOExtensionStream::SinkChannel> sink;
  bool wasRunning = false;
  onClientQueue([&] {
    {
      std::lock_guard lock(stream->mutex_);
      auto& started = stream->started_;
      auto found = std::find_if(started.begin(), started.end(),
                                [&](const auto& entry) { return entry.client->isEqual(client); });
      if (found == started.end()) return;
      wasRunning = true;
      sink = found->sink;
      started.erase(found);
    }
    if (auto source = stream->source().lock()) source->stopStreamAndReturnError(nullptr);
  });
  if (!wasRunning) return kCMIOHardwareNotRunningError;
  if (sink) sink->close("The stream stopped.");
  return kCMIOHardwareNoError;
}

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
  if (!client || !stream || stream->direction() != CMIOExtensionStreamDirectionSink) return kCMIOHardwareBadStreamError;
  int32_t capacity = sinkQueueCapacity(stream);
  if (capacityOut) *capacityOut = capacity;

  std::lock_guard lock(stream->mutex_);
  for (const auto& channel : stream->channels_) {
    if (channel->client->isEqual(client)) {
      if (out && channel->queue) *out = Ref<CMSimpleQueue>(channel->queue).leak();
      return kCMIOHardwareNoError;
    }
  }
  auto channel = std::make_shared<CMIOExtensionStream::SinkChannel>();
  channel->client = Ref<CMIOExtensionClient>::retain(client);
  channel->stream = stream;
  if (local) {
    CMSimpleQueueRef queue = nullptr;
    if (CMSimpleQueueCreate(kCFAllocatorDefault, capacity, &queue) != noErr) return kCMIOHardwareUnspecifiedError;
    channel->queue = Ref<CMSimpleQueue>::adopt(queue);
    // The queue calls this on the producer's thread after each enqueue.
    // Once the channel is gone nobody consumes; the queue's buffers are dropped.
    CMSimpleQueueSetEnqueueListener(queue, [weak = std::weak_ptr(channel), queue] {
      if (auto live = weak.lock()) {
        live->fulfil();
      } else {
        releaseAll(queue);
      }
    });
    if (out) *out = Ref<CMSimpleQueue>(channel->queue).leak();
  }
  for (auto& entry : stream->started_) {
    if (entry.client->isEqual(client)) entry.sink = channel;
  }
  stream->channels_.push_back(channel);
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

Ref<CMIOExtensionStreamProperties> ProviderHost::streamProperties(CMIOExtensionStream* stream, NSSet* keys,
                                                                  NSErrorOut error) {
  Ref<CMIOExtensionStreamProperties> properties;
  if (!stream) return properties;
  onClientQueue([&] {
    if (auto source = stream->source().lock()) properties = source->streamPropertiesForProperties(keys, error);
  });
  return properties;
}

bool ProviderHost::setStreamProperties(CMIOExtensionStream* stream, CMIOExtensionStreamProperties* properties,
                                       NSErrorOut error) {
  bool accepted = false;
  if (!stream || !properties) return false;
  onClientQueue([&] {
    if (auto source = stream->source().lock()) accepted = source->setStreamProperties(properties, error);
  });
  return accepted;
}

bool ProviderHost::streamIsRunning(CMIOExtensionStream* stream) const {
  std::lock_guard lock(stream->mutex_);
  return !stream->started_.empty();
}

}  // namespace cmio
