// The one place where the platform layer calls the operating system.
//
// Every call goes through a table of function pointers so that tests can
// inject faults (EINTR, EAGAIN, ENOMEM, a clock that jumps) without touching
// the code under test. The table is read on every call; swap it only while
// no other thread uses the platform layer (a test's set-up), or use
// ScopedCalls which restores the previous table.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/os/Result.h"

namespace os {

struct Calls {
  ssize_t (*read)(int fd, void* buffer, size_t count);
  ssize_t (*write)(int fd, const void* buffer, size_t count);
  int (*close)(int fd);
  int (*pipe)(int fds[2]);  // both ends close-on-exec
  int (*memfdCreate)(const char* name, unsigned int flags);
  int (*ftruncate)(int fd, off_t length);
  int (*fcntl)(int fd, int command, int argument);
  void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, off_t offset);
  int (*munmap)(void* address, size_t length);
  int (*clockGettime)(clockid_t clock, struct timespec* time);
  int (*eventfd)(unsigned int initial, int flags);
  int (*fstat)(int fd, struct stat* status);
  int (*socket)(int domain, int type, int protocol);
  int (*connect)(int fd, const struct sockaddr* address, socklen_t length);
  int (*accept4)(int fd, struct sockaddr* address, socklen_t* length, int flags);
  ssize_t (*sendmsg)(int fd, const struct msghdr* message, int flags);
  ssize_t (*recvmsg)(int fd, struct msghdr* message, int flags);
  int (*open)(const char* path, int flags, mode_t mode);
  int (*flock)(int fd, int operation);
  int (*mkdir)(const char* path, mode_t mode);
  int (*lstat)(const char* path, struct stat* status);
  int (*unlink)(const char* path);
  int (*chmod)(const char* path, mode_t mode);
  int (*bind)(int fd, const struct sockaddr* address, socklen_t length);
  int (*listen)(int fd, int backlog);
  int (*shutdown)(int fd, int how);
  int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* length);
  int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t length);
  int (*rename)(const char* from, const char* to);
  int (*stat)(const char* path, struct stat* status);
  int (*rmdir)(const char* path);
  DIR* (*opendir)(const char* path);
  struct dirent* (*readdir)(DIR* directory);
  int (*closedir)(DIR* directory);
  int (*getrlimit)(int resource, struct rlimit* limit);
  int (*setrlimit)(int resource, const struct rlimit* limit);
  int (*epollCreate1)(int flags);
  int (*epollCtl)(int epoll, int operation, int fd, struct epoll_event* event);
  int (*epollWait)(int epoll, struct epoll_event* events, int maxEvents, int timeoutMs);
  // For the calling thread only (pid 0, who 0 mean "this thread" on Linux).
  int (*schedSetscheduler)(pid_t pid, int policy, const struct sched_param* param);
  int (*setpriority)(int which, id_t who, int priority);
  int (*fsync)(int fd);
  int (*symlink)(const char* target, const char* path);
  ssize_t (*readlink)(const char* path, char* buffer, size_t size);
  // Device control (V4L2); tests stand in for a device here.
  int (*ioctl)(int fd, unsigned long request, void* argument);
  // Who opens and closes a file (a video device's readers).
  int (*inotifyInit1)(int flags);
  int (*inotifyAddWatch)(int fd, const char* path, uint32_t mask);
  // Our own children: waiting for them and ending them.
  pid_t (*waitpid)(pid_t pid, int* status, int options);
  int (*kill)(pid_t pid, int signal);
};

// The table in use. Thread rule: any thread.
const Calls& calls();

// The table that calls the real system.
const Calls& systemCalls();

// Replaces the table until destroyed. Thread rule: test set-up only.
// The replacement is copied into a table that lives as long as the process:
// a thread that picked it up just before the scope ended may still call
// through it afterwards.
class ScopedCalls {
 public:
  explicit ScopedCalls(const Calls& replacement);
  ~ScopedCalls();
  ScopedCalls(const ScopedCalls&) = delete;
  ScopedCalls& operator=(const ScopedCalls&) = delete;

 private:
  const Calls* previous_;
};

// Makes `call` again for as long as it fails with EINTR (a negative result
// with errno EINTR), and gives what it returned at last, with its errno. A
// signal that interrupts a call is no failure of it; only a caller for whom
// the interruption means something (it must look at a flag a handler set, or
// a deadline) repeats by hand. A call with a timeout starts it afresh.
// Thread rule: any thread; `call` runs on the calling thread.
template <class Call>
auto retryInterrupted(Call&& call) -> std::invoke_result_t<Call&> {
  using Returned = std::invoke_result_t<Call&>;
  static_assert(std::is_integral_v<Returned> && std::is_signed_v<Returned>,
                "a call that fails with a negative result and errno");
  for (;;) {
    Returned result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// Writes all `size` bytes at `data` to `fd` through the table: the rest
// again after a partial write, the same again after a signal. A failed write
// is Error{errno, "write", what}; a write that takes no byte at all is a
// refusal ("write", "<what> took none of the last N bytes"), as repeating it
// could go on for ever. Zero bytes make no call. After a failure an unknown
// part was written. Blocks as long as the descriptor does (EAGAIN from a
// non-blocking one is a failure). Thread rule: any thread; what two threads
// write to one descriptor at once may interleave.
Status writeAll(int fd, const void* data, size_t size, std::string_view what);

// Adds (EPOLL_CTL_ADD), changes (EPOLL_CTL_MOD) or removes (EPOLL_CTL_DEL)
// the watch of `fd` in `epoll` for `events`, with `fd` itself as the event's
// data. A failure is Error{errno, "epoll_ctl", what}: the caller decides
// what a descriptor nobody watches means, as it cannot be ignored silently.
// Thread rule: any thread (the kernel orders changes to one epoll set).
Status watchDescriptor(int epoll, int operation, int fd, uint32_t events, std::string_view what);

// Nanoseconds of CLOCK_MONOTONIC through the table; 0 if the clock fails.
uint64_t monotonicNanos();

// How long before `now` the monotonic stamp `then` was: 0 when `then` is
// later, as a stamp another thread makes just after `now` was read is.
// Plain subtraction would make that a wait of some 584 years.
constexpr uint64_t nanosSince(uint64_t then, uint64_t now) { return now > then ? now - then : 0; }

// How far a thread was put ahead of ordinary work.
struct ThreadPriority {
  enum class Kind { realtime, raised, normal };
  Kind kind = Kind::normal;
  int level = 0;      // the SCHED_FIFO priority, or the nice value
  int refusedBy = 0;  // errno of the realtime request, when not realtime
};

// Puts the calling thread ahead of ordinary work, as an audio server does
// with its data thread: SCHED_FIFO at `realtimePriority` (lowered to
// RLIMIT_RTPRIO when that is smaller and not zero), else nice -11 when
// RLIMIT_NICE allows it, else nothing. Children never inherit it
// (SCHED_RESET_ON_FORK). Thread rule: any thread, for itself.
ThreadPriority raiseThreadPriority(int realtimePriority);

// The realtime priority of the frame path's threads: below an audio
// server's data thread (PipeWire's is 88), since a late video frame costs
// less than a late audio period.
inline constexpr int kFramePathPriority = 20;

// Move-only owner of a file descriptor; closes it exactly once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens (creating, mode 0600, never through a symlink) a lock file and takes
// its flock with `operation` (LOCK_EX or LOCK_SH, with LOCK_NB not to wait),
// repeating interrupted waits. The lock lives as long as the descriptor.
// Whoever finds a lock file free may remove it: a lock taken on a file that
// is no longer at `path` is taken again on the one that is, so a lock held
// is always the one others find there.
Result<UniqueFd> lockFile(const std::string& path, int operation);

// lockFile with LOCK_EX | LOCK_NB, for a lock file that others probe: a
// probe holds a free lock for an instant (longer on a loaded machine), so a
// lock found held is tried again until `grace` has passed. Only then does
// EWOULDBLOCK say that another process holds it.
Result<UniqueFd> takeLockFile(const std::string& path, std::chrono::milliseconds grace);

// A probe of a lock file that someone else may hold.
struct LockProbe {
  UniqueFd fd;        // the open file; while `held` is false it holds the lock
  bool held = false;  // another descriptor holds the lock
};

// Opens an existing lock file (read only, never through a symlink, never
// creating it) and tries its flock without waiting, repeating interrupted
// tries. A free lock is held by the probe until its descriptor closes. A
// missing file is an "open" error with ENOENT.
Result<LockProbe> probeLock(const std::string& path);

// Makes `path` a directory of this user with mode 0700, or refuses it: not a
// directory (a symlink is never followed), another owner, or any permission
// bit for the group or others.
Status privateDirectory(const std::string& path);

}  // namespace os
