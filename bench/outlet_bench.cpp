// What each outlet does for one 1280 x 720 frame, side by side: the V4L2
// loopback output (conversion straight into the driver's mapped buffer, then
// one QBUF) and the PipeWire publisher's conversion into a buffer of its
// own, in each format both offer. The driver here is a stand-in: buffers
// from a memfd mapped once, a QBUF that takes the frame and returns, so the
// figure is the outlet's own work without the kernel's ioctl entry.
#include <benchmark/benchmark.h>

#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "platform/camerasystem/host/VideoLayouts.h"
#include "platform/camerasystem/v4l2/LoopbackDevice.h"
#include "platform/os/os.h"

namespace {

// The frame size fed to both outlets.
constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
// The only path the Driver takes over; every other open goes to the real call.
constexpr const char* kPath = "/dev/video-bench";

// A fake V4L2 output device placed in the os call table. open on kPath returns an eventfd to mark
// the descriptor, ioctl answers just the requests that opening, formatting, buffer setup and
// queuing make, and mmap on that descriptor maps a memfd instead. The state is static because the
// table holds plain function pointers.
struct Driver {
  static inline int fd = -1;
  static inline v4l2_pix_format format{};
  static inline int memory = -1;
  static inline size_t bufferBytes = 0;

  static int open(const char* path, int flags, mode_t mode) {
    if (std::string_view(path) != kPath) return os::systemCalls().open(path, flags, mode);
    // The eventfd only supplies a real, closable descriptor number for the other calls to match.
    return fd = ::eventfd(0, EFD_CLOEXEC);
  }
  static int ioctl(int descriptor, unsigned long request, void* argument) {
    if (descriptor != fd) return os::systemCalls().ioctl(descriptor, request, argument);
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* capability = static_cast<v4l2_capability*>(argument);
        *capability = {};
        // Reports an output device with streaming I/O; V4L2_CAP_DEVICE_CAPS in capabilities marks
        // device_caps as the field to read.
        capability->device_caps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
        capability->capabilities = capability->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
      }
      // G_FMT echoes whatever S_FMT stored last, so the device accepts any format exactly as
      // asked.
      case VIDIOC_G_FMT: static_cast<v4l2_format*>(argument)->fmt.pix = format; return 0;
      case VIDIOC_S_FMT: format = static_cast<v4l2_format*>(argument)->fmt.pix; return 0;
      case VIDIOC_REQBUFS: {
        auto* asked = static_cast<v4l2_requestbuffers*>(argument);
        // Two buffers are granted, whatever count was requested.
        asked->count = 2;
        // Rounds up to whole 4096-byte pages: a sizeimage of 1,382,400 becomes 1,384,448 (338
        // pages), while 1,843,200 is already 450 pages and stays.
        bufferBytes = (format.sizeimage + 4095) / 4096 * 4096;  // whole pages, as the module makes them
        memory = ::memfd_create("bench-buffers", MFD_CLOEXEC);
        // Both buffers sit back to back in one memfd; ftruncate's 0 or -1 becomes the ioctl's
        // result.
        return ::ftruncate(memory, static_cast<off_t>(bufferBytes * 2));
      }
      case VIDIOC_QUERYBUF: {
        auto* buffer = static_cast<v4l2_buffer*>(argument);
        buffer->length = static_cast<uint32_t>(bufferBytes);
        // Buffer i starts at i * bufferBytes in the memfd, the offset mmap then receives.
        buffer->m.offset = static_cast<uint32_t>(buffer->index * bufferBytes);
        return 0;
      }
      case VIDIOC_STREAMON:
      // Streaming and queuing succeed without work, so a frame's cost ends at the conversion and
      // the queue call.
      case VIDIOC_QBUF: return 0;
      // Any other request fails as unsupported.
      default: errno = EINVAL; return -1;
    }
  }
  static void* mmap(void* address, size_t length, int protection, int flags, int descriptor, off_t offset) {
    // Maps on the fake descriptor are redirected to the memfd, keeping the offset QUERYBUF handed
    // out.
    if (descriptor == fd) descriptor = memory;
    return os::systemCalls().mmap(address, length, protection, flags, descriptor, offset);
  }
  static os::Calls calls() {
    // Starts from the real table, so every call not overridden stays real.
    os::Calls table = os::systemCalls();
    table.open = open;
    table.ioctl = ioctl;
    table.mmap = mmap;
    return table;
  }
};

// Bytes in one row of the source picture at kWidth, used as the stride of every conversion.
const size_t kRowBytes = *CVPixelFormatRowBytes(cmio::kSourceFormat, kWidth);

std::vector<uint8_t> picture() {
  std::vector<uint8_t> bgra(kRowBytes * kHeight);
  // Bytes step by 7 and wrap at 256, so the picture is not uniform.
  for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<uint8_t>(i * 7);
  return bgra;
}

void BM_LoopbackFrame(benchmark::State& state, OSType format) {
  // The fake driver stays installed until this function returns, so the open, every write and the
  // teardown all go through it.
  os::ScopedCalls scoped(Driver::calls());
  auto device = v4l2::LoopbackDevice::open(kPath, kWidth, kHeight, format);
  if (!device) {
    // A device that cannot be opened skips the benchmark with its own description of the error.
    state.SkipWithError(device.error().describe().c_str());
    return;
  }
  std::vector<uint8_t> bgra = picture();
  for (auto _ : state) {
    if (!device.value()->write(bgra.data(), kRowBytes)) state.SkipWithError("write");
  }
  // The device is released before the memfd is closed, while the fake calls are still in place.
  device.value().reset();
  ::close(Driver::memory);
}

void BM_PipeWireConvert(benchmark::State& state, OSType format) {
  auto layout = cmio::frameLayout(format, kWidth, kHeight);
  // The frame vector is sized by the format's layout and the scratch buffer by what the layout
  // asks for, so only the conversion is timed, with no device.
  std::vector<uint8_t> frame(layout->size), scratch(cmio::scratchBytes(*layout));
  std::vector<uint8_t> bgra = picture();
  for (auto _ : state) {
    cmio::convertFromBGRA(bgra.data(), kRowBytes, *layout, frame.data(), frame.size(), scratch.data(),
                              scratch.size());
    benchmark::DoNotOptimize(frame.data());
  }
}

// Each format is registered for both outlets in turn, so the report lists them in pairs.
BENCHMARK_CAPTURE(BM_LoopbackFrame, YUYV, kCVPixelFormatType_422YpCbCr8_yuvs)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PipeWireConvert, YUYV, kCVPixelFormatType_422YpCbCr8_yuvs)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LoopbackFrame, I420, kCVPixelFormatType_420YpCbCr8Planar)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PipeWireConvert, I420, kCVPixelFormatType_420YpCbCr8Planar)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LoopbackFrame, NV12, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PipeWireConvert, NV12, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
