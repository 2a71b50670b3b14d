// The frame pump: what readers receive on each tick, and how buffers from
// the producer are taken, kept, acknowledged and released.
#include <array>
#include <cstring>

#include "platform/os/os.h"

#include "tests/extension/LensFixture.h"

namespace {

using namespace lens_testing;
using orvanta::freshnessWindowNanos;
using testing_support::FakeHostClock;

// The start time is far from zero, so kStart - 1 in FrameFromTheFutureCountsAsStale is still a
// valid unsigned time.
constexpr uint64_t kStart = 1'000'000'000'000;

CVPixelBufferRef imageOf(const testing_support::DeliveredSample& delivered) {
  return CMSampleBufferGetImageBuffer(delivered.sample.get());
}

// True only for a 1280x720 buffer whose every pixel equals placeholderBGRA.
bool isPlaceholder(CVPixelBufferRef pixel) {
  if (CVPixelBufferGetWidth(pixel) != 1280 || CVPixelBufferGetHeight(pixel) != 720) return false;
  auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(pixel));
  size_t bytesPerRow = CVPixelBufferGetBytesPerRow(pixel);
  // Rows are stepped by bytesPerRow, not by width times bytesPerPixel, so any padding after a row
  // is never compared.
  for (size_t y = 0; y < 720; ++y) {
    const uint8_t* row = base + y * bytesPerRow;
    for (size_t x = 0; x < 1280; ++x) {
      const uint8_t* p = row + x * orvanta::bytesPerPixel;
      if (std::memcmp(p, orvanta::placeholderBGRA.data(), orvanta::placeholderBGRA.size()) != 0) return false;
    }
  }
  return true;
}

using Pump = LensTest;

// Checks the freshness boundary. A frame is still shown one nanosecond before freshnessWindowNanos
// has passed, and is replaced at exactly the window and after it.
TEST_F(Pump, FrameIsSentUntilTheFreshnessWindowEndsThenThePlaceholder) {
  FakeHostClock clock(kStart);
  TestClient source = producer();
  TestClient viewer = reader();
  auto frame = makeFrame(1280, 720, kCVPixelFormatType_32BGRA, 0x5A);
  enqueue(source, frame);
  tickAndSettle(source);  // the first tick asks; its answer is kept for the next
  ASSERT_EQ(camera->latest(), CMSampleBufferGetImageBuffer(frame.get()));
  EXPECT_EQ(camera->lastFrame(), kStart);

  struct Step {
    uint64_t at;
    bool expectFrame;
  } steps[] = {
      {kStart + 1, true},
      {kStart + freshnessWindowNanos - 1, true},
      {kStart + freshnessWindowNanos, false},  // exactly 0.5 s old is stale
      {kStart + freshnessWindowNanos + 1, false},
  };
  // At each step the clock is set, the viewer's earlier samples are cleared, and one tick runs.
  // The sample that tick delivers is then checked on its own.
  for (const auto& step : steps) {
    clock.set(step.at);
    viewer.port->clear();
    tick();
    auto delivered = viewer.port->samples();
    ASSERT_EQ(delivered.size(), 1u) << "exactly one sample per tick";
    // While fresh, the delivered image must be the producer's own buffer.
    if (step.expectFrame) {
      EXPECT_EQ(imageOf(delivered[0]), CMSampleBufferGetImageBuffer(frame.get())) << "shared, never copied";
    } else {
      // Once stale, the placeholder is sent instead and the camera drops its reference to the
      // frame.
      EXPECT_NE(imageOf(delivered[0]), CMSampleBufferGetImageBuffer(frame.get()));
      EXPECT_TRUE(isPlaceholder(imageOf(delivered[0])));
      EXPECT_EQ(camera->latest(), nullptr) << "a stale frame is released";
      EXPECT_EQ(camera->lastFrame(), kStart) << "lastFrame keeps its value";
    }
    // Both the host time and the presentation timestamp value equal the clock at the tick, in
    // either case.
    EXPECT_EQ(delivered[0].hostTime, step.at);
    EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(delivered[0].sample.get()).value, static_cast<int64_t>(step.at));
    EXPECT_EQ(delivered[0].discontinuity, 0u);
  }
}

// A frame whose time lies after the current clock is treated like an old one, and the placeholder
// is sent.
TEST_F(Pump, FrameFromTheFutureCountsAsStale) {
  FakeHostClock clock(kStart);
  TestClient source = producer();
  TestClient viewer = reader();
  auto frame = makeFrame(1280, 720, kCVPixelFormatType_32BGRA, 1);
  enqueue(source, frame);
  tickAndSettle(source);
  clock.set(kStart - 1);  // lastFrame is now later than now
  viewer.port->clear();
  tick();
  ASSERT_EQ(viewer.port->sampleCount(), 1u);
  EXPECT_TRUE(isPlaceholder(imageOf(viewer.port->samples()[0])));
}

// Two buffers are queued and two ticks each take one, so the second replaces the first. A reader
// that connects only afterwards still gets the second frame.
TEST_F(Pump, WithoutReadersTicksStillKeepTheNewestFrameForTheFirstReader) {
  FakeHostClock clock(kStart);
  TestClient source = producer();
  auto first = makeFrame(1280, 720, kCVPixelFormatType_32BGRA, 1);
  auto second = makeFrame(1280, 720, kCVPixelFormatType_32BGRA, 2);
  enqueue(source, first);
  enqueue(source, second);
  tickAndSettle(source);
  tickAndSettle(source);
  EXPECT_EQ(camera->latest(), CMSampleBufferGetImageBuffer(second.get()));
  // A retain count of 1 means only this test's reference to the first image remains.
  EXPECT_EQ(CFGetRetainCount(CMSampleBufferGetImageBuffer(first.get())), 1) << "a replaced frame is released";
  TestClient viewer = reader();
  clock.set(kStart + 10);
  tick();
  ASSERT_EQ(viewer.port->sampleCount(), 1u);
  EXPECT_EQ(imageOf(viewer.port->samples()[0]), CMSampleBufferGetImageBuffer(second.get()));
}

// Each wrongly sized or wrongly formatted buffer gets one acknowledgement, but none ever becomes
// latest(). Any samples the viewer got are placeholders.
TEST_F(Pump, EveryBufferIsAcknowledgedWithItsSequenceNumberButOnlyRightFramesAreShown) {
  FakeHostClock clock(kStart);
  TestClient source = producer();
  TestClient viewer = reader();
  struct Case {
    const char* name;
    size_t width, height;
    OSType format;
  } wrong[] = {
      {"smaller", 640, 480, kCVPixelFormatType_32BGRA},
      {"wider", 1281, 720, kCVPixelFormatType_32BGRA},
      {"taller", 1280, 721, kCVPixelFormatType_32BGRA},
      {"RGBA", 1280, 720, kCVPixelFormatType_32RGBA},
      {"ARGB", 1280, 720, kCVPixelFormatType_32ARGB},
  };
  // The cases cover a smaller size, one extra column, one extra row, and two other 32-bit channel
  // orders. Only 1280x720 32BGRA passes.
  for (const auto& c : wrong) {
    auto frame = makeFrame(c.width, c.height, c.format, 9);
    enqueue(source, frame);
    tickAndSettle(source);
    EXPECT_EQ(camera->latest(), nullptr) << c.name << " must never be shown";
  }
  auto outputs = source.port->outputs();
  // One acknowledgement per buffer: five cases give five outputs.
  ASSERT_EQ(outputs.size(), std::size(wrong));
  // Sequence numbers must strictly increase from one acknowledgement to the next.
  for (size_t i = 1; i < outputs.size(); ++i) EXPECT_GT(outputs[i].sequenceNumber, outputs[i - 1].sequenceNumber);
  // The clock never moved, so the last acknowledgement carries kStart as its host time.
  EXPECT_EQ(outputs.back().hostTime, kStart);
  EXPECT_EQ(outputs.back().stream, camera->sinkStream().get());
  for (const auto& delivered : viewer.port->samples()) EXPECT_TRUE(isPlaceholder(imageOf(delivered)));
}

// While a request waits on an empty queue, further ticks add no second request. When two buffers
// then arrive, only the first is taken, and the second waits for the next tick.
TEST_F(Pump, AtMostOneRequestIsOutstanding) {
  FakeHostClock clock(kStart);
  TestClient source = producer();
  tick();  // asks; the queue is empty, so the request waits
  EXPECT_TRUE(camera->pending());
  tick();
  tick();
  auto a = makeFrame(1280, 720, kCVPixelFormatType_32BGRA, 1);
  auto b = makeFrame(1280, 720, kCVPixelFormatType_32BGRA, 2);
  enqueue(source, a);
  enqueue(source, b);
  // Exactly one acknowledgement shows that only one request was answered.
  ASSERT_TRUE(waitUntil([&] { return source.port->outputs().size() == 1; }));
  // The empty task is run through onCamera before the checks below.
  onCamera([] {});
  EXPECT_EQ(camera->latest(), CMSampleBufferGetImageBuffer(a.get()));
  EXPECT_EQ(CMSimpleQueueGetCount(source.queue.get()), 1) << "the second buffer waits for the next tick";
  tickAndSettle(source);
  EXPECT_EQ(camera->latest(), CMSampleBufferGetImageBuffer(b.get()));
}

// Disconnecting the producer raises the generation by one and clears pending. A buffer that later
// answers the old request must not replace the kept frame or its time. It is released and is not
// acknowledged.
TEST_F(Pump, CompletionAfterTheProducerWasDroppedChangesNothingAndReleasesItsBuffer) {
  FakeHostClock clock(kStart);
  TestClient source = producer();
  auto kept = makeFrame(1280, 720, kCVPixelFormatType_32BGRA, 1);
  enqueue(source, kept);
  tickAndSettle(source);
  tick();  // a second request, now waiting on an empty queue
  ASSERT_TRUE(camera->pending());
  uint64_t generation = camera->generation();
  onCamera([&] { camera->disconnectClient(source.client.get()); });  // drops the producer, stream still running
  EXPECT_EQ(camera->generation(), generation + 1);
  EXPECT_FALSE(camera->pending());

  auto late = makeFrame(1280, 720, kCVPixelFormatType_32BGRA, 2);
  enqueue(source, late);  // answers the old request
  // A retain count of 1 means only this test still holds the late sample.
  ASSERT_TRUE(waitUntil([&] { return CFGetRetainCount(late.get()) == 1; })) << "the late buffer is released";
  onCamera([] {});
  EXPECT_EQ(camera->latest(), CMSampleBufferGetImageBuffer(kept.get()));
  EXPECT_EQ(camera->lastFrame(), kStart);
  EXPECT_FALSE(camera->pending());
  EXPECT_EQ(source.port->outputs().size(), 1u) << "no acknowledgement for the old generation";
}

// A producer stops its stream and disconnects while a request is outstanding. A new producer's
// buffer must still be taken on the next tick.
TEST_F(Pump, AProducerThatStopsWhileARequestIsOutstandingLeavesRoomForTheNext) {
  FakeHostClock clock(kStart);
  TestClient first = producer();
  tick();  // the request waits on the first producer's empty queue
  ASSERT_TRUE(camera->pending());
  // stopStream returns 0 on success.
  ASSERT_EQ(host->stopStream(first.client.get(), camera->sinkStream().get()), 0);
  disconnect(first);

  TestClient next = producer();
  auto shown = makeFrame(1280, 720, kCVPixelFormatType_32BGRA, 7);
  enqueue(next, shown);
  tickAndSettle(next);
  EXPECT_EQ(camera->latest(), CMSampleBufferGetImageBuffer(shown.get()));
}

// The client is authorized but never starts the sink. The request to it comes back without a
// buffer, which must clear pending, keep no frame and send no acknowledgement.
TEST_F(Pump, CompletionWithoutABufferClearsPendingAndKeepsNothing) {
  FakeHostClock clock(kStart);
  TestClient stranger = connect();
  onCamera([&] { EXPECT_TRUE(lens.sinkDelegate->authorizedToStartStreamForClient(stranger.client.get())); });
  tick();  // asks a producer that never started the sink: the framework answers with no buffer
  // pending() is read on the camera through onCamera, and the test polls until it turns false.
  ASSERT_TRUE(waitUntil([&] {
    bool pending = true;
    onCamera([&] { pending = camera->pending(); });
    return !pending;
  }));
  EXPECT_EQ(camera->latest(), nullptr);
  EXPECT_TRUE(stranger.port->outputs().empty());
  onCamera([&] { camera->disconnectClient(stranger.client.get()); });
}

// One kept frame is sent three times, each in a new sample stamped with that tick's time, one
// frame period apart.
TEST_F(Pump, RepeatedFrameGetsNewTimesOnEveryTick) {
  FakeHostClock clock(kStart);
  TestClient source = producer();
  TestClient viewer = reader();
  auto frame = makeFrame(1280, 720, kCVPixelFormatType_32BGRA, 3);
  enqueue(source, frame);
  tickAndSettle(source);
  viewer.port->clear();
  for (uint64_t step = 1; step <= 3; ++step) {
    clock.set(kStart + step * orvanta::framePeriodNanos);
    tick();
  }
  auto delivered = viewer.port->samples();
  ASSERT_EQ(delivered.size(), 3u);
  for (size_t i = 0; i < delivered.size(); ++i) {
    // For example, the second sample, with i = 1, must carry kStart + 2 * framePeriodNanos.
    uint64_t expected = kStart + (i + 1) * orvanta::framePeriodNanos;
    EXPECT_EQ(imageOf(delivered[i]), CMSampleBufferGetImageBuffer(frame.get()));
    // For the first sample this compares against nullptr, so it only requires a non-null sample.
    EXPECT_NE(delivered[i].sample.get(), i ? delivered[i - 1].sample.get() : nullptr) << "a new sample each tick";
    EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(delivered[i].sample.get()).value, static_cast<int64_t>(expected));
    EXPECT_EQ(delivered[i].hostTime, expected);
  }
}

// The placeholder's buffer comes from a recycled surface with padded rows. Filling it must set
// every pixel and leave the padding bytes as they were.
TEST_F(Pump, PlaceholderFillsEveryPixelAndLeavesRowPaddingAlone) {
  FakeHostClock clock(kStart);
  // 1280 pixels * 4 bytes = 5120 bytes, plus 64 bytes of padding, gives 5184.
  constexpr size_t kPaddedRow = 5184;  // 64 bytes of padding after each row
  CVPixelBufferSetDefaultBytesPerRowAlignmentForTesting(kPaddedRow);
  // Leave a surface of the right size, padding marked, in the recycling cache:
  // the placeholder's buffer is made from it.
  CVSurfaceCacheFlushForTesting();
  {
    // The whole buffer, padding included, is filled with 0xEE and then released back to the cache.
    CVPixelBufferRef marked = orvanta::newPixel();
    ASSERT_NE(marked, nullptr);
    ASSERT_EQ(CVPixelBufferGetBytesPerRow(marked), kPaddedRow);
    std::memset(CVPixelBufferGetBaseAddress(marked), 0xEE, CVPixelBufferGetDataSize(marked));
    CVPixelBufferRelease(marked);
  }
  TestClient viewer = reader();
  tick();
  // The alignment goes back to its default so later buffers are not padded.
  CVPixelBufferSetDefaultBytesPerRowAlignmentForTesting(0);
  ASSERT_EQ(viewer.port->sampleCount(), 1u);
  CVPixelBufferRef placeholder = imageOf(viewer.port->samples()[0]);
  ASSERT_EQ(CVPixelBufferGetBytesPerRow(placeholder), kPaddedRow);
  EXPECT_EQ(orvanta::placeholderBGRA, (std::array<uint8_t, 4>{32, 32, 32, 255})) << "dark grey, opaque";
  EXPECT_TRUE(isPlaceholder(placeholder));
  auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(placeholder));
  for (size_t y = 0; y < 720; ++y) {
    // Bytes from offset 5120 to 5183 of each row must still hold the 0xEE mark.
    for (size_t i = 1280 * 4; i < kPaddedRow; ++i) ASSERT_EQ(base[y * kPaddedRow + i], 0xEE) << "row " << y;
  }
}

// When the pixel buffer or the sample cannot be made, the tick sends nothing. The next tick that
// succeeds sends one sample.
TEST_F(Pump, NoSampleWhenNoPlaceholderCanBeMade) {
  FakeHostClock clock(kStart);
  TestClient viewer = reader();
  // With the cache flushed, the placeholder needs a new surface, and creating that surface goes
  // through the memfdCreate call that fails here.
  CVSurfaceCacheFlushForTesting();
  os::Calls failing = os::systemCalls();
  failing.memfdCreate = [](const char*, unsigned) { return -1; };
  {
    // The failing calls apply only inside this scope, so the later ticks use the real ones.
    os::ScopedCalls inject(failing);
    tick();
  }
  EXPECT_EQ(viewer.port->sampleCount(), 0u);
  CMSampleBufferFailNextCreatesForTesting(1);
  tick();
  EXPECT_EQ(viewer.port->sampleCount(), 0u) << "nothing is sent when the sample cannot be made";
  tick();
  EXPECT_EQ(viewer.port->sampleCount(), 1u);
}

}  // namespace
