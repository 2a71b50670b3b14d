// The frame pipe on the relay's standard input: a 16-byte FrameHeader of four
// little-endian unsigned 32-bit fields (magic, width, height, payload
// length), then the payload of 1280 x 720 RGBA pixels, rows top first.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/Constants.h"
#include "platform/os/Result.h"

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
// Injected, so that tests hand out fragments, signals and failures as they
// choose.
using ByteReader = std::function<ssize_t(void* buffer, size_t count)>;

// What a read that did not fail found.
enum class ReadEnd {
  whole,       // all bytes asked for
  endOfInput,  // the input ended before the first byte: a clean end
};

// Reads exactly `count` bytes, repeating reads interrupted by signals. An
// error: the input ended after some bytes (code 0), or a read failed (its
// errno). Blocks as long as `read` does.
os::Result<ReadEnd> exactRead(const ByteReader& read, void* buffer, size_t count);

// The reads of descriptor `fd`, by the platform's pipes. Blocks as long as
// the descriptor does.
ByteReader pipeReader(int fd);

// The --self-test command: 0 passed, 1 failed.
int selfTest();

// The header bytes for the one accepted frame, as a host writes them.
void writeValidHeader(uint8_t* header);

}  // namespace orvanta::relay
