/*
 * Implements CoreMedia-style times, a host time clock, video format descriptions, sample buffers
 * and a bounded pointer queue on top of the project's NSObject runtime. A CMTime counts as valid
 * only when its Valid flag is set and its timescale is positive, and comparison, conversion to
 * seconds and dictionary round-trips all check that first. A format description records a codec,
 * width and height, and a sample buffer may only pair it with an image buffer of that same format
 * and size. Simple queues are mutex-guarded ring buffers that call an optional listener after each
 * enqueue, outside the lock. Test seams swap the clock source and make the next N creations fail
 * through atomic counters.
 */
#include "platform/coremedia/CoreMedia.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/os/os.h"

// --- CMTime ---

const CFStringRef kCMTimeValueKey = NSStr("value").leak();
// leak() gives up the Ref's ownership, so these keys stay alive for the whole process and can be
// shared by every dictionary.
const CFStringRef kCMTimeScaleKey = NSStr("timescale").leak();
const CFStringRef kCMTimeEpochKey = NSStr("epoch").leak();
const CFStringRef kCMTimeFlagsKey = NSStr("flags").leak();

CMTime CMTimeMake(CMTimeValue value, CMTimeScale timescale) {
  // A zero or negative timescale yields kCMTimeInvalid, e.g. CMTimeMake(1, 0), so CMTimeGetSeconds
  // never divides by zero.
  if (timescale <= 0) return kCMTimeInvalid;
  return CMTime{value, timescale, kCMTimeFlags_Valid, 0};
}

bool CMTIME_IS_VALID(CMTime time) { return (time.flags & kCMTimeFlags_Valid) != 0 && time.timescale > 0; }

namespace {

// -1 for negative infinity, 1 for positive infinity and indefinite, else 0.
int infinityRank(CMTime time) {
  // Indefinite ranks the same as positive infinity, so CMTimeCompare reports those two as equal.
  if (time.flags & kCMTimeFlags_NegativeInfinity) return -1;
  if (time.flags & (kCMTimeFlags_PositiveInfinity | kCMTimeFlags_Indefinite)) return 1;
  return 0;
}

}  // namespace

int32_t CMTimeCompare(CMTime a, CMTime b) {
  bool aValid = CMTIME_IS_VALID(a);
  bool bValid = CMTIME_IS_VALID(b);
  // Invalid times sort after valid ones: valid against invalid gives -1, invalid against valid
  // gives 1, and two invalid times give 0.
  if (!aValid || !bValid) return aValid == bValid ? 0 : (aValid ? -1 : 1);
  int aRank = infinityRank(a);
  int bRank = infinityRank(b);
  // If either side is infinite, the ranks alone decide: negative infinity (-1) against a finite
  // time (0) gives -1, and two positive infinities give 0.
  if (aRank != 0 || bRank != 0) return aRank == bRank ? 0 : (aRank < bRank ? -1 : 1);
  // Epoch outranks value, so {100, 1, epoch 0} is less than {0, 1, epoch 1}.
  if (a.epoch != b.epoch) return a.epoch < b.epoch ? -1 : 1;
  // a.value / a.timescale against b.value / b.timescale, exactly.
  __extension__ using Wide = __int128;
  // Cross-multiplying avoids division. The product of an int64 value and an int32 timescale can
  // exceed 64 bits, hence the 128-bit type. Both timescales are positive here, so the order is
  // kept: 2/60 against 1/30 gives 2*30 = 60 and 1*60 = 60, which are equal.
  Wide left = static_cast<Wide>(a.value) * b.timescale;
  Wide right = static_cast<Wide>(b.value) * a.timescale;
  return left == right ? 0 : (left < right ? -1 : 1);
}

double CMTimeGetSeconds(CMTime time) {
  // Indefinite is tested before the infinities, so a time that carries both Indefinite and
  // PositiveInfinity yields NaN.
  if (!CMTIME_IS_VALID(time) || (time.flags & kCMTimeFlags_Indefinite)) return std::nan("");
  if (time.flags & kCMTimeFlags_PositiveInfinity) return HUGE_VAL;
  if (time.flags & kCMTimeFlags_NegativeInfinity) return -HUGE_VAL;
  return static_cast<double>(time.value) / static_cast<double>(time.timescale);
}

// The allocator is ignored. Each key goes in through its own retain, so the dictionary's ownership
// never consumes the process-lifetime constants. The leaked dictionary belongs to the caller.
CFDictionaryRef CMTimeCopyAsDictionary(CMTime time, CFAllocatorRef) {
  return NSDictionary::dictionaryWithEntries({
                                                 {Ref<NSObject>::retain(const_cast<NSString*>(kCMTimeValueKey)),
                                                  NSNumber::numberWithLongLong(time.value)},
                                                 {Ref<NSObject>::retain(const_cast<NSString*>(kCMTimeScaleKey)),
                                                  NSNumber::numberWithInt(time.timescale)},
                                                 {Ref<NSObject>::retain(const_cast<NSString*>(kCMTimeFlagsKey)),
                                                  NSNumber::numberWithUnsignedInt(time.flags)},
                                                 {Ref<NSObject>::retain(const_cast<NSString*>(kCMTimeEpochKey)),
                                                  NSNumber::numberWithLongLong(time.epoch)},
                                             })
      .leak();
}

CMTime CMTimeMakeFromDictionary(CFDictionaryRef dictionary) {
  if (!dictionary) return kCMTimeInvalid;
  // Accepts only an NSNumber of integer kind, so a timescale stored as 600.0 makes the whole time
  // invalid.
  auto integer = [&](CFStringRef key, int64_t& out) {
    auto* number = dynamic_cast<const NSNumber*>(dictionary->objectForKey(key));
    if (!number || number->kind() != NSNumber::Kind::integer) return false;
    out = number->longLongValue();
    return true;
  };
  int64_t value, timescale, flags, epoch;
  if (!integer(kCMTimeValueKey, value) || !integer(kCMTimeScaleKey, timescale) ||
      !integer(kCMTimeFlagsKey, flags) || !integer(kCMTimeEpochKey, epoch)) {
    return kCMTimeInvalid;
  }
  // Range checks come before the narrowing casts: a timescale of 2^31 would otherwise wrap
  // negative, and a flags value of -1 would become all bits set.
  if (timescale <= 0 || timescale > INT32_MAX || flags < 0 || flags > UINT32_MAX) return kCMTimeInvalid;
  CMTime time{value, static_cast<CMTimeScale>(timescale), static_cast<CMTimeFlags>(flags), epoch};
  // Rejects a dictionary whose flags lack the Valid bit, e.g. flags 0.
  return CMTIME_IS_VALID(time) ? time : kCMTimeInvalid;
}

// --- Host time clock ---

class HostTimeClock final : public CMClock {};

namespace {
// Null means the system monotonic clock is used. The pointer is atomic so a test can set it while
// other threads read the time.
std::atomic<CMTime (*)()> gHostTimeSource{nullptr};
}

CMClockRef CMClockGetHostTimeClock() {
  // Created on the first call and never freed, so every caller gets the same pointer.
  static auto* clock = new HostTimeClock;
  return clock;
}

// The clock argument is ignored. Without a test source the result is nanoseconds over timescale
// 1e9, e.g. 1.5 s is the value 1500000000.
CMTime CMClockGetTime(CMClockRef) {
  if (auto source = gHostTimeSource.load(std::memory_order_acquire)) return source();
  return CMTimeMake(static_cast<CMTimeValue>(os::monotonicNanos()), 1'000'000'000);
}

void CMClockSetHostTimeSourceForTesting(CMTime (*source)()) {
  gHostTimeSource.store(source, std::memory_order_release);
}

// --- Format descriptions ---

class FormatDescription final : public CMFormatDescription {
 public:
  FormatDescription(CMVideoCodecType codec, int32_t width, int32_t height)
      : codec_(codec), width_(width), height_(height) {}
  bool isEqual(const NSObject* other) const override {
    // A description of another type is never equal; otherwise codec, width and height must all
    // match.
    auto* description = dynamic_cast<const FormatDescription*>(other);
    return description && description->codec_ == codec_ && description->width_ == width_ &&
           description->height_ == height_;
  }
  CMVideoCodecType codec_;
  int32_t width_;
  int32_t height_;
};

namespace {
std::atomic<int> gFailDescriptions{0};
// The cast is unchecked: it assumes every description came from this file's create functions.
FormatDescription* impl(CMFormatDescriptionRef description) { return static_cast<FormatDescription*>(description); }
std::atomic<int> gFailSamples{0};
std::atomic<long> gLiveSamples{0};

// Takes one injected failure if any remain. compare_exchange_weak reloads `left` on a race or a
// spurious failure, so the counter never drops below zero. A count of 2 fails two calls, and later
// calls succeed.
bool consumeFailure(std::atomic<int>& counter) {
  int left = counter.load(std::memory_order_acquire);
  while (left > 0) {
    if (counter.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}
}  // namespace

OSStatus CMVideoFormatDescriptionCreate(CFAllocatorRef, CMVideoCodecType codecType, int32_t width, int32_t height,
                                        CFDictionaryRef, CMVideoFormatDescriptionRef* out) {
  if (!out) return kCMFormatDescriptionError_InvalidParameter;
  *out = nullptr;
  if (width <= 0 || height <= 0 || codecType == 0) return kCMFormatDescriptionError_InvalidParameter;
  // Injected failures are consumed only after validation, so a call with bad parameters does not
  // use one up.
  if (consumeFailure(gFailDescriptions)) return kCMFormatDescriptionError_AllocationFailed;
  *out = new FormatDescription(codecType, width, height);
  return noErr;
}

OSStatus CMVideoFormatDescriptionCreateForImageBuffer(CFAllocatorRef allocator, CVImageBufferRef imageBuffer,
                                                      CMVideoFormatDescriptionRef* out) {
  if (!out) return kCMFormatDescriptionError_InvalidParameter;
  *out = nullptr;
  if (!imageBuffer) return kCMFormatDescriptionError_InvalidParameter;
  // The pixel format becomes the codec, so a description made this way always passes the format
  // check in CMSampleBufferCreateReadyWithImageBuffer.
  return CMVideoFormatDescriptionCreate(allocator, CVPixelBufferGetPixelFormatType(imageBuffer),
                                        static_cast<int32_t>(CVPixelBufferGetWidth(imageBuffer)),
                                        static_cast<int32_t>(CVPixelBufferGetHeight(imageBuffer)), nullptr, out);
}

CMMediaType CMFormatDescriptionGetMediaType(CMFormatDescriptionRef description) {
  // Every non-null description reports video, since video is the only kind this file creates.
  return description ? kCMMediaType_Video : 0;
}

FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef description) {
  return description ? impl(description)->codec_ : 0;
}

CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef description) {
  return description ? CMVideoDimensions{impl(description)->width_, impl(description)->height_} : CMVideoDimensions{0, 0};
}

void CMFormatDescriptionFailNextCreatesForTesting(int count) {
  gFailDescriptions.store(count, std::memory_order_release);
}

// --- Sample buffers ---

class SampleBuffer final : public CMSampleBuffer {
 public:
  SampleBuffer(Ref<CVPixelBuffer> image, Ref<CMFormatDescription> description, const CMSampleTimingInfo& timing)
      : image_(std::move(image)), description_(std::move(description)), timing_(timing) {
    // Paired with the destructor's decrement, this feeds CMSampleBufferLiveCountForTesting, which
    // lets tests detect leaked buffers.
    gLiveSamples.fetch_add(1, std::memory_order_relaxed);
  }
  ~SampleBuffer() override { gLiveSamples.fetch_sub(1, std::memory_order_relaxed); }

  Ref<CVPixelBuffer> image_;
  Ref<CMFormatDescription> description_;
  CMSampleTimingInfo timing_;
};

OSStatus CMSampleBufferCreateReadyWithImageBuffer(CFAllocatorRef, CVImageBufferRef imageBuffer,
                                                  CMVideoFormatDescriptionRef description,
                                                  const CMSampleTimingInfo* timing, CMSampleBufferRef* out) {
  if (!out) return kCMSampleBufferError_RequiredParameterMissing;
  *out = nullptr;
  if (!imageBuffer || !description || !timing) return kCMSampleBufferError_RequiredParameterMissing;
  CMVideoDimensions dimensions = CMVideoFormatDescriptionGetDimensions(description);
  // The description must match the image exactly: a 640x480 description with a 1280x720 buffer
  // returns InvalidMediaFormat.
  if (impl(description)->codec_ != CVPixelBufferGetPixelFormatType(imageBuffer) ||
      static_cast<size_t>(dimensions.width) != CVPixelBufferGetWidth(imageBuffer) ||
      static_cast<size_t>(dimensions.height) != CVPixelBufferGetHeight(imageBuffer)) {
    return kCMSampleBufferError_InvalidMediaFormat;
  }
  if (consumeFailure(gFailSamples)) return kCMSampleBufferError_AllocationFailed;
  *out = new SampleBuffer(Ref<CVPixelBuffer>::retain(imageBuffer), Ref<CMFormatDescription>::retain(description),
                            *timing);
  return noErr;
}

CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef buffer) {
  return buffer ? static_cast<SampleBuffer*>(buffer)->image_.get() : nullptr;
}
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef buffer) {
  return buffer ? static_cast<SampleBuffer*>(buffer)->description_.get() : nullptr;
}
CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef buffer) {
  return buffer ? static_cast<SampleBuffer*>(buffer)->timing_.presentationTimeStamp : kCMTimeInvalid;
}
CMTime CMSampleBufferGetDecodeTimeStamp(CMSampleBufferRef buffer) {
  return buffer ? static_cast<SampleBuffer*>(buffer)->timing_.decodeTimeStamp : kCMTimeInvalid;
}
CMTime CMSampleBufferGetDuration(CMSampleBufferRef buffer) {
  return buffer ? static_cast<SampleBuffer*>(buffer)->timing_.duration : kCMTimeInvalid;
}
// A buffer is ready as soon as it exists; there is no deferred-data state.
Boolean CMSampleBufferDataIsReady(CMSampleBufferRef buffer) { return buffer != nullptr; }

void CMSampleBufferFailNextCreatesForTesting(int count) { gFailSamples.store(count, std::memory_order_release); }

long CMSampleBufferLiveCountForTesting() { return gLiveSamples.load(std::memory_order_acquire); }

// --- Simple queues ---

class SimpleQueue final : public CMSimpleQueue {
 public:
  // A capacity of zero gives an empty slot vector. Enqueue then always reports the queue full, and
  // Dequeue sees a count of zero, so no modulo by zero occurs.
  explicit SimpleQueue(int32_t capacity) : slots_(static_cast<size_t>(capacity)) {}

  std::mutex mutex_;
  std::vector<const void*> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
  // Held through shared_ptr so Enqueue can copy it under the lock and call it after unlocking,
  // even if another thread replaces it at the same time.
  std::shared_ptr<const std::function<void()>> listener_;
};

OSStatus CMSimpleQueueCreate(CFAllocatorRef, int32_t capacity, CMSimpleQueueRef* out) {
  if (!out) return kCMSimpleQueueError_RequiredParameterMissing;
  *out = nullptr;
  // Negative capacity is rejected; zero is accepted.
  if (capacity < 0) return kCMSimpleQueueError_ParameterOutOfRange;
  *out = new SimpleQueue(capacity);
  return noErr;
}

OSStatus CMSimpleQueueEnqueue(CMSimpleQueueRef queue, const void* element) {
  if (!queue || !element) return kCMSimpleQueueError_RequiredParameterMissing;
  std::shared_ptr<const std::function<void()>> listener;
  {
    std::lock_guard lock(static_cast<SimpleQueue*>(queue)->mutex_);
    // This full check also covers zero capacity before the modulo below.
    if (static_cast<SimpleQueue*>(queue)->count_ == static_cast<SimpleQueue*>(queue)->slots_.size()) return kCMSimpleQueueError_QueueIsFull;
    // The tail slot is (head + count) mod capacity: with capacity 4, head 3 and count 2, the
    // element goes in slot 1.
    static_cast<SimpleQueue*>(queue)->slots_[(static_cast<SimpleQueue*>(queue)->head_ + static_cast<SimpleQueue*>(queue)->count_) % static_cast<SimpleQueue*>(queue)->slots_.size()] = element;
    ++static_cast<SimpleQueue*>(queue)->count_;
    listener = static_cast<SimpleQueue*>(queue)->listener_;
  }
  // Called after the lock is released, so the listener can call back into the queue, for example
  // to dequeue, without deadlocking.
  if (listener && *listener) (*listener)();
  return noErr;
}

const void* CMSimpleQueueDequeue(CMSimpleQueueRef queue) {
  if (!queue) return nullptr;
  std::lock_guard lock(static_cast<SimpleQueue*>(queue)->mutex_);
  if (static_cast<SimpleQueue*>(queue)->count_ == 0) return nullptr;
  const void* element = static_cast<SimpleQueue*>(queue)->slots_[static_cast<SimpleQueue*>(queue)->head_];
  // Head wraps to 0 after the last slot.
  static_cast<SimpleQueue*>(queue)->head_ = (static_cast<SimpleQueue*>(queue)->head_ + 1) % static_cast<SimpleQueue*>(queue)->slots_.size();
  --static_cast<SimpleQueue*>(queue)->count_;
  return element;
}

const void* CMSimpleQueueGetHead(CMSimpleQueueRef queue) {
  if (!queue) return nullptr;
  std::lock_guard lock(static_cast<SimpleQueue*>(queue)->mutex_);
  return static_cast<SimpleQueue*>(queue)->count_ == 0 ? nullptr : static_cast<SimpleQueue*>(queue)->slots_[static_cast<SimpleQueue*>(queue)->head_];
}

int32_t CMSimpleQueueGetCount(CMSimpleQueueRef queue) {
  if (!queue) return 0;
  std::lock_guard lock(static_cast<SimpleQueue*>(queue)->mutex_);
  return static_cast<int32_t>(static_cast<SimpleQueue*>(queue)->count_);
}

int32_t CMSimpleQueueGetCapacity(CMSimpleQueueRef queue) {
  // Read without the lock because the slot vector's size is fixed at construction.
  return queue ? static_cast<int32_t>(static_cast<SimpleQueue*>(queue)->slots_.size()) : 0;
}

OSStatus CMSimpleQueueReset(CMSimpleQueueRef queue) {
  if (!queue) return kCMSimpleQueueError_RequiredParameterMissing;
  std::lock_guard lock(static_cast<SimpleQueue*>(queue)->mutex_);
  // Drops the elements without touching the pointers, since the queue owns none of them; the
  // listener stays set.
  static_cast<SimpleQueue*>(queue)->head_ = 0;
  static_cast<SimpleQueue*>(queue)->count_ = 0;
  return noErr;
}

void CMSimpleQueueSetEnqueueListener(CMSimpleQueueRef queue, std::function<void()> listener) {
  if (!queue) return;
  // An empty function is stored as null. After the swap, `shared` holds the old listener. The lock
  // is declared after it, so the lock is released before the old listener is destroyed.
  auto shared = listener ? std::make_shared<const std::function<void()>>(std::move(listener)) : nullptr;
  std::lock_guard lock(static_cast<SimpleQueue*>(queue)->mutex_);
  static_cast<SimpleQueue*>(queue)->listener_.swap(shared);
}
