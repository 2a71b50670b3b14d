// An in-process camera: the real Camera and StreamDelegates, served by the
// framework core to clients that the test plays. Pump timers are held, so
// every tick is one the test asked for; the host clock is the test's.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "common/Constants.h"
#include "common/FrameBuffers.h"
#include "extension/Lens.h"
#include "tests/support/TestSupport.h"

namespace lens_testing {

using testing_support::RecordingPort;
using testing_support::waitUntil;

struct TestClient {
  Ref<RecordingPort> port;
  Ref<CMIOExtensionClient> client;
  Ref<CMSimpleQueue> queue;  // sink clients only
};

// A frame of the given geometry whose every byte is `fill`.
inline Ref<CMSampleBuffer> makeFrame(size_t width, size_t height, OSType format, uint8_t fill) {
  CVPixelBufferRef pixel = nullptr;
  EXPECT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, width, height, format, nullptr, &pixel), kCVReturnSuccess);
  CVPixelBufferLockBaseAddress(pixel, 0);
  std::memset(CVPixelBufferGetBaseAddress(pixel), fill, CVPixelBufferGetDataSize(pixel));
  CVPixelBufferUnlockBaseAddress(pixel, 0);
  Ref<CMSampleBuffer> sample = Ref<CMSampleBuffer>::adopt(orvanta::sampleForPixel(pixel));
  CVPixelBufferRelease(pixel);
  return sample;
}

class LensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CVSurfaceCacheFlushForTesting();
    pixelsBefore_ = CVPixelBufferLiveCountForTesting();
    samplesBefore_ = CMSampleBufferLiveCountForTesting();
    ASSERT_TRUE(orvanta::buildLens(lens));
    ASSERT_TRUE(orvanta::linkDevice(lens.camera.get()));
    camera = lens.camera.get();
    host = cmio::ProviderHost::hostWithProvider(camera->provider().get());
  }

  void TearDown() override {
    for (auto& client : clients_) host->disconnectClient(client.get());
    clients_.clear();
    onCamera([] {});
    EXPECT_FALSE(camera->timer()) << "every stream stopped, so the timer must be gone";
    EXPECT_EQ(camera->latest(), nullptr);
    camera = nullptr;
    host.reset();
    lens = {};
    // Every frame and sample made by the scenario has been given back.
    EXPECT_TRUE(waitUntil([&] { return CMSampleBufferLiveCountForTesting() == samplesBefore_; }))
        << CMSampleBufferLiveCountForTesting() - samplesBefore_ << " sample buffers leaked";
    EXPECT_TRUE(waitUntil([&] { return CVPixelBufferLiveCountForTesting() == pixelsBefore_; }))
        << CVPixelBufferLiveCountForTesting() - pixelsBefore_ << " pixel buffers leaked";
  }

  template <class Work>
  void onCamera(Work&& work) {
    dispatch_sync(camera->queue().get(), std::forward<Work>(work));
  }
  void tick() {
    onCamera([&] { camera->tick(); });
  }

  TestClient connect() {
    TestClient result;
    result.port = makeRef<RecordingPort>();
    result.client = host->connectClient(result.port, 1, nullptr);
    clients_.push_back(result.client);
    return result;
  }
  TestClient reader() {
    TestClient result = connect();
    EXPECT_EQ(host->startStream(result.client.get(), camera->sourceStream().get()), 0);
    return result;
  }
  TestClient producer() {
    TestClient result = connect();
    CMSimpleQueueRef queue = nullptr;
    EXPECT_EQ(host->copyBufferQueue(result.client.get(), camera->sinkStream().get(), &queue), 0);
    result.queue = Ref<CMSimpleQueue>::adopt(queue);
    EXPECT_EQ(host->startStream(result.client.get(), camera->sinkStream().get()), 0);
    return result;
  }
  void disconnect(TestClient& client) {
    host->disconnectClient(client.client.get());
    std::erase(clients_, client.client);
  }
  static void enqueue(const TestClient& producer, const Ref<CMSampleBuffer>& sample) {
    ASSERT_EQ(CMSimpleQueueEnqueue(producer.queue.get(), CFRetain(sample.get())), noErr);
  }
  // Ticks once and waits until that tick's buffer request came back.
  void tickAndSettle(const TestClient& producer) {
    size_t acknowledged = producer.port->outputs().size();
    tick();
    ASSERT_TRUE(waitUntil([&] { return producer.port->outputs().size() > acknowledged; }));
    onCamera([] {});
  }

  orvanta::Lens lens;
  orvanta::Camera* camera = nullptr;
  Ref<cmio::ProviderHost> host;

 private:
  testing_support::HeldTimers heldTimers_;
  long pixelsBefore_ = 0;
  long samplesBefore_ = 0;
  std::vector<Ref<CMIOExtensionClient>> clients_;
};

}  // namespace lens_testing
