/*
 * Builds the system's frame buffers from the fixed frame constants: a pixel buffer backed by
 * shared memory, and a sample buffer around one, with a format description derived from the pixel
 * buffer itself.
 */
#include "common/FrameBuffers.h"

#include "common/Constants.h"

namespace orvanta {

CVPixelBufferRef newPixel() {
  CVPixelBufferRef result = nullptr;
  Ref<NSDictionary> attributes = NSDictionary::dictionaryWithEntries(
      {{Ref<NSObject>::retain(const_cast<NSString*>(kCVPixelBufferIOSurfacePropertiesKey)), NSDictionary::dictionary()}});
  // The status is not examined: a failure leaves `result` null.
  CVPixelBufferCreate(kCFAllocatorDefault, frameWidth, frameHeight, framePixelFormat, attributes.get(), &result);
  return result;
}

CMSampleBufferRef sampleForPixel(CVPixelBufferRef pixel) {
  CMVideoFormatDescriptionRef format = nullptr;
  CMSampleBufferRef result = nullptr;
  // The description is derived from the pixel buffer, so it always matches it. On failure nothing
  // is created and nothing needs releasing.
  if (CMVideoFormatDescriptionCreateForImageBuffer(kCFAllocatorDefault, pixel, &format) != noErr) return nullptr;
  CMSampleTimingInfo timing{
      .duration = CMTimeMake(frameDurationValue, frameDurationTimescale),
      .presentationTimeStamp = CMClockGetTime(CMClockGetHostTimeClock()),
      .decodeTimeStamp = kCMTimeInvalid,
  };
  // The status is not examined: a failure leaves `result` null.
  CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, pixel, format, &timing, &result);
  // Balances the create; the sample buffer holds its own reference to the format description.
  CFRelease(format);
  return result;
}

}  // namespace orvanta
