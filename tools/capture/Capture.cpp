#include "tools/capture/Capture.h"

#include <libyuv/convert.h>
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Constants.h"
#include "platform/cmio/CMIOHardware.h"
#include "platform/coremedia/CoreMedia.h"
#include "common/Discovery.h"
#include "tools/capture/FrameStats.h"

namespace orvanta::capture {
namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

File openOutput(const std::string& path) {
  File file(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!file) std::fprintf(stderr, "orvanta-capture: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
  return file;
}

// Whether a file can be made at `path`: tried with the name the PNG writer uses first.
bool canWrite(const std::string& path) {
  std::string probe = path + ".part";
  std::FILE* file = std::fopen(probe.c_str(), "wb");
  if (!file) {
    std::fprintf(stderr, "orvanta-capture: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  std::fclose(file);
  std::remove(probe.c_str());
  return true;
}

bool isPlaceholder(const std::vector<uint8_t>& bgra) {
  for (size_t i = 0; i < bgra.size(); i += 4) {
    if (bgra[i] != 32 || bgra[i + 1] != 32 || bgra[i + 2] != 32 || bgra[i + 3] != 255) return false;
  }
  return !bgra.empty();
}

// Wakes the capture loop whenever the system enqueued a frame.
struct Signal {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t generation = 0;
};

void altered(CMIOStreamID, void*, void* refCon) {
  auto* signal = static_cast<Signal*>(refCon);
  std::lock_guard lock(signal->mutex);
  ++signal->generation;
  signal->changed.notify_all();
}

// The frame's 1280 x 720 BGRA rows, tightly packed.
std::vector<uint8_t> packed(CVPixelBufferRef pixel) {
  size_t row = frameWidth * bytesPerPixel;
  std::vector<uint8_t> bytes(row * frameHeight);
  CVPixelBufferLockBaseAddress(pixel, kCVPixelBufferLock_ReadOnly);
  auto* base = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(pixel));
  size_t stride = CVPixelBufferGetBytesPerRow(pixel);
  for (size_t y = 0; y < frameHeight; ++y) std::memcpy(bytes.data() + y * row, base + y * stride, row);
  CVPixelBufferUnlockBaseAddress(pixel, kCVPixelBufferLock_ReadOnly);
  return bytes;
}

// Runs `use` with the frame's locked rows (base address and bytes per row).
template <class Use>
auto withRows(CVPixelBufferRef pixel, Use use) {
  CVPixelBufferLockBaseAddress(pixel, kCVPixelBufferLock_ReadOnly);
  auto result = use(static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(pixel)), CVPixelBufferGetBytesPerRow(pixel));
  CVPixelBufferUnlockBaseAddress(pixel, kCVPixelBufferLock_ReadOnly);
  return result;
}

// The producer's stamp: RGBA bytes 0..7 came through as B,G,R,A per pixel.
uint64_t stampOf(const uint8_t* bgra) {
  uint8_t rgba[8];
  for (int pixel = 0; pixel < 2; ++pixel) {
    rgba[pixel * 4 + 0] = bgra[static_cast<size_t>(pixel * 4 + 2)];
    rgba[pixel * 4 + 1] = bgra[static_cast<size_t>(pixel * 4 + 1)];
    rgba[pixel * 4 + 2] = bgra[static_cast<size_t>(pixel * 4 + 0)];
    rgba[pixel * 4 + 3] = bgra[static_cast<size_t>(pixel * 4 + 3)];
  }
  uint64_t stamp = 0;
  for (int i = 7; i >= 0; --i) stamp = stamp << 8 | rgba[i];
  return stamp;
}

bool writePNG(const std::string& path, const std::vector<uint8_t>& bgra) {
  std::vector<uint8_t> rgba(bgra.size());
  for (size_t i = 0; i < bgra.size(); i += 4) {
    rgba[i] = bgra[i + 2];
    rgba[i + 1] = bgra[i + 1];
    rgba[i + 2] = bgra[i];
    rgba[i + 3] = bgra[i + 3];
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = frameWidth;
  image.height = frameHeight;
  image.format = PNG_FORMAT_RGBA;
  image.flags = PNG_IMAGE_FLAG_FAST;  // snapshots are taken while frames arrive
  std::string temporary = path + ".part";
  bool written = png_image_write_to_file(&image, temporary.c_str(), 0, rgba.data(), 0, nullptr) != 0;
  // Readers of the snapshot never see a half-written file.
  return written && std::rename(temporary.c_str(), path.c_str()) == 0;
}

// The rows as they are mapped, without a copy.
bool writeRaw(std::FILE* out, const uint8_t* base, size_t stride) {
  size_t row = frameWidth * bytesPerPixel;
  for (size_t y = 0; y < frameHeight; ++y) {
    if (std::fwrite(base + y * stride, 1, row, out) != row) return false;
  }
  return true;
}

bool writeY4MFrame(std::FILE* out, const uint8_t* base, size_t stride) {
  constexpr int w = frameWidth, h = frameHeight;
  static std::vector<uint8_t> planes(static_cast<size_t>(w * h * 3 / 2));
  uint8_t* y = planes.data();
  uint8_t* u = y + w * h;
  uint8_t* v = u + w * h / 4;
  // libyuv's ARGB is B, G, R, A in memory: our frames exactly.
  libyuv::ARGBToI420(base, static_cast<int>(stride), y, w, u, w / 2, v, w / 2, w, h);
  return std::fputs("FRAME\n", out) >= 0 && std::fwrite(planes.data(), 1, planes.size(), out) == planes.size() &&
         std::fflush(out) == 0;
}

}  // namespace

int run(const Options& options, const std::atomic<bool>& stop) {
  bool videoOnStdout = options.y4m == "-";
  std::FILE* report = videoOnStdout ? stderr : stdout;

  // Outputs are checked before any frame is read, so a bad path fails at once, named.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> raw(nullptr, std::fclose);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> y4m(nullptr, std::fclose);
  if (!options.raw.empty() && !(raw = openOutput(options.raw))) return 1;
  if (!options.y4m.empty() && !videoOnStdout && !(y4m = openOutput(options.y4m))) return 1;
  if (!options.png.empty() && !canWrite(options.png)) return 1;
  std::FILE* video = videoOnStdout ? stdout : y4m.get();

  CMIODeviceID device = deviceWithUID(options.device.c_str());
  if (!device) {
    std::fprintf(stderr, "orvanta-capture: no camera device with UID %s\n", options.device.c_str());
    return 2;
  }
  CMIOStreamID source = findSourceStream(device);
  if (!source) {
    std::fprintf(stderr, "orvanta-capture: the device has no stream to read\n");
    return 2;
  }
  Signal signal;
  CMSimpleQueueRef queue = nullptr;
  if (CMIOStreamCopyBufferQueue(source, altered, &signal, &queue) != 0 || CMIODeviceStartStream(device, source) != 0) {
    std::fprintf(stderr, "orvanta-capture: cannot start the camera's stream\n");
    if (queue) CFRelease(queue);
    return 3;
  }

  if (video) std::fputs("YUV4MPEG2 W1280 H720 F30:1 Ip A1:1 C420jpeg\n", video);

  auto seconds = [](double value) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value)); };
  auto started = Clock::now();
  auto deadline = started + seconds(options.timeout);
  auto end = options.duration > 0 ? started + seconds(options.duration) : Clock::time_point::max();
  auto nextPng = options.pngEvery > 0 ? started + seconds(options.pngEvery) : Clock::time_point::max();
  auto nextReport = options.reportEvery > 0 ? started + seconds(options.reportEvery) : Clock::time_point::max();
  long reportFrames = 0;
  double reportLatencySumMs = 0;
  long reportLatencyCount = 0;
  uint64_t reportLost = 0;
  long received = 0;
  FrameStats stats;
  Ref<CVPixelBuffer> last;  // the newest full frame, held (not copied) for snapshots
  bool outputFailed = false;
  uint64_t lastStamp = 0;
  bool timedOut = false;
  bool lostDevice = false;
  auto lastArrival = started;
  long long outageMs = 0;  // how long no frame had come when the device was found lost
  std::future<bool> snapshot;
  while ((options.frames == 0 || received < options.frames) && !outputFailed && !stop) {
    auto now = Clock::now();
    if (now >= end) break;
    if (now >= nextReport) {
      double interval = options.reportEvery;
      uint64_t lostNow = CMIOStreamGetDroppedSampleCount(source);
      nlohmann::json status = {{"fps", static_cast<double>(reportFrames) / interval},
                               {"received", received},
                               {"lost", lostNow - reportLost}};
      if (options.stamped) status["latencyMs"] = reportLatencyCount ? reportLatencySumMs / static_cast<double>(reportLatencyCount) : 0.0;
      std::fprintf(report, "%s\n", status.dump().c_str());
      std::fflush(report);
      reportFrames = 0;
      reportLatencySumMs = 0;
      reportLatencyCount = 0;
      reportLost = lostNow;
      nextReport += seconds(interval);
    }
    if (now >= nextPng) {
      // Encoding takes longer than a frame: it runs beside the loop.
      if (last && (!snapshot.valid() || snapshot.wait_for(std::chrono::seconds(0)) == std::future_status::ready)) {
        if (snapshot.valid() && !snapshot.get()) outputFailed = true;
        snapshot = std::async(std::launch::async, [path = options.png, frame = packed(last.get())] {
          return writePNG(path, frame);
        });
      }
      nextPng += seconds(options.pngEvery);
    }
    auto* sample = static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(queue)));
    if (!sample) {
      std::unique_lock lock(signal.mutex);
      uint64_t seen = signal.generation;
      // Wake at least every 100 ms for reports, snapshots and signals.
      auto wake = std::min({deadline, end, nextPng, nextReport, Clock::now() + std::chrono::milliseconds(100)});
      if (CMSimpleQueueGetCount(queue) == 0) signal.changed.wait_until(lock, wake, [&] { return signal.generation != seen; });
      lock.unlock();
      // A restarted camera comes back by itself; one that stays away ends the capture.
      if (deviceLost(device)) {
        lostDevice = true;
        outageMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastArrival).count();
        break;
      }
      if (Clock::now() >= deadline) {
        timedOut = true;
        break;
      }
      continue;
    }
    ++reportFrames;
    auto arrivedAt = Clock::now();
    lastArrival = arrivedAt;
    CMTime arrival = CMClockGetTime(CMClockGetHostTimeClock());
    double ageMs = (CMTimeGetSeconds(arrival) - CMTimeGetSeconds(CMSampleBufferGetPresentationTimeStamp(sample))) * 1000.0;
    std::optional<double> latencyMs;
    ++received;
    CVPixelBufferRef pixel = CMSampleBufferGetImageBuffer(sample);
    if (pixel && CVPixelBufferGetWidth(pixel) == frameWidth &&
        CVPixelBufferGetHeight(pixel) == frameHeight) {
      last = Ref<CVPixelBuffer>::retain(pixel);
      if (options.stamped) {
        uint64_t stamp = withRows(pixel, [](const uint8_t* base, size_t) { return stampOf(base); });
        auto nowNanos = static_cast<uint64_t>(arrival.value);
        if (stamp != lastStamp && stamp != 0 && stamp <= nowNanos) {
          double latency = static_cast<double>(nowNanos - stamp) / 1e6;
          latencyMs = latency;
          reportLatencySumMs += latency;
          ++reportLatencyCount;
        }
        lastStamp = stamp;
      }
      if (raw && !withRows(pixel, [&](const uint8_t* base, size_t stride) { return writeRaw(raw.get(), base, stride); })) {
        outputFailed = true;
      }
      if (video && !withRows(pixel, [&](const uint8_t* base, size_t stride) { return writeY4MFrame(video, base, stride); })) {
        outputFailed = true;
      }
    }
    stats.arrived(arrivedAt, ageMs, latencyMs);
    CFRelease(sample);
  }
  if (snapshot.valid() && !snapshot.get()) outputFailed = true;
  CMIODeviceStopStream(device, source);
  uint64_t lost = CMIOStreamGetDroppedSampleCount(source);
  CFRelease(queue);
  std::vector<uint8_t> lastFrame = last ? packed(last.get()) : std::vector<uint8_t>();
  last.reset();
  if (!options.png.empty() && !lastFrame.empty() && !writePNG(options.png, lastFrame)) outputFailed = true;

  nlohmann::json summary = stats.summary(options.stamped);
  summary["lost"] = lost;
  if (!lastFrame.empty()) summary["lastFramePlaceholder"] = isPlaceholder(lastFrame);
  if (lostDevice) {
    summary["deviceLost"] = true;
    summary["outageMs"] = outageMs;
  }
  std::fprintf(report, "%s\n", summary.dump().c_str());
  if (outputFailed) {
    std::fprintf(stderr, "orvanta-capture: writing the output failed\n");
    return 1;
  }
  if (lostDevice) {
    std::fprintf(stderr, "orvanta-capture: the camera device went away\n");
    return 3;
  }
  if (timedOut && options.frames > 0 && received < options.frames) {
    std::fprintf(stderr, "orvanta-capture: timed out after %ld of %ld frames\n", received, options.frames);
    return 3;
  }
  return 0;
}

}  // namespace orvanta::capture
