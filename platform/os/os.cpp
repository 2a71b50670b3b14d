/*
 * Every system call goes through a Calls table reached through an atomic pointer. ScopedCalls puts
 * a replacement table in place for a test and restores the previous one when it ends. The helpers
 * here are built on that table: the monotonic clock, raising thread priority, writing whole
 * buffers, epoll registration, lock files and private directories. Because they call through
 * calls(), an injected fault reaches each of them.
 */
#include "platform/os/os.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace os {
namespace {

// open and fcntl are variadic in C, so the fixed-signature table slots need these wrappers.
int systemMemfdCreate(const char* name, unsigned int flags) { return ::memfd_create(name, flags); }
int systemFcntl(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }
int systemOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

// Designated initializers must follow the declaration order of Calls.
const Calls kSystemCalls = {
    .read = ::read,
    .write = ::write,
    .close = ::close,
    // Both ends close-on-exec from the start: a child that another thread
    // spawns meanwhile inherits neither.
    .pipe = [](int fds[2]) { return ::pipe2(fds, O_CLOEXEC); },
    .memfdCreate = systemMemfdCreate,
    .ftruncate = ::ftruncate,
    .fcntl = systemFcntl,
    .mmap = ::mmap,
    .munmap = ::munmap,
    .clockGettime = ::clock_gettime,
    .eventfd = ::eventfd,
    .fstat = ::fstat,
    .socket = ::socket,
    .connect = ::connect,
    .accept4 = ::accept4,
    .sendmsg = ::sendmsg,
    .recvmsg = ::recvmsg,
    .open = systemOpen,
    .flock = ::flock,
    .mkdir = ::mkdir,
    .lstat = ::lstat,
    .unlink = ::unlink,
    .chmod = ::chmod,
    .bind = ::bind,
    .listen = ::listen,
    .shutdown = ::shutdown,
    .getsockopt = ::getsockopt,
    .setsockopt = ::setsockopt,
    .rename = ::rename,
    .stat = ::stat,
    .rmdir = ::rmdir,
    .opendir = ::opendir,
    .readdir = ::readdir,
    .closedir = ::closedir,
    .getrlimit = [](int resource, rlimit* limit) { return ::getrlimit(static_cast<__rlimit_resource_t>(resource), limit); },
    .setrlimit = [](int resource, const rlimit* limit) {
      // glibc declares the resource and the which argument as enum types in C++, so the plain ints
      // are cast.
      return ::setrlimit(static_cast<__rlimit_resource_t>(resource), limit);
    },
    .epollCreate1 = ::epoll_create1,
    .epollCtl = ::epoll_ctl,
    .epollWait = ::epoll_wait,
    .schedSetscheduler = ::sched_setscheduler,
    .setpriority = [](int which, id_t who, int priority) {
      return ::setpriority(static_cast<__priority_which_t>(which), who, priority);
    },
    .fsync = ::fsync,
    .symlink = ::symlink,
    .readlink = ::readlink,
    .ioctl = [](int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); },
    .inotifyInit1 = ::inotify_init1,
    .inotifyAddWatch = ::inotify_add_watch,
    .waitpid = ::waitpid,
    .kill = ::kill,
};

// The pointer starts at the real system table.
std::atomic<const Calls*> gCalls{&kSystemCalls};

}  // namespace

const Calls& calls() { return *gCalls.load(std::memory_order_acquire); }
const Calls& systemCalls() { return kSystemCalls; }

// Each replacement is copied into a deque that is never freed. A table pointer loaded by another
// thread therefore stays valid even after its scope has ended.
ScopedCalls::ScopedCalls(const Calls& replacement) : previous_(gCalls.load(std::memory_order_acquire)) {
  // Never destroyed, not even at exit; a deque never moves what it holds.
  static auto* mutex = new std::mutex;
  static auto* kept = new std::deque<Calls>;
  std::lock_guard lock(*mutex);
  kept->push_back(replacement);
  gCalls.store(&kept->back(), std::memory_order_release);
}

// This reinstates the table that was current at construction, so nested scopes must end in reverse
// order.
ScopedCalls::~ScopedCalls() { gCalls.store(previous_, std::memory_order_release); }

uint64_t monotonicNanos() {
  struct timespec now {};
  // A failed clock read gives 0. For example, 2 s and 5 ns gives 2000000005.
  if (calls().clockGettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(now.tv_nsec);
}

ThreadPriority raiseThreadPriority(int realtimePriority) {
  const Calls& kernel = calls();
  int priority = realtimePriority;
  rlimit limit{};
  // The requested priority is lowered to a finite, positive RLIMIT_RTPRIO. For example, a request
  // of 50 under a limit of 10 becomes 10.
  if (kernel.getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0 &&
      limit.rlim_cur < static_cast<rlim_t>(priority)) {
    priority = static_cast<int>(limit.rlim_cur);
  }
  sched_param param{};
  param.sched_priority = priority;
  // With SCHED_RESET_ON_FORK, children of this thread do not inherit the realtime policy.
  if (kernel.schedSetscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) {
    return {ThreadPriority::Kind::realtime, priority, 0};
  }
  // errno is saved before setpriority can overwrite it, so the caller learns why realtime was
  // refused.
  int refused = errno;
  constexpr int kRaisedNice = -11;
  if (kernel.setpriority(PRIO_PROCESS, 0, kRaisedNice) == 0) return {ThreadPriority::Kind::raised, kRaisedNice, refused};
  return {ThreadPriority::Kind::normal, 0, refused};
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) calls().close(fd_);
  fd_ = fd;
}

Status writeAll(int fd, const void* data, size_t size, std::string_view what) {
  const auto* next = static_cast<const char*>(data);
  while (size > 0) {
    // A short write advances past what was taken and writes the rest. For example, 10 bytes taken
    // as 4, then 6.
    ssize_t wrote = retryInterrupted([&] { return calls().write(fd, next, size); });
    if (wrote < 0) return lastError("write", std::string(what));
    // A write that takes nothing would otherwise loop forever, so it ends the call as a refusal.
    if (wrote == 0) {
      return refusal("write", std::string(what) + " took none of the last " + std::to_string(size) + " bytes");
    }
    next += wrote;
    size -= static_cast<size_t>(wrote);
  }
  return {};
}

Status watchDescriptor(int epoll, int operation, int fd, uint32_t events, std::string_view what) {
  epoll_event interest{};
  interest.events = events;
  interest.data.fd = fd;
  // EPOLL_CTL_DEL takes no event. For other operations, data.fd is what epoll_wait hands back for
  // this descriptor.
  if (calls().epollCtl(epoll, operation, fd, operation == EPOLL_CTL_DEL ? nullptr : &interest) != 0) {
    return lastError("epoll_ctl", std::string(what));
  }
  return {};
}

Result<UniqueFd> lockFile(const std::string& path, int operation) {
  // Removal needs a free lock, so once ours is taken on the file at `path`, it stays there.
  constexpr int kRemovedAtMost = 100;
  for (int removed = 0;; ++removed) {
    // O_NOFOLLOW refuses a symbolic link at path, and a file created here is readable and writable
    // only by its owner.
    UniqueFd fd(calls().open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return lastError("open", path);
    if (retryInterrupted([&] { return calls().flock(fd.get(), operation); }) != 0) return lastError("flock", path);
    struct stat locked {};
    struct stat named {};
    if (calls().fstat(fd.get(), &locked) != 0) return lastError("fstat", path);
    // If path now names a different file, or none, our lock sits on a file already unlinked. fd
    // closes at the end of the loop body, dropping that lock, and the loop opens the file anew.
    if (calls().lstat(path.c_str(), &named) == 0) {
      if (named.st_dev == locked.st_dev && named.st_ino == locked.st_ino) return fd;
    } else if (errno != ENOENT) {
      return lastError("lstat", path);
    }
    // The loop runs at most 101 times: the first attempt plus 100 retries.
    if (removed == kRemovedAtMost) return refusal("lock", path + " is removed each time it is locked");
  }
}

Result<UniqueFd> takeLockFile(const std::string& path, std::chrono::milliseconds grace) {
  // Counted in pauses, not read from the clock, which a test may have stopped.
  constexpr auto kPause = std::chrono::milliseconds(2);
  // For example, a grace of 10 ms gives tries at 0, 2, 4, 6, 8 and 10 ms, and a grace of 0 gives
  // one try.
  for (auto waited = std::chrono::milliseconds(0);; waited += kPause) {
    auto lock = lockFile(path, LOCK_EX | LOCK_NB);
    // Success, any error other than a held lock, or an exhausted grace period returns at once.
    if (lock || lock.error().code != EWOULDBLOCK || waited >= grace) return lock;
    std::this_thread::sleep_for(kPause);
  }
}

Result<LockProbe> probeLock(const std::string& path) {
  LockProbe probe;
  probe.fd.reset(calls().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
  if (!probe.fd) return lastError("open", path);
  // The file is opened without O_CREAT, so a missing file is an open error. If the lock is free,
  // the probe takes it and holds it until probe.fd closes.
  if (retryInterrupted([&] { return calls().flock(probe.fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno != EWOULDBLOCK) return lastError("flock", path);
    probe.held = true;
  }
  return probe;
}

Status privateDirectory(const std::string& path) {
  // An existing path is accepted here and checked below.
  if (calls().mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return lastError("mkdir", path);
  struct stat status {};
  // lstat does not follow links, so a symbolic link fails the directory test.
  if (calls().lstat(path.c_str(), &status) != 0) return lastError("lstat", path);
  if (!S_ISDIR(status.st_mode)) return refusal("not a directory:", path);
  // The directory must belong to the real user id of this process.
  if (status.st_uid != ::getuid()) return refusal("owned by another user:", path);
  // Only others' bits matter: a directory its owner closed to itself
  // (0500) is still private, and each write to it says why it fails.
  if ((status.st_mode & 0077) != 0) return refusal("open to other users:", path);
  // For example, mode 0750 leaves 0050 after the mask and is refused above, while 0700 passes.
  return {};
}

}  // namespace os
