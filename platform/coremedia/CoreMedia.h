// Times, the host time clock, video format descriptions, sample buffers and
// simple queues, shaped like CoreMedia.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/corevideo/CoreVideo.h"
#include "platform/foundation/CoreFoundation.h"

// --- CMTime ---

using CMTimeValue = int64_t;
using CMTimeScale = int32_t;
using CMTimeEpoch = int64_t;
using CMTimeFlags = uint32_t;

inline constexpr CMTimeFlags kCMTimeFlags_Valid = 1u << 0;
inline constexpr CMTimeFlags kCMTimeFlags_HasBeenRounded = 1u << 1;
inline constexpr CMTimeFlags kCMTimeFlags_PositiveInfinity = 1u << 2;
inline constexpr CMTimeFlags kCMTimeFlags_NegativeInfinity = 1u << 3;
inline constexpr CMTimeFlags kCMTimeFlags_Indefinite = 1u << 4;

struct CMTime {
  CMTimeValue value;
  CMTimeScale timescale;
  CMTimeFlags flags;
  CMTimeEpoch epoch;
};

inline constexpr CMTime kCMTimeInvalid = {0, 0, 0, 0};
inline constexpr CMTime kCMTimeZero = {0, 1, kCMTimeFlags_Valid, 0};

// Valid only with a positive timescale.
CMTime CMTimeMake(CMTimeValue value, CMTimeScale timescale);
bool CMTIME_IS_VALID(CMTime time);
// Compares by value across timescales (2/60 equals 1/30); an invalid time
// equals another invalid time and is greater than every valid one.
// Returns -1, 0 or 1.
int32_t CMTimeCompare(CMTime a, CMTime b);
double CMTimeGetSeconds(CMTime time);
// The dictionary form: "value", "timescale", "flags", "epoch".
CFDictionaryRef CMTimeCopyAsDictionary(CMTime time, CFAllocatorRef allocator);
// The time back; invalid unless the dictionary holds a complete valid time.
CMTime CMTimeMakeFromDictionary(CFDictionaryRef dictionary);

extern const CFStringRef kCMTimeValueKey;
extern const CFStringRef kCMTimeScaleKey;
extern const CFStringRef kCMTimeEpochKey;
extern const CFStringRef kCMTimeFlagsKey;

// --- Host time clock ---

class CMClock : public NSObject {
 protected:
  CMClock() = default;
};
using CMClockRef = CMClock*;
// The clock of CLOCK_MONOTONIC (borrowed). Thread rule: any thread.
CMClockRef CMClockGetHostTimeClock();
// Now, in nanoseconds (timescale 1,000,000,000). Thread rule: any thread.
CMTime CMClockGetTime(CMClockRef clock);
// Test seam: makes the host time clock answer `source()` instead of the
// system clock; null restores it. Thread rule: test set-up only.
void CMClockSetHostTimeSourceForTesting(CMTime (*source)());

// --- Format descriptions ---

using CMVideoCodecType = FourCharCode;
using CMMediaType = FourCharCode;
inline constexpr CMMediaType kCMMediaType_Video = 0x76696465;  // 'vide'

struct CMVideoDimensions {
  int32_t width;
  int32_t height;
};

class CMFormatDescription : public NSObject {
 protected:
  CMFormatDescription() = default;
};
using CMFormatDescriptionRef = CMFormatDescription*;
using CMVideoFormatDescriptionRef = CMFormatDescription*;

inline constexpr OSStatus kCMFormatDescriptionError_InvalidParameter = -12710;
inline constexpr OSStatus kCMFormatDescriptionError_AllocationFailed = -12711;

OSStatus CMVideoFormatDescriptionCreate(CFAllocatorRef allocator, CMVideoCodecType codecType, int32_t width,
                                        int32_t height, CFDictionaryRef extensions,
                                        CMVideoFormatDescriptionRef* out);
OSStatus CMVideoFormatDescriptionCreateForImageBuffer(CFAllocatorRef allocator, CVImageBufferRef imageBuffer,
                                                      CMVideoFormatDescriptionRef* out);
CMMediaType CMFormatDescriptionGetMediaType(CMFormatDescriptionRef description);
FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef description);
CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef description);
// Test seam: the next `count` description creations fail with an allocation error.
void CMFormatDescriptionFailNextCreatesForTesting(int count);

// --- Sample buffers ---

struct CMSampleTimingInfo {
  CMTime duration;
  CMTime presentationTimeStamp;
  CMTime decodeTimeStamp;
};

class CMSampleBuffer : public NSObject {
 protected:
  CMSampleBuffer() = default;
};
using CMSampleBufferRef = CMSampleBuffer*;

inline constexpr OSStatus kCMSampleBufferError_AllocationFailed = -12730;
inline constexpr OSStatus kCMSampleBufferError_RequiredParameterMissing = -12731;
inline constexpr OSStatus kCMSampleBufferError_InvalidMediaFormat = -12743;

// A ready sample buffer that holds its own references to the image buffer and
// the description, which must describe that image buffer.
OSStatus CMSampleBufferCreateReadyWithImageBuffer(CFAllocatorRef allocator, CVImageBufferRef imageBuffer,
                                                  CMVideoFormatDescriptionRef description,
                                                  const CMSampleTimingInfo* timing, CMSampleBufferRef* out);
// Borrowed; null for none.
CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef buffer);
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef buffer);
CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef buffer);
CMTime CMSampleBufferGetDecodeTimeStamp(CMSampleBufferRef buffer);
CMTime CMSampleBufferGetDuration(CMSampleBufferRef buffer);
Boolean CMSampleBufferDataIsReady(CMSampleBufferRef buffer);
// Test seam: the next `count` sample-buffer creations fail with an allocation error.
void CMSampleBufferFailNextCreatesForTesting(int count);
long CMSampleBufferLiveCountForTesting();

// --- Simple queues ---
//
// A bounded FIFO of pointers; it neither retains nor releases what it holds.
// Thread rule: every operation from any thread (this one is thread-safe, so
// that a producer and a consumer can share it).

class CMSimpleQueue : public NSObject {
 protected:
  CMSimpleQueue() = default;
};
using CMSimpleQueueRef = CMSimpleQueue*;

inline constexpr OSStatus kCMSimpleQueueError_AllocationFailed = -12770;
inline constexpr OSStatus kCMSimpleQueueError_RequiredParameterMissing = -12771;
inline constexpr OSStatus kCMSimpleQueueError_ParameterOutOfRange = -12772;
inline constexpr OSStatus kCMSimpleQueueError_QueueIsFull = -12773;

OSStatus CMSimpleQueueCreate(CFAllocatorRef allocator, int32_t capacity, CMSimpleQueueRef* out);
OSStatus CMSimpleQueueEnqueue(CMSimpleQueueRef queue, const void* element);
// The oldest element, removed; null when empty.
const void* CMSimpleQueueDequeue(CMSimpleQueueRef queue);
const void* CMSimpleQueueGetHead(CMSimpleQueueRef queue);
int32_t CMSimpleQueueGetCount(CMSimpleQueueRef queue);
int32_t CMSimpleQueueGetCapacity(CMSimpleQueueRef queue);
OSStatus CMSimpleQueueReset(CMSimpleQueueRef queue);
// Calls `listener` after every successful enqueue (any thread; keep it short
// and non-blocking). Used by the consumer side of a shared queue.
void CMSimpleQueueSetEnqueueListener(CMSimpleQueueRef queue, std::function<void()> listener);
