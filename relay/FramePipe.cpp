#include "relay/FramePipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/Foundation.h"
#include "platform/os/os.h"
#include "relay/ExitCode.h"
#include "relay/Status.h"

namespace orvanta::relay {
namespace {

uint32_t readLittleEndian(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void writeLittleEndian(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

constexpr const char* selfTestMessage = "Header validation, fragmented input, EOF and truncated input tests.";

}  // namespace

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

int32_t exactRead(const ByteReader& read, void* buffer, size_t count) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t got = read(bytes + done, count - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) return done == 0 ? 0 : -1;
    done += static_cast<size_t>(got);
  }
  return 1;
}

void widenPipe(int fd) {
  struct stat status {};
  if (os::calls().fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) return;
  // Past fs.pipe-max-size an unprivileged caller is refused: try smaller sizes.
  for (int size = 1 << 20; size > (1 << 16); size /= 2) {
    if (os::calls().fcntl(fd, F_SETPIPE_SZ, size) >= size) return;
  }
}

int32_t exactRead(int fd, void* buffer, size_t count) {
  // The one place the pipe meets the descriptor.
  return exactRead([fd](void* into, size_t size) { return os::calls().read(fd, into, size); }, buffer, count);
}

int selfTest() {
  uint8_t header[frameHeaderBytes];
  writeValidHeader(header);
  if (!headerValid(header)) return exitFailed;
  for (size_t field = 0; field < 4; ++field) {
    uint8_t saved[4];
    std::memcpy(saved, header + field * 4, 4);
    std::memset(header + field * 4, 0, 4);
    if (headerValid(header)) return exitFailed;
    std::memcpy(header + field * 4, saved, 4);
  }

  // Fragmented input, then end of input: 3 bytes now, 13 bytes 10 ms later.
  int first[2];
  if (os::calls().pipe(first) != 0) return exitFailed;
  bool fragmentedPassed = false;
  {
    [[maybe_unused]] ssize_t wrote = os::calls().write(first[1], header, 3);
    Ref<NSData> rest = NSData::dataWithBytes(header + 3, frameHeaderBytes - 3);
    int writeEnd = first[1];
    dispatch_async(dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0), [rest, writeEnd] {
      ::usleep(10'000);
      [[maybe_unused]] ssize_t late = os::calls().write(writeEnd, rest->bytes(), rest->length());
      os::calls().close(writeEnd);
    });
    uint8_t received[frameHeaderBytes];
    fragmentedPassed = exactRead(first[0], received, frameHeaderBytes) == 1 && headerValid(received) &&
                       exactRead(first[0], received, frameHeaderBytes) == 0;
    os::calls().close(first[0]);
  }

  // Truncated input: 3 bytes and then the end.
  int second[2];
  if (os::calls().pipe(second) != 0) return exitFailed;
  bool truncatedPassed = false;
  {
    [[maybe_unused]] ssize_t wrote = os::calls().write(second[1], header, 3);
    os::calls().close(second[1]);
    uint8_t received[frameHeaderBytes];
    truncatedPassed = fragmentedPassed && exactRead(second[0], received, frameHeaderBytes) == -1;
    os::calls().close(second[0]);
  }

  emit(truncatedPassed ? "passed" : "error", selfTestMessage);
  return truncatedPassed ? exitDone : exitFailed;
}

}  // namespace orvanta::relay
