// The V4L2 loopback output against a stand-in for the v4l2loopback driver
// in the os call table (what its documentation says it does with
// VIDIOC_QUERYCAP, G_FMT, S_FMT and write()), and against a real loopback
// device when this machine has one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/camerasystem/host/ProviderHost.h"
#include "platform/os/Log.h"
#include "platform/os/os.h"
#include "platform/camerasystem/v4l2/DeviceReaders.h"
#include "platform/camerasystem/v4l2/LoopbackDevice.h"
#include "platform/camerasystem/v4l2/LoopbackOutlet.h"
#include "tests/platform/camerasystem/OutletTesting.h"
#include "tests/support/TestSupport.h"

namespace {

using v4l2::LoopbackDevice;

// The frame size the tests open with unless they say otherwise; for YUYV a row is 64 * 2 = 128
// bytes and a frame 128 * 36 = 4608, the figure the short-buffer case quotes.
constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 36;
// One pixel's bytes in the camera's source format, taken as the row length of a row one pixel
// wide; picture() steps through its buffer by it.
constexpr size_t kPixelBytes = *CVPixelFormatRowBytes(cmio::kSourceFormat, 1);
constexpr size_t kRowBytes = *CVPixelFormatRowBytes(cmio::kSourceFormat, kWidth);  // BGRA rows, no padding
// StandIn::open answers only for a path equal to its own, so no file need exist here; any other
// path goes on to the system call.
const std::string kPath = "/dev/video-stand-in";

// What the driver does, as its documentation says: an output device (with
// exclusive_caps=1 it shows no capture capability until a writer streams),
// a format set by S_FMT and reported back by G_FMT with the sizeimage the
// driver computes, mmap buffers granted by REQBUFS and described by
// QUERYBUF, a frame taken by QBUF, ENODEV once removed.
struct StandIn {
  // Reported by QUERYCAP as device_caps; the refusal cases replace it to show capture only,
  // neither output nor capture, or no streaming.
  uint32_t caps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_READWRITE | V4L2_CAP_STREAMING;
  // S_FMT sets only these fourccs and fails with EINVAL for any other, which is how a case narrows
  // what the driver keeps.
  std::set<uint32_t> accepted = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_XBGR32};
  uint32_t paddedRows = 0;     // bytes the driver adds to each row
  bool pageRounded = false;    // the image size rounded up to whole pages
  bool busy = false;           // another writer streams in a format of its own
  bool keepsFormat = false;    // a reader keeps it streaming: S_FMT answers with the current format
  // REQBUFS lowers the asked count to this, so 0 shows a driver that grants none and 3 lets the
  // rotation through the buffers be seen.
  uint32_t granted = 2;        // buffers REQBUFS grants
  uint32_t shortBuffers = 0;   // bytes each buffer lacks of a frame
  // Changed by a test while the outlet's thread writes.
  std::atomic<bool> removed{false};
  std::string path = kPath;  // a real file when a test watches who opens it
  // The outlet's thread opens and maps; every thread's mmap and munmap
  // come through here (the camera's surfaces too).
  std::atomic<int> fd{-1};
  // The flags of the last open of the path, checked for O_NONBLOCK.
  int openFlags = 0;
  // What S_FMT last kept and G_FMT reports; calls() sets it as a freshly loaded module would have
  // it.
  v4l2_pix_format format{};
  // Every ioctl on the device's descriptor in order, recorded even after removal, so a test can
  // check the set-up sequence.
  std::vector<unsigned long> ioctls;
  std::mutex buffersLock;
  std::vector<std::vector<uint8_t>> buffers;  // under buffersLock
  size_t unmapped = 0;                        // under buffersLock
  // Set by STREAMON; QBUF refuses frames before it, and a refused open must leave it false.
  std::atomic<bool> streaming{false};
  // Accepted QBUFs, atomic because tests poll it while the outlet's thread queues.
  std::atomic<size_t> queued{0};
  // The buffer index of each accepted QBUF in order, to show how the writer rotates its buffers.
  std::vector<uint32_t> queuedIndexes;
  // The bytes of the newest queued frame, bytesused long, for checking its first pixels.
  std::vector<uint8_t> lastFrame;

  // The instance the static call-table functions answer for, set by calls(); one StandIn is in use
  // at a time.
  static StandIn* current;

  // The row length the driver gives before padding: two bytes a pixel for YUYV, four for XBGR32,
  // one for the luma plane of the 4:2:0 formats; at 64 wide that is 128, 256 and 64.
  static uint32_t bytesPerPixelRow(uint32_t fourcc, uint32_t width) {
    switch (fourcc) {
      case V4L2_PIX_FMT_YUYV: return width * 2;
      case V4L2_PIX_FMT_XBGR32: return width * 4;
      default: return width;  // the first plane of the 4:2:0 formats
    }
  }
  // Bytes of one whole frame: the 4:2:0 formats add half again for chroma, so 64 * 36 * 3 / 2 =
  // 3456 for I420 or NV12; QBUF insists on exactly this, not on a sizeimage that may have been
  // rounded.
  static uint32_t imageBytes(uint32_t fourcc, uint32_t bytesPerLine, uint32_t height) {
    bool planar = fourcc == V4L2_PIX_FMT_YUV420 || fourcc == V4L2_PIX_FMT_NV12;
    return planar ? bytesPerLine * height * 3 / 2 : bytesPerLine * height;
  }

  // The descriptor handed out is a fresh eventfd, a real descriptor that can be closed or polled,
  // and its number is what ioctl and mmap compare to know a call is for the device.
  static int open(const char* path, int flags, mode_t mode) {
    if (current->path != path) return os::systemCalls().open(path, flags, mode);
    // A removed device is absent at open with ENOENT, the error code the removal refusal case
    // expects.
    if (current->removed) {
      errno = ENOENT;
      return -1;
    }
    current->openFlags = flags;
    current->fd = ::eventfd(0, EFD_CLOEXEC);
    return current->fd;
  }
  // Unknown requests, wrong buffer types and malformed buffers all fall through to EINVAL at the
  // end.
  static int ioctl(int fd, unsigned long request, void* argument) {
    if (fd != current->fd) return os::systemCalls().ioctl(fd, request, argument);
    current->ioctls.push_back(request);
    // After removal every ioctl fails with ENODEV, the code a write through the loopback then
    // reports.
    if (current->removed) {
      errno = ENODEV;
      return -1;
    }
    switch (request) {
      // capabilities carries V4L2_CAP_DEVICE_CAPS, which by the V4L2 rules tells the caller
      // device_caps is filled in.
      case VIDIOC_QUERYCAP: {
        auto* capability = static_cast<v4l2_capability*>(argument);
        *capability = {};
        std::strcpy(reinterpret_cast<char*>(capability->card), "Orvanta Camera");
        std::strcpy(reinterpret_cast<char*>(capability->driver), "v4l2 loopback");
        capability->device_caps = current->caps;
        capability->capabilities = capability->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
      }
      case VIDIOC_G_FMT: {
        auto* format = static_cast<v4l2_format*>(argument);
        if (format->type != V4L2_BUF_TYPE_VIDEO_OUTPUT) break;
        format->fmt.pix = current->format;
        return 0;
      }
      case VIDIOC_S_FMT: {
        auto* format = static_cast<v4l2_format*>(argument);
        if (format->type != V4L2_BUF_TYPE_VIDEO_OUTPUT) break;
        // A busy device refuses before any format is looked at, so the error is EBUSY from S_FMT,
        // as its case expects.
        if (current->busy) {
          errno = EBUSY;
          return -1;
        }
        v4l2_pix_format& pix = format->fmt.pix;
        // Whatever was asked, the format already set comes back unchanged, so the caller must
        // notice it was not given what it asked for.
        if (current->keepsFormat) {
          pix = current->format;
          return 0;
        }
        if (!current->accepted.count(pix.pixelformat)) break;
        // The driver decides the row length and the image size.
        pix.bytesperline = bytesPerPixelRow(pix.pixelformat, pix.width) + current->paddedRows;
        pix.sizeimage = imageBytes(pix.pixelformat, pix.bytesperline, pix.height);
        // With rounding, I420 at 64x36 reports 3456 bytes rounded up to 4096, a size the writer
        // must not use as the frame length.
        if (current->pageRounded) pix.sizeimage = (pix.sizeimage + 4095) / 4096 * 4096;
        current->format = pix;
        return 0;
      }
      case VIDIOC_REQBUFS: {
        std::lock_guard guard(current->buffersLock);
        auto* asked = static_cast<v4l2_requestbuffers*>(argument);
        if (asked->type != V4L2_BUF_TYPE_VIDEO_OUTPUT || asked->memory != V4L2_MEMORY_MMAP) break;
        // Each granted buffer is sizeimage less shortBuffers bytes; with shortBuffers 1 and YUYV
        // that is 4607 against a 4608-byte frame.
        asked->count = std::min(asked->count, current->granted);
        current->buffers.assign(asked->count, std::vector<uint8_t>(current->format.sizeimage - current->shortBuffers));
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        std::lock_guard guard(current->buffersLock);
        auto* buffer = static_cast<v4l2_buffer*>(argument);
        if (buffer->type != V4L2_BUF_TYPE_VIDEO_OUTPUT || buffer->index >= current->buffers.size()) break;
        buffer->length = static_cast<uint32_t>(current->buffers[buffer->index].size());
        // A buffer's mmap offset is its index times 0x100000, which mmap divides back to find the
        // buffer.
        buffer->m.offset = buffer->index * 0x100000;
        return 0;
      }
      case VIDIOC_STREAMON: {
        if (*static_cast<int*>(argument) != V4L2_BUF_TYPE_VIDEO_OUTPUT) break;
        current->streaming = true;
        return 0;
      }
      case VIDIOC_QBUF: {
        std::lock_guard guard(current->buffersLock);
        auto* buffer = static_cast<v4l2_buffer*>(argument);
        // A frame is taken only while streaming and only if bytesused is exactly one frame, so a
        // partial or padded frame is refused.
        if (!current->streaming || buffer->type != V4L2_BUF_TYPE_VIDEO_OUTPUT ||
            buffer->memory != V4L2_MEMORY_MMAP || buffer->index >= current->buffers.size() ||
            buffer->bytesused != imageBytes(current->format.pixelformat, current->format.bytesperline,
                                            current->format.height)) {
          break;  // not one whole frame of a buffer of ours
        }
        const auto& frame = current->buffers[buffer->index];
        // The frame kept is whatever the writer left in the mapped buffer when it queued it.
        current->lastFrame.assign(frame.begin(), frame.begin() + buffer->bytesused);
        current->queuedIndexes.push_back(buffer->index);
        ++current->queued;
        return 0;
      }
      default:
        break;
    }
    errno = EINVAL;
    return -1;
  }
  static void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    if (fd != current->fd) return os::systemCalls().mmap(address, length, protection, flags, fd, offset);
    std::lock_guard guard(current->buffersLock);
    // Only a mapping of a buffer's exact length, writable and shared, is granted; its address is
    // the vector's own storage, so writes through it land in buffers.
    auto index = static_cast<size_t>(offset / 0x100000);
    if (index >= current->buffers.size() || length != current->buffers[index].size() ||
        !(protection & PROT_WRITE) || !(flags & MAP_SHARED)) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    return current->buffers[index].data();
  }
  // A munmap of a buffer's exact address and length is counted and not passed on, since that
  // memory belongs to the vector; any other address, such as the camera's surfaces, is really
  // unmapped.
  static int munmap(void* address, size_t length) {
    {
      std::lock_guard guard(current->buffersLock);
      for (const auto& buffer : current->buffers) {
        if (buffer.data() == address && buffer.size() == length) return ++current->unmapped, 0;
      }
    }
    return os::systemCalls().munmap(address, length);
  }

  // Must be called before anything opens the path: it makes this instance current, resets the
  // format, and returns the system table with open, ioctl, mmap and munmap replaced.
  os::Calls calls() {
    current = this;
    // Before any format is set, as after modprobe.
    format.width = 640, format.height = 480, format.pixelformat = V4L2_PIX_FMT_YUV420;
    format.bytesperline = 640, format.sizeimage = 640 * 480 * 3 / 2;
    os::Calls table = os::systemCalls();
    table.open = open;
    table.ioctl = ioctl;
    table.mmap = mmap;
    table.munmap = munmap;
    return table;
  }
};
StandIn* StandIn::current = nullptr;

// One colour all over, BGRA.
std::vector<uint8_t> picture(uint8_t b, uint8_t g, uint8_t r) {
  // kRowBytes * kHeight bytes, every pixel the given colour with alpha 255, rows without padding.
  std::vector<uint8_t> bgra(kRowBytes * kHeight);
  for (size_t i = 0; i < bgra.size(); i += kPixelBytes) bgra[i] = b, bgra[i + 1] = g, bgra[i + 2] = r, bgra[i + 3] = 255;
  return bgra;
}

// Each case narrows what the driver keeps or asks for one format, and expects the first of YUYV,
// I420, NV12 and BGRx the driver takes, in that order, or else the one asked for.
TEST(V4L2Loopback, SetsTheFirstOfOurFormatsTheDriverKeepsStreamsAndQueuesWholeFrames) {
  struct Case {
    const char* name;
    void (*set)(StandIn&);
    std::optional<OSType> only;
    OSType format;
    uint32_t fourcc;
    uint32_t colorspace;
    std::vector<uint8_t> whiteStart;  // the first bytes of a white frame
  } cases[] = {
      {"every format", [](StandIn&) {}, std::nullopt, kCVPixelFormatType_422YpCbCr8_yuvs, V4L2_PIX_FMT_YUYV,
       V4L2_COLORSPACE_SMPTE170M, {235, 128, 235, 128}},
      {"no YUYV", [](StandIn& d) { d.accepted = {V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_XBGR32}; }, std::nullopt,
       kCVPixelFormatType_420YpCbCr8Planar, V4L2_PIX_FMT_YUV420, V4L2_COLORSPACE_SMPTE170M, {235, 235, 235, 235}},
      {"only NV12 and BGRx", [](StandIn& d) { d.accepted = {V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_XBGR32}; }, std::nullopt,
       kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, V4L2_PIX_FMT_NV12, V4L2_COLORSPACE_SMPTE170M, {235, 235}},
      {"only BGRx", [](StandIn& d) { d.accepted = {V4L2_PIX_FMT_XBGR32}; }, std::nullopt, kCVPixelFormatType_32BGRA,
       V4L2_PIX_FMT_XBGR32, V4L2_COLORSPACE_SRGB, {255, 255, 255, 255}},
      {"NV12 asked for", [](StandIn&) {}, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
       kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, V4L2_PIX_FMT_NV12, V4L2_COLORSPACE_SMPTE170M, {235, 235}},
      {"image size rounded up to pages", [](StandIn& d) { d.pageRounded = true; }, kCVPixelFormatType_420YpCbCr8Planar,
       kCVPixelFormatType_420YpCbCr8Planar, V4L2_PIX_FMT_YUV420, V4L2_COLORSPACE_SMPTE170M, {235, 235, 235, 235}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn device;
    // The case's change comes before calls(), which leaves the accepted set and the flags as they
    // are and resets only the format.
    c.set(device);
    os::ScopedCalls scoped(device.calls());
    // c.only, when set, is the one layout the loopback may choose.
    auto opened = LoopbackDevice::open(kPath, kWidth, kHeight, c.only);
    ASSERT_TRUE(opened) << opened.error().describe();
    LoopbackDevice& loopback = *opened.value();
    EXPECT_EQ(loopback.layout().format, c.format);
    EXPECT_EQ(device.format.pixelformat, c.fourcc);
    EXPECT_EQ(device.format.colorspace, c.colorspace) << "BT.601 for YUV, sRGB for the camera's own pixels";
    EXPECT_EQ(device.format.width, kWidth);
    EXPECT_EQ(device.format.height, kHeight);
    // Asks what the device is and what it is set to, sets it and reads back
    // what it kept, maps every buffer it grants, and streams before any frame:
    // a streaming producer is what the module makes an output again on close.
    const std::vector<unsigned long> setUp = {VIDIOC_S_FMT,    VIDIOC_G_FMT,    VIDIOC_REQBUFS,
                                              VIDIOC_QUERYBUF, VIDIOC_QUERYBUF, VIDIOC_STREAMON};
    // QUERYCAP and G_FMT come first; refused S_FMT tries may sit between them and the six set-up
    // calls, so the set-up is compared from the end, with two QUERYBUFs because two buffers are
    // granted.
    ASSERT_GE(device.ioctls.size(), setUp.size() + 2);
    EXPECT_EQ(device.ioctls[0], VIDIOC_QUERYCAP);
    EXPECT_EQ(device.ioctls[1], VIDIOC_G_FMT);
    EXPECT_TRUE(std::equal(setUp.begin(), setUp.end(), device.ioctls.end() - static_cast<long>(setUp.size())));
    EXPECT_TRUE(device.streaming);
    EXPECT_EQ(loopback.bufferCount(), 2u);
    EXPECT_TRUE(device.openFlags & O_NONBLOCK) << "nothing the driver does may hold up the outlet's thread";

    std::vector<uint8_t> white = picture(255, 255, 255), black = picture(0, 0, 0);
    // White, black, white: the last frame is white, so its first bytes are what whiteStart is
    // compared with.
    for (int frame = 0; frame < 3; ++frame) {
      const auto& bgra = frame % 2 ? black : white;
      ASSERT_TRUE(loopback.write(bgra.data(), kRowBytes));
    }
    EXPECT_EQ(device.queued, 3u) << "one QBUF per frame, each exactly one frame";
    EXPECT_TRUE(std::equal(c.whiteStart.begin(), c.whiteStart.end(), device.lastFrame.begin()))
        << "white in the format (BT.601 limited range for YUV)";
  }
}

// The code is 0 where the refusal is the loopback's own reading of what the driver reported, and
// an errno where a call failed: EBUSY from S_FMT, ENOENT from open.
TEST(V4L2Loopback, RefusesWhatItCannotWriteAndSaysWhy) {
  struct Case {
    const char* name;
    void (*set)(StandIn&);
    int code;
    const char* says;
  } cases[] = {
      {"another program streams into it", [](StandIn& d) { d.caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING; }, 0,
       "is not a video output device: another program streams into it"},
      {"left stuck by a producer that only wrote", [](StandIn& d) { d.caps = V4L2_CAP_STREAMING; }, 0,
       "shows neither output nor capture, as a producer that wrote without streaming leaves it; reloading the "
       "v4l2loopback module mends it"},
      {"no streaming", [](StandIn& d) { d.caps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_READWRITE; }, 0,
       "takes no streaming"},
      {"no format of ours", [](StandIn& d) { d.accepted = {V4L2_PIX_FMT_MJPEG}; }, 0,
       "takes none of our formats at 64x36: YUYV (Invalid argument), I420 (Invalid argument), NV12 (Invalid "
       "argument), BGRx (Invalid argument)"},
      {"rows padded by the driver", [](StandIn& d) { d.paddedRows = 64; }, 0, "YUYV (kept as another layout)"},
      {"another writer streams", [](StandIn& d) { d.busy = true; }, EBUSY, "VIDIOC_S_FMT"},
      {"no buffers granted", [](StandIn& d) { d.granted = 0; }, 0, "granted no buffers"},
      {"buffers smaller than a frame", [](StandIn& d) { d.shortBuffers = 1; }, 0,
       "buffer 0 holds 4607 bytes, a frame 4608"},
      {"the device was removed", [](StandIn& d) { d.removed = true; }, ENOENT, "open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn device;
    c.set(device);
    os::ScopedCalls scoped(device.calls());
    auto opened = LoopbackDevice::open(kPath, kWidth, kHeight);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, c.code);
    EXPECT_NE(opened.error().describe().find(c.says), std::string::npos) << opened.error().describe();
    // A refused device is never streamed and gets no frame.
    EXPECT_FALSE(device.streaming);
    EXPECT_EQ(device.queued, 0u);
  }
}

TEST(V4L2Loopback, ADeviceAReaderKeepsStreamingKeepsItsFormat) {
  StandIn device;
  os::ScopedCalls scoped(device.calls());
  // The last camera set NV12; a reader kept the device open through its end.
  device.format = {};
  device.format.width = kWidth, device.format.height = kHeight, device.format.pixelformat = V4L2_PIX_FMT_NV12;
  device.format.bytesperline = kWidth, device.format.sizeimage = kWidth * kHeight * 3 / 2;
  device.keepsFormat = true;
  // Without a preference the kept NV12 is taken as the layout.
  auto opened = LoopbackDevice::open(kPath, kWidth, kHeight);
  ASSERT_TRUE(opened) << opened.error().describe();
  EXPECT_EQ(opened.value()->layout().format, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange)
      << "the reader goes on reading the format it was given";

  // Asked for YUYV, the kept NV12 does not match, so this open is refused.
  auto asked = LoopbackDevice::open(kPath, kWidth, kHeight, kCVPixelFormatType_422YpCbCr8_yuvs);
  ASSERT_FALSE(asked) << "YUYV asked for, NV12 kept";
  EXPECT_NE(asked.error().describe().find("YUYV (kept as another layout)"), std::string::npos)
      << asked.error().describe();
}

TEST(V4L2Loopback, QueuesRoundTheBuffersRepeatsTheLastFrameAndUnmapsOnClose) {
  StandIn device;
  // With three buffers, four writes go into 0, 1, 2 and 0 again, and the repeat queues the last
  // written buffer once more.
  device.granted = 3;
  os::ScopedCalls scoped(device.calls());
  auto opened = LoopbackDevice::open(kPath, kWidth, kHeight);
  ASSERT_TRUE(opened) << opened.error().describe();
  LoopbackDevice& loopback = *opened.value();
  ASSERT_EQ(loopback.bufferCount(), 3u);
  std::vector<uint8_t> bgra = picture(10, 20, 30);

  // A repeat before any frame succeeds and queues nothing.
  ASSERT_TRUE(loopback.repeat());
  EXPECT_EQ(device.queued, 0u) << "nothing to repeat before the first frame";
  for (int frame = 0; frame < 4; ++frame) ASSERT_TRUE(loopback.write(bgra.data(), kRowBytes));
  ASSERT_TRUE(loopback.repeat());
  EXPECT_EQ(device.queuedIndexes, (std::vector<uint32_t>{0, 1, 2, 0, 0}))
      << "each frame into the buffer queued longest ago, never the one a reader may still hold; the repeat "
         "queues the last frame's buffer again";

  // Removed after opening: the next QBUF fails with ENODEV and the write reports that code.
  device.removed = true;
  os::Status written = loopback.write(bgra.data(), kRowBytes);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, ENODEV) << written.error().describe();
  // Dropping the device unmaps all three buffers, as StandIn::munmap counts.
  opened.value().reset();
  EXPECT_EQ(device.unmapped, 3u);
}

TEST(V4L2Loopback, FindsTheDeviceByItsCardLabel) {
  namespace fs = std::filesystem;
  // A sysfs tree under the runtime directory, each entry a directory with a name file whose text
  // ends in a newline.
  fs::path sysfs = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "video4linux";
  struct Entry {
    const char* name;
    const char* label;
  } entries[] = {{"video0", "Integrated Camera\n"}, {"video12", "Orvanta Camera\n"}, {"video3", "Orvanta Camera\n"},
                 {"video4", "Orvanta Camera Two\n"}, {"v4l-subdev0", "Orvanta Camera\n"}};
  for (const auto& entry : entries) {
    fs::create_directories(sysfs / entry.name);
    std::ofstream(sysfs / entry.name / "name") << entry.label;
  }
  // video12 sorts before video3 as text but not as a number, so /dev/video3 shows the choice goes
  // by number; video4's label only begins the same, and v4l-subdev0 is not a video device.
  EXPECT_EQ(v4l2::findDeviceLabelled("Orvanta Camera", sysfs.string()), std::optional<std::string>("/dev/video3"))
      << "the lowest-numbered video device with exactly that label";
  EXPECT_EQ(v4l2::findDeviceLabelled("Absent", sysfs.string()), std::nullopt);
  // A sysfs root that does not exist finds nothing rather than failing.
  EXPECT_EQ(v4l2::findDeviceLabelled("Orvanta Camera", (sysfs / "missing").string()), std::nullopt);
}

TEST(V4L2Readers, CountsOtherProcessesDescriptorsOfTheDevice) {
  namespace fs = std::filesystem;
  // Descriptors are symlinks under a /proc tree of the test's making; only numeric process and
  // descriptor names whose target has /dev/null's device number count: 100/3 and 200/0, two in
  // all.
  fs::path proc = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "proc";
  struct Descriptor {
    std::string process;
    const char* name;
    const char* target;
  } descriptors[] = {
      {"100", "3", "/dev/null"},   {"100", "4", "/dev/zero"},  // one of two is the device
      {"200", "0", "/dev/null"},                                 // another process
      {"abc", "1", "/dev/null"},                                 // not a process
      {"300", "7", "/etc/hostname"},                             // a file
      {"300", "x", "/dev/null"},                                 // not a descriptor
  };
  for (const auto& d : descriptors) {
    fs::create_directories(proc / d.process / "fd");
    fs::create_symlink(d.target, proc / d.process / "fd" / d.name);
  }
  // A process directory with no fd directory is passed over.
  fs::create_directories(proc / "400");  // gone, or another user's: no fd to read
  struct stat null {};
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  EXPECT_EQ(v4l2::countOpeners(null.st_rdev, proc.string()), 2u);
  EXPECT_EQ(v4l2::countOpeners(null.st_rdev, (proc / "missing").string()), 0u);
}

TEST(V4L2Readers, CountsWhatProcShowsAndWhatItHearsOpen) {
  // /dev/full, which nothing else here opens, stands for the device; the
  // descriptors come from a /proc of the test's making.
  namespace fs = std::filesystem;
  const std::string device = "/dev/full";
  fs::path proc = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "proc-readers";
  // holds makes a process's descriptor point at the device; heard opens the device and closes it
  // at once, an event the watch can hear.
  auto holds = [&](const char* process, const char* fd) {
    fs::create_directories(proc / process / "fd");
    fs::create_symlink(device, proc / process / "fd" / fd);
  };
  auto heard = [&] { os::UniqueFd touched(::open(device.c_str(), O_WRONLY | O_CLOEXEC)); };
  holds("4321", "3");  // the producer's own descriptor
  // self names the producer's process, whose descriptors are left out of the count.
  fs::create_directory_symlink("4321", proc / "self");
  holds("1234", "3");  // a reader that went on through the camera's restart
  holds("1234", "4");
  // The reader already holding the device when the watch starts is counted from the start.
  auto watched = v4l2::DeviceReaders::watch(device, proc.string());
  ASSERT_TRUE(watched) << watched.error().describe();
  v4l2::DeviceReaders& readers = *watched.value();
  EXPECT_TRUE(readers.any()) << "a reader from before the watch";

  // The tree is changed and then the device opened and closed, so refresh has both the change and
  // an event to go on.
  fs::remove(proc / "1234" / "fd" / "4");
  heard();
  readers.refresh();
  EXPECT_TRUE(readers.any()) << "one of its two descriptors closed";
  fs::remove_all(proc / "1234");
  heard();
  readers.refresh();
  EXPECT_FALSE(readers.any()) << "only the producer's own is left";

  {
    // An open held here has no entry in the made-up /proc, so only hearing it open can make any()
    // true.
    os::UniqueFd hidden(::open(device.c_str(), O_WRONLY | O_CLOEXEC));
    readers.refresh();
    EXPECT_TRUE(readers.any()) << "heard opening, though /proc hides it (another user's)";
  }
  readers.refresh();
  EXPECT_FALSE(readers.any()) << "and closing";

  readers.refresh();
  EXPECT_FALSE(readers.any()) << "nothing heard, nothing changed";
  // Watching a device path that does not exist fails.
  EXPECT_FALSE(v4l2::DeviceReaders::watch(device + ".missing"));
}

using outlet_testing::Camera;
using testing_support::LogLines;
using testing_support::ScopedEnvironment;

// Sends frames until `condition` holds or the watchdog ends.
bool tickUntil(Camera& camera, const std::function<bool()>& condition) {
  // One frame per poll of the watchdog, so the outlet has frames to write while it is waited on.
  return testing_support::waitUntil([&] {
    camera.tick();
    return condition();
  });
}

TEST(V4L2Outlet, WritesTheCameraAndOpensTheDeviceAgainWhenItComesBack) {
  // Notice level and the device variable set to the path StandIn answers for, so the outlet opens
  // it and the outage line is logged.
  ScopedEnvironment configured{{"ORVANTA_LOG_LEVEL", "notice"}, {"ORVANTA_V4L2_DEVICE", kPath.c_str()}};
  StandIn device;
  os::ScopedCalls scoped(device.calls());
  LogLines log;
  Camera camera{kWidth, kHeight};
  auto host = cmio::ProviderHost::hostWithProvider(camera.provider.get());
  auto outlet = v4l2::LoopbackOutlet::start(host);
  ASSERT_TRUE(outlet);

  // At least three frames queued shows the camera's frames pass into the device's buffers.
  ASSERT_TRUE(tickUntil(camera, [&] { return device.queued >= 3; })) << "the camera's frames reach the device";
  EXPECT_TRUE(host->streamIsRunning(camera.stream.get()));

  // From here open fails with ENOENT and every ioctl with ENODEV.
  device.removed = true;
  ASSERT_TRUE(tickUntil(camera, [&] { return !log.lines().empty(); }));
  EXPECT_TRUE(testing_support::waitUntil([&] { return !host->streamIsRunning(camera.stream.get()); }))
      << "nothing to write to, so the camera stops";

  device.removed = false;
  // Counted from now, so more than two new frames show the device was opened again.
  size_t before = device.queued;
  ASSERT_TRUE(tickUntil(camera, [&] { return device.queued > before + 2; })) << "opened again when it was back";
  outlet.reset();
  EXPECT_FALSE(host->streamIsRunning(camera.stream.get()));

  // One line for the outage, not one for each try to open it again.
  auto lines = log.lines();
  // Exactly one line, so the retries while the device was gone logged nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "V4L2 outlet: not writing: " + kPath + " went away; tries again every 2 s\n");
}

TEST(V4L2Outlet, RunsTheCameraOnlyWhileSomeoneHasTheDeviceOpen) {
  // The stand-in answers for a real file, whose opens and closes the
  // outlet hears as it would a device node's.
  const std::string path = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/video-watched";
  std::ofstream(path).put('\0');
  ScopedEnvironment configured{{"ORVANTA_V4L2_DEVICE", path.c_str()}};
  StandIn device;
  device.path = path;
  os::ScopedCalls scoped(device.calls());
  Camera camera{kWidth, kHeight};
  auto host = cmio::ProviderHost::hostWithProvider(camera.provider.get());
  auto outlet = v4l2::LoopbackOutlet::start(host);
  ASSERT_TRUE(outlet);
  // The device is set up and streaming before any reader, with no frame queued yet.
  ASSERT_TRUE(testing_support::waitUntil([&] { return device.streaming.load(); })) << "listed from the start";
  for (int i = 0; i < 5; ++i) camera.tick();
  EXPECT_FALSE(host->streamIsRunning(camera.stream.get())) << "nobody reads, so the camera rests";
  EXPECT_EQ(device.queued, 0u);

  // Opened with the system call itself, not through the call table, so StandIn does not take it
  // and it is a reader like any other.
  os::UniqueFd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reader);
  ASSERT_TRUE(tickUntil(camera, [&] { return device.queued >= 3; })) << "a reader opened: the camera runs for it";
  EXPECT_TRUE(host->streamIsRunning(camera.stream.get()));

  reader.reset();
  EXPECT_TRUE(testing_support::waitUntil([&] { return !host->streamIsRunning(camera.stream.get()); }))
      << "the last reader closed: the camera rests a moment later";
  // While resting the queued count still grows, from the last frame queued again.
  size_t rested = device.queued;
  EXPECT_TRUE(testing_support::waitUntil([&] { return device.queued > rested; }))
      << "while it rests, the last frame is queued again now and then for a reader nobody heard";
  // The outlet is stopped before its file is removed.
  outlet.reset();
  ::unlink(path.c_str());
}

TEST(V4L2Outlet, IsNotStartedWithoutADeviceAndSaysSo) {
  // The device variable is unset here, so only a device found by its card label could start the
  // outlet.
  ScopedEnvironment unconfigured{{"ORVANTA_V4L2_DEVICE", nullptr}};
  // Skipped where a labelled device exists, since the outlet would then start.
  if (v4l2::findDeviceLabelled(v4l2::kCardLabel)) GTEST_SKIP() << "this machine has a labelled loopback device";
  LogLines log;
  Camera camera{kWidth, kHeight};
  auto host = cmio::ProviderHost::hostWithProvider(camera.provider.get());
  EXPECT_FALSE(v4l2::LoopbackOutlet::start(host));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"V4L2 outlet: not started: ORVANTA_V4L2_DEVICE is not set and no "
                                                  "video device is labelled \"Orvanta Camera\"\n"});
  // Nothing was asked of the camera's source.
  EXPECT_TRUE(camera.source->log().empty());
}

// A real v4l2loopback device, when this machine has one:
//   modprobe v4l2loopback card_label="Orvanta Camera" exclusive_caps=1
TEST(V4L2LoopbackDevice, TakesOurFramesWhenPresent) {
  // An empty device variable counts as unset and falls back to the card label.
  const char* configured = std::getenv("ORVANTA_V4L2_DEVICE");
  std::optional<std::string> path =
      configured && *configured ? std::optional<std::string>(configured) : v4l2::findDeviceLabelled(v4l2::kCardLabel);
  if (!path) {
    GTEST_SKIP() << "no v4l2loopback device: ORVANTA_V4L2_DEVICE is not set and no video device is labelled \""
                 << v4l2::kCardLabel << "\" (modprobe v4l2loopback card_label=\"Orvanta Camera\" exclusive_caps=1)";
  }
  auto opened = LoopbackDevice::open(*path, 1280, 720);
  ASSERT_TRUE(opened) << opened.error().describe();
  const size_t rowBytes = *CVPixelFormatRowBytes(cmio::kSourceFormat, 1280);
  // A 1280x720 frame of the source format, every byte 128, written ten times; each write must
  // succeed.
  std::vector<uint8_t> bgra(rowBytes * 720, 128);
  for (int frame = 0; frame < 10; ++frame) {
    os::Status written = opened.value()->write(bgra.data(), rowBytes);
    ASSERT_TRUE(written) << written.error().describe();
  }
}

}  // namespace
