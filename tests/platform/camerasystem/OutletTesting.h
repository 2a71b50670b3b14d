// A camera for the outlet tests: a provider with one device whose source
// stream sends BGRA frames of one size, and which records what its clients
// asked of it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cmio/CMIOExtension.h"
#include "tests/support/TestSupport.h"

namespace outlet_testing {

// Serves `width` x `height` BGRA and notes each connect, disconnect, start and stop.
class CameraSource final : public testing_support::PermissiveSource {
 public:
  CameraSource(int32_t width, int32_t height) : width_(width), height_(height) {}
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  bool connectClient(CMIOExtensionClient*, NSErrorOut) override { return note("connect"), true; }
  void disconnectClient(CMIOExtensionClient*) override { note("disconnect"); }
  bool startStreamAndReturnError(NSErrorOut) override { return note("start"), true; }
  bool stopStreamAndReturnError(NSErrorOut) override { return note("stop"), true; }
  Ref<NSArray> formats() override { return testing_support::bgraFormat(width_, height_); }

 private:
  void note(const char* what) {
    std::lock_guard lock(mutex_);
    log_.emplace_back(what);
  }
  const int32_t width_;
  const int32_t height_;
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
};

// One device with a source stream, served by a CameraSource.
struct Camera {
  const uint32_t width;
  const uint32_t height;
  Ref<CameraSource> source = makeRef<CameraSource>(static_cast<int32_t>(width), static_cast<int32_t>(height));
  Ref<DispatchQueue> queue = dispatch_queue_create("test.camera", DISPATCH_QUEUE_SERIAL);
  Ref<CMIOExtensionProvider> provider = CMIOExtensionProvider::initWithSource(source, queue.get());
  Ref<CMIOExtensionDevice> device = CMIOExtensionDevice::initWithLocalizedName(
      NSStr("Test Camera"), NSUUID::UUIDWithString("0A0B0C0D-1111-2222-3333-444455556666"), NSStr("TEST-CAM"), source);
  Ref<CMIOExtensionStream> stream = CMIOExtensionStream::initWithLocalizedName(
      NSStr("out"), NSUUID::UUID(), CMIOExtensionStreamDirectionSource, CMIOExtensionStreamClockTypeHostTime, source);

  Camera(uint32_t frameWidth, uint32_t frameHeight) : width(frameWidth), height(frameHeight) {
    EXPECT_TRUE(device->addStream(stream.get(), nullptr));
    EXPECT_TRUE(provider->addDevice(device.get(), nullptr));
  }
  ~Camera() { provider->removeDevice(device.get(), nullptr); }

  // Sends one black frame, as the camera's queue does each tick.
  void tick() {
    Ref<CMSampleBuffer> sample = testing_support::bgraSample(width, height);
    ASSERT_TRUE(sample);
    stream->sendSampleBuffer(sample.get(), 0, 1);
  }
};

}  // namespace outlet_testing
