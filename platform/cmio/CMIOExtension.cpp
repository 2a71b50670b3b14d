/*
 * Implements the camera-extension objects declared in the header. Property objects each keep a
 * private mutable dictionary, copied in and copied out. A stream hands its samples to each
 * client's port, and pulls sink buffers through per-client channels kept in its StreamClients
 * record. Devices hold their streams and providers hold their devices; each membership is marked
 * by the child's added_ flag, set or cleared while both mutexes are held. A provider also takes a
 * per-device ID lock through the runtime when adding a device, and keepDeviceLocks later retakes a
 * lost lock or withdraws the device.
 */
#include "platform/cmio/CMIOExtension.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/cmio/ClientPort.h"
#include "platform/camerasystem/transport/Runtime.h"
#include "platform/cmio/StreamClients.h"
#include "platform/os/Log.h"

NSString* const CMIOExtensionPropertyStreamActiveFormatIndex = NSStr("CMIOExtensionPropertyStreamActiveFormatIndex").leak();
NSString* const CMIOExtensionPropertyStreamFrameDuration = NSStr("CMIOExtensionPropertyStreamFrameDuration").leak();
NSString* const CMIOExtensionPropertyStreamSinkBufferQueueSize = NSStr("CMIOExtensionPropertyStreamSinkBufferQueueSize").leak();
NSString* const CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup =
    NSStr("CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup").leak();
NSString* const CMIOExtensionPropertyStreamSinkEndOfData = NSStr("CMIOExtensionPropertyStreamSinkEndOfData").leak();

const char* const CMIOExtensionErrorDomain = "CMIOExtensionErrorDomain";

namespace {

// A null error out-parameter drops the error, so callers must rely on the bool result, not on the
// error being set.
void fail(NSErrorOut error, NSInteger code, std::string_view description) {
  if (error) *error = NSError::errorWithDomain(CMIOExtensionErrorDomain, code, description);
}

// Always returns a new container, empty when dictionary is null, so the caller's dictionary and
// values_ never share a container and later edits to one do not reach the other.
Ref<NSMutableDictionary> copyValues(NSDictionary* dictionary) {
  auto values = NSMutableDictionary::dictionary();
  if (dictionary) {
    for (const auto& [key, value] : dictionary->entries()) values->setObject(value, key);
  }
  return values;
}

}  // namespace

// --- Property objects ---

Ref<CMIOExtensionProviderProperties> CMIOExtensionProviderProperties::initWithDictionary(NSDictionary* dictionary) {
  auto properties = makeRef<CMIOExtensionProviderProperties>();
  properties->values_ = copyValues(dictionary);
  return properties;
}
// Each call returns a new copy; editing the result does not change these properties.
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

// Borrowed pointer into values_; null when the key is absent.
NSObject* CMIOExtensionStreamProperties::value(NSString* key) const { return values_->objectForKey(key); }
void CMIOExtensionStreamProperties::setValue(NSString* key, Ref<NSObject> value) {
  values_->setObject(std::move(value), CMIOKey(key));
}

// The cast yields null both for a missing key and for a value of another class, such as one passed
// in through initWithDictionary, so callers cannot tell the two apart.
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
  // Without a client ID a fresh UUID is made, so isEqual and hash still work and two clients made
  // this way never compare equal.
  client->clientID_ = clientID ? std::move(clientID) : NSUUID::UUID();
  client->signingID_ = std::move(signingID);
  client->pid_ = pid;
  client->port_ = std::move(port);
  return client;
}

// Equality, like hash in the header, looks only at clientID_; signing ID, pid and port are
// ignored, so two objects with one ID count as one client.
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
  // A null format description gives a null format rather than an empty one.
  if (!formatDescription) return nullptr;
  auto format = makeRef<CMIOExtensionStreamFormat>();
  format->formatDescription_ = Ref<CMFormatDescription>::retain(formatDescription);
  format->maxFrameDuration_ = maxFrameDuration;
  format->minFrameDuration_ = minFrameDuration;
  format->validFrameDurations_ = Ref<NSArray>::retain(validFrameDurations);
  return format;
}

// --- Stream ---

CMIOExtensionStream::CMIOExtensionStream() : clients_(std::make_unique<cmio::StreamClients>()) {}

Ref<CMIOExtensionStream> CMIOExtensionStream::make(Ref<NSString> localizedName, Ref<NSUUID> streamID,
                                                   CMIOExtensionStreamDirection direction,
                                                   CMIOExtensionStreamClockType clockType,
                                                   CMIOWeakSource<CMIOExtensionStreamSource> source) {
  // Name and ID are both required; the ID is what addStream compares for duplicates.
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
  // The record is emptied and its channels returned; for each one the queue's enqueue listener is
  // cleared before the channel closes, so no later enqueue on that queue reaches the closed
  // channel.
  for (auto& channel : clients_->removeAllChannels()) {
    if (channel->queue()) CMSimpleQueueSetEnqueueListener(channel->queue(), nullptr);
    channel->close("The stream is gone.");
  }
}

bool CMIOExtensionStream::belongsToDevice() const {
  // added_ is written by addStream and removeStream under this same mutex.
  std::lock_guard lock(mutex_);
  return added_;
}

void CMIOExtensionStream::consumeSampleBufferFromClient(CMIOExtensionClient* client,
                                                        CMIOConsumeCompletion completionHandler) {
  std::shared_ptr<cmio::SinkChannel> channel;
  // Source streams never look up a channel, so they, like a sink client without a running channel,
  // take the failure path below.
  if (direction_ == CMIOExtensionStreamDirectionSink) channel = clients_->runningChannelFor(client);
  if (!channel) {
    // The failure completion is posted to a global queue rather than called here, so the caller
    // never sees its completion run inside this call.
    dispatch_async(dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0), [completion = std::move(completionHandler)] {
      Ref<NSError> error = NSError::errorWithDomain(CMIOExtensionErrorDomain, CMIOExtensionErrorNotStreaming,
                                                    "The client does not stream into this stream.");
      completion(nullptr, 0, CMIOExtensionStreamDiscontinuityFlagNone, false, error.get());
    });
    return;
  }
  // The channel keeps the completion and runs it once, with a buffer or when the client stops or
  // goes.
  channel->request(std::move(completionHandler));
}

void CMIOExtensionStream::supplySinkBuffer(CMIOExtensionClient* client, CMSampleBufferRef sampleBuffer) {
  if (!sampleBuffer) return;
  // Uses channelFor rather than runningChannelFor; a null sample or a client without a channel
  // drops the buffer silently.
  if (auto channel = clients_->channelFor(client)) channel->supply(sampleBuffer);
}

void CMIOExtensionStream::notifyScheduledOutputChanged(CMIOExtensionScheduledOutput* scheduledOutput) {
  if (!scheduledOutput) return;
  // No direction check here, unlike sendSampleBuffer; clients without a port are skipped.
  for (const auto& client : clients_->snapshot()) {
    if (auto* port = client->port()) port->scheduledOutputChanged(this, scheduledOutput);
  }
}

void CMIOExtensionStream::sendSampleBuffer(CMSampleBufferRef sampleBuffer,
                                           CMIOExtensionStreamDiscontinuityFlags discontinuity,
                                           uint64_t hostTimeInNanoseconds) {
  // Sink streams and null samples send nothing; each client with a port gets the same buffer.
  if (!sampleBuffer || direction_ != CMIOExtensionStreamDirectionSource) return;
  for (const auto& client : clients_->snapshot()) {
    if (auto* port = client->port()) port->deliverSample(this, sampleBuffer, discontinuity, hostTimeInNanoseconds);
  }
}

// --- Device ---

Ref<CMIOExtensionDevice> CMIOExtensionDevice::make(Ref<NSString> localizedName, Ref<NSUUID> deviceID,
                                                   Ref<NSString> legacyDeviceID,
                                                   CMIOWeakSource<CMIOExtensionDeviceSource> source) {
  // Name and device ID are both required; the ID is checked for duplicates and locked in
  // addDevice.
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
  // Copies the list under the lock, so callers iterate without holding mutex_.
  return NSArray::arrayWithVector({streams_.begin(), streams_.end()});
}

bool CMIOExtensionDevice::addStream(CMIOExtensionStream* stream, NSErrorOut error) {
  if (!stream) {
    fail(error, CMIOExtensionErrorInvalidArgument, "No stream was given.");
    return false;
  }
  // scoped_lock takes both mutexes without deadlock; the checks and the push happen under both, so
  // two devices adding one stream at once cannot both succeed.
  std::scoped_lock lock(mutex_, stream->mutex_);
  if (stream->added_) {
    fail(error, CMIOExtensionErrorAlreadyAdded, "The stream already belongs to a device.");
    return false;
  }
  // Linear scan by stream ID; a different stream object with an ID already present is refused.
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
  // A null stream and a stream not on this device fail alike, with InvalidArgument.
  if (!stream || found == streams_.end()) {
    fail(error, CMIOExtensionErrorInvalidArgument, "The stream does not belong to this device.");
    return false;
  }
  {
    // The device mutex is still held here, so no addStream can slip in between clearing the flag
    // and erasing the entry.
    std::lock_guard streamLock(stream->mutex_);
    stream->added_ = false;
  }
  streams_.erase(found);
  return true;
}

// --- Provider ---

Ref<CMIOExtensionProvider> CMIOExtensionProvider::make(CMIOWeakSource<CMIOExtensionProviderSource> source,
                                                       dispatch_queue_t clientQueue) {
  // A null client queue gives a null provider, since source callbacks run on that queue.
  if (!clientQueue) return nullptr;
  auto provider = Ref<CMIOExtensionProvider>::adopt(new CMIOExtensionProvider());
  provider->source_ = std::move(source);
  provider->clientQueue_ = Ref<DispatchQueue>::retain(clientQueue);
  return provider;
}

CMIOExtensionProvider::~CMIOExtensionProvider() {
  // Only clears each device's flag and releases its ID lock, so the device can join another
  // provider and its ID is free again; the provider's own mutex is not taken.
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
  // Both mutexes are held for the checks and the insert, as in addStream.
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
  // The lock is keyed by the UUID string; when it cannot be taken, the refusal is logged and the
  // runtime's description becomes the IDPublished error text.
  auto idLock = cmio::runtime::lockDevice(device->deviceID_->UUIDString()->string());
  if (!idLock) {
    std::string why = idLock.error().describe();
    os::logRefusal("CMIOExtension", "device not added: " + why);
    fail(error, CMIOExtensionErrorIDPublished, why);
    return false;
  }
  // The device holds the lock for as long as it stays added; removeDevice, keepDeviceLocks and the
  // destructor release it.
  device->idLock_ = std::move(idLock.value());
  device->added_ = true;
  devices_.push_back(Ref<CMIOExtensionDevice>::retain(device));
  return true;
}

void CMIOExtensionProvider::keepDeviceLocks() {
  std::lock_guard lock(mutex_);
  // A lambda that returns true removes the device. An intact lock keeps it; a lost lock that is
  // taken again keeps it with an info line; a lock that cannot be retaken removes it with a
  // refusal line.
  std::erase_if(devices_, [](const Ref<CMIOExtensionDevice>& device) {
    std::lock_guard deviceLock(device->mutex_);
    std::string uuid = device->deviceID_->UUIDString()->string();
    if (cmio::runtime::deviceLockIntact(device->idLock_, uuid)) return false;
    // The old lock goes first: it may be the very file, still there.
    device->idLock_.reset();
    auto again = cmio::runtime::lockDevice(uuid);
    if (again) {
      device->idLock_ = std::move(again.value());
      os::logInfo("CMIOExtension", "device " + uuid + ": its lock file was removed; taken again");
      return false;
    }
    os::logRefusal("CMIOExtension", "device " + uuid + ": its lock file was removed and " + again.error().describe() +
                                        " now; this provider withdraws it");
    // Clearing added_ lets the withdrawn device be passed to addDevice again later.
    device->added_ = false;
    return true;
  });
}

bool CMIOExtensionProvider::removeDevice(CMIOExtensionDevice* device, NSErrorOut error) {
  std::lock_guard lock(mutex_);
  // A null device and a device not on this provider fail alike, with InvalidArgument.
  auto found = std::find(devices_.begin(), devices_.end(), Ref<CMIOExtensionDevice>::retain(device));
  if (!device || found == devices_.end()) {
    fail(error, CMIOExtensionErrorInvalidArgument, "The device does not belong to this provider.");
    return false;
  }
  {
    std::lock_guard deviceLock(device->mutex_);
    device->added_ = false;
    // Releasing the ID lock frees the device ID for other providers.
    device->idLock_.reset();
  }
  devices_.erase(found);
  return true;
}
