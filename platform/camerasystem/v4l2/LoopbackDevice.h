// A V4L2 output device that applications read as a camera: a v4l2loopback
// device, found by its card label or named by path. The camera's BGRA
// frames are converted once into the format the device was set to and
// written whole, one write() per frame.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/Result.h"
#include "platform/os/os.h"
#include "platform/camerasystem/pipewire/VideoLayouts.h"

namespace v4l2 {

// The card label the README's modprobe line gives the device.
inline constexpr std::string_view kCardLabel = "Orvanta Camera";

// The /dev path of the video device whose sysfs name (the card label) is
// `label`, looked up under `sysfs` (/sys/class/video4linux); nothing if no
// device has it. Thread rule: any thread.
std::optional<std::string> findDeviceLabelled(std::string_view label,
                                              const std::string& sysfs = "/sys/class/video4linux");

// The V4L2 pixel format written for a format of the table (YUYV, YU12,
// NV12, XR24), and its name in the log; 0 and "?" for one never written.
uint32_t fourccOf(OSType format);
const char* nameOf(OSType format);

class LoopbackDevice {
 public:
  // Opens `path` and sets it to width x height in the first format it takes:
  // YUYV (what most camera applications read), then I420, NV12, BGRx.
  // Refused: not a video output device, or no format the driver keeps as
  // asked (each refusal says why). Thread rule: any thread.
  static os::Result<std::unique_ptr<LoopbackDevice>> open(const std::string& path, uint32_t width, uint32_t height);
  ~LoopbackDevice() = default;
  LoopbackDevice(const LoopbackDevice&) = delete;
  LoopbackDevice& operator=(const LoopbackDevice&) = delete;

  // Converts one BGRA picture of the device's size and writes it. A full
  // device (EAGAIN: no reader took the last one) drops the frame and is no
  // error; ENODEV means the device went away. Allocates nothing.
  // Thread rule: one thread at a time.
  os::Status write(const uint8_t* bgra, size_t bytesPerRow);

  const pipewire::FrameLayout& layout() const { return layout_; }
  const std::string& path() const { return path_; }
  // Frames dropped because the device was full.
  uint64_t dropped() const { return dropped_; }

 private:
  LoopbackDevice(os::UniqueFd fd, std::string path, pipewire::FrameLayout layout);

  os::UniqueFd fd_;
  std::string path_;
  pipewire::FrameLayout layout_;
  std::vector<uint8_t> frame_;    // one converted frame, made once
  std::vector<uint8_t> scratch_;  // the conversion's working memory
  uint64_t dropped_ = 0;
};

}  // namespace v4l2
