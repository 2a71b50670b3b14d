#include "platform/camerasystem/v4l2/LoopbackDevice.h"

#include <fcntl.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace v4l2 {
namespace {


std::string readSmallFile(const std::string& path) {
  const os::Calls& calls = os::calls();
  os::UniqueFd fd(calls.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (!fd) return {};
  char text[256];
  ssize_t got = calls.read(fd.get(), text, sizeof text);
  if (got <= 0) return {};
  std::string value(text, static_cast<size_t>(got));
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

// "video12" -> 12; nothing for any other name.
std::optional<unsigned> videoNumber(std::string_view name) {
  constexpr std::string_view kPrefix = "video";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size() || name.size() > kPrefix.size() + 6) return {};
  unsigned number = 0;
  for (char c : name.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return {};
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  return number;
}

// What V4L2 calls each format the device can be set to, in the order tried:
// YUYV first, which most camera applications read.
struct V4L2Format {
  OSType format;
  uint32_t fourcc;
  const char* name;
};
constexpr V4L2Format kFormats[] = {
    {kCVPixelFormatType_422YpCbCr8_yuvs, V4L2_PIX_FMT_YUYV, "YUYV"},
    {kCVPixelFormatType_420YpCbCr8Planar, V4L2_PIX_FMT_YUV420, "I420"},
    {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, V4L2_PIX_FMT_NV12, "NV12"},
    {kCVPixelFormatType_32BGRA, V4L2_PIX_FMT_XBGR32, "BGRx"},  // B, G, R, X in memory
};
static_assert(std::ranges::all_of(kFormats,
                                  [](const V4L2Format& entry) {
                                    return std::ranges::find(pipewire::kConvertibleFormats, entry.format) !=
                                           std::end(pipewire::kConvertibleFormats);
                                  }),
              "the device is only set to formats the camera's frames are converted into");

constexpr const V4L2Format* v4l2Format(OSType format) {
  for (const V4L2Format& entry : kFormats) {
    if (entry.format == format) return &entry;
  }
  return nullptr;
}

}  // namespace

uint32_t fourccOf(OSType format) {
  const V4L2Format* entry = v4l2Format(format);
  return entry ? entry->fourcc : 0;
}

const char* nameOf(OSType format) {
  const V4L2Format* entry = v4l2Format(format);
  return entry ? entry->name : "?";
}

std::optional<std::string> findDeviceLabelled(std::string_view label, const std::string& sysfs) {
  const os::Calls& calls = os::calls();
  DIR* directory = calls.opendir(sysfs.c_str());
  if (!directory) return {};
  std::optional<unsigned> best;
  while (dirent* entry = calls.readdir(directory)) {
    auto number = videoNumber(entry->d_name);
    if (!number || (best && *best < *number)) continue;
    if (readSmallFile(sysfs + "/" + entry->d_name + "/name") == label) best = number;
  }
  calls.closedir(directory);
  if (!best) return {};
  return "/dev/video" + std::to_string(*best);
}

os::Result<std::unique_ptr<LoopbackDevice>> LoopbackDevice::open(const std::string& path, uint32_t width,
                                                                 uint32_t height) {
  const os::Calls& calls = os::calls();
  // Non-blocking: a device no reader empties refuses a write instead of
  // holding up the camera.
  os::UniqueFd fd(calls.open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC, 0));
  if (!fd) return os::lastError("open", path);

  v4l2_capability capability{};
  if (os::retryInterrupted([&] { return calls.ioctl(fd.get(), VIDIOC_QUERYCAP, &capability); }) < 0) {
    return os::lastError("VIDIOC_QUERYCAP", path);
  }
  uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
  if (!(caps & V4L2_CAP_VIDEO_OUTPUT)) return os::refusal("VIDIOC_QUERYCAP", path + " is not a video output device");
  if (!(caps & V4L2_CAP_READWRITE)) return os::refusal("VIDIOC_QUERYCAP", path + " takes no write()");

  v4l2_format current{};
  current.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  if (os::retryInterrupted([&] { return calls.ioctl(fd.get(), VIDIOC_G_FMT, &current); }) < 0) {
    return os::lastError("VIDIOC_G_FMT", path);
  }

  std::string refused;
  for (const V4L2Format& entry : kFormats) {
    auto frame = pipewire::frameLayout(entry.format, width, height);
    if (!frame) return os::refusal("size", std::to_string(width) + "x" + std::to_string(height));
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    format.fmt.pix.width = width;
    format.fmt.pix.height = height;
    format.fmt.pix.pixelformat = entry.fourcc;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    format.fmt.pix.bytesperline = frame->stride;
    format.fmt.pix.sizeimage = frame->size;
    format.fmt.pix.colorspace =
        CVPixelFormatGetGeometry(entry.format)->ycbcr ? V4L2_COLORSPACE_SMPTE170M : V4L2_COLORSPACE_SRGB;
    if (os::retryInterrupted([&] { return calls.ioctl(fd.get(), VIDIOC_S_FMT, &format); }) < 0) {
      // EBUSY: another writer streams in a format of its own.
      if (errno == EBUSY) return os::lastError("VIDIOC_S_FMT", path);
      refused += std::string(refused.empty() ? "" : ", ") + entry.name + " (" + std::strerror(errno) + ")";
      continue;
    }
    // The driver may answer with what it does instead; only what was asked
    // for is written.
    v4l2_format set{};
    set.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    if (os::retryInterrupted([&] { return calls.ioctl(fd.get(), VIDIOC_G_FMT, &set); }) < 0) {
      return os::lastError("VIDIOC_G_FMT", path);
    }
    const v4l2_pix_format& pix = set.fmt.pix;
    if (pix.pixelformat != entry.fourcc || pix.width != width || pix.height != height ||
        (pix.bytesperline != 0 && pix.bytesperline != frame->stride) || pix.sizeimage != frame->size) {
      refused += std::string(refused.empty() ? "" : ", ") + entry.name + " (kept as another layout)";
      continue;
    }
    return std::unique_ptr<LoopbackDevice>(new LoopbackDevice(std::move(fd), path, *frame));
  }
  return os::refusal("VIDIOC_S_FMT", path + " takes none of our formats at " + std::to_string(width) + "x" +
                                         std::to_string(height) + ": " + refused);
}

LoopbackDevice::LoopbackDevice(os::UniqueFd fd, std::string path, pipewire::FrameLayout layout)
    : fd_(std::move(fd)),
      path_(std::move(path)),
      layout_(layout),
      frame_(layout.size),
      scratch_(pipewire::scratchBytes(layout)) {}

os::Status LoopbackDevice::write(const uint8_t* bgra, size_t bytesPerRow) {
  if (!pipewire::convertFromBGRA(bgra, bytesPerRow, layout_, frame_.data(), frame_.size(), scratch_.data(),
                                 scratch_.size())) {
    return os::refusal("convert", "a frame for " + path_);
  }
  ssize_t written = os::retryInterrupted([&] { return os::calls().write(fd_.get(), frame_.data(), frame_.size()); });
  if (written < 0 && errno == EAGAIN) {
    ++dropped_;
    return {};
  }
  if (written < 0) return os::lastError("write", path_);
  if (static_cast<size_t>(written) != frame_.size()) {
    return os::refusal("write", path_ + " took " + std::to_string(written) + " of " + std::to_string(frame_.size()) +
                                    " bytes");
  }
  return {};
}

}  // namespace v4l2
