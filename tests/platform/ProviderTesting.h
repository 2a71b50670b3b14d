// A provider graph for tests of the framework objects and of what the
// camera system does with them: a source that records each callback and the
// queue it ran on, and a provider with one device of a source and a sink stream.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/cmio/CMIOExtension.h"
#include "tests/support/TestSupport.h"

namespace provider_testing {

// A source for every role that records each callback and the queue it ran on.
class FakeSource final : public testing_support::PermissiveSource {
 public:
  bool admit = true;
  dispatch_queue_t expectedQueue = nullptr;

  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  bool offQueueCall() const { return offQueue_; }

  bool connectClient(CMIOExtensionClient*, NSErrorOut) override { return note("connect"), true; }
  void disconnectClient(CMIOExtensionClient*) override { note("disconnect"); }
  Ref<CMIOExtensionStreamProperties> streamPropertiesForProperties(NSSet* properties, NSErrorOut error) override {
    note("properties");
    return PermissiveSource::streamPropertiesForProperties(properties, error);
  }
  bool authorizedToStartStreamForClient(CMIOExtensionClient*) override { return note("authorize"), admit; }
  bool startStreamAndReturnError(NSErrorOut) override { return note("start"), true; }
  bool stopStreamAndReturnError(NSErrorOut) override { return note("stop"), true; }
  Ref<NSArray> formats() override { return testing_support::bgraFormat(16, 16); }

 private:
  void note(const char* what) {
    if (expectedQueue && dispatch_current_queue_for_testing() != expectedQueue) offQueue_ = true;
    std::lock_guard lock(mutex_);
    log_.emplace_back(what);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::atomic<bool> offQueue_{false};
};

inline constexpr const char* kDeviceID = "11111111-2222-3333-4444-555555555555";

struct Graph {
  Ref<FakeSource> source = makeRef<FakeSource>();
  Ref<DispatchQueue> queue = dispatch_queue_create("test.client", DISPATCH_QUEUE_SERIAL);
  Ref<CMIOExtensionProvider> provider;
  Ref<CMIOExtensionDevice> device;
  Ref<CMIOExtensionStream> sourceStream;
  Ref<CMIOExtensionStream> sinkStream;

  explicit Graph(const char* deviceID = kDeviceID) {
    source->expectedQueue = queue.get();
    provider = CMIOExtensionProvider::initWithSource(source, queue.get());
    device = CMIOExtensionDevice::initWithLocalizedName(NSStr("Device"), NSUUID::UUIDWithString(deviceID),
                                                        NSStr(deviceID), source);
    sourceStream = CMIOExtensionStream::initWithLocalizedName(NSStr("out"), NSUUID::UUID(),
                                                              CMIOExtensionStreamDirectionSource,
                                                              CMIOExtensionStreamClockTypeHostTime, source);
    sinkStream = CMIOExtensionStream::initWithLocalizedName(NSStr("in"), NSUUID::UUID(),
                                                            CMIOExtensionStreamDirectionSink,
                                                            CMIOExtensionStreamClockTypeHostTime, source);
  }
  bool link() {
    return device->addStream(sourceStream.get(), nullptr) && device->addStream(sinkStream.get(), nullptr) &&
           provider->addDevice(device.get(), nullptr);
  }
};

inline Ref<CMSampleBuffer> makeSample() { return testing_support::bgraSample(16, 16); }

// Serves a provider with startServiceWithProvider until it goes or stop():
// a test that returns early leaves no service behind for the next one.
class ServedProvider {
 public:
  explicit ServedProvider(CMIOExtensionProvider* provider) : provider_(Ref<CMIOExtensionProvider>::retain(provider)) {
    CMIOExtensionProvider::startServiceWithProvider(provider_.get());
  }
  ~ServedProvider() { stop(); }
  ServedProvider(ServedProvider&& other) noexcept : provider_(std::move(other.provider_)) {}
  ServedProvider& operator=(ServedProvider&& other) noexcept {
    if (this != &other) {
      stop();
      provider_ = std::move(other.provider_);
    }
    return *this;
  }
  ServedProvider(const ServedProvider&) = delete;
  ServedProvider& operator=(const ServedProvider&) = delete;

  // Stops serving now, for a test that checks what stopping did; again, it does nothing.
  void stop() {
    if (Ref<CMIOExtensionProvider> provider = std::exchange(provider_, nullptr)) {
      CMIOExtensionProvider::stopServiceWithProvider(provider.get());
    }
  }

 private:
  Ref<CMIOExtensionProvider> provider_;
};

}  // namespace provider_testing
