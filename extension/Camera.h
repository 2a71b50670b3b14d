// The camera: provider source, device source and holder of all frame-pump
// state. Its state changes only on its serial `queue`, which is also the
// provider's client queue: the framework's callbacks, the frame clock's tick
// and a sample's second stage all run there, and the queue orders them. Set-up
// (init, then linking device and streams) writes the fields before the service
// starts, on the thread that builds the camera. Some reads come from elsewhere:
// a sample's first stage reads `queue` on the framework thread that completes
// the request, and tests read the state after waiting on the queue. The fields
// are atomic so that such a read is never a data race, not to order anything:
// scalars are relaxed atomics, and each reference field is an AtomicRef, whose
// load and store hold a per-field flag for the length of one retain or swap, so
// no accessor waits on another field. A read and write in turn (generation + 1,
// a count of readers) is not atomic as a whole; it relies on the queue.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/cmio/CMIOExtension.h"
#include "platform/coremedia/CoreMedia.h"
#include "platform/corevideo/CoreVideo.h"
#include "platform/dispatch/dispatch.h"

namespace orvanta {

// Nanoseconds of the host time clock, truncated toward zero (never negative).
uint64_t hostNanos();

// Frames younger than this are re-sent; older ones give way to the placeholder.
inline constexpr uint64_t freshnessWindowNanos = 500'000'000;

class Camera final : public NSObject,
                     public CMIOExtensionProviderSource,
                     public CMIOExtensionDeviceSource,
                     public CMIOExtensionStreamSource {
 public:
  // Makes the queue, the provider, the device and the one stream format.
  // Null when the format cannot be made; nothing is published then.
  static Ref<Camera> init();
  ~Camera() override;

  // Accessors: reference getters hand out a reference of their own; setters
  // swap under the field's flag and release the old value. Scalars and
  // `latest` are single loads and stores; `latest`'s accessors neither
  // retain nor release. The queue, provider, device and formats are made by
  // init and never replaced, so they have no setter.
  bool pending() const { return pending_.load(std::memory_order_relaxed); }
  void setPending(bool pending) { pending_.store(pending, std::memory_order_relaxed); }
  Ref<CMIOExtensionProvider> provider() const { return provider_.load(); }
  Ref<CMIOExtensionDevice> device() const { return device_.load(); }
  Ref<CMIOExtensionStream> sourceStream() const { return sourceStream_.load(); }
  void setSourceStream(Ref<CMIOExtensionStream> stream) { sourceStream_.store(std::move(stream)); }
  Ref<CMIOExtensionStream> sinkStream() const { return sinkStream_.load(); }
  void setSinkStream(Ref<CMIOExtensionStream> stream) { sinkStream_.store(std::move(stream)); }
  Ref<CMIOExtensionClient> producer() const { return producer_.load(); }
  void setProducer(Ref<CMIOExtensionClient> producer) { producer_.store(std::move(producer)); }
  Ref<NSArray> formats() override { return formats_.load(); }
  Ref<DispatchQueue> queue() const { return queue_.load(); }
  Ref<DispatchSource> timer() const { return timer_.load(); }
  void setTimer(Ref<DispatchSource> timer) { timer_.store(std::move(timer)); }
  uint64_t sourceClients() const { return sourceClients_.load(std::memory_order_relaxed); }
  void setSourceClients(uint64_t count) { sourceClients_.store(count, std::memory_order_relaxed); }
  uint64_t generation() const { return generation_.load(std::memory_order_relaxed); }
  void setGeneration(uint64_t generation) { generation_.store(generation, std::memory_order_relaxed); }
  uint64_t lastFrame() const { return lastFrame_.load(std::memory_order_relaxed); }
  void setLastFrame(uint64_t nanos) { lastFrame_.store(nanos, std::memory_order_relaxed); }
  CVPixelBufferRef latest() const { return latest_.load(std::memory_order_relaxed); }
  void setLatest(CVPixelBufferRef pixel) { latest_.store(pixel, std::memory_order_relaxed); }

  // Provider and device source (one answer for both).
  Ref<NSSet> availableProperties() override;
  Ref<CMIOExtensionProviderProperties> providerPropertiesForProperties(NSSet* properties, NSErrorOut error) override;
  bool setProviderProperties(CMIOExtensionProviderProperties* properties, NSErrorOut error) override;
  bool connectClient(CMIOExtensionClient* client, NSErrorOut error) override;
  void disconnectClient(CMIOExtensionClient* client) override;
  Ref<CMIOExtensionDeviceProperties> devicePropertiesForProperties(NSSet* properties, NSErrorOut error) override;
  bool setDeviceProperties(CMIOExtensionDeviceProperties* properties, NSErrorOut error) override;
  // The one implementation of the stream properties, reached through each StreamDelegate.
  Ref<CMIOExtensionStreamProperties> streamPropertiesForProperties(NSSet* properties, NSErrorOut error) override;
  bool setStreamProperties(CMIOExtensionStreamProperties* properties, NSErrorOut error) override;
  // The camera conforms to the stream-source interface but serves no stream.
  bool authorizedToStartStreamForClient(CMIOExtensionClient* client) override;
  bool startStreamAndReturnError(NSErrorOut error) override;
  bool stopStreamAndReturnError(NSErrorOut error) override;

  // The pump. Thread rule: camera queue only.
  void consume();
  void tick();

 private:
  Camera() = default;

  std::atomic<bool> pending_{false};
  AtomicRef<CMIOExtensionProvider> provider_;
  AtomicRef<CMIOExtensionDevice> device_;
  AtomicRef<CMIOExtensionStream> sourceStream_;
  AtomicRef<CMIOExtensionStream> sinkStream_;
  AtomicRef<CMIOExtensionClient> producer_;
  AtomicRef<NSArray> formats_;
  AtomicRef<DispatchQueue> queue_;
  AtomicRef<DispatchSource> timer_;
  std::atomic<uint64_t> sourceClients_{0};
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> lastFrame_{0};
  std::atomic<CVPixelBufferRef> latest_{nullptr};  // one reference, managed by hand
};

}  // namespace orvanta
