// The camera-extension framework as an extension sees it, shaped like
// CoreMediaIO's CMIOExtension classes: provider, device, stream, stream
// format, client, scheduled output, property objects and the three source
// interfaces that an extension implements.
//
// Every source callback runs on the provider's client queue. Sources are
// held weakly, so an extension that holds its provider, devices and streams
// makes no cycle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/coremedia/CoreMedia.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/Foundation.h"
#include "platform/os/os.h"

using CMIOExtensionProperty = NSString;

extern NSString* const CMIOExtensionPropertyStreamActiveFormatIndex;
extern NSString* const CMIOExtensionPropertyStreamFrameDuration;
extern NSString* const CMIOExtensionPropertyStreamSinkBufferQueueSize;
extern NSString* const CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup;
extern NSString* const CMIOExtensionPropertyStreamSinkEndOfData;

// Ref for a key constant, for building sets and dictionaries.
inline Ref<NSObject> CMIOKey(NSString* key) { return Ref<NSObject>::retain(key); }

enum CMIOExtensionStreamDirection : NSInteger {
  CMIOExtensionStreamDirectionSource = 0,
  CMIOExtensionStreamDirectionSink = 1,
};

enum CMIOExtensionStreamClockType : NSInteger {
  CMIOExtensionStreamClockTypeHostTime = 0,
  CMIOExtensionStreamClockTypeLinkedCoreAudioDeviceUID = 1,
  CMIOExtensionStreamClockTypeCustom = 2,
};

using CMIOExtensionStreamDiscontinuityFlags = uint32_t;
inline constexpr CMIOExtensionStreamDiscontinuityFlags CMIOExtensionStreamDiscontinuityFlagNone = 0;

extern const char* const CMIOExtensionErrorDomain;
enum : NSInteger {
  CMIOExtensionErrorAlreadyAdded = 1,
  CMIOExtensionErrorDuplicateID = 2,
  CMIOExtensionErrorIDPublished = 3,
  CMIOExtensionErrorNotStreaming = 4,
  CMIOExtensionErrorStopped = 5,
  CMIOExtensionErrorInvalidArgument = 6,
};

class CMIOExtensionProvider;
class CMIOExtensionDevice;
class CMIOExtensionStream;
class CMIOExtensionClient;

namespace cmio {
class ClientPort;
class StreamClients;
}  // namespace cmio

// --- Property objects ---

class CMIOExtensionProviderProperties final : public NSObject {
 public:
  static Ref<CMIOExtensionProviderProperties> initWithDictionary(NSDictionary* dictionary);
  Ref<NSDictionary> propertiesDictionary() const;

 private:
  Ref<NSMutableDictionary> values_;
};

class CMIOExtensionDeviceProperties final : public NSObject {
 public:
  static Ref<CMIOExtensionDeviceProperties> initWithDictionary(NSDictionary* dictionary);
  Ref<NSDictionary> propertiesDictionary() const;

 private:
  Ref<NSMutableDictionary> values_;
};

// The named accessors read and write the same dictionary of values.
class CMIOExtensionStreamProperties final : public NSObject {
 public:
  static Ref<CMIOExtensionStreamProperties> initWithDictionary(NSDictionary* dictionary);
  Ref<NSDictionary> propertiesDictionary() const;

  NSNumber* activeFormatIndex() const;
  void setActiveFormatIndex(Ref<NSNumber> index);
  NSDictionary* frameDuration() const;
  void setFrameDuration(Ref<NSDictionary> duration);
  NSNumber* sinkBufferQueueSize() const;
  void setSinkBufferQueueSize(Ref<NSNumber> size);
  NSNumber* sinkBuffersRequiredForStartup() const;
  void setSinkBuffersRequiredForStartup(Ref<NSNumber> count);
  NSNumber* sinkEndOfData() const;
  void setSinkEndOfData(Ref<NSNumber> endOfData);

 private:
  NSObject* value(NSString* key) const;
  void setValue(NSString* key, Ref<NSObject> value);
  Ref<NSMutableDictionary> values_;
};

// --- Source interfaces an extension implements ---

class CMIOExtensionProviderSource {
 public:
  virtual ~CMIOExtensionProviderSource() = default;
  virtual bool connectClient(CMIOExtensionClient* client, NSErrorOut error) = 0;
  virtual void disconnectClient(CMIOExtensionClient* client) = 0;
  virtual Ref<CMIOExtensionProviderProperties> providerPropertiesForProperties(NSSet* properties,
                                                                               NSErrorOut error) = 0;
  virtual bool setProviderProperties(CMIOExtensionProviderProperties* properties, NSErrorOut error) = 0;
  virtual Ref<NSSet> availableProperties() = 0;
};

class CMIOExtensionDeviceSource {
 public:
  virtual ~CMIOExtensionDeviceSource() = default;
  virtual Ref<CMIOExtensionDeviceProperties> devicePropertiesForProperties(NSSet* properties, NSErrorOut error) = 0;
  virtual bool setDeviceProperties(CMIOExtensionDeviceProperties* properties, NSErrorOut error) = 0;
  virtual Ref<NSSet> availableProperties() = 0;
};

class CMIOExtensionStreamSource {
 public:
  virtual ~CMIOExtensionStreamSource() = default;
  virtual Ref<CMIOExtensionStreamProperties> streamPropertiesForProperties(NSSet* properties, NSErrorOut error) = 0;
  virtual bool setStreamProperties(CMIOExtensionStreamProperties* properties, NSErrorOut error) = 0;
  virtual bool authorizedToStartStreamForClient(CMIOExtensionClient* client) = 0;
  virtual bool startStreamAndReturnError(NSErrorOut error) = 0;
  virtual bool stopStreamAndReturnError(NSErrorOut error) = 0;
  virtual Ref<NSArray> formats() = 0;
  virtual Ref<NSSet> availableProperties() = 0;
};

// Sources are held weakly, with the interface they implement.
template <class Protocol>
using CMIOWeakSource = WeakProtocol<Protocol>;

// --- Framework objects ---

class CMIOExtensionClient final : public NSObject {
 public:
  // Made by the framework for each connection.
  static Ref<CMIOExtensionClient> initWithClientID(Ref<NSUUID> clientID, Ref<NSString> signingID, pid_t pid,
                                                   Ref<cmio::ClientPort> port);
  NSUUID* clientID() const { return clientID_.get(); }
  NSString* signingID() const { return signingID_.get(); }
  pid_t pid() const { return pid_; }
  // Equal when both stand for the same connection.
  bool isEqual(const NSObject* other) const override;
  size_t hash() const override { return clientID_->hash(); }

  cmio::ClientPort* port() const { return port_.get(); }

 private:
  Ref<NSUUID> clientID_;
  Ref<NSString> signingID_;
  pid_t pid_ = 0;
  Ref<cmio::ClientPort> port_;
};

class CMIOExtensionScheduledOutput final : public NSObject {
 public:
  static Ref<CMIOExtensionScheduledOutput> initWithSequenceNumber(uint64_t sequenceNumber,
                                                                  uint64_t hostTimeInNanoseconds);
  uint64_t sequenceNumber() const { return sequenceNumber_; }
  uint64_t hostTimeInNanoseconds() const { return hostTimeInNanoseconds_; }

 private:
  uint64_t sequenceNumber_ = 0;
  uint64_t hostTimeInNanoseconds_ = 0;
};

class CMIOExtensionStreamFormat final : public NSObject {
 public:
  static Ref<CMIOExtensionStreamFormat> initWithFormatDescription(CMFormatDescriptionRef formatDescription,
                                                                  CMTime maxFrameDuration, CMTime minFrameDuration,
                                                                  NSArray* validFrameDurations);
  CMFormatDescriptionRef formatDescription() const { return formatDescription_.get(); }
  CMTime maxFrameDuration() const { return maxFrameDuration_; }
  CMTime minFrameDuration() const { return minFrameDuration_; }
  NSArray* validFrameDurations() const { return validFrameDurations_.get(); }

 private:
  Ref<CMFormatDescription> formatDescription_;
  CMTime maxFrameDuration_ = kCMTimeInvalid;
  CMTime minFrameDuration_ = kCMTimeInvalid;
  Ref<NSArray> validFrameDurations_;
};

// The completion of consumeSampleBufferFromClient: sample buffer (borrowed
// for the call; null on failure), sequence number, discontinuity flags,
// whether more buffers wait, error.
using CMIOConsumeCompletion = std::function<void(CMSampleBufferRef, uint64_t, CMIOExtensionStreamDiscontinuityFlags,
                                                 bool, NSError*)>;

class CMIOExtensionStream final : public NSObject {
 public:
  template <class Source>
  static Ref<CMIOExtensionStream> initWithLocalizedName(Ref<NSString> localizedName, Ref<NSUUID> streamID,
                                                        CMIOExtensionStreamDirection direction,
                                                        CMIOExtensionStreamClockType clockType,
                                                        const Ref<Source>& source) {
    return make(std::move(localizedName), std::move(streamID), direction, clockType,
                CMIOWeakSource<CMIOExtensionStreamSource>(source));
  }
  ~CMIOExtensionStream() override;

  NSString* localizedName() const { return localizedName_.get(); }
  NSUUID* streamID() const { return streamID_.get(); }
  CMIOExtensionStreamDirection direction() const { return direction_; }
  CMIOExtensionStreamClockType clockType() const { return clockType_; }
  const CMIOWeakSource<CMIOExtensionStreamSource>& source() const { return source_; }

  // Sink streams: asks `client` for its next buffer. The completion runs
  // once, on a framework thread, when a buffer is there (it waits for one if
  // the client's queue is empty) or when the client stops or goes.
  // Thread rule: any thread; never blocks.
  void consumeSampleBufferFromClient(CMIOExtensionClient* client, CMIOConsumeCompletion completionHandler);
  // Sink streams: tells the producing clients that a buffer was consumed.
  // Thread rule: any thread; never blocks.
  void notifyScheduledOutputChanged(CMIOExtensionScheduledOutput* scheduledOutput);
  // Source streams: hands the buffer to every client that started the
  // stream, without copying it. Thread rule: any thread; never blocks.
  void sendSampleBuffer(CMSampleBufferRef sampleBuffer, CMIOExtensionStreamDiscontinuityFlags discontinuity,
                        uint64_t hostTimeInNanoseconds);
  // Transport side: a sink buffer that a remote client sent after a
  // requestSinkBuffer. Answers the waiting request, or is dropped when none
  // waits any more; the request's completion runs on the caller's thread.
  // Thread rule: any thread.
  void supplySinkBuffer(CMIOExtensionClient* client, CMSampleBufferRef sampleBuffer);

  // Linux additions for the camera system's side: whether the stream belongs
  // to a device, and the record of the clients that run it.
  // Thread rule: any thread.
  bool belongsToDevice() const;
  cmio::StreamClients& clients() const { return *clients_; }

 private:
  friend class CMIOExtensionDevice;

  static Ref<CMIOExtensionStream> make(Ref<NSString> localizedName, Ref<NSUUID> streamID,
                                       CMIOExtensionStreamDirection direction, CMIOExtensionStreamClockType clockType,
                                       CMIOWeakSource<CMIOExtensionStreamSource> source);
  CMIOExtensionStream();

  Ref<NSString> localizedName_;
  Ref<NSUUID> streamID_;
  CMIOExtensionStreamDirection direction_ = CMIOExtensionStreamDirectionSource;
  CMIOExtensionStreamClockType clockType_ = CMIOExtensionStreamClockTypeHostTime;
  CMIOWeakSource<CMIOExtensionStreamSource> source_;

  mutable std::mutex mutex_;
  bool added_ = false;  // belongs to a device
  std::unique_ptr<cmio::StreamClients> clients_;
};

class CMIOExtensionDevice final : public NSObject {
 public:
  template <class Source>
  static Ref<CMIOExtensionDevice> initWithLocalizedName(Ref<NSString> localizedName, Ref<NSUUID> deviceID,
                                                        Ref<NSString> legacyDeviceID, const Ref<Source>& source) {
    return make(std::move(localizedName), std::move(deviceID), std::move(legacyDeviceID),
                CMIOWeakSource<CMIOExtensionDeviceSource>(source));
  }

  NSString* localizedName() const { return localizedName_.get(); }
  NSUUID* deviceID() const { return deviceID_.get(); }
  NSString* legacyDeviceID() const { return legacyDeviceID_.get(); }
  const CMIOWeakSource<CMIOExtensionDeviceSource>& source() const { return source_; }
  Ref<NSArray> streams() const;

  // Fails for a stream that already belongs to a device, or whose stream ID
  // this device already has. Thread rule: any thread.
  bool addStream(CMIOExtensionStream* stream, NSErrorOut error);
  bool removeStream(CMIOExtensionStream* stream, NSErrorOut error);

 private:
  friend class CMIOExtensionProvider;
  static Ref<CMIOExtensionDevice> make(Ref<NSString> localizedName, Ref<NSUUID> deviceID,
                                       Ref<NSString> legacyDeviceID,
                                       CMIOWeakSource<CMIOExtensionDeviceSource> source);
  CMIOExtensionDevice() = default;

  Ref<NSString> localizedName_;
  Ref<NSUUID> deviceID_;
  Ref<NSString> legacyDeviceID_;
  CMIOWeakSource<CMIOExtensionDeviceSource> source_;
  mutable std::mutex mutex_;
  bool added_ = false;
  os::UniqueFd idLock_;  // keeps the device ID unique among running providers while added
  std::vector<Ref<CMIOExtensionStream>> streams_;
};

class CMIOExtensionProvider final : public NSObject {
 public:
  template <class Source>
  static Ref<CMIOExtensionProvider> initWithSource(const Ref<Source>& source, dispatch_queue_t clientQueue) {
    return make(CMIOWeakSource<CMIOExtensionProviderSource>(source), clientQueue);
  }

  ~CMIOExtensionProvider() override;
  const CMIOWeakSource<CMIOExtensionProviderSource>& source() const { return source_; }
  dispatch_queue_t clientQueue() const { return clientQueue_.get(); }
  Ref<NSArray> devices() const;

  // Fails for a device that already belongs to a provider, whose device ID
  // this provider already has, or whose ID another provider of this user
  // (in any process) has added.
  // Thread rule: any thread.
  bool addDevice(CMIOExtensionDevice* device, NSErrorOut error);
  bool removeDevice(CMIOExtensionDevice* device, NSErrorOut error);

  // Linux addition for the camera system's service, which calls it now and
  // then: a device whose ID lock file was removed or replaced takes it
  // again; one whose ID another provider took meanwhile is withdrawn, so two
  // providers never publish one device. Thread rule: any thread.
  void keepDeviceLocks();

  // Publishes the provider's devices; returns once they are served.
  // Thread rule: any thread, once per provider.
  static void startServiceWithProvider(CMIOExtensionProvider* provider);
  static void stopServiceWithProvider(CMIOExtensionProvider* provider);

 private:
  static Ref<CMIOExtensionProvider> make(CMIOWeakSource<CMIOExtensionProviderSource> source,
                                         dispatch_queue_t clientQueue);
  CMIOExtensionProvider() = default;

  CMIOWeakSource<CMIOExtensionProviderSource> source_;
  Ref<DispatchQueue> clientQueue_;
  mutable std::mutex mutex_;
  std::vector<Ref<CMIOExtensionDevice>> devices_;
};
