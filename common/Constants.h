// The fixed facts of the system: frame geometry and the camera's identity.
// Nothing here is configurable; every deliverable compiles these in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/Identity.h"

namespace orvanta {

inline constexpr uint32_t frameWidth = 1280;
inline constexpr uint32_t frameHeight = 720;
inline constexpr uint32_t bytesPerPixel = 4;
inline constexpr uint32_t framePayloadBytes = frameWidth * frameHeight * bytesPerPixel;  // 3,686,400
static_assert(framePayloadBytes == 3'686'400);

// 'BGRA': bytes in memory order blue, green, red, alpha.
inline constexpr uint32_t framePixelFormat = 0x42475241;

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
