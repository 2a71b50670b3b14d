// The fixed facts of the system: frame geometry and the camera's identity.
// Nothing here is configurable; every deliverable compiles these in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/Identity.h"
#include "platform/corevideo/PixelFormats.h"

namespace orvanta {

// 'BGRA': bytes in memory order blue, green, red, alpha.
inline constexpr uint32_t framePixelFormat = kCVPixelFormatType_32BGRA;

inline constexpr uint32_t frameWidth = 1280;
inline constexpr uint32_t frameHeight = 720;
inline constexpr uint32_t bytesPerPixel = static_cast<uint32_t>(*CVPixelFormatRowBytes(framePixelFormat, 1));
// The pixels of one row, padding not counted.
inline constexpr uint32_t frameRowBytes = static_cast<uint32_t>(*CVPixelFormatRowBytes(framePixelFormat, frameWidth));
inline constexpr uint32_t framePayloadBytes =
    static_cast<uint32_t>(CVPixelFormatGetGeometry(framePixelFormat)->frameSize(frameWidth, frameHeight));
static_assert(bytesPerPixel == 4 && frameRowBytes == frameWidth * bytesPerPixel);
static_assert(framePayloadBytes == 3'686'400);

// What the camera shows while no producer sends a picture: dark grey,
// opaque, as the bytes of one pixel of the frame's format.
inline constexpr std::array<uint8_t, bytesPerPixel> placeholderBGRA = {32, 32, 32, 255};

// One frame lasts 1/30 s.
inline constexpr int64_t frameDurationValue = 1;
inline constexpr int32_t frameDurationTimescale = 30;
inline constexpr uint64_t framePeriodNanos = 33'333'333;

inline constexpr const char* deviceUID = "5B4305DD-422C-4F9C-B954-06528DB898A1";
inline constexpr const char* sourceStreamUID = "5B4305DD-422C-4F9C-B954-06528DB898A2";
inline constexpr const char* sinkStreamUID = "5B4305DD-422C-4F9C-B954-06528DB898A3";
inline constexpr const char* deviceName = "Orvanta Camera";
inline constexpr const char* sinkStreamName = "Orvanta Producer";

}  // namespace orvanta
