// The relay's frame pipe: the header check and the exact reads that take
// headers and payloads off standard input, as the stream pump does. Input
// arrives in pieces of any size, with interrupted and failed reads between
// them; every result is checked against what the bytes say.
//
// Input: byte 0 = payload bytes per frame (what follows each header here;
// the real payload is too big to fuzz); byte 1 = n (low 4 bits), then n bytes
// of read plan: 0 is a read interrupted by a signal, 0xFF a failed read,
// anything else a piece of that many bytes at most. The rest is the pipe.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "relay/FramePipe.h"

using namespace orvanta::relay;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "frame_header_fuzz: %s\n", what);
  std::abort();
}

// Serves `stream` by the plan, repeating it; counts what it handed out.
struct PlannedReader {
  const uint8_t* stream;
  size_t size;
  const uint8_t* plan;
  size_t planSize;
  size_t offset = 0;
  size_t step = 0;
  int interruptions = 0;
  bool failed = false;  // a read failed since the last reset

  ssize_t operator()(void* into, size_t count) {
    uint8_t piece = planSize == 0 ? 0x7F : plan[step++ % planSize];
    // A plan of nothing but interruptions would never end.
    if (piece == 0 && ++interruptions < 64) {
      errno = EINTR;
      return -1;
    }
    if (piece == 0xFF) {
      failed = true;
      errno = EIO;
      return -1;
    }
    size_t length = std::min({count, size - offset, static_cast<size_t>(piece == 0 ? 1 : piece)});
    std::memcpy(into, stream + offset, length);
    offset += length;
    return static_cast<ssize_t>(length);
  }
};

// One exact read, checked: 1 with the next `count` bytes, 0 only when the
// pipe was at its end, -1 only for a failed read or an end mid-way.
int32_t code(const os::Result<ReadEnd>& read) {
  if (!read) return -1;
  return read.value() == ReadEnd::whole ? 1 : 0;
}

int32_t checkedRead(PlannedReader& reader, uint8_t* buffer, size_t count) {
  size_t start = reader.offset;
  reader.failed = false;
  reader.interruptions = 0;
  int32_t got = code(exactRead([&reader](void* into, size_t size) { return reader(into, size); }, buffer, count));
  size_t left = reader.size - start;
  switch (got) {
    case 1:
      if (reader.offset - start != count || std::memcmp(buffer, reader.stream + start, count) != 0) {
        fail("a whole read that is not the next bytes");
      }
      break;
    case 0:
      if (left != 0 || reader.failed) fail("end of input reported with input left or after a failure");
      break;
    case -1:
      if (!reader.failed && left >= count) fail("a failure where all bytes were there");
      if (!reader.failed && left == 0) fail("a failure at a clean end of input");
      break;
    default:
      fail("exactRead returned something else");
  }
  return got;
}

bool isValidHeader(const uint8_t* header) {
  uint8_t valid[frameHeaderBytes];
  writeValidHeader(valid);
  return std::memcmp(header, valid, frameHeaderBytes) == 0;
}

// The pump's loop over a reader: headers until the end, the first bad one or a failure.
void pump(PlannedReader& reader, size_t payloadBytes) {
  uint8_t header[frameHeaderBytes];
  std::vector<uint8_t> payload(payloadBytes);
  for (;;) {
    int32_t got = checkedRead(reader, header, frameHeaderBytes);
    if (got != 1) return;
    if (headerValid(header) != isValidHeader(header)) fail("headerValid disagrees with the one valid header");
    if (!headerValid(header)) return;
    if (payloadBytes != 0 && checkedRead(reader, payload.data(), payloadBytes) != 1) return;
  }
}

// The same stream through a real pipe and the platform's pipe reader.
void pumpPipe(const uint8_t* stream, size_t size) {
  if (size > 32 * 1024) return;  // stays within the pipe's buffer, so no writer thread is needed
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe");
  if (::write(ends[1], stream, size) != static_cast<ssize_t>(size)) fail("write");
  ::close(ends[1]);
  uint8_t header[frameHeaderBytes];
  size_t offset = 0;
  for (;;) {
    int32_t got = code(exactRead(pipeReader(ends[0]), header, frameHeaderBytes));
    size_t left = size - offset;
    int32_t expected = left == 0 ? 0 : left < frameHeaderBytes ? -1 : 1;
    if (got != expected) fail("exactRead on a pipe disagrees with the bytes in it");
    if (got != 1) break;
    if (std::memcmp(header, stream + offset, frameHeaderBytes) != 0) fail("exactRead on a pipe read other bytes");
    offset += frameHeaderBytes;
  }
  ::close(ends[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t payloadBytes = data[0];
  size_t planSize = data[1] & 0x0F;
  if (size < 2 + planSize) return 0;
  const uint8_t* plan = data + 2;
  const uint8_t* stream = plan + planSize;
  size_t streamSize = size - 2 - planSize;

  // The first 16 bytes are checked as a header even when the plan fails their read.
  if (streamSize >= frameHeaderBytes && headerValid(stream) != isValidHeader(stream)) {
    fail("headerValid disagrees with the one valid header");
  }
  PlannedReader reader{stream, streamSize, plan, planSize};
  pump(reader, payloadBytes);
  pumpPipe(stream, streamSize);
  return 0;
}
