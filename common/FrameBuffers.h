// The frame buffers of the whole system: an empty 1280 x 720 BGRA pixel
// buffer, and a ready sample buffer around a pixel buffer, stamped with the
// host clock. Both may run on any thread and keep no state.
#pragma once

#include "platform/coremedia/CoreMedia.h"
#include "platform/corevideo/CoreVideo.h"

namespace orvanta {

// A new shared-memory-backed 1280 x 720 BGRA pixel buffer, contents not
// initialised, or null. The caller owns the reference.
CVPixelBufferRef newPixel();

// A new ready sample buffer holding `pixel` (borrowed; it keeps its own
// reference), duration 1/30 s, presentation time now on the host clock,
// no decode time; or null. The caller owns the reference.
CMSampleBufferRef sampleForPixel(CVPixelBufferRef pixel);

}  // namespace orvanta
