/*
 * Tests the pixel buffers of the CoreVideo layer: the geometry a buffer reports, row padding
 * chosen by attributes, rejection of bad sizes and formats, and allocation failures injected
 * through os::ScopedCalls. They also cover the memory files that back each buffer. Freed surfaces
 * go into a cache, so tests that compare base addresses, inodes or descriptor numbers first call
 * CVSurfaceCacheFlushForTesting to start from an empty cache. Several tests find the lowest free
 * descriptor number with dup(0) followed by close, and compare it before and after a call to see
 * whether a descriptor was kept or leaked. CVPixelBufferCreateWithSurfaceFd wraps a surface's
 * descriptor into another buffer; it takes over the descriptor it is given, checks the file's
 * size, type and seals, and reuses a mapping it already holds for the same file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/corevideo/CoreVideo.h"
#include "platform/os/os.h"

namespace {

// Builds a one-entry attribute dictionary from a key and an integer; the CFStringRef key is cast
// to NSString so it can be wrapped with Ref<NSObject>::retain, the entry type the dictionary
// takes.
Ref<NSDictionary> attributes(CFStringRef key, int value) {
  return NSDictionary::dictionaryWithEntries(
      {{Ref<NSObject>::retain(const_cast<NSString*>(key)), NSNumber::numberWithInt(value)}});
}

// With no attributes, a 1280-pixel BGRA row is 1280 * 4 = 5120 bytes, already a multiple of 64, so
// no padding is expected.
TEST(PixelBuffer, ReportsWhatItWasMadeWith) {
  CVPixelBufferRef pixel = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, 1280, 720, kCVPixelFormatType_32BGRA, nullptr, &pixel),
            kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferGetWidth(pixel), 1280u);
  EXPECT_EQ(CVPixelBufferGetHeight(pixel), 720u);
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(pixel), kCVPixelFormatType_32BGRA);
  EXPECT_EQ(CVPixelBufferGetBytesPerRow(pixel), 1280u * 4);
  ASSERT_EQ(CVPixelBufferLockBaseAddress(pixel, 0), kCVReturnSuccess);
  auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(pixel));
  ASSERT_NE(base, nullptr);
  base[0] = 1;
  base[CVPixelBufferGetDataSize(pixel) - 1] = 2;  // the whole frame is mapped
  // One lock gives a count of 1; the first unlock brings it back to zero, so the second unlock has
  // no lock to balance and is refused.
  EXPECT_EQ(CVPixelBufferLockCountForTesting(pixel), 1);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(pixel, 0), kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(pixel, 0), kCVReturnInvalidArgument) << "unbalanced unlock";
  CVPixelBufferRelease(pixel);
}

// Each case makes an 8-row BGRA buffer with one attribute: an alignment of 5184 pads 5120 bytes up
// to 5184; an alignment of 1 keeps 1279 * 4 = 5116, where 64-byte rounding would give 5120; 16
// extended pixels on the right add 64 bytes, making 5184.
TEST(PixelBuffer, RowAttributesPadRows) {
  struct Case {
    CFStringRef key;
    int value;
    size_t width;
    size_t bytesPerRow;
  } cases[] = {
      {kCVPixelBufferBytesPerRowAlignmentKey, 5184, 1280, 5184},
      {kCVPixelBufferBytesPerRowAlignmentKey, 1, 1279, 1279 * 4},
      {kCVPixelBufferExtendedPixelsRightKey, 16, 1280, (1280 + 16) * 4},
      {kCVPixelBufferExtendedPixelsRightKey, 0, 100, 448},  // 400 rounded up to 64
  };
  for (const auto& c : cases) {
    CVPixelBufferRef pixel = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, c.width, 8, kCVPixelFormatType_32BGRA,
                                  attributes(c.key, c.value).get(), &pixel),
              kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetBytesPerRow(pixel), c.bytesPerRow);
    CVPixelBufferRelease(pixel);
  }
}

// An alignment of 1 removes row padding, so 5 pixels at 4 bytes give 20 bytes a row, and 3 rows
// give 60 bytes of data; SCOPED_TRACE names the format on failure.
TEST(PixelBuffer, EveryPackedRGBFormatTakesFourBytesAPixel) {
  for (OSType format : {kCVPixelFormatType_32ARGB, kCVPixelFormatType_32BGRA, kCVPixelFormatType_32RGBA,
                        kCVPixelFormatType_32ABGR}) {
    SCOPED_TRACE(format);
    CVPixelBufferRef pixel = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, 5, 3, format,
                                  attributes(kCVPixelBufferBytesPerRowAlignmentKey, 1).get(), &pixel),
              kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetBytesPerRow(pixel), 20u);
    EXPECT_EQ(CVPixelBufferGetDataSize(pixel), 60u);
    CVPixelBufferRelease(pixel);
  }
}

TEST(PixelBuffer, RefusesBadRequestsAndLeavesTheResultNull) {
  struct Case {
    size_t width, height;
    OSType format;
    CVReturn expected;
  } cases[] = {
      {0, 720, kCVPixelFormatType_32BGRA, kCVReturnInvalidSize},
      {1280, 0, kCVPixelFormatType_32BGRA, kCVReturnInvalidSize},
      {100000, 720, kCVPixelFormatType_32BGRA, kCVReturnInvalidSize},
      {1280, 720, 0x34323076 /* '420v' */, kCVReturnInvalidPixelFormat},
      // Formats of the table that outlets convert into, not a buffer's.
      {1280, 720, kCVPixelFormatType_420YpCbCr8Planar, kCVReturnInvalidPixelFormat},
      {1280, 720, kCVPixelFormatType_422YpCbCr8_yuvs, kCVReturnInvalidPixelFormat},
  };
  for (const auto& c : cases) {
    // Starting from a non-null value shows that a failed create writes nullptr, rather than
    // leaving the output as it was.
    CVPixelBufferRef pixel = reinterpret_cast<CVPixelBufferRef>(0x1);
    EXPECT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, c.width, c.height, c.format, nullptr, &pixel), c.expected);
    EXPECT_EQ(pixel, nullptr);
  }
}

// Flushing the cache makes the create below allocate a new surface instead of reusing a cached
// one, so the injected failing call is actually reached.
TEST(PixelBuffer, AllocationFailureGivesNullAndLeaksNoDescriptor) {
  CVSurfaceCacheFlushForTesting();
  struct Fault {
    const char* name;
    os::Calls calls;
  };
  // Each fault is a copy of the real system calls with one entry replaced by a lambda that sets
  // errno and fails.
  os::Calls noMemfd = os::systemCalls();
  noMemfd.memfdCreate = [](const char*, unsigned) {
    errno = EMFILE;
    return -1;
  };
  os::Calls noMap = os::systemCalls();
  noMap.mmap = [](void*, size_t, int, int, int, off_t) {
    errno = ENOMEM;
    return MAP_FAILED;
  };
  os::Calls noTruncate = os::systemCalls();
  noTruncate.ftruncate = [](int, off_t) {
    errno = ENOSPC;
    return -1;
  };
  for (const Fault& fault : {Fault{"memfd", noMemfd}, Fault{"mmap", noMap}, Fault{"ftruncate", noTruncate}}) {
    // dup(0) returns the lowest free descriptor number; closing it at once leaves the table as it
    // was, so the same number after the create means nothing stayed open.
    int probe = ::dup(0);
    ::close(probe);
    {
      // The injection lasts only for this block, so the probe after it runs against the real
      // calls.
      os::ScopedCalls inject(fault.calls);
      CVPixelBufferRef pixel = nullptr;
      EXPECT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, 64, 64, kCVPixelFormatType_32BGRA, nullptr, &pixel),
                kCVReturnAllocationFailed)
          << fault.name;
      EXPECT_EQ(pixel, nullptr);
    }
    int after = ::dup(0);
    ::close(after);
    EXPECT_EQ(after, probe) << fault.name << ": a descriptor leaked";
  }
}

// The first buffer is released into the cache; the second, of the same size and format, must get
// the same memory back.
TEST(PixelBuffer, FreedSurfacesAreReusedButSharedOnesAreNot) {
  CVSurfaceCacheFlushForTesting();
  CVPixelBufferRef first = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, 64, 64, kCVPixelFormatType_32BGRA, nullptr, &first), 0);
  void* memory = CVPixelBufferGetBaseAddress(first);
  CVPixelBufferRelease(first);
  CVPixelBufferRef second = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, 64, 64, kCVPixelFormatType_32BGRA, nullptr, &second), 0);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(second), memory) << "a freed surface is recycled";
  auto inode = [](CVPixelBufferRef buffer) {
    struct stat status {};
    EXPECT_EQ(::fstat(CVPixelBufferGetSurfaceFd(buffer), &status), 0);
    return status.st_ino;
  };
  // Asking for the descriptor marks the surface as shared. Once released, it must not come back,
  // which the test checks by inode, since the file is the thing that must differ.
  ino_t shared = inode(second);  // handing out the descriptor shares the surface with a peer
  CVPixelBufferRelease(second);
  CVPixelBufferRef third = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, 64, 64, kCVPixelFormatType_32BGRA, nullptr, &third), 0);
  EXPECT_NE(inode(third), shared) << "memory a peer may still read is never handed to a new buffer";
  CVPixelBufferRelease(third);
}

// The surface's file is sealed so its size is fixed, and a truncate from anyone holding the
// descriptor fails.
TEST(PixelBuffer, SurfaceIsSealedAndWrapsIntoAnotherBufferWithoutCopying) {
  CVPixelBufferRef pixel = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, 32, 4, kCVPixelFormatType_32BGRA, nullptr, &pixel), 0);
  int fd = CVPixelBufferGetSurfaceFd(pixel);
  int seals = ::fcntl(fd, F_GET_SEALS);
  EXPECT_TRUE(seals & F_SEAL_SHRINK);
  EXPECT_TRUE(seals & F_SEAL_GROW);
  EXPECT_NE(::ftruncate(fd, 1), 0) << "a peer must not be able to shrink the surface";

  CVPixelBufferRef wrapped = nullptr;
  // A duplicate is passed because the wrapping call takes over the descriptor it is given, while
  // pixel keeps its own.
  ASSERT_EQ(CVPixelBufferCreateWithSurfaceFd(kCFAllocatorDefault, ::dup(fd), 32, 4, kCVPixelFormatType_32BGRA,
                                             CVPixelBufferGetBytesPerRow(pixel), &wrapped),
            kCVReturnSuccess);
  // Writing through one buffer and reading through the other shows that both map the same file.
  static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(pixel))[5] = 0xAB;
  EXPECT_EQ(static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(wrapped))[5], 0xAB) << "same memory, no copy";
  CVPixelBufferRelease(wrapped);
  CVPixelBufferRelease(pixel);
}

TEST(PixelBuffer, ReceivedSurfaceIsCheckedBeforeMapping) {
  // Makes a memory file that allows sealing, sizes it, and adds the requested seals; each case
  // below gets a file that breaks exactly one check.
  auto memfd = [](size_t size, int seals) {
    int fd = ::memfd_create("probe", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    if (seals != 0) ::fcntl(fd, F_ADD_SEALS, seals);
    return fd;
  };
  // The seals a lent surface is expected to carry: no shrinking, no growing and no new writes.
  constexpr int kLentSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE;
  int pipeFds[2];
  // The read end of a pipe whose write end is closed serves as a descriptor that is not a regular
  // file.
  ASSERT_EQ(::pipe(pipeFds), 0);
  ::close(pipeFds[1]);
  // A regular file of the right size, whose seals cannot be read at all.
  char plainPath[] = "/tmp/orvanta-plain-XXXXXX";
  int plain = ::mkostemp(plainPath, O_CLOEXEC);
  ASSERT_GE(plain, 0);
  ::unlink(plainPath);
  // The unlinked file is sized to a full 1280 * 4 * 720-byte frame, so only the seal check can
  // reject it.
  ASSERT_EQ(::ftruncate(plain, 1280 * 4 * 720), 0);
  struct Case {
    const char* name;
    int fd;
    size_t bytesPerRow;
    const char* why;
  } cases[] = {
      {"too small for its geometry", memfd(4096, kLentSeals), 1280 * 4, "surface smaller than its frame"},
      {"not sealed against shrinking", memfd(1280 * 4 * 720, 0), 1280 * 4, "surface not sealed against shrinking"},
      {"writable by whoever else holds it", memfd(1280 * 4 * 720, F_SEAL_SHRINK | F_SEAL_GROW), 1280 * 4,
       "surface not sealed against writing"},
      {"rows shorter than a pixel row", memfd(1280 * 4 * 720, kLentSeals), 1280,
       "surface of an unknown pixel format or row length"},
      {"not a memory file", pipeFds[0], 1280 * 4, "surface descriptor is not a regular file"},
      {"an ordinary file, whose seals cannot be read", plain, 1280 * 4, "surface whose seals cannot be read"},
  };
  // Every case must fail with its own reason, leave the output null and close the descriptor it
  // was given.
  for (const auto& c : cases) {
    CVPixelBufferRef wrapped = nullptr;
    std::string why;
    EXPECT_NE(CVPixelBufferCreateWithSurfaceFd(kCFAllocatorDefault, c.fd, 1280, 720, kCVPixelFormatType_32BGRA,
                                               c.bytesPerRow, &wrapped, nullptr, &why),
              kCVReturnSuccess)
        << c.name;
    EXPECT_EQ(why, c.why) << c.name;
    EXPECT_EQ(wrapped, nullptr);
    // F_GETFD returns -1 on a descriptor that is not open, so this shows the failed call closed
    // it.
    EXPECT_EQ(::fcntl(c.fd, F_GETFD), -1) << c.name << ": the descriptor is closed on failure";
  }
}

TEST(PixelBuffer, ASurfaceReceivedAgainIsNotMappedAgain) {
  CVSurfaceCacheFlushForTesting();
  CVPixelBufferRef sent = nullptr, other = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, 64, 8, kCVPixelFormatType_32BGRA, nullptr, &sent), 0);
  ASSERT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, 64, 8, kCVPixelFormatType_32BGRA, nullptr, &other), 0);
  // Wraps a duplicate of the sender's lent descriptor, as a receiving process would.
  auto receive = [](CVPixelBufferRef from) {
    CVPixelBufferRef wrapped = nullptr;
    EXPECT_EQ(CVPixelBufferCreateWithSurfaceFd(kCFAllocatorDefault, ::dup(CVPixelBufferGetSurfaceFdForLease(from)), 64,
                                               8, kCVPixelFormatType_32BGRA, CVPixelBufferGetBytesPerRow(from), &wrapped),
              kCVReturnSuccess);
    return wrapped;
  };
  int probe = ::dup(0);
  ::close(probe);
  // The hit counter is read first so that only the hits added by this test are compared.
  uint64_t hits = CVReceivedMappingHitsForTesting();
  CVPixelBufferRef first = receive(sent);
  void* mapped = CVPixelBufferGetBaseAddress(first);
  CVPixelBufferRelease(first);
  int kept = ::dup(0);
  ::close(kept);
  // After the first wrap is released, one descriptor stays open for its mapping, so the lowest
  // free number moves up by one.
  EXPECT_EQ(kept, probe + 1) << "the mapping keeps one descriptor for the file";

  // The sender writes the next frame into the same surface.
  std::memset(CVPixelBufferGetBaseAddress(sent), 0x5A, CVPixelBufferGetDataSize(sent));
  CVPixelBufferRef again = receive(sent);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(again), mapped) << "the same mapping";
  // The second receive of the same file counts as one hit on the kept mapping instead of a new
  // mmap.
  EXPECT_EQ(CVReceivedMappingHitsForTesting(), hits + 1);
  // The mapping is shared, so the sender's later memset is visible without mapping again.
  EXPECT_EQ(static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(again))[10], 0x5A) << "and the sender's new pixels";
  int after = ::dup(0);
  ::close(after);
  EXPECT_EQ(after, probe + 1) << "the descriptor that came with a known file is closed";

  // A surface from a different file misses the cache: a new mapping, and no added hit.
  CVPixelBufferRef elsewhere = receive(other);
  EXPECT_NE(CVPixelBufferGetBaseAddress(elsewhere), mapped) << "another file is another mapping";
  EXPECT_EQ(CVReceivedMappingHitsForTesting(), hits + 1);
  CVPixelBufferRelease(elsewhere);
  CVPixelBufferRelease(again);
  CVPixelBufferRelease(other);
  CVPixelBufferRelease(sent);
  // Flushing drops the received mappings and cached surfaces, so later tests start empty.
  CVSurfaceCacheFlushForTesting();
}

}  // namespace

// A surface's descriptor goes to other processes, and from the provider on to
// every reader: none of them may change the frame that everyone else sees,
// by any route. Only the maker's own mapping writes, also after the surface
// was recycled.
TEST(PixelBuffer, ALentSurfaceCannotBeWrittenByAnyOtherHolderOfItsDescriptor) {
  // Each attempt below is made through a duplicate of the lent descriptor, after the frame is
  // filled with a known byte. An attempt must report failure, and the first byte must still hold
  // the fill.
  CVSurfaceCacheFlushForTesting();
  CVPixelBufferRef made = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, 64, 8, kCVPixelFormatType_32BGRA, nullptr, &made), 0);
  const size_t size = CVPixelBufferGetDataSize(made);
  // What a reader that kept the lent descriptor holds.
  os::UniqueFd kept(::dup(CVPixelBufferGetSurfaceFdForLease(made)));
  ASSERT_TRUE(kept);
  struct Attempt {
    const char* name;
    bool (*writes)(int fd, size_t size);  // true if it changed the file or got a way to
  };
  const Attempt attempts[] = {
      {"a shared writable mapping",
       [](int fd, size_t length) {
         // A writable shared mapping of the file, if granted, would change the same pages the
         // maker reads.
         void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         if (memory == MAP_FAILED) return false;
         static_cast<uint8_t*>(memory)[0] = 0xEE;
         ::munmap(memory, length);
         return true;
       }},
      {"a read-only mapping made writable",
       [](int fd, size_t length) {
         void* memory = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
         if (memory == MAP_FAILED) return false;
         // mprotect returns 0 only if the read-only mapping could be turned writable.
         bool upgraded = ::mprotect(memory, length, PROT_READ | PROT_WRITE) == 0;
         if (upgraded) static_cast<uint8_t*>(memory)[0] = 0xEE;
         ::munmap(memory, length);
         return upgraded;
       }},
      {"write", [](int fd, size_t) { return ::write(fd, "\xEE", 1) == 1; }},
      {"pwrite", [](int fd, size_t) { return ::pwrite(fd, "\xEE", 1, 0) == 1; }},
      {"the descriptor reopened for writing",
       [](int fd, size_t) {
         // Opening /proc/self/fd/N opens the file again with a new access mode, not bound to the
         // mode of the descriptor it came from.
         std::string path = "/proc/self/fd/" + std::to_string(fd);
         os::UniqueFd again(::open(path.c_str(), O_RDWR | O_CLOEXEC));
         return again && ::pwrite(again.get(), "\xEE", 1, 0) == 1;
       }},
      {"a hole punched", [](int fd, size_t length) {
         // Punching a hole frees the pages so they read back as zeros, changing the frame without
         // any write call.
         return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) == 0;
       }},
  };
  auto* pixels = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(made));
  for (const Attempt& attempt : attempts) {
    SCOPED_TRACE(attempt.name);
    std::memset(pixels, 0x11, size);
    EXPECT_FALSE(attempt.writes(kept.get(), size)) << "another holder could write into the frame";
    EXPECT_EQ(pixels[0], 0x11) << "the frame is as its maker wrote it";
  }

  // Recycled, the surface is still written by its maker, through the same mapping.
  CVPixelBufferRelease(made);
  // Recycling hands back the same surface, whose original mapping is the maker's one route for
  // writing the next frame.
  CVPixelBufferRef recycled = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, 64, 8, kCVPixelFormatType_32BGRA, nullptr, &recycled), 0);
  ASSERT_EQ(CVPixelBufferGetBaseAddress(recycled), static_cast<void*>(pixels)) << "the same surface";
  std::memset(pixels, 0x22, size);
  CVPixelBufferRef received = nullptr;
  // A receiver that wraps the kept descriptor must see the 0x22 the maker wrote after recycling.
  ASSERT_EQ(CVPixelBufferCreateWithSurfaceFd(kCFAllocatorDefault, ::dup(kept.get()), 64, 8, kCVPixelFormatType_32BGRA,
                                             CVPixelBufferGetBytesPerRow(recycled), &received),
            kCVReturnSuccess);
  EXPECT_EQ(static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(received))[0], 0x22)
      << "a receiver sees what the maker wrote";
  CVPixelBufferRelease(received);
  CVPixelBufferRelease(recycled);
  CVSurfaceCacheFlushForTesting();
}
