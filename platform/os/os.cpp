#include "platform/os/os.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace os {
namespace {

int systemMemfdCreate(const char* name, unsigned int flags) { return ::memfd_create(name, flags); }
int systemFcntl(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }

const Calls kSystemCalls = {
    .read = ::read,
    .write = ::write,
    .close = ::close,
    .pipe = ::pipe,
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
};

std::atomic<const Calls*> gCalls{&kSystemCalls};

}  // namespace

const Calls& calls() { return *gCalls.load(std::memory_order_acquire); }
const Calls& systemCalls() { return kSystemCalls; }

ScopedCalls::ScopedCalls(const Calls& replacement)
    : previous_(gCalls.load(std::memory_order_acquire)), replacement_(replacement) {
  gCalls.store(&replacement_, std::memory_order_release);
}

ScopedCalls::~ScopedCalls() { gCalls.store(previous_, std::memory_order_release); }

uint64_t monotonicNanos() {
  struct timespec now {};
  if (calls().clockGettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(now.tv_nsec);
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) calls().close(fd_);
  fd_ = fd;
}

}  // namespace os
