// A V4L2 output device that applications read as a camera: a v4l2loopback
// device, found by its card label or named by path. The device streams from
// the moment it is opened (mmap buffers and VIDIOC_STREAMON), so that it
// shows itself as a capture device only, which is what applications list;
// each BGRA frame of the camera is converted once, straight into the next of
// the driver's buffers, and queued.
//
// Streaming rather than write() matters beyond the copy it saves: the
// module records only a streaming producer as the device's writer, so only
// its close turns the device back into an output for the next producer. A
// producer that only wrote leaves the device stuck, neither output nor
// capture, until the module is reloaded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/Result.h"
#include "platform/os/os.h"
#include "platform/camerasystem/host/VideoLayouts.h"

namespace v4l2 {

// The card label the README's modprobe line gives the device.
inline constexpr std::string_view kCardLabel = "Orvanta Camera";

// The /dev path of the video device whose sysfs name (the card label) is
// `label`, looked up under `sysfs` (/sys/class/video4linux); nothing if no
// device has it. Thread rule: any thread.
std::optional<std::string> findDeviceLabelled(std::string_view label,
                                              const std::string& sysfs = "/sys/class/video4linux");

// The name in the log of a format of the table (YUYV, YU12, NV12, XR24);
// "?" for one never written.
const char* nameOf(OSType format);

// The format a name gives ("YUYV", "I420", "NV12", "BGRx", any case);
// nothing for any other name. Thread rule: any thread.
std::optional<OSType> formatNamed(std::string_view name);

class LoopbackDevice {
 public:
  // Opens `path`, sets it to width x height in the first format it keeps
  // as asked (YUYV, what most camera applications read, then I420, NV12,
  // BGRx; only `only` when given), maps the driver's buffers once and starts
  // streaming. A device that a reader kept streaming keeps its format: the
  // first of ours it is already in is taken. Refused, each with the reason:
  // not an output device (another producer streams into it, or a producer
  // that only wrote left it stuck), no streaming, no format kept as asked,
  // buffers too small. Thread rule: any thread.
  static os::Result<std::unique_ptr<LoopbackDevice>> open(const std::string& path, uint32_t width, uint32_t height,
                                                          std::optional<OSType> only = std::nullopt);
  // Unmaps the buffers and closes the device, which makes it an output
  // again for the next producer.
  ~LoopbackDevice();
  LoopbackDevice(const LoopbackDevice&) = delete;
  LoopbackDevice& operator=(const LoopbackDevice&) = delete;

  // Converts one BGRA picture of the device's size into the next buffer and
  // queues it. ENODEV means the device went away. Allocates and maps
  // nothing. Thread rule: one thread at a time.
  os::Status write(const uint8_t* bgra, size_t bytesPerRow);
  // Queues the last frame written again, converting nothing: readers
  // waiting for a frame get one. Nothing before the first write.
  // Thread rule: one thread at a time.
  os::Status repeat();

  const cmio::FrameLayout& layout() const { return layout_; }
  const std::string& path() const { return path_; }
  // How many buffers the driver granted (the module's default is 2).
  size_t bufferCount() const { return buffers_.size(); }

 private:
  struct Mapping {
    uint8_t* data = nullptr;
    size_t length = 0;
  };
  LoopbackDevice(os::UniqueFd fd, std::string path, cmio::FrameLayout layout);
  os::Result<bool> mapBuffers();
  os::Status queue(uint32_t index);

  os::UniqueFd fd_;
  std::string path_;
  cmio::FrameLayout layout_;
  std::vector<Mapping> buffers_;  // the driver's, mapped once
  std::vector<uint8_t> scratch_;  // the conversion's working memory
  uint32_t next_ = 0;             // the buffer the next frame goes into
  std::optional<uint32_t> last_;  // the buffer holding the last frame queued
};

}  // namespace v4l2
