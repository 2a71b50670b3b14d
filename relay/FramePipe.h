// The frame pipe on the relay's standard input: a 16-byte FrameHeader of four
// little-endian unsigned 32-bit fields (magic, width, height, payload
// length), then the payload of 1280 x 720 RGBA pixels, rows top first.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/Constants.h"

namespace orvanta::relay {

// 'ORV1' with the first character in the high byte.
inline constexpr uint32_t frameMagic = 0x4F525631;
inline constexpr size_t frameHeaderBytes = 16;

struct FrameHeader {
  uint32_t magic;
  uint32_t width;
  uint32_t height;
  uint32_t payloadLength;
};
static_assert(sizeof(FrameHeader) == frameHeaderBytes);

// True only for the one accepted header. Compares magic, width, height,
// payload length, in that order, reading each field as little-endian.
bool headerValid(const uint8_t* header);

// Where frame bytes come from, with read(2)'s contract: up to `count` bytes
// into `buffer`; the number read, 0 at end of input, or -1 with errno set.
using ByteReader = std::function<ssize_t(void* buffer, size_t count)>;

// Reads exactly `count` bytes, repeating reads interrupted by signals.
// 1: all read; 0: end of input before the first byte; -1: end of input after
// some bytes, or a read error. Blocks as long as `read` does.
int32_t exactRead(const ByteReader& read, void* buffer, size_t count);

// The same from a descriptor. Blocks as long as the descriptor does.
int32_t exactRead(int fd, void* buffer, size_t count);

// A frame is 3.6 MB: through a pipe of the default 64 KiB the host and the
// relay would take turns some 56 times a frame, each turn a chance to wait
// for a core on a busy machine. When `fd` is a pipe it is made as large as
// this user may (up to 1 MiB); anything else is left as it is.
void widenPipe(int fd);

// The --self-test command: 0 passed, 1 failed.
int selfTest();

// The header bytes for the one accepted frame, as a host writes them.
void writeValidHeader(uint8_t* header);

}  // namespace orvanta::relay
