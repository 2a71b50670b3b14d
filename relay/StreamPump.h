// The stream command: frames from standard input into the sink stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cmio/CMIOHardware.h"
#include "platform/corevideo/CoreVideo.h"

namespace orvanta::relay {

// The exit code of `stream`: 0, 2, 3, 4 or 5. Reads standard input.
int stream();

// Same, reading frames from `input`.
int stream(int input);

// The buffer queue's altered callback: the pump does not react to it.
void altered(CMIOStreamID streamID, void* token, void* refCon);

// The fill test: whether a queue holding `count` of `capacity` buffers is
// full, by the single-precision ratio (a capacity of 0 is never full).
bool queueFull(int32_t count, int32_t capacity);

// Writes a 1280 x 720 RGBA payload into a locked BGRA pixel buffer, honouring
// its bytes per row; bytes past each row's 1280 pixels are not touched.
void convertPayload(const uint8_t* payload, uint8_t* base, size_t bytesPerRow);

}  // namespace orvanta::relay
