// Pixel buffers, shaped like CoreVideo's CVPixelBuffer.
//
// Every pixel buffer is backed by a shared-memory surface (a sealed memfd,
// mapped read-write by the process that made it), which can be handed to
// another process as a file descriptor without copying, as an IOSurface
// can. A surface received from another process is mapped read-only: its
// seals let no holder of the descriptor but its maker write into it. A
// buffer holds one of PixelFormats.h's packed RGB formats, four bytes a
// pixel; that is all the system moves between processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/corevideo/PixelFormats.h"
#include "platform/foundation/CoreFoundation.h"
#include "platform/os/Result.h"
#include "platform/os/os.h"

using CVReturn = int32_t;
using CVOptionFlags = uint64_t;

inline constexpr CVReturn kCVReturnSuccess = 0;
inline constexpr CVReturn kCVReturnInvalidArgument = -6661;
inline constexpr CVReturn kCVReturnAllocationFailed = -6662;
inline constexpr CVReturn kCVReturnInvalidPixelFormat = -6680;
inline constexpr CVReturn kCVReturnInvalidSize = -6681;
inline constexpr CVReturn kCVReturnUnsupported = -6684;

inline constexpr CVOptionFlags kCVPixelBufferLock_ReadOnly = 1;

// Attribute keys understood by CVPixelBufferCreate.
extern const CFStringRef kCVPixelBufferIOSurfacePropertiesKey;
extern const CFStringRef kCVPixelBufferBytesPerRowAlignmentKey;  // rows rounded up to a multiple of this
extern const CFStringRef kCVPixelBufferExtendedPixelsRightKey;   // pixels of padding at each row's end

class CVPixelBuffer : public NSObject {
 protected:
  CVPixelBuffer() = default;
};
using CVPixelBufferRef = CVPixelBuffer*;
using CVImageBufferRef = CVPixelBuffer*;

// Creates a buffer; on success *out owns one reference and the status is
// kCVReturnSuccess, else *out is left null. Contents are not initialised.
// Thread rule: any thread.
CVReturn CVPixelBufferCreate(CFAllocatorRef allocator, size_t width, size_t height, OSType pixelFormat,
                             CFDictionaryRef attributes, CVPixelBufferRef* out);
CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer);
void CVPixelBufferRelease(CVPixelBufferRef buffer);

// Pixel memory is valid between a lock and its unlock. Thread rule: any thread.
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVOptionFlags flags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVOptionFlags flags);
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer);
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer);
size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer);
size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer);
size_t CVPixelBufferGetDataSize(CVPixelBufferRef buffer);
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer);

// --- Surface sharing (what IOSurface provides on the real platform) ---

// The buffer's memfd (borrowed; sealed against shrinking, growing and any
// write but through the maker's own mapping), and
// marks the surface as shared so that it is never recycled for another
// buffer. Thread rule: any thread.
int CVPixelBufferGetSurfaceFd(CVPixelBufferRef buffer);
// The buffer's memfd for a transport that keeps a reference to the buffer
// for as long as the peer may map it (a lease), so the surface is recycled
// only after the peer gave it back. Thread rule: any thread.
int CVPixelBufferGetSurfaceFdForLease(CVPixelBufferRef buffer);
// Wraps a surface received from another process. Takes ownership of `fd`
// (closed on failure too). Checks the descriptor's size with fstat and its
// shrink seal before mapping, so a peer can never make this process fault,
// and its write seal, so that no other holder can change the frame; maps
// it read-only (the buffer's pixels must not be written).
// A file received before is not mapped again: its mapping is kept (for the
// few most recent files) and shared by every buffer of that file.
// `onRelease` runs once when the buffer dies (to give the lease back).
// When it fails and `why` is given, `why` says what was wrong, for the log.
CVReturn CVPixelBufferCreateWithSurfaceFd(CFAllocatorRef allocator, int fd, size_t width, size_t height,
                                          OSType pixelFormat, size_t bytesPerRow, CVPixelBufferRef* out,
                                          std::function<void()> onRelease = nullptr, std::string* why = nullptr);

// --- Shared memory for buffers of another transport ---

// A memfd of `size` bytes and this process's read-write mapping of it, made
// and sealed as a surface is: against shrinking, growing, any write but
// through this mapping (F_SEAL_FUTURE_WRITE) and further seals, so that no
// other holder of the descriptor can change what this process writes. For
// a transport with buffers of its own (PipeWire's). `populate` maps it with
// MAP_POPULATE, so that no first write page-faults. The caller unmaps
// `memory` and owns `fd`. The error is that of the failing call.
// Thread rule: any thread.
struct CVSharedMemory {
  os::UniqueFd fd;
  void* memory = nullptr;
  size_t size = 0;
};
os::Result<CVSharedMemory> CVSharedMemoryCreate(const char* name, size_t size, bool populate);

// --- Test seams ---
long CVPixelBufferLiveCountForTesting();
long CVPixelBufferLockCountForTesting(CVPixelBufferRef buffer);
// Rows of buffers made without an alignment attribute are rounded up to a
// multiple of this (64 normally; 0 restores it).
void CVPixelBufferSetDefaultBytesPerRowAlignmentForTesting(size_t alignment);
// Drops the recycled surfaces and the kept mappings of received ones, so that
// the next create really allocates and the next receive really maps.
void CVSurfaceCacheFlushForTesting();
// Receives that found the surface already mapped.
uint64_t CVReceivedMappingHitsForTesting();
