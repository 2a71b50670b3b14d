// The producer and the judges of the V4L2 tests on the real module, run
// inside the virtual machine:
//   vmcheck bars FRAMES FPS        colour bars in the relay's frame pipe on stdout (FRAMES 0: until stopped)
//   vmcheck check FORMAT W H FILE MIN
//                                  FILE holds whole frames that a reader saved; each must be the bars
//                                  (within BT.601's rounding) or one colour all over (the camera's
//                                  placeholder), and at least MIN must be the bars
//   vmcheck state DEVICE           prints what the device shows: capture, output, both or neither
//   vmcheck listed DEVICE          exit 0 when Chromium would list it: capture and not output, a format
//                                  Chromium reads, discrete frame sizes; else says what is missing
// The expected colours are computed here from the BT.601 equations, not by
// the camera's own conversion, so a fault in that conversion shows.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
constexpr int kBars = 8;
// White, yellow, cyan, green, magenta, red, blue, black (R, G, B).
constexpr std::array<std::array<uint8_t, 3>, kBars> kBarColours = {{{255, 255, 255},
                                                                     {255, 255, 0},
                                                                     {0, 255, 255},
                                                                     {0, 255, 0},
                                                                     {255, 0, 255},
                                                                     {255, 0, 0},
                                                                     {0, 0, 255},
                                                                     {0, 0, 0}}};
// BT.601 rounding in fixed point differs from the exact value by one or two.
constexpr int kTolerance = 3;

int usage() {
  std::fputs("usage: vmcheck bars FRAMES FPS | check FORMAT W H FILE MIN | state DEVICE | listed DEVICE\n", stderr);
  return 64;
}

int bars(long frames, double fps) {
  std::vector<uint8_t> frame(16 + size_t{kWidth} * kHeight * 4);
  auto put32 = [&](size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) frame[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
  };
  put32(0, 0x4F525631);
  put32(4, kWidth);
  put32(8, kHeight);
  put32(12, kWidth * kHeight * 4);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      const auto& rgb = kBarColours[x / (kWidth / kBars)];
      uint8_t* pixel = &frame[16 + (size_t{y} * kWidth + x) * 4];
      pixel[0] = rgb[0], pixel[1] = rgb[1], pixel[2] = rgb[2], pixel[3] = 255;
    }
  }
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const long period = fps > 0 ? static_cast<long>(1e9 / fps) : 0;
  for (long index = 0; frames == 0 || index < frames; ++index) {
    size_t done = 0;
    while (done < frame.size()) {
      ssize_t wrote = ::write(1, frame.data() + done, frame.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return errno == EPIPE ? 0 : 1;
      done += static_cast<size_t>(wrote);
    }
    if (period == 0) continue;
    next.tv_nsec += period;
    while (next.tv_nsec >= 1000000000) next.tv_nsec -= 1000000000, ++next.tv_sec;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
  }
  return 0;
}

struct Yuv {
  int y, u, v;
};
Yuv bt601(const std::array<uint8_t, 3>& rgb) {
  double r = rgb[0], g = rgb[1], b = rgb[2];
  return {static_cast<int>(std::lround(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255)),
          static_cast<int>(std::lround(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255)),
          static_cast<int>(std::lround(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255))};
}

// The Y, U and V of pixel (x, y) of one frame.
using Sampler = Yuv (*)(const uint8_t* frame, uint32_t width, uint32_t height, uint32_t x, uint32_t y);
Yuv sampleYuyv(const uint8_t* f, uint32_t w, uint32_t, uint32_t x, uint32_t y) {
  const uint8_t* pair = f + (size_t{y} * w + (x & ~1u)) * 2;
  return {pair[(x & 1) * 2], pair[1], pair[3]};
}
Yuv sampleI420(const uint8_t* f, uint32_t w, uint32_t h, uint32_t x, uint32_t y) {
  size_t chroma = size_t{y / 2} * (w / 2) + x / 2;
  return {f[size_t{y} * w + x], f[size_t{w} * h + chroma], f[size_t{w} * h + size_t{w} * h / 4 + chroma]};
}
Yuv sampleNv12(const uint8_t* f, uint32_t w, uint32_t h, uint32_t x, uint32_t y) {
  size_t pair = size_t{w} * h + size_t{y / 2} * w + (x & ~1u);
  return {f[size_t{y} * w + x], f[pair], f[pair + 1]};
}

bool near(const Yuv& a, const Yuv& b, int tolerance) {
  return std::abs(a.y - b.y) <= tolerance && std::abs(a.u - b.u) <= tolerance && std::abs(a.v - b.v) <= tolerance;
}

int check(std::string_view format, uint32_t width, uint32_t height, const char* path, long minBars) {
  Sampler sample = nullptr;
  size_t frameBytes = 0;
  if (format == "YUYV") sample = sampleYuyv, frameBytes = size_t{width} * height * 2;
  if (format == "I420") sample = sampleI420, frameBytes = size_t{width} * height * 3 / 2;
  if (format == "NV12") sample = sampleNv12, frameBytes = size_t{width} * height * 3 / 2;
  if (!sample || width % kBars != 0 || width % 2 != 0 || height % 2 != 0) return usage();
  std::ifstream file(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (bytes.size() % frameBytes != 0) {
    std::fprintf(stderr, "vmcheck: %s holds %zu bytes, not whole %s frames of %zu\n", path, bytes.size(),
                 std::string(format).c_str(), frameBytes);
    return 1;
  }
  std::array<Yuv, kBars> expected{};
  for (int bar = 0; bar < kBars; ++bar) expected[static_cast<size_t>(bar)] = bt601(kBarColours[static_cast<size_t>(bar)]);
  long frames = static_cast<long>(bytes.size() / frameBytes), barFrames = 0, uniformFrames = 0;
  for (long index = 0; index < frames; ++index) {
    const uint8_t* frame = bytes.data() + static_cast<size_t>(index) * frameBytes;
    bool isBars = true, isUniform = true;
    Yuv first = sample(frame, width, height, 0, 0);
    std::string firstMismatch;
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        Yuv got = sample(frame, width, height, x, y);
        const Yuv& want = expected[x / (width / kBars)];
        if (isBars && !near(got, want, kTolerance)) {
          isBars = false;
          char text[160];
          std::snprintf(text, sizeof text, "at %u,%u Y %d U %d V %d where the bars have %d %d %d", x, y, got.y, got.u,
                        got.v, want.y, want.u, want.v);
          firstMismatch = text;
        }
        isUniform = isUniform && near(got, first, 2);
      }
      if (!isBars && !isUniform) break;
    }
    if (isBars) {
      ++barFrames;
    } else if (isUniform) {
      ++uniformFrames;
    } else {
      std::fprintf(stderr, "vmcheck: frame %ld of %s is neither the bars nor one colour: %s\n", index, path,
                   firstMismatch.c_str());
      return 1;
    }
  }
  std::printf("vmcheck: %s: %ld %s frames, %ld the bars, %ld one colour\n", path, frames,
              std::string(format).c_str(), barFrames, uniformFrames);
  if (barFrames < minBars) {
    std::fprintf(stderr, "vmcheck: %s: %ld frames of the bars, wanted at least %ld\n", path, barFrames, minBars);
    return 1;
  }
  return 0;
}

struct Caps {
  bool capture = false;
  bool output = false;
};

// Opens `device` and asks what it shows; -1 (having said why) when either fails.
int openAndQuery(const char* device, Caps& caps) {
  int fd = ::open(device, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "vmcheck: open %s: %s\n", device, std::strerror(errno));
    return -1;
  }
  v4l2_capability capability{};
  if (ioctl(fd, VIDIOC_QUERYCAP, &capability) < 0) {
    std::fprintf(stderr, "vmcheck: VIDIOC_QUERYCAP %s: %s\n", device, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  // Chromium reads `capabilities`; others read `device_caps`: both must agree.
  for (uint32_t bits : {capability.capabilities, capability.device_caps}) {
    caps.capture = caps.capture || (bits & V4L2_CAP_VIDEO_CAPTURE);
    caps.output = caps.output || (bits & V4L2_CAP_VIDEO_OUTPUT);
  }
  return fd;
}

int state(const char* device) {
  Caps caps;
  int fd = openAndQuery(device, caps);
  if (fd < 0) return 1;
  ::close(fd);
  std::puts(caps.capture && caps.output ? "both" : caps.capture ? "capture" : caps.output ? "output" : "neither");
  return 0;
}

int listed(const char* device) {
  Caps caps;
  int fd = openAndQuery(device, caps);
  if (fd < 0) return 1;
  std::string missing;
  if (!caps.capture) missing += " no capture;";
  if (caps.output) missing += " shows output too;";
  // What Chromium's V4L2 capture reads.
  constexpr uint32_t kRead[] = {V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_RGB24,
                                V4L2_PIX_FMT_MJPEG};
  std::string formats;
  bool readable = false, discrete = true;
  for (uint32_t index = 0; caps.capture; ++index) {
    v4l2_fmtdesc description{};
    description.index = index;
    description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (ioctl(fd, VIDIOC_ENUM_FMT, &description) < 0) break;
    char name[5] = {};
    std::memcpy(name, &description.pixelformat, 4);
    formats += std::string(formats.empty() ? "" : ",") + name;
    bool known = false;
    for (uint32_t format : kRead) known = known || format == description.pixelformat;
    if (!known) continue;
    readable = true;
    v4l2_frmsizeenum size{};
    size.index = 0;
    size.pixel_format = description.pixelformat;
    if (ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) < 0 || size.type != V4L2_FRMSIZE_TYPE_DISCRETE) discrete = false;
  }
  ::close(fd);
  if (caps.capture && !readable) missing += " no format Chromium reads (" + formats + ");";
  if (caps.capture && readable && !discrete) missing += " frame sizes not discrete;";
  if (!missing.empty()) {
    std::fprintf(stderr, "vmcheck: %s would not be listed:%s\n", device, missing.c_str());
    return 1;
  }
  std::printf("vmcheck: %s is listed: capture only, %s, discrete sizes\n", device, formats.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "bars" && argc == 4) return bars(std::atol(argv[2]), std::atof(argv[3]));
  if (command == "check" && argc == 7) {
    return check(argv[2], static_cast<uint32_t>(std::atol(argv[3])), static_cast<uint32_t>(std::atol(argv[4])),
                 argv[5], std::atol(argv[6]));
  }
  if (command == "state" && argc == 3) return state(argv[2]);
  if (command == "listed" && argc == 3) return listed(argv[2]);
  return usage();
}
