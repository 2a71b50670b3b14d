// Byte pipes as a helper process meets them: its standard input, fed by a
// host, and a pipe of its own for a self-test. On the real platform NSPipe
// and NSFileHandle carry them; here every call goes through the OS call
// table, so that tests can inject faults.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace pipes {

// read(2) on `fd`: the bytes read, 0 at the end of input, or -1 with errno
// set. Blocks as long as the descriptor does. Thread rule: any thread.
ssize_t read(int fd, void* buffer, size_t count);

// A frame is 3.6 MB: through a pipe of the default 64 KiB the host and the
// reader would take turns some 56 times a frame, each turn a chance to wait
// for a core on a busy machine. When `fd` is a pipe it is made as large as
// this user may (up to 1 MiB); anything else is left as it is.
void widen(int fd);

// A pipe whose ends close with it.
class Pipe {
 public:
  // Both ends, or neither (valid() is false) when no pipe can be made.
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool valid() const { return ends_[0] >= 0; }
  int readEnd() const { return ends_[0]; }
  // Writes all of `bytes` (it must fit in the pipe); false when it could not.
  bool write(const void* bytes, size_t count);
  // The reader then sees the end of input once the pipe is drained.
  void closeWriteEnd();

 private:
  int ends_[2] = {-1, -1};
};

}  // namespace pipes
