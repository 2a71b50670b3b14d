/*
 * Checks the CoreMedia layer: CMTime ordering, validity and its dictionary form, the host clock
 * and a fake that overrides it, sample buffers built over pixel buffers, and CMSimpleQueue as a
 * bounded ring. Each test creates what it examines and releases it itself, and retain counts
 * confirm which side holds each reference.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "platform/coremedia/CoreMedia.h"
#include "tests/support/TestSupport.h"

namespace {

// Times compare by value, so 2/60 equals 1/30. An invalid time orders above any valid one, two
// invalid times are equal, and positive infinity is above the largest finite value. The last case
// uses values near INT64_MAX with equal timescales, where multiplying a value by the other
// timescale would overflow.
TEST(CMTime, CompareIsByValueAcrossTimescales) {
  const CMTime positiveInfinity{0, 1, kCMTimeFlags_Valid | kCMTimeFlags_PositiveInfinity, 0};
  struct Case {
    CMTime a, b;
    int32_t expected;
  } cases[] = {
      {CMTimeMake(1, 30), CMTimeMake(1, 30), 0},
      {CMTimeMake(2, 60), CMTimeMake(1, 30), 0},
      {CMTimeMake(1, 60), CMTimeMake(1, 30), -1},
      {CMTimeMake(1, 15), CMTimeMake(1, 30), 1},
      {CMTimeMake(-1, 30), CMTimeMake(0, 1), -1},
      {kCMTimeInvalid, kCMTimeInvalid, 0},
      {kCMTimeInvalid, CMTimeMake(1, 30), 1},
      {CMTimeMake(1, 30), kCMTimeInvalid, -1},
      {positiveInfinity, CMTimeMake(INT64_MAX, 1), 1},
      // Large values must not overflow the cross multiplication.
      {CMTimeMake(INT64_MAX, 1'000'000'000), CMTimeMake(INT64_MAX - 1, 1'000'000'000), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CMTimeCompare(c.a, c.b), c.expected) << c.a.value << "/" << c.a.timescale << " vs " << c.b.value << "/"
                                                   << c.b.timescale;
  }
}

TEST(CMTime, MakeWithoutAPositiveTimescaleIsInvalid) {
  EXPECT_FALSE(CMTIME_IS_VALID(CMTimeMake(1, 0)));
  EXPECT_FALSE(CMTIME_IS_VALID(CMTimeMake(1, -30)));
  EXPECT_TRUE(CMTIME_IS_VALID(CMTimeMake(1, 30)));
}

// The copy is created with a count of 1 and adopted, so the Ref alone releases it. Reading it back
// restores value 1 and timescale 30.
TEST(CMTime, DictionaryFormRoundTrips) {
  CMTime time = CMTimeMake(1, 30);
  Ref<NSDictionary> dictionary = CFAdopt(CMTimeCopyAsDictionary(time, kCFAllocatorDefault));
  EXPECT_EQ(CFGetRetainCount(dictionary.get()), 1) << "the copy belongs to the caller";
  CMTime back = CMTimeMakeFromDictionary(dictionary.get());
  EXPECT_EQ(back.value, 1);
  EXPECT_EQ(back.timescale, 30);
  EXPECT_EQ(CMTimeCompare(back, time), 0);
}

TEST(CMTime, DictionaryWithoutAValidTimeGivesInvalid) {
  // Builds a dictionary with all four keys, so each case below can break exactly one thing: a
  // missing key, the valid flag cleared, a zero or over-range timescale, or a value stored as a
  // string.
  auto complete = [](int64_t value, int64_t timescale, int64_t flags) {
    return NSDictionary::dictionaryWithEntries({
        {NSStr("value"), NSNumber::numberWithLongLong(value)},
        {NSStr("timescale"), NSNumber::numberWithLongLong(timescale)},
        {NSStr("flags"), NSNumber::numberWithLongLong(flags)},
        {NSStr("epoch"), NSNumber::numberWithLongLong(0)},
    });
  };
  Ref<NSDictionary> cases[] = {
      NSDictionary::dictionary(),
      NSDictionary::dictionaryWithEntries({{NSStr("value"), NSNumber::numberWithInt(1)}}),
      complete(1, 30, 0),              // not flagged valid
      complete(1, 0, 1),               // no timescale
      complete(1, 1LL << 40, 1),       // timescale out of range
      NSDictionary::dictionaryWithEntries({{NSStr("value"), NSStr("1")},
                                           {NSStr("timescale"), NSNumber::numberWithInt(30)},
                                           {NSStr("flags"), NSNumber::numberWithInt(1)},
                                           {NSStr("epoch"), NSNumber::numberWithInt(0)}}),
  };
  // A null dictionary is invalid too. The final check shows that a complete dictionary with flags
  // 1 is accepted.
  for (const auto& dictionary : cases) EXPECT_FALSE(CMTIME_IS_VALID(CMTimeMakeFromDictionary(dictionary.get())));
  EXPECT_FALSE(CMTIME_IS_VALID(CMTimeMakeFromDictionary(nullptr)));
  EXPECT_TRUE(CMTIME_IS_VALID(CMTimeMakeFromDictionary(complete(2, 60, 1).get())));
}

TEST(HostClock, ReadsTheMonotonicClockInNanoseconds) {
  CMTime first = CMClockGetTime(CMClockGetHostTimeClock());
  CMTime second = CMClockGetTime(CMClockGetHostTimeClock());
  EXPECT_EQ(first.timescale, 1'000'000'000);
  EXPECT_LE(CMTimeCompare(first, second), 0);
  // For its lifetime the fake makes the host clock read the value it was given, here 42.
  testing_support::FakeHostClock fake(42);
  EXPECT_EQ(CMClockGetTime(CMClockGetHostTimeClock()).value, 42);
}

// CVPixelBufferCreate returns a buffer with a count of 1, which the Ref adopts rather than retains
// again.
Ref<CVPixelBuffer> makePixel(size_t width, size_t height, OSType format) {
  CVPixelBufferRef pixel = nullptr;
  EXPECT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, width, height, format, nullptr, &pixel), kCVReturnSuccess);
  return Ref<CVPixelBuffer>::adopt(pixel);
}

// The sample buffer retains both the pixel buffer and the format (each count goes to 2) and keeps
// the timing it was given. That timing is a duration of 1/30, a presentation time of 7/1000 and an
// invalid decode time. Releasing the sample brings the pixel buffer back to 1.
TEST(SampleBuffer, HoldsItsOwnReferencesAndTiming) {
  auto pixel = makePixel(64, 32, kCVPixelFormatType_32BGRA);
  CMVideoFormatDescriptionRef format = nullptr;
  ASSERT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, pixel.get(), &format), noErr);
  CMSampleTimingInfo timing{CMTimeMake(1, 30), CMTimeMake(7, 1000), kCMTimeInvalid};
  CMSampleBufferRef sample = nullptr;
  ASSERT_EQ(CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, pixel.get(), format, &timing, &sample), noErr);
  EXPECT_EQ(CFGetRetainCount(pixel.get()), 2);
  EXPECT_EQ(CFGetRetainCount(format), 2);
  CFRelease(format);
  EXPECT_EQ(CMSampleBufferGetImageBuffer(sample), pixel.get());
  EXPECT_EQ(CMTimeCompare(CMSampleBufferGetDuration(sample), CMTimeMake(1, 30)), 0);
  EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(sample).value, 7);
  EXPECT_FALSE(CMTIME_IS_VALID(CMSampleBufferGetDecodeTimeStamp(sample)));
  CFRelease(sample);
  EXPECT_EQ(CFGetRetainCount(pixel.get()), 1);
}

// The description is 32x32 while the pixel buffer is 64x32, so creation fails with
// InvalidMediaFormat. The output stays null and the pixel buffer's count is unchanged.
TEST(SampleBuffer, RefusesADescriptionOfAnotherImage) {
  auto pixel = makePixel(64, 32, kCVPixelFormatType_32BGRA);
  CMVideoFormatDescriptionRef other = nullptr;
  ASSERT_EQ(CMVideoFormatDescriptionCreate(kCFAllocatorDefault, kCVPixelFormatType_32BGRA, 32, 32, nullptr, &other),
            noErr);
  CMSampleTimingInfo timing{CMTimeMake(1, 30), CMTimeMake(0, 1), kCMTimeInvalid};
  CMSampleBufferRef sample = nullptr;
  EXPECT_EQ(CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, pixel.get(), other, &timing, &sample),
            kCMSampleBufferError_InvalidMediaFormat);
  EXPECT_EQ(sample, nullptr);
  EXPECT_EQ(CFGetRetainCount(pixel.get()), 1);
  CFRelease(other);
}

// With capacity 3 the fourth enqueue is refused as full. GetHead peeks without removing, dequeue
// on an empty queue returns null, and a null item is refused.
TEST(SimpleQueue, IsABoundedFifoThatRefusesWhenFull) {
  CMSimpleQueueRef queue = nullptr;
  ASSERT_EQ(CMSimpleQueueCreate(kCFAllocatorDefault, 3, &queue), noErr);
  int items[4];
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CMSimpleQueueEnqueue(queue, &items[i]), noErr);
  EXPECT_EQ(CMSimpleQueueEnqueue(queue, &items[3]), kCMSimpleQueueError_QueueIsFull);
  EXPECT_EQ(CMSimpleQueueGetCount(queue), 3);
  EXPECT_EQ(CMSimpleQueueGetCapacity(queue), 3);
  EXPECT_EQ(CMSimpleQueueGetHead(queue), &items[0]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CMSimpleQueueDequeue(queue), &items[i]);
  EXPECT_EQ(CMSimpleQueueDequeue(queue), nullptr);
  // Wrapping around the ring keeps the order.
  EXPECT_EQ(CMSimpleQueueEnqueue(queue, &items[3]), noErr);
  EXPECT_EQ(CMSimpleQueueDequeue(queue), &items[3]);
  EXPECT_EQ(CMSimpleQueueEnqueue(queue, nullptr), kCMSimpleQueueError_RequiredParameterMissing);
  CFRelease(queue);
}

// A zero capacity makes a queue that refuses every enqueue. A negative capacity fails creation and
// leaves the out pointer null.
TEST(SimpleQueue, ZeroCapacityIsAlwaysFullAndNegativeIsRefused) {
  CMSimpleQueueRef queue = nullptr;
  ASSERT_EQ(CMSimpleQueueCreate(kCFAllocatorDefault, 0, &queue), noErr);
  int item = 0;
  EXPECT_EQ(CMSimpleQueueEnqueue(queue, &item), kCMSimpleQueueError_QueueIsFull);
  CFRelease(queue);
  EXPECT_EQ(CMSimpleQueueCreate(kCFAllocatorDefault, -1, &queue), kCMSimpleQueueError_ParameterOutOfRange);
  EXPECT_EQ(queue, nullptr);
}

// Capacity 3 against 20000 items makes both threads keep spinning on full and empty. Items are the
// integers 1 through kItems cast to pointers, so none is null. The consumer requires each to
// arrive in order.
TEST(SimpleQueue, ProducerAndConsumerThreadsLoseNothing) {
  CMSimpleQueueRef queue = nullptr;
  ASSERT_EQ(CMSimpleQueueCreate(kCFAllocatorDefault, 3, &queue), noErr);
  constexpr uintptr_t kItems = 20000;
  std::thread producer([&] {
    for (uintptr_t i = 1; i <= kItems;) {
      if (CMSimpleQueueEnqueue(queue, reinterpret_cast<const void*>(i)) == noErr) ++i;
    }
  });
  uintptr_t expected = 1;
  while (expected <= kItems) {
    if (const void* item = CMSimpleQueueDequeue(queue)) {
      ASSERT_EQ(reinterpret_cast<uintptr_t>(item), expected);
      ++expected;
    }
  }
  producer.join();
  CFRelease(queue);
}

}  // namespace
