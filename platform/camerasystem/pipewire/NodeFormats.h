// What a node offers PipeWire: each format's name there (and in
// ORVANTA_PIPEWIRE_FORMATS), and the params a negotiation is answered with.
#pragma once

#include <spa/param/video/raw.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "platform/camerasystem/host/VideoLayouts.h"

namespace pipewire {

// What PipeWire calls each format a node offers, and the name
// ORVANTA_PIPEWIRE_FORMATS gives it (in any case).
struct SpaFormat {
  OSType format;
  spa_video_format spa;
  std::string_view name;
};
inline constexpr SpaFormat kSpaFormats[] = {
    {kCVPixelFormatType_32BGRA, SPA_VIDEO_FORMAT_BGRx, "BGRx"},  // the camera's bytes; the alpha is not promised
    {kCVPixelFormatType_420YpCbCr8Planar, SPA_VIDEO_FORMAT_I420, "I420"},
    {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, SPA_VIDEO_FORMAT_NV12, "NV12"},
    {kCVPixelFormatType_422YpCbCr8_yuvs, SPA_VIDEO_FORMAT_YUY2, "YUY2"},
};

constexpr const SpaFormat* spaFormat(OSType format) {
  for (const SpaFormat& entry : kSpaFormats) {
    if (entry.format == format) return &entry;
  }
  return nullptr;
}
// Checked by value: a sanitizer build does not take the address of an
// inline variable as a constant.
static_assert(std::ranges::all_of(cmio::kConvertibleFormats,
                                  [](OSType format) {
                                    return std::ranges::any_of(
                                        kSpaFormats, [&](const SpaFormat& entry) { return entry.format == format; });
                                  }),
              "every format a node can offer has a name in PipeWire");

// Our pixel format for a format PipeWire negotiated, if a node offers it.
// Thread rule: any thread.
std::optional<OSType> formatOf(uint32_t spa);

// The Buffers and Meta params for buffers of `layout`, built in `builder`;
// sets both entries of `params`. Thread rule: any thread.
void bufferParams(spa_pod_builder& builder, const cmio::FrameLayout& layout, const spa_pod* params[2]);

}  // namespace pipewire
