#include "platform/corevideo/CoreVideo.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/os/os.h"

namespace {

constexpr size_t kDefaultRowAlignment = 64;
constexpr size_t kMaxDimension = 16384;
// Freed, never-shared surfaces kept for reuse: a fresh mapping costs a page
// fault per 4 KiB on first touch, which at 30 frames a second is most of a
// frame's budget.
constexpr size_t kMaxCachedSurfaces = 8;

std::atomic<long> gLiveBuffers{0};
std::atomic<size_t> gDefaultRowAlignment{kDefaultRowAlignment};

// One shared-memory region: the memfd and its mapping.
struct Surface {
  os::UniqueFd fd;
  void* memory = nullptr;
  size_t size = 0;

  Surface() = default;
  Surface(Surface&& other) noexcept
      : fd(std::move(other.fd)), memory(std::exchange(other.memory, nullptr)), size(other.size) {}
  Surface& operator=(Surface&& other) noexcept {
    if (this != &other) {
      unmap();
      fd = std::move(other.fd);
      memory = std::exchange(other.memory, nullptr);
      size = other.size;
    }
    return *this;
  }
  ~Surface() { unmap(); }
  void unmap() {
    if (memory) os::calls().munmap(memory, size);
    memory = nullptr;
  }
};

class SurfaceCache {
 public:
  static SurfaceCache& shared() {
    static auto* cache = new SurfaceCache;
    return *cache;
  }
  bool take(size_t size, Surface& out) {
    std::lock_guard lock(mutex_);
    for (auto it = surfaces_.begin(); it != surfaces_.end(); ++it) {
      if (it->size == size) {
        out = std::move(*it);
        surfaces_.erase(it);
        return true;
      }
    }
    return false;
  }
  void give(Surface&& surface) {
    std::lock_guard lock(mutex_);
    if (surfaces_.size() >= kMaxCachedSurfaces) surfaces_.erase(surfaces_.begin());
    surfaces_.push_back(std::move(surface));
  }
  void flush() {
    std::vector<Surface> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(surfaces_);
  }

 private:
  std::mutex mutex_;
  std::vector<Surface> surfaces_;
};

// Mappings of surfaces received from other processes, by the file's
// identity. Senders recycle a small pool of surfaces, so the same few files
// arrive again and again: keeping their mappings saves a map, a populate and
// an unmap per frame. Holding the descriptor keeps the inode alive, so its
// number cannot be reused for another file while it is cached.
class ReceivedMappings {
 public:
  static ReceivedMappings& shared() {
    static auto* mappings = new ReceivedMappings;
    return *mappings;
  }
  struct Key {
    dev_t device;
    ino_t inode;
    size_t size;
    bool operator==(const Key&) const = default;
  };
  std::shared_ptr<Surface> find(const Key& key) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        entries_.splice(entries_.begin(), entries_, it);
        ++hits_;
        return entries_.front().second;
      }
    }
    return nullptr;
  }
  void insert(const Key& key, std::shared_ptr<Surface> surface) {
    std::list<std::pair<Key, std::shared_ptr<Surface>>> evicted;
    std::lock_guard lock(mutex_);
    entries_.emplace_front(key, std::move(surface));
    // The least recently received go first; one still in use only loses the cache's share.
    while (entries_.size() > kMaxReceivedMappings) evicted.splice(evicted.end(), entries_, std::prev(entries_.end()));
  }
  void flush() {
    std::list<std::pair<Key, std::shared_ptr<Surface>>> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(entries_);
  }
  uint64_t hits() {
    std::lock_guard lock(mutex_);
    return hits_;
  }

 private:
  // A reader sees the sender's pool (up to 8 free and a few in flight) and
  // the provider's placeholders.
  static constexpr size_t kMaxReceivedMappings = 16;
  std::mutex mutex_;
  std::list<std::pair<Key, std::shared_ptr<Surface>>> entries_;
  uint64_t hits_ = 0;
};

// Own surfaces are mapped to be written; received ones only to be read (their
// seals allow nothing else).
bool mapSurface(Surface& surface, size_t size, int protection, int extraFlags = 0) {
  void* memory = os::calls().mmap(nullptr, size, protection, MAP_SHARED | extraFlags, surface.fd.get(), 0);
  if (memory == MAP_FAILED) return false;
  surface.memory = memory;
  surface.size = size;
  return true;
}

bool allocateSurface(size_t size, Surface& surface) {
  if (SurfaceCache::shared().take(size, surface)) return true;
  auto made = CVSharedMemoryCreate("CVPixelBuffer", size, false);
  if (!made) return false;
  surface.fd = std::move(made.value().fd);
  surface.memory = made.value().memory;
  surface.size = size;
  return true;
}

// The table's entry for a format a buffer can hold: one plane of whole
// pixels (the packed RGB formats); null for any other. The Y'CbCr formats are
// what outlets convert frames into, never a buffer's.
const CVPixelFormatGeometry* bufferFormat(OSType format) {
  const CVPixelFormatGeometry* geometry = CVPixelFormatGetGeometry(format);
  if (!geometry || geometry->ycbcr || geometry->planeCount != 1) return nullptr;
  return geometry;
}

// Reads a non-negative integer attribute; false if present but unusable.
bool sizeAttribute(CFDictionaryRef attributes, CFStringRef key, size_t& value) {
  if (!attributes) return true;
  NSObject* entry = attributes->objectForKey(key);
  if (!entry) return true;
  auto* number = dynamic_cast<const NSNumber*>(entry);
  if (!number || number->longLongValue() < 0 || number->longLongValue() > 1 << 20) return false;
  value = static_cast<size_t>(number->longLongValue());
  return true;
}

}  // namespace

os::Result<CVSharedMemory> CVSharedMemoryCreate(const char* name, size_t size, bool populate) {
  const os::Calls& calls = os::calls();
  CVSharedMemory made;
  made.fd = os::UniqueFd(calls.memfdCreate(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!made.fd) return os::lastError("memfd_create", name);
  if (calls.ftruncate(made.fd.get(), static_cast<off_t>(size)) != 0) return os::lastError("ftruncate", name);
  void* memory = calls.mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | (populate ? MAP_POPULATE : 0),
                            made.fd.get(), 0);
  if (memory == MAP_FAILED) return os::lastError("mmap", name);
  // A receiver maps exactly this size; sealing keeps a peer from shrinking
  // it under the mapping. The descriptor travels to other processes, which
  // pass it on (the provider lends a producer's surface to every reader), so
  // it is sealed against writing too, once this process has its writable
  // mapping: no holder of the descriptor, a reader that kept one included,
  // can write into a frame, map it writable or punch holes in it; only our
  // mapping writes, and it stays as it is for every recycling.
  constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL;
  if (calls.fcntl(made.fd.get(), F_ADD_SEALS, kSeals) != 0) {
    os::Error error = os::lastError("fcntl F_ADD_SEALS", name);
    calls.munmap(memory, size);
    return error;
  }
  made.memory = memory;
  made.size = size;
  return made;
}

class PixelBuffer final : public CVPixelBuffer {
 public:
  // A surface of this process's own.
  PixelBuffer(Surface surface, size_t width, size_t height, OSType format, size_t bytesPerRow)
      : PixelBuffer(std::make_shared<Surface>(std::move(surface)), width, height, format, bytesPerRow, false) {}
  // A received surface, whose mapping the process keeps for the file.
  PixelBuffer(std::shared_ptr<Surface> surface, size_t width, size_t height, OSType format, size_t bytesPerRow,
              bool received)
      : surface_(std::move(surface)),
        width_(width),
        height_(height),
        format_(format),
        bytesPerRow_(bytesPerRow),
        received_(received),
        shared_(received) {
    gLiveBuffers.fetch_add(1, std::memory_order_relaxed);
  }
  ~PixelBuffer() override {
    gLiveBuffers.fetch_sub(1, std::memory_order_relaxed);
    // Own surfaces go back to the pool unless their descriptor was handed out
    // for good; a received one stays mapped in ReceivedMappings.
    if (!received_ && !shared_.load(std::memory_order_acquire)) SurfaceCache::shared().give(std::move(*surface_));
    surface_.reset();
    if (onRelease_) onRelease_();
  }
  std::function<void()> onRelease_;

  std::shared_ptr<Surface> surface_;
  size_t width_;
  size_t height_;
  OSType format_;
  size_t bytesPerRow_;
  const bool received_;
  std::atomic<bool> shared_;
  std::atomic<long> locks_{0};
};

namespace {
PixelBuffer* impl(CVPixelBufferRef buffer) { return static_cast<PixelBuffer*>(buffer); }
}  // namespace

const CFStringRef kCVPixelBufferIOSurfacePropertiesKey = NSStr("IOSurfaceProperties").leak();
const CFStringRef kCVPixelBufferBytesPerRowAlignmentKey = NSStr("BytesPerRowAlignment").leak();
const CFStringRef kCVPixelBufferExtendedPixelsRightKey = NSStr("ExtendedPixelsRight").leak();

CVReturn CVPixelBufferCreate(CFAllocatorRef, size_t width, size_t height, OSType pixelFormat,
                             CFDictionaryRef attributes, CVPixelBufferRef* out) {
  if (!out) return kCVReturnInvalidArgument;
  *out = nullptr;
  if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) return kCVReturnInvalidSize;
  const CVPixelFormatGeometry* format = bufferFormat(pixelFormat);
  if (!format) return kCVReturnInvalidPixelFormat;
  size_t alignment = gDefaultRowAlignment.load(std::memory_order_relaxed);
  size_t extendedRight = 0;
  if (!sizeAttribute(attributes, kCVPixelBufferBytesPerRowAlignmentKey, alignment) ||
      !sizeAttribute(attributes, kCVPixelBufferExtendedPixelsRightKey, extendedRight)) {
    return kCVReturnInvalidArgument;
  }
  if (alignment == 0) alignment = 1;
  size_t rowBytes = format->minimumBytesPerRow(0, width + extendedRight);
  size_t bytesPerRow = (rowBytes + alignment - 1) / alignment * alignment;
  size_t size = bytesPerRow * height;
  Surface surface;
  if (!allocateSurface(size, surface)) return kCVReturnAllocationFailed;
  *out = new PixelBuffer(std::move(surface), width, height, pixelFormat, bytesPerRow);
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferCreateWithSurfaceFd(CFAllocatorRef, int fd, size_t width, size_t height, OSType pixelFormat,
                                          size_t bytesPerRow, CVPixelBufferRef* out, std::function<void()> onRelease,
                                          std::string* why) {
  os::UniqueFd owned(fd);
  auto refuse = [why](CVReturn code, const char* reason) {
    if (why) *why = reason;
    return code;
  };
  if (!out) return refuse(kCVReturnInvalidArgument, "no buffer to make");
  *out = nullptr;
  if (!owned) return refuse(kCVReturnInvalidArgument, "surface without a descriptor");
  if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) {
    return refuse(kCVReturnInvalidSize, "surface of a size out of range");
  }
  const CVPixelFormatGeometry* format = bufferFormat(pixelFormat);
  if (!format || bytesPerRow < format->rowBytes(0, width) || bytesPerRow > (1u << 20)) {
    return refuse(kCVReturnInvalidPixelFormat, "surface of an unknown pixel format or row length");
  }
  size_t size = bytesPerRow * height;
  struct stat status {};
  if (os::calls().fstat(owned.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return refuse(kCVReturnInvalidSize, "surface descriptor is not a regular file");
  }
  if (static_cast<uint64_t>(status.st_size) < size) return refuse(kCVReturnInvalidSize, "surface smaller than its frame");
  // Without a shrink seal the sender could truncate the file under our
  // mapping and turn every later read into SIGBUS.
  int seals = os::calls().fcntl(owned.get(), F_GET_SEALS, 0);
  if (seals < 0) return refuse(kCVReturnInvalidArgument, "surface whose seals cannot be read");
  if ((seals & F_SEAL_SHRINK) == 0) return refuse(kCVReturnInvalidArgument, "surface not sealed against shrinking");
  // Whoever else holds the descriptor (every reader of a lent frame) could
  // otherwise change the frame under us and under everyone it goes to.
  if ((seals & F_SEAL_FUTURE_WRITE) == 0) {
    return refuse(kCVReturnInvalidArgument, "surface not sealed against writing");
  }
  ReceivedMappings::Key key{status.st_dev, status.st_ino, size};
  std::shared_ptr<Surface> surface = ReceivedMappings::shared().find(key);
  if (!surface) {
    surface = std::make_shared<Surface>();
    surface->fd = std::move(owned);
    // The pages exist already in the sender; populate the mapping in one call
    // instead of a fault per page.
    if (!mapSurface(*surface, size, PROT_READ, MAP_POPULATE)) {
      return refuse(kCVReturnAllocationFailed, "surface cannot be mapped");
    }
    ReceivedMappings::shared().insert(key, surface);
  }
  auto* buffer = new PixelBuffer(std::move(surface), width, height, pixelFormat, bytesPerRow, true);
  buffer->onRelease_ = std::move(onRelease);
  *out = buffer;
  return kCVReturnSuccess;
}

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer) {
  if (buffer) buffer->retain();
  return buffer;
}

void CVPixelBufferRelease(CVPixelBufferRef buffer) {
  if (buffer) buffer->release();
}

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVOptionFlags) {
  if (!buffer) return kCVReturnInvalidArgument;
  impl(buffer)->locks_.fetch_add(1, std::memory_order_acq_rel);
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVOptionFlags) {
  if (!buffer) return kCVReturnInvalidArgument;
  long count = impl(buffer)->locks_.load(std::memory_order_acquire);
  do {
    if (count <= 0) return kCVReturnInvalidArgument;  // unbalanced unlock
  } while (!impl(buffer)->locks_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel));
  return kCVReturnSuccess;
}

void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer) { return buffer ? impl(buffer)->surface_->memory : nullptr; }
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer) { return buffer ? impl(buffer)->bytesPerRow_ : 0; }
size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer) { return buffer ? impl(buffer)->width_ : 0; }
size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer) { return buffer ? impl(buffer)->height_ : 0; }
size_t CVPixelBufferGetDataSize(CVPixelBufferRef buffer) { return buffer ? impl(buffer)->bytesPerRow_ * impl(buffer)->height_ : 0; }
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer) { return buffer ? impl(buffer)->format_ : 0; }

int CVPixelBufferGetSurfaceFd(CVPixelBufferRef buffer) {
  if (!buffer) return -1;
  impl(buffer)->shared_.store(true, std::memory_order_release);
  return impl(buffer)->surface_->fd.get();
}

int CVPixelBufferGetSurfaceFdForLease(CVPixelBufferRef buffer) {
  return buffer ? impl(buffer)->surface_->fd.get() : -1;
}

long CVPixelBufferLiveCountForTesting() { return gLiveBuffers.load(std::memory_order_acquire); }

long CVPixelBufferLockCountForTesting(CVPixelBufferRef buffer) {
  return buffer ? impl(buffer)->locks_.load(std::memory_order_acquire) : 0;
}

void CVPixelBufferSetDefaultBytesPerRowAlignmentForTesting(size_t alignment) {
  gDefaultRowAlignment.store(alignment ? alignment : kDefaultRowAlignment, std::memory_order_relaxed);
}

void CVSurfaceCacheFlushForTesting() {
  SurfaceCache::shared().flush();
  ReceivedMappings::shared().flush();
}

uint64_t CVReceivedMappingHitsForTesting() { return ReceivedMappings::shared().hits(); }
