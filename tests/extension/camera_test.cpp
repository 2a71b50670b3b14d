// The camera's construction, its entry steps, its stream lifecycle, its
// properties and its clients.
#include "tests/extension/LensFixture.h"

#include "platform/os/os.h"
#include "tests/support/ServedProviders.h"

namespace {

using namespace lens_testing;

// Turns a frame-duration dictionary back into a CMTime, so the property tests can compare
// durations with CMTimeCompare.
CMTime durationOf(NSDictionary* dictionary) { return CMTimeMakeFromDictionary(dictionary); }

// Builds and links a lens without publishing it, then checks the whole object graph: queue, device
// identity, the single format and both streams.
TEST(CameraBuild, ObjectGraphIsAsPublished) {
  orvanta::Lens lens;
  ASSERT_TRUE(orvanta::buildLens(lens));
  ASSERT_TRUE(orvanta::linkDevice(lens.camera.get()));
  auto* camera = lens.camera.get();

  EXPECT_STREQ(dispatch_queue_get_label(camera->queue().get()), orvanta::cameraQueueLabel);
  // The provider's client callbacks run on the camera's own queue, the same queue that the
  // fixture's onCamera dispatches to.
  EXPECT_EQ(camera->provider()->clientQueue(), camera->queue().get());
  EXPECT_EQ(camera->provider()->source().objectForTesting(), camera);

  auto device = camera->device();
  // The legacy ID is checked against a literal rather than a constant, so a change to it fails
  // here.
  EXPECT_EQ(device->legacyDeviceID()->string(), "5B4305DD-422C-4F9C-B954-06528DB898A1");
  EXPECT_TRUE(device->deviceID()->isEqual(NSUUID::UUIDWithString(orvanta::deviceUID).get()));
  EXPECT_EQ(device->localizedName()->string(), "Orvanta Camera");
  EXPECT_EQ(device->source().objectForTesting(), camera);
  ASSERT_EQ(camera->provider()->devices()->count(), 1u);

  Ref<NSArray> formats = camera->formats();
  ASSERT_EQ(formats->count(), 1u);
  auto* format = static_cast<CMIOExtensionStreamFormat*>(formats->objectAtIndex(0));
  EXPECT_EQ(CMTimeCompare(format->minFrameDuration(), CMTimeMake(1, 30)), 0);
  EXPECT_EQ(CMTimeCompare(format->maxFrameDuration(), CMTimeMake(1, 30)), 0);
  // Equal minimum and maximum durations of 1/30 s with no list of valid durations describe a
  // single fixed rate.
  EXPECT_EQ(format->validFrameDurations(), nullptr);
  EXPECT_EQ(CMFormatDescriptionGetMediaSubType(format->formatDescription()), 0x42475241u);
  EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(format->formatDescription()).width, 1280);
  EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(format->formatDescription()).height, 720);

  // The table is ordered source then sink, the order in which device->streams() must return them.
  struct Expected {
    Ref<CMIOExtensionStream> stream;
    const char* name;
    const char* uid;
    CMIOExtensionStreamDirection direction;
    orvanta::StreamDelegate* delegate;
    bool sink;
  } streams[] = {
      {camera->sourceStream(), "Orvanta Camera", orvanta::sourceStreamUID, CMIOExtensionStreamDirectionSource,
       lens.sourceDelegate.get(), false},
      {camera->sinkStream(), "Orvanta Producer", orvanta::sinkStreamUID, CMIOExtensionStreamDirectionSink,
       lens.sinkDelegate.get(), true},
  };
  Ref<NSArray> deviceStreams = device->streams();
  ASSERT_EQ(deviceStreams->count(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& e = streams[i];
    EXPECT_EQ(deviceStreams->objectAtIndex(i), e.stream.get()) << "source first, then sink";
    EXPECT_EQ(e.stream->localizedName()->string(), e.name);
    EXPECT_TRUE(e.stream->streamID()->isEqual(NSUUID::UUIDWithString(e.uid).get()));
    EXPECT_EQ(e.stream->direction(), e.direction);
    EXPECT_EQ(e.stream->clockType(), CMIOExtensionStreamClockTypeHostTime);
    EXPECT_EQ(e.stream->source().objectForTesting(), e.delegate);
    // sink() is the flag that tells each delegate which role it serves; both delegates must point
    // back to this camera.
    EXPECT_EQ(e.delegate->sink(), e.sink);
    EXPECT_EQ(e.delegate->camera().get(), camera);
  }
}

// Resetting lens.camera drops the only strong reference. If the lock then fails, the delegates
// hold the camera weakly and their camera() gives null.
TEST(CameraBuild, DelegatesHoldTheCameraWeakly) {
  orvanta::Lens lens;
  ASSERT_TRUE(orvanta::buildLens(lens));
  WeakRef<orvanta::Camera> weak(lens.camera);
  lens.camera.reset();
  EXPECT_FALSE(weak.lock()) << "only main keeps the camera alive";
  EXPECT_FALSE(lens.sourceDelegate->camera());
}

// Forcing one format-description creation to fail makes publishLens return 1. An equal live-object
// count before and after shows that every object made up to the failure is released.
TEST(CameraBuild, MissingFormatFailsCleanlyWithNothingPublished) {
  long before = NSObject::liveObjects();
  CMFormatDescriptionFailNextCreatesForTesting(1);
  orvanta::Lens lens;
  EXPECT_EQ(orvanta::publishLens(lens), 1);
  EXPECT_FALSE(lens.camera);
  EXPECT_EQ(NSObject::liveObjects(), before) << "everything made on the way is released";
}

TEST(CameraBuild, LinkStopsAtTheFirstFailingStep) {
  {
    // The source stream's ID is taken: the sink is never added, the device never reaches the provider.
    orvanta::Lens lens;
    ASSERT_TRUE(orvanta::buildLens(lens));
    // The impostor takes the source stream's UID, so linkDevice's first addStream fails. The
    // single stream left is the impostor itself.
    auto impostor = CMIOExtensionStream::initWithLocalizedName(
        NSStr("x"), NSUUID::UUIDWithString(orvanta::sourceStreamUID), CMIOExtensionStreamDirectionSource,
        CMIOExtensionStreamClockTypeHostTime, lens.sourceDelegate);
    ASSERT_TRUE(lens.camera->device()->addStream(impostor.get(), nullptr));
    EXPECT_FALSE(orvanta::linkDevice(lens.camera.get()));
    EXPECT_EQ(lens.camera->device()->streams()->count(), 1u);
    EXPECT_EQ(lens.camera->provider()->devices()->count(), 0u);
  }
  {
    // Only the device step fails: both streams were added first.
    orvanta::Lens lens;
    ASSERT_TRUE(orvanta::buildLens(lens));
    // A twin device with the same UID already sits on the provider, so both stream additions
    // succeed and only the device addition fails.
    auto twin = CMIOExtensionDevice::initWithLocalizedName(NSStr("twin"), NSUUID::UUIDWithString(orvanta::deviceUID),
                                                           NSStr(orvanta::deviceUID), lens.camera);
    ASSERT_TRUE(lens.camera->provider()->addDevice(twin.get(), nullptr));
    EXPECT_FALSE(orvanta::linkDevice(lens.camera.get()));
    EXPECT_EQ(lens.camera->device()->streams()->count(), 2u);
  }
}

// Publishing starts serving the provider. A second lens for the same device returns 1 and keeps no
// camera.
TEST(CameraBuild, SecondPublisherOfTheDeviceFailsWithStatusOne) {
  orvanta::Lens first;
  ASSERT_EQ(orvanta::publishLens(first), 0);
  EXPECT_TRUE(cmio::runningHostForProvider(first.camera->provider().get()));
  orvanta::Lens second;
  EXPECT_EQ(orvanta::publishLens(second), 1);
  EXPECT_FALSE(second.camera) << "nothing of the second is kept";
  // Stops the first service so that no running host outlives this test.
  CMIOExtensionProvider::stopServiceWithProvider(first.camera->provider().get());
}

// The fake host-time source below is a lambda that captures nothing, so it reads this
// namespace-scope variable.
CMTime fakeNow;
// hostNanos truncates host time to whole nanoseconds. For example, 3 999 999 999 / 2 000 000 000 s
// is 1.9999999995 s, which gives 1 999 999 999 ns with the half nanosecond dropped. Negative and
// invalid readings give 0.
TEST(HostNanos, TruncatesTowardZeroAndNeverGoesNegative) {
  struct Case {
    CMTime reading;
    uint64_t expected;
  } cases[] = {
      {CMTimeMake(3'999'999'999, 2'000'000'000), 1'999'999'999},  // 1.9999999995 s
      {CMTimeMake(1, 1), 1'000'000'000},
      {CMTimeMake(0, 1), 0},
      {CMTimeMake(-5, 1), 0},
      {CMTimeMake(123'456'789, 1'000'000'000), 123'456'789},
      {kCMTimeInvalid, 0},
  };
  CMClockSetHostTimeSourceForTesting([] { return fakeNow; });
  for (const auto& c : cases) {
    fakeNow = c.reading;
    EXPECT_EQ(orvanta::hostNanos(), c.expected) << c.reading.value << "/" << c.reading.timescale;
  }
  // Restores the real host-time source for later tests.
  CMClockSetHostTimeSourceForTesting(nullptr);
}

// A retain count of 1 means the caller owns the only reference. The file descriptor shows the
// pixels sit in shareable memory.
TEST(FrameBuffers, NewPixelIsAFrameThePumpAccepts) {
  CVPixelBufferRef pixel = orvanta::newPixel();
  ASSERT_NE(pixel, nullptr);
  EXPECT_EQ(CVPixelBufferGetWidth(pixel), 1280u);
  EXPECT_EQ(CVPixelBufferGetHeight(pixel), 720u);
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(pixel), 0x42475241u);
  EXPECT_GE(CVPixelBufferGetSurfaceFd(pixel), 0) << "shareable memory, as IOSurface backing is";
  EXPECT_EQ(CFGetRetainCount(pixel), 1);
  CVPixelBufferRelease(pixel);
}

// Flushing the surface cache forces newPixel to allocate. With memfdCreate failing, it must return
// null instead of a half-made buffer.
TEST(FrameBuffers, NewPixelGivesNullWhenMemoryCannotBeHad) {
  CVSurfaceCacheFlushForTesting();
  os::Calls failing = os::systemCalls();
  failing.memfdCreate = [](const char*, unsigned) { return -1; };
  os::ScopedCalls inject(failing);
  EXPECT_EQ(orvanta::newPixel(), nullptr);
}

// Each sample takes the host time at its own creation, here 1000 and then 2000. Both samples wrap
// the same pixel, so its retain count is 3: the caller's plus one per sample.
TEST(FrameBuffers, SamplesShareTheirPixelAndCarryTheirOwnTime) {
  testing_support::FakeHostClock clock(1000);
  CVPixelBufferRef pixel = orvanta::newPixel();
  ASSERT_NE(pixel, nullptr);
  CMSampleBufferRef first = orvanta::sampleForPixel(pixel);
  clock.set(2000);
  CMSampleBufferRef second = orvanta::sampleForPixel(pixel);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(CMSampleBufferGetImageBuffer(first), pixel);
  EXPECT_EQ(CMSampleBufferGetImageBuffer(second), pixel);
  EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(first).value, 1000);
  EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(second).value, 2000);
  for (CMSampleBufferRef sample : {first, second}) {
    EXPECT_EQ(CMTimeCompare(CMSampleBufferGetDuration(sample), CMTimeMake(1, 30)), 0);
    EXPECT_FALSE(CMTIME_IS_VALID(CMSampleBufferGetDecodeTimeStamp(sample)));
  }
  EXPECT_EQ(CFGetRetainCount(pixel), 3);
  CVPixelBufferRelease(pixel);  // the caller's reference; the samples keep theirs
  // After the caller's release, writing through the base address shows that the samples alone keep
  // the pixel mapped; its count drops to 2.
  auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(CMSampleBufferGetImageBuffer(first)));
  base[0] = 7;  // still mapped and writable
  EXPECT_EQ(CFGetRetainCount(CMSampleBufferGetImageBuffer(first)), 2);
  CFRelease(first);
  CFRelease(second);
}

// Making the host clock first keeps its one-time creation out of the live-object count.
TEST(FrameBuffers, SampleForPixelGivesNullAndLeavesThePixelAlone) {
  CVPixelBufferRef pixel = orvanta::newPixel();
  CMClockGetHostTimeClock();  // the clock is made once, on first use; not part of the count
  long descriptionsBefore = NSObject::liveObjects();
  CMSampleBufferFailNextCreatesForTesting(1);
  // A failed sample creation returns null and releases the format description it had made.
  EXPECT_EQ(orvanta::sampleForPixel(pixel), nullptr);
  EXPECT_EQ(NSObject::liveObjects(), descriptionsBefore) << "the format description is released";
  CMFormatDescriptionFailNextCreatesForTesting(1);
  // A failed description creation also returns null, and in both failures the pixel keeps only the
  // caller's reference.
  EXPECT_EQ(orvanta::sampleForPixel(pixel), nullptr);
  EXPECT_EQ(CFGetRetainCount(pixel), 1);
  CVPixelBufferRelease(pixel);
}

// --- Stream lifecycle ---

enum class Op { startSource, stopSource, admitAndStartSink, startSinkUnadmitted, stopSink, dropProducer };

// One lifecycle step: the operation, then the reader count, producer presence and timer presence
// expected right after it.
struct Step {
  Op op;
  uint64_t readers;  // expected afterwards
  bool producer;
  bool timer;
};

struct LifecycleCase {
  const char* name;
  std::vector<Step> steps;
};

using Lifecycle = LensTest;

// Cases run in sequence on one camera with one client, so each case must leave no readers, no
// producer and no timer for the next.
TEST_F(Lifecycle, TimerLivesFromTheFirstStartToTheStopThatLeavesNothing) {
  const LifecycleCase cases[] = {
      {"two readers, one timer",
       {{Op::startSource, 1, false, true}, {Op::startSource, 2, false, true}, {Op::stopSource, 1, false, true},
        {Op::stopSource, 0, false, false}}},
      {"reader stop at zero absorbs and cancels an orphan timer",
       {{Op::startSinkUnadmitted, 0, false, true}, {Op::stopSource, 0, false, false}, {Op::stopSource, 0, false, false}}},
      {"producer alone starts and stops the timer",
       {{Op::admitAndStartSink, 0, true, true}, {Op::stopSink, 0, false, false}}},
      {"producer leaving a reader keeps the timer",
       {{Op::startSource, 1, false, true}, {Op::admitAndStartSink, 1, true, true}, {Op::stopSink, 1, false, true},
        {Op::stopSource, 0, false, false}}},
      {"last reader leaving a producer keeps the timer",
       {{Op::admitAndStartSink, 0, true, true}, {Op::startSource, 1, true, true}, {Op::stopSource, 0, true, true},
        {Op::stopSink, 0, false, false}}},
      {"a dropped producer is forgotten, the timer runs until the next stop",
       {{Op::admitAndStartSink, 0, true, true}, {Op::dropProducer, 0, false, true}, {Op::stopSource, 0, false, false}}},
  };
  // A single connected client serves every admission in every case.
  TestClient someone = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& step : c.steps) {
      // Generation is read before each step; it must rise by exactly one when a producer is
      // forgotten and stay the same otherwise.
      uint64_t generation = camera->generation();
      onCamera([&] {
        switch (step.op) {
          case Op::startSource:
            EXPECT_TRUE(lens.sourceDelegate->authorizedToStartStreamForClient(someone.client.get()));
            EXPECT_TRUE(lens.sourceDelegate->startStreamAndReturnError(nullptr));
            break;
          case Op::stopSource:
            EXPECT_TRUE(lens.sourceDelegate->stopStreamAndReturnError(nullptr));
            break;
          case Op::admitAndStartSink:
            EXPECT_TRUE(lens.sinkDelegate->authorizedToStartStreamForClient(someone.client.get()));
            [[fallthrough]];
          // Starting the sink without admission still starts the timer but records no producer,
          // which is the orphan timer that case two cancels.
          case Op::startSinkUnadmitted:
            EXPECT_TRUE(lens.sinkDelegate->startStreamAndReturnError(nullptr));
            break;
          case Op::stopSink:
          case Op::dropProducer:
            // A buffer request is outstanding when the producer goes; forgetting it must clear `pending`.
            camera->tick();
            EXPECT_TRUE(camera->pending());
            if (step.op == Op::stopSink) {
              EXPECT_TRUE(lens.sinkDelegate->stopStreamAndReturnError(nullptr));
            } else {
              // Disconnecting the producer client, rather than stopping the sink, forgets it
              // without touching the timer.
              camera->disconnectClient(someone.client.get());
            }
            break;
        }
      });
      // Checked after the dispatch returns, so every effect of the step has landed on the camera
      // queue.
      EXPECT_EQ(camera->sourceClients(), step.readers);
      EXPECT_EQ(static_cast<bool>(camera->producer()), step.producer);
      EXPECT_EQ(static_cast<bool>(camera->timer()), step.timer);
      // Only the two producer-leaving operations forget the producer, and forgetting must also
      // clear the pending buffer request.
      bool forgets = step.op == Op::stopSink || step.op == Op::dropProducer;
      EXPECT_EQ(camera->generation(), generation + (forgets ? 1 : 0));
      if (forgets) {
        EXPECT_FALSE(camera->pending());
      }
    }
  }
}

// Three starts across both streams share the first timer. Two source stops bring the readers to
// zero with no admitted producer, which removes it.
TEST_F(Lifecycle, OneTimerForManyStartsAndANewOneAfterAFullStop) {
  Ref<DispatchSource> first;
  onCamera([&] {
    lens.sourceDelegate->startStreamAndReturnError(nullptr);
    first = camera->timer();
    lens.sinkDelegate->startStreamAndReturnError(nullptr);
    lens.sourceDelegate->startStreamAndReturnError(nullptr);
  });
  EXPECT_EQ(camera->timer(), first);
  onCamera([&] {
    lens.sourceDelegate->stopStreamAndReturnError(nullptr);
    lens.sourceDelegate->stopStreamAndReturnError(nullptr);
  });
  EXPECT_FALSE(camera->timer());
  // The old timer is cancelled, not merely dropped; the next start then creates a different timer.
  EXPECT_TRUE(dispatch_source_testcancel(first.get()));
  onCamera([&] { lens.sourceDelegate->startStreamAndReturnError(nullptr); });
  Ref<DispatchSource> second = camera->timer();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  onCamera([&] { lens.sourceDelegate->stopStreamAndReturnError(nullptr); });
}

// The sink start has no admitted producer and no readers, so the sink stop ends the timer.
TEST_F(Lifecycle, TimerStopReleasesTheNewestFrameButKeepsItsTime) {
  CVPixelBufferRef frame = orvanta::newPixel();
  onCamera([&] {
    lens.sinkDelegate->startStreamAndReturnError(nullptr);
    camera->setLatest(CVPixelBufferRetain(frame));
    camera->setLastFrame(77);
    lens.sinkDelegate->stopStreamAndReturnError(nullptr);
  });
  // Stopping the timer releases the stored frame, and its count is back to the test's single
  // reference, but lastFrame keeps 77.
  EXPECT_EQ(camera->latest(), nullptr);
  EXPECT_EQ(camera->lastFrame(), 77u);
  EXPECT_EQ(CFGetRetainCount(frame), 1);
  CVPixelBufferRelease(frame);
}

// Uses no fixture, so timers are not held: after a start through the host, the timer fires on its
// own and at least three samples reach the port.
TEST(LifecycleLive, StartedTimerFiresAtOnceAndDrivesTheReaders) {
  // Real timers here: a reader of a published camera gets frames by itself.
  orvanta::Lens lens;
  ASSERT_TRUE(orvanta::buildLens(lens));
  ASSERT_TRUE(orvanta::linkDevice(lens.camera.get()));
  auto host = cmio::ProviderHost::hostWithProvider(lens.camera->provider().get());
  auto port = makeRef<RecordingPort>();
  auto client = host->connectClient(port, 1, nullptr);
  ASSERT_EQ(host->startStream(client.get(), lens.camera->sourceStream().get()), 0);
  EXPECT_TRUE(waitUntil([&] { return port->sampleCount() >= 3; }));
  host->disconnectClient(client.get());
  // Disconnecting the only reader through the host leaves no timer.
  EXPECT_FALSE(lens.camera->timer());
}

// --- Admission and clients ---

using Clients = LensTest;

// The sink admits one producer at a time: a repeat request from the holder succeeds and any other
// client is refused until the sink stops.
TEST_F(Clients, SinkAdmitsOneProducerAndItsOwnRepeatAsks) {
  TestClient a = connect();
  TestClient b = connect();
  onCamera([&] {
    EXPECT_TRUE(lens.sinkDelegate->authorizedToStartStreamForClient(a.client.get()));
    EXPECT_TRUE(lens.sinkDelegate->authorizedToStartStreamForClient(a.client.get()));
    EXPECT_FALSE(lens.sinkDelegate->authorizedToStartStreamForClient(b.client.get()));
    EXPECT_EQ(camera->producer(), a.client);
    // Readers are admitted whatever the producer does.
    EXPECT_TRUE(lens.sourceDelegate->authorizedToStartStreamForClient(b.client.get()));
    lens.sinkDelegate->stopStreamAndReturnError(nullptr);
    EXPECT_TRUE(lens.sinkDelegate->authorizedToStartStreamForClient(b.client.get()));
    EXPECT_EQ(camera->producer(), b.client);
    // An equal client object (same connection) is admitted and replaces the entry.
    auto sameB = CMIOExtensionClient::initWithClientID(Ref<NSUUID>::retain(b.client->clientID()), nullptr, 1, nullptr);
    EXPECT_TRUE(lens.sinkDelegate->authorizedToStartStreamForClient(sameB.get()));
    EXPECT_EQ(camera->producer(), sameB);
    // Disconnecting the original b still clears the entry, because producers are matched by
    // equality and not by pointer.
    camera->disconnectClient(b.client.get());
  });
}

// The same exclusion, seen through the host: a nonzero start result is the refusal.
TEST_F(Clients, SecondProducerIsRefusedThroughTheFramework) {
  TestClient first = producer();
  TestClient second = connect();
  EXPECT_NE(host->startStream(second.client.get(), camera->sinkStream().get()), 0);
  disconnect(first);
  EXPECT_EQ(host->startStream(second.client.get(), camera->sinkStream().get()), 0)
      << "a producer that goes frees the sink at once";
}

// Connecting and disconnecting a non-producer leaves both the producer and the generation
// unchanged.
TEST_F(Clients, OnlyTheProducersDepartureIsNoticed) {
  TestClient other = connect();
  TestClient source = producer();
  uint64_t generation = camera->generation();
  onCamera([&] { EXPECT_TRUE(camera->connectClient(other.client.get(), nullptr)); });
  onCamera([&] { camera->disconnectClient(other.client.get()); });
  EXPECT_EQ(camera->producer(), source.client);
  EXPECT_EQ(camera->generation(), generation);
  TestClient viewer = reader();
  onCamera([&] { camera->disconnectClient(viewer.client.get()); });
  // A departing reader does not lower sourceClients; only a source stop does.
  EXPECT_EQ(camera->sourceClients(), 1u) << "a departing reader is not counted here";
  onCamera([&] { camera->disconnectClient(source.client.get()); });
  EXPECT_FALSE(camera->producer());
  // Only the producer's departure clears it and advances the generation by one.
  EXPECT_EQ(camera->generation(), generation + 1);
  EXPECT_TRUE(camera->timer()) << "no client event touches the timer";
}

// --- Properties ---

using Properties = LensTest;

// The provider and device offer no keys. The source offers format index and frame duration, and
// the sink adds three sink keys for five in all.
TEST_F(Properties, StreamsOfferTheirKeysAndReadAllValuesWhateverIsAsked) {
  onCamera([&] {
    EXPECT_EQ(camera->availableProperties()->count(), 0u) << "provider and device offer nothing";
    Ref<NSSet> sourceKeys = lens.sourceDelegate->availableProperties();
    Ref<NSSet> sinkKeys = lens.sinkDelegate->availableProperties();
    EXPECT_EQ(sourceKeys->count(), 2u);
    EXPECT_EQ(sinkKeys->count(), 5u);
    for (NSString* key : {CMIOExtensionPropertyStreamActiveFormatIndex, CMIOExtensionPropertyStreamFrameDuration}) {
      EXPECT_TRUE(sourceKeys->containsObject(key));
      EXPECT_TRUE(sinkKeys->containsObject(key));
    }
    for (NSString* key : {CMIOExtensionPropertyStreamSinkBufferQueueSize,
                          CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup, CMIOExtensionPropertyStreamSinkEndOfData}) {
      EXPECT_TRUE(sinkKeys->containsObject(key));
    }

    Ref<NSError> untouched = NSError::errorWithDomain("sentinel", 1, "");
    NSError* sentinel = untouched.get();
    // An empty key set still returns every value. The sentinel error pointer must come back
    // unchanged, so no error is written on success.
    auto source = lens.sourceDelegate->streamPropertiesForProperties(NSSet::set().get(), &untouched);
    EXPECT_EQ(source->activeFormatIndex()->intValue(), 0);
    EXPECT_EQ(CMTimeCompare(durationOf(source->frameDuration()), CMTimeMake(1, 30)), 0);
    EXPECT_EQ(source->sinkBufferQueueSize(), nullptr);
    auto sink = lens.sinkDelegate->streamPropertiesForProperties(NSSet::set().get(), &untouched);
    EXPECT_EQ(sink->activeFormatIndex()->intValue(), 0);
    EXPECT_EQ(CMTimeCompare(durationOf(sink->frameDuration()), CMTimeMake(1, 30)), 0);
    // Sink values: a queue of 3 buffers, 1 needed before start, and end of data false.
    EXPECT_EQ(sink->sinkBufferQueueSize()->intValue(), 3);
    EXPECT_EQ(sink->sinkBuffersRequiredForStartup()->intValue(), 1);
    EXPECT_EQ(sink->sinkEndOfData(), kCFBooleanFalse);
    EXPECT_EQ(untouched.get(), sentinel);

    auto provider = camera->providerPropertiesForProperties(NSSet::set().get(), nullptr);
    auto device = camera->devicePropertiesForProperties(NSSet::set().get(), nullptr);
    EXPECT_EQ(provider->propertiesDictionary()->count(), 0u);
    EXPECT_EQ(device->propertiesDictionary()->count(), 0u);
    // Provider and device setters accept their own empty property sets.
    EXPECT_TRUE(camera->setProviderProperties(provider.get(), nullptr));
    EXPECT_TRUE(camera->setDeviceProperties(device.get(), nullptr));
  });
}

// Requests are checked against both delegates. A given index must be 0, and a given duration must
// equal 1/30 s by value, so 2/60 passes. A dictionary that holds no time is refused, and a request
// with neither field passes.
TEST_F(Properties, ChangesAreAcceptedOnlyForFormatZeroAtOneThirtiethOfASecond) {
  auto duration = [](int64_t value, int32_t scale) {
    return CFAdopt(CMTimeCopyAsDictionary(CMTimeMake(value, scale), kCFAllocatorDefault));
  };
  struct Case {
    const char* name;
    std::optional<int> index;
    Ref<NSDictionary> frameDuration;
    bool expected;
  };
  const Case cases[] = {
      {"index 0 with 1/30", 0, duration(1, 30), true},
      {"index 1", 1, nullptr, false},
      {"index -1", -1, nullptr, false},
      {"1/60", std::nullopt, duration(1, 60), false},
      {"2/60", std::nullopt, duration(2, 60), true},
      {"index 0 alone", 0, nullptr, true},
      {"1/30 alone", std::nullopt, duration(1, 30), true},
      {"empty", std::nullopt, nullptr, true},
      {"index 0 with 1/15", 0, duration(1, 15), false},
      {"a dictionary without a time", std::nullopt, NSDictionary::dictionary(), false},
  };
  for (const auto& c : cases) {
    for (orvanta::StreamDelegate* delegate : {lens.sourceDelegate.get(), lens.sinkDelegate.get()}) {
      // A fresh request per delegate, so no field leaks from one case into the next.
      auto request = CMIOExtensionStreamProperties::initWithDictionary(nullptr);
      if (c.index) request->setActiveFormatIndex(NSNumber::numberWithInt(*c.index));
      if (c.frameDuration) request->setFrameDuration(c.frameDuration);
      Ref<NSError> untouched;
      bool answer = false;
      onCamera([&] { answer = delegate->setStreamProperties(request.get(), &untouched); });
      EXPECT_EQ(answer, c.expected) << c.name;
      EXPECT_FALSE(untouched) << c.name << ": a refusal writes no error";
    }
  }
  // Sink values in a change request are not looked at.
  auto sinkOnly = CMIOExtensionStreamProperties::initWithDictionary(nullptr);
  sinkOnly->setSinkBufferQueueSize(NSNumber::numberWithInt(99));
  bool answer = false;
  // A request that holds only a sink field is accepted, because only the index and the duration
  // are checked.
  onCamera([&] { answer = lens.sinkDelegate->setStreamProperties(sinkOnly.get(), nullptr); });
  EXPECT_TRUE(answer);
  onCamera([&] {
    auto after = lens.sinkDelegate->streamPropertiesForProperties(nullptr, nullptr);
    EXPECT_EQ(after->sinkBufferQueueSize()->intValue(), 3) << "nothing is stored";
  });
}

}  // namespace
