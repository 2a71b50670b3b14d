/*
 * Pipe reads, pipe enlargement and an owned pipe pair all create, resize and close their
 * descriptors through the OS call table.
 */
#include "platform/foundation/Pipe.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/os/os.h"

namespace pipes {

ssize_t read(int fd, void* buffer, size_t count) { return os::calls().read(fd, buffer, count); }

void widen(int fd) {
  struct stat status {};
  if (os::calls().fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) return;
  // Past fs.pipe-max-size an unprivileged caller is refused: try smaller sizes.
  for (int size = 1 << 20; size > (1 << 16); size /= 2) {
    // F_SETPIPE_SZ returns the size granted, or -1 when refused. The sizes tried are 1 MiB, 512,
    // 256 and 128 KiB; if all are refused the pipe keeps its size.
    if (os::calls().fcntl(fd, F_SETPIPE_SZ, size) >= size) return;
  }
}

Pipe::Pipe() {
  // A failed pipe leaves both ends at -1, so valid() is false and nothing is closed later.
  if (os::calls().pipe(ends_) != 0) ends_[0] = ends_[1] = -1;
}

Pipe::~Pipe() {
  closeWriteEnd();
  if (ends_[0] >= 0) os::calls().close(ends_[0]);
}

bool Pipe::write(const void* bytes, size_t count) {
  // With no write end, only an empty write counts as done.
  if (ends_[1] < 0) return count == 0;
  return os::writeAll(ends_[1], bytes, count, "a pipe").ok();
}

void Pipe::closeWriteEnd() {
  if (ends_[1] >= 0) os::calls().close(ends_[1]);
  ends_[1] = -1;
}

}  // namespace pipes
