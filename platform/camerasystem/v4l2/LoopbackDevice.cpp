/*
 * Opens a loopback output device, sets it to the first table format the driver keeps exactly as
 * asked, maps the driver's buffers and starts streaming. Frames are then converted from BGRA into
 * the buffers in turn and queued. open() builds the object only after a format is kept, and maps
 * and streams before returning it, so write() and repeat() always find mapped buffers. Helpers
 * find a device by its sysfs label and map format names both ways.
 */
#include "platform/camerasystem/v4l2/LoopbackDevice.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>

namespace v4l2 {
namespace {


// Gives at most the first 256 bytes with trailing newlines and spaces cut, so "label\n" becomes
// "label"; an unopenable or empty file gives an empty string.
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
  // At most six digits are taken, so the number (up to 999999) fits an unsigned; "video" alone and
  // "video1234567" give nothing.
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
  // The camera-side pixel format, its V4L2 fourcc, and the short name used in logs and matched by
  // formatNamed.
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
// Fails the build if any table entry is missing from cmio::kConvertibleFormats.
static_assert(std::ranges::all_of(kFormats,
                                  [](const V4L2Format& entry) {
                                    return std::ranges::find(cmio::kConvertibleFormats, entry.format) !=
                                           std::end(cmio::kConvertibleFormats);
                                  }),
              "the device is only set to formats the camera's frames are converted into");

// A device request, made again when a signal interrupts it.
int control(int fd, unsigned long request, void* argument) {
  return os::retryInterrupted([&] { return os::calls().ioctl(fd, request, argument); });
}

constexpr const V4L2Format* v4l2Format(OSType format) {
  for (const V4L2Format& entry : kFormats) {
    if (entry.format == format) return &entry;
  }
  return nullptr;
}

}  // namespace

const char* nameOf(OSType format) {
  const V4L2Format* entry = v4l2Format(format);
  return entry ? entry->name : "?";
}

std::optional<OSType> formatNamed(std::string_view name) {
  for (const V4L2Format& entry : kFormats) {
    std::string_view known = entry.name;
    // Sizes are compared first so std::equal never reads past `name`; letters then match ignoring
    // case, so "yuyv" gives the YUYV entry's format.
    if (known.size() == name.size() && std::equal(known.begin(), known.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return entry.format;
    }
  }
  return std::nullopt;
}

std::optional<std::string> findDeviceLabelled(std::string_view label, const std::string& sysfs) {
  const os::Calls& calls = os::calls();
  DIR* directory = calls.opendir(sysfs.c_str());
  if (!directory) return {};
  std::optional<unsigned> best;
  while (dirent* entry = calls.readdir(directory)) {
    auto number = videoNumber(entry->d_name);
    // Entries numbered above the best match so far are skipped without reading their name file.
    // readdir order is arbitrary, so with video3 and video1 both labelled, either order ends at
    // /dev/video1.
    if (!number || (best && *best < *number)) continue;
    if (readSmallFile(sysfs + "/" + entry->d_name + "/name") == label) best = number;
  }
  calls.closedir(directory);
  if (!best) return {};
  return "/dev/video" + std::to_string(*best);
}

os::Result<std::unique_ptr<LoopbackDevice>> LoopbackDevice::open(const std::string& path, uint32_t width,
                                                                 uint32_t height, std::optional<OSType> only) {
  const os::Calls& calls = os::calls();
  // Non-blocking: nothing here may hold up the camera.
  os::UniqueFd fd(calls.open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC, 0));
  if (!fd) return os::lastError("open", path);

  v4l2_capability capability{};
  if (control(fd.get(), VIDIOC_QUERYCAP, &capability) < 0) return os::lastError("VIDIOC_QUERYCAP", path);
  // With V4L2_CAP_DEVICE_CAPS set, device_caps describes this node alone rather than the whole
  // driver, and that is what decides.
  uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
  if (!(caps & V4L2_CAP_VIDEO_OUTPUT)) {
    if (caps & V4L2_CAP_VIDEO_CAPTURE) {
      return os::refusal("VIDIOC_QUERYCAP", path + " is not a video output device: another program streams into it");
    }
    return os::refusal("VIDIOC_QUERYCAP", path +
                                              " is not a video output device: it shows neither output nor capture, "
                                              "as a producer that wrote without streaming leaves it; reloading the "
                                              "v4l2loopback module mends it");
  }
  if (!(caps & V4L2_CAP_STREAMING)) return os::refusal("VIDIOC_QUERYCAP", path + " takes no streaming");

  v4l2_format current{};
  current.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  if (control(fd.get(), VIDIOC_G_FMT, &current) < 0) return os::lastError("VIDIOC_G_FMT", path);

  std::string refused;
  for (const V4L2Format& entry : kFormats) {
    // With `only` set every other entry is skipped; an `only` not in the table tries nothing and
    // ends in a refusal listing no formats.
    if (only && entry.format != *only) continue;
    auto frame = cmio::frameLayout(entry.format, width, height);
    // A size the layout cannot describe would fail for every format, so it is refused at once.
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
    if (control(fd.get(), VIDIOC_S_FMT, &format) < 0) {
      // EBUSY: another writer streams in a format of its own.
      if (errno == EBUSY) return os::lastError("VIDIOC_S_FMT", path);
      // Any other error is recorded and the next format tried; the refusal then reads, for
      // example, "YUYV (Invalid argument), I420 (kept as another layout)".
      refused += std::string(refused.empty() ? "" : ", ") + entry.name + " (" + std::strerror(errno) + ")";
      continue;
    }
    // The driver may answer with what it does instead (a device a reader
    // keeps streaming stays in its format); only what was asked for is
    // written. Its image size may be rounded up to whole pages.
    v4l2_format set{};
    set.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    if (control(fd.get(), VIDIOC_G_FMT, &set) < 0) return os::lastError("VIDIOC_G_FMT", path);
    const v4l2_pix_format& pix = set.fmt.pix;
    // Kept only if fourcc and size match exactly, the stride matches or is reported as 0, and the
    // image size is at least a frame: a 614400-byte layout accepts a reported 614400 or that
    // rounded up to whole pages.
    if (pix.pixelformat != entry.fourcc || pix.width != width || pix.height != height ||
        (pix.bytesperline != 0 && pix.bytesperline != frame->stride) || pix.sizeimage < frame->size) {
      refused += std::string(refused.empty() ? "" : ", ") + entry.name + " (kept as another layout)";
      continue;
    }
    std::unique_ptr<LoopbackDevice> device(new LoopbackDevice(std::move(fd), path, *frame));
    // On a mapping failure the device is dropped with the error, and its destructor unmaps the
    // buffers mapped so far.
    if (auto mapped = device->mapBuffers(); !mapped) return mapped.error();
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    // The device is returned streaming with no buffer queued yet; the first write() queues one.
    if (control(device->fd_.get(), VIDIOC_STREAMON, &type) < 0) return os::lastError("VIDIOC_STREAMON", path);
    return device;
  }
  return os::refusal("VIDIOC_S_FMT", path + " takes none of our formats at " + std::to_string(width) + "x" +
                                         std::to_string(height) + ": " + refused);
}

LoopbackDevice::LoopbackDevice(os::UniqueFd fd, std::string path, cmio::FrameLayout layout)
    : fd_(std::move(fd)), path_(std::move(path)), layout_(layout), scratch_(cmio::scratchBytes(layout)) {}

LoopbackDevice::~LoopbackDevice() {
  for (const Mapping& buffer : buffers_) os::calls().munmap(buffer.data, buffer.length);
}

os::Result<bool> LoopbackDevice::mapBuffers() {
  // More than two lets a slow reader hold a frame while the next two are
  // written; the module grants what it was loaded with (max_buffers).
  constexpr uint32_t kWantedBuffers = 4;
  v4l2_requestbuffers request{};
  // The driver may answer with a different count; at most kWantedBuffers are mapped either way, so
  // a grant of 2 maps buffers 0 and 1 and a grant of 8 maps 0 to 3.
  request.count = kWantedBuffers;
  request.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  request.memory = V4L2_MEMORY_MMAP;
  if (control(fd_.get(), VIDIOC_REQBUFS, &request) < 0) return os::lastError("VIDIOC_REQBUFS", path_);
  // Refusing a grant of none also keeps write()'s modulo from dividing by zero.
  if (request.count == 0) return os::refusal("VIDIOC_REQBUFS", path_ + " granted no buffers");
  buffers_.reserve(std::min(request.count, kWantedBuffers));
  for (uint32_t index = 0; index < request.count && index < kWantedBuffers; ++index) {
    v4l2_buffer buffer{};
    buffer.index = index;
    buffer.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (control(fd_.get(), VIDIOC_QUERYBUF, &buffer) < 0) return os::lastError("VIDIOC_QUERYBUF", path_);
    // Each buffer must hold a whole frame before it is mapped, since queue() always reports
    // layout_.size bytes used.
    if (buffer.length < layout_.size) {
      return os::refusal("VIDIOC_QUERYBUF", path_ + " buffer " + std::to_string(index) + " holds " +
                                                std::to_string(buffer.length) + " bytes, a frame " +
                                                std::to_string(layout_.size));
    }
    void* data = os::calls().mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(),
                            static_cast<off_t>(buffer.m.offset));
    if (data == MAP_FAILED) return os::lastError("mmap", path_ + " buffer " + std::to_string(index));
    // Pushed only after a successful map, so buffers_ holds exactly what the destructor must
    // unmap.
    buffers_.push_back({static_cast<uint8_t*>(data), buffer.length});
  }
  return true;
}

os::Status LoopbackDevice::queue(uint32_t index) {
  v4l2_buffer buffer{};
  buffer.index = index;
  buffer.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  buffer.memory = V4L2_MEMORY_MMAP;
  buffer.bytesused = layout_.size;
  buffer.field = V4L2_FIELD_NONE;
  if (control(fd_.get(), VIDIOC_QBUF, &buffer) < 0) {
    return os::lastError("VIDIOC_QBUF", path_);
  }
  // Recorded only after the driver accepted the buffer, so repeat() queues again only a buffer
  // that was really queued.
  last_ = index;
  return {};
}

os::Status LoopbackDevice::write(const uint8_t* bgra, size_t bytesPerRow) {
  // Round robin, as the module's own write() does: the buffer written is the
  // one queued longest ago, never the newest frame a reader may be copying.
  uint32_t index = next_;
  // next_ advances before converting, so a failed conversion still moves on; with 4 buffers the
  // indices run 0, 1, 2, 3, 0.
  next_ = (next_ + 1) % static_cast<uint32_t>(buffers_.size());
  const Mapping& buffer = buffers_[index];
  if (!cmio::convertFromBGRA(bgra, bytesPerRow, layout_, buffer.data, buffer.length, scratch_.data(),
                                 scratch_.size())) {
    return os::refusal("convert", "a frame for " + path_);
  }
  return queue(index);
}

os::Status LoopbackDevice::repeat() {
  // Before any successful queue there is no frame to repeat, and success is returned.
  if (!last_) return {};
  return queue(*last_);
}

}  // namespace v4l2
