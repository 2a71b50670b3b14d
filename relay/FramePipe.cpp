/*
 * Encodes and checks the one accepted frame header, reads exact byte counts through an injected
 * ByteReader, and tests both. selfTest drives exactRead through real pipes: first with a reader
 * that splits the header around a faked signal, then with input cut short. A single status line
 * reports every check.
 */
#include "relay/FramePipe.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/foundation/Pipe.h"
#include "relay/ExitCode.h"
#include "relay/Status.h"

namespace orvanta::relay {
namespace {

// Byte 0 is the least significant whatever the host's byte order, so bytes 01 00 00 00 read as 1.
uint32_t readLittleEndian(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void writeLittleEndian(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

constexpr const char* selfTestMessage = "Header validation, fragmented input, EOF and truncated input tests.";

}  // namespace

// Reads 16 bytes from header, so the caller must supply at least frameHeaderBytes.
bool headerValid(const uint8_t* header) {
  return readLittleEndian(header) == frameMagic && readLittleEndian(header + 4) == frameWidth &&
         readLittleEndian(header + 8) == frameHeight && readLittleEndian(header + 12) == framePayloadBytes;
}

void writeValidHeader(uint8_t* header) {
  writeLittleEndian(header, frameMagic);
  writeLittleEndian(header + 4, frameWidth);
  writeLittleEndian(header + 8, frameHeight);
  writeLittleEndian(header + 12, framePayloadBytes);
}

os::Result<ReadEnd> exactRead(const ByteReader& read, void* buffer, size_t count) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  // A read failing with EINTR is retried without advancing. Zero before the first byte is a clean
  // end; zero after some bytes is a refusal such as "ended after 3 of 16 bytes".
  while (done < count) {
    ssize_t got = read(bytes + done, count - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os::lastError("read", "the frame pipe");
    }
    if (got == 0) {
      if (done == 0) return ReadEnd::endOfInput;
      return os::refusal("read", "the frame pipe: it ended after " + std::to_string(done) + " of " +
                                     std::to_string(count) + " bytes");
    }
    done += static_cast<size_t>(got);
  }
  return ReadEnd::whole;
}

ByteReader pipeReader(int fd) {
  return [fd](void* into, size_t size) { return pipes::read(fd, into, size); };
}

int selfTest() {
  uint8_t header[frameHeaderBytes];
  writeValidHeader(header);
  if (!headerValid(header)) return exitFailed;
  // Zeroing one field at a time and then restoring it checks that each field on its own can reject
  // the header.
  for (size_t field = 0; field < 4; ++field) {
    uint8_t saved[4];
    std::memcpy(saved, header + field * 4, 4);
    std::memset(header + field * 4, 0, 4);
    if (headerValid(header)) return exitFailed;
    std::memcpy(header + field * 4, saved, 4);
  }

  // Fragmented input, then end of input: 3 bytes, then a signal, and only
  // then are the other 13 bytes written, so the reader surely sees two
  // fragments without waiting on a clock.
  pipes::Pipe fragmented;
  if (!fragmented.valid()) return exitFailed;
  bool fragmentedPassed = false;
  {
    fragmented.write(header, 3);
    int reads = 0;
    // Call 1 reads the 3 waiting bytes. Call 2 writes the other 13, closes the write end and fakes
    // a signal. Call 3 reads the 13, so reads == 3 proves the retry happened.
    ByteReader reader = [&](void* into, size_t size) -> ssize_t {
      if (++reads == 2) {
        fragmented.write(header + 3, frameHeaderBytes - 3);
        fragmented.closeWriteEnd();
        errno = EINTR;
        return -1;
      }
      return pipes::read(fragmented.readEnd(), into, size);
    };
    uint8_t received[frameHeaderBytes];
    auto whole = exactRead(reader, received, frameHeaderBytes);
    fragmentedPassed = whole && whole.value() == ReadEnd::whole && headerValid(received) && reads == 3;
    // The write end is closed and nothing is left, so this read gets 0 at once: endOfInput.
    auto end = exactRead(reader, received, frameHeaderBytes);
    fragmentedPassed = fragmentedPassed && end && end.value() == ReadEnd::endOfInput;
  }

  // Truncated input: 3 bytes and then the end.
  pipes::Pipe truncated;
  if (!truncated.valid()) return exitFailed;
  truncated.write(header, 3);
  truncated.closeWriteEnd();
  uint8_t received[frameHeaderBytes];
  // Three bytes and then end of input must be an error. Folding in the earlier results lets one
  // status line report every check.
  bool truncatedPassed = fragmentedPassed && !exactRead(pipeReader(truncated.readEnd()), received, frameHeaderBytes);

  emit(truncatedPassed ? "passed" : "error", selfTestMessage);
  return truncatedPassed ? exitDone : exitFailed;
}

}  // namespace orvanta::relay
