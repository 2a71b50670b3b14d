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
#include <thread>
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
  for (size_t i = 0; i < bgra.size(); i += bytesPerPixel) {
    if (std::memcmp(&bgra[i], placeholderBGRA.data(), placeholderBGRA.size()) != 0) return false;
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
  size_t row = frameRowBytes;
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
  for (size_t at = 0; at < sizeof rgba; at += bytesPerPixel) {
    rgba[at + 0] = bgra[at + 2];
    rgba[at + 1] = bgra[at + 1];
    rgba[at + 2] = bgra[at + 0];
    rgba[at + 3] = bgra[at + 3];
  }
  uint64_t stamp = 0;
  for (int i = 7; i >= 0; --i) stamp = stamp << 8 | rgba[i];
  return stamp;
}

bool writePNG(const std::string& path, const std::vector<uint8_t>& bgra) {
  std::vector<uint8_t> rgba(bgra.size());
  for (size_t i = 0; i < bgra.size(); i += bytesPerPixel) {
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
  size_t row = frameRowBytes;
  for (size_t y = 0; y < frameHeight; ++y) {
    if (std::fwrite(base + y * stride, 1, row, out) != row) return false;
  }
  return true;
}

bool writeY4MFrame(std::FILE* out, const uint8_t* base, size_t stride) {
  // Y4M's 4:2:0 planes one after the other, each row exactly its samples.
  constexpr const CVPixelFormatGeometry& i420 = *CVPixelFormatGetGeometry(kCVPixelFormatType_420YpCbCr8Planar);
  constexpr size_t lumaRow = i420.rowBytes(0, frameWidth), chromaRow = i420.rowBytes(1, frameWidth);
  constexpr size_t lumaBytes = lumaRow * i420.planeHeight(0, frameHeight);
  constexpr size_t chromaBytes = chromaRow * i420.planeHeight(1, frameHeight);
  static std::vector<uint8_t> planes(lumaBytes + 2 * chromaBytes);
  uint8_t* y = planes.data();
  uint8_t* u = y + lumaBytes;
  uint8_t* v = u + chromaBytes;
  // libyuv's ARGB is B, G, R, A in memory: our frames exactly.
  libyuv::ARGBToI420(base, static_cast<int>(stride), y, static_cast<int>(lumaRow), u, static_cast<int>(chromaRow), v,
                     static_cast<int>(chromaRow), static_cast<int>(frameWidth), static_cast<int>(frameHeight));
  return std::fputs("FRAME\n", out) >= 0 && std::fwrite(planes.data(), 1, planes.size(), out) == planes.size() &&
         std::fflush(out) == 0;
}

// Where a capture writes, opened and checked before any frame is read, so
// that a bad path fails at once, named.
struct Outputs {
  File raw{nullptr, std::fclose};
  File y4m{nullptr, std::fclose};
  std::FILE* video = nullptr;   // the Y4M stream: y4m's file or standard output
  std::FILE* report = stdout;   // status lines and the summary

  bool open(const Options& options) {
    bool videoOnStdout = options.y4m == "-";
    report = videoOnStdout ? stderr : stdout;
    if (!options.raw.empty() && !(raw = openOutput(options.raw))) return false;
    if (!options.y4m.empty() && !videoOnStdout && !(y4m = openOutput(options.y4m))) return false;
    if (!options.png.empty() && !canWrite(options.png)) return false;
    video = videoOnStdout ? stdout : y4m.get();
    return true;
  }
};

Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

// One run over the camera's source stream: the loop's state and its steps.
class Session {
 public:
  Session(const Options& options, Outputs& outputs) : options_(options), out_(outputs) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Finds the camera, waiting up to the timeout for one that is not there
  // yet (starting, or being restarted by its supervisor), and starts its
  // stream: 0, or the exit code (2 or 3).
  int start(const std::atomic<bool>& stop) {
    const auto giveUp = Clock::now() + seconds(options_.timeout);
    while (!(device_ = deviceWithUID(options_.device.c_str()))) {
      // A camera that serves but turned us away is busy, not missing.
      if (auto why = serviceRefusal()) {
        std::fprintf(stderr, "orvanta-capture: the camera service refused the connection: %s\n", why->c_str());
        return 3;
      }
      if (stop || Clock::now() >= giveUp) {
        std::fprintf(stderr, "orvanta-capture: no camera device with UID %s\n", options_.device.c_str());
        return 2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    source_ = findSourceStream(device_);
    if (!source_) {
      std::fprintf(stderr, "orvanta-capture: the device has no stream to read\n");
      return 2;
    }
    if (CMIOStreamCopyBufferQueue(source_, altered, &signal_, &queue_) != 0 ||
        CMIODeviceStartStream(device_, source_) != 0) {
      std::fprintf(stderr, "orvanta-capture: cannot start the camera's stream\n");
      if (queue_) CFRelease(queue_);
      return 3;
    }
    return 0;
  }

  // Reads until the frames, the duration or the patience run out, an output
  // fails, the device is lost or `stop` is set.
  void read(const std::atomic<bool>& stop) {
    if (out_.video) std::fputs("YUV4MPEG2 W1280 H720 F30:1 Ip A1:1 C420jpeg\n", out_.video);
    started_ = Clock::now();
    deadline_ = started_ + seconds(options_.timeout);
    end_ = options_.duration > 0 ? started_ + seconds(options_.duration) : Clock::time_point::max();
    nextPng_ = options_.pngEvery > 0 ? started_ + seconds(options_.pngEvery) : Clock::time_point::max();
    nextReport_ = options_.reportEvery > 0 ? started_ + seconds(options_.reportEvery) : Clock::time_point::max();
    lastArrival_ = started_;
    while ((options_.frames == 0 || received_ < options_.frames) && !outputFailed_ && !stop) {
      auto now = Clock::now();
      if (now >= end_) break;
      if (now >= nextReport_) reportInterval();
      if (now >= nextPng_) snapshot();
      auto* sample = static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(queue_)));
      if (!sample) {
        if (!waitForFrame()) break;
        continue;
      }
      take(sample);
      CFRelease(sample);
    }
  }

  // Stops the stream, writes the last snapshot and the summary: the exit code.
  int finish() {
    if (snapshot_.valid() && !snapshot_.get()) outputFailed_ = true;
    CMIODeviceStopStream(device_, source_);
    uint64_t lost = CMIOStreamGetDroppedSampleCount(source_);
    CFRelease(queue_);
    std::vector<uint8_t> lastFrame = last_ ? packed(last_.get()) : std::vector<uint8_t>();
    last_.reset();
    if (!options_.png.empty() && !lastFrame.empty() && !writePNG(options_.png, lastFrame)) outputFailed_ = true;

    nlohmann::json summary = stats_.summary(options_.stamped);
    summary["lost"] = lost;
    summary["reattached"] = CMIOHardwareGetReattachCount();
    if (!lastFrame.empty()) summary["lastFramePlaceholder"] = isPlaceholder(lastFrame);
    if (lostDevice_) {
      summary["deviceLost"] = true;
      summary["outageMs"] = outageMs_;
    }
    std::fprintf(out_.report, "%s\n", summary.dump().c_str());
    if (outputFailed_) {
      std::fprintf(stderr, "orvanta-capture: writing the output failed\n");
      return 1;
    }
    if (lostDevice_) {
      std::fprintf(stderr, "orvanta-capture: the camera device went away\n");
      return 3;
    }
    if (timedOut_ && options_.frames > 0 && received_ < options_.frames) {
      std::fprintf(stderr, "orvanta-capture: timed out after %ld of %ld frames\n", received_, options_.frames);
      return 3;
    }
    return 0;
  }

 private:
  // The status line of the interval that ended.
  void reportInterval() {
    double interval = options_.reportEvery;
    uint64_t lostNow = CMIOStreamGetDroppedSampleCount(source_);
    nlohmann::json status = {{"fps", static_cast<double>(interval_.frames) / interval},
                             {"received", received_},
                             {"lost", lostNow - interval_.lostBefore}};
    if (options_.stamped) {
      status["latencyMs"] =
          interval_.latencyCount ? interval_.latencySumMs / static_cast<double>(interval_.latencyCount) : 0.0;
    }
    std::fprintf(out_.report, "%s\n", status.dump().c_str());
    std::fflush(out_.report);
    interval_ = Interval{0, 0, 0, lostNow};
    nextReport_ += seconds(interval);
  }

  // Encoding takes longer than a frame: it runs beside the loop.
  void snapshot() {
    if (last_ && (!snapshot_.valid() || snapshot_.wait_for(std::chrono::seconds(0)) == std::future_status::ready)) {
      if (snapshot_.valid() && !snapshot_.get()) outputFailed_ = true;
      snapshot_ = std::async(std::launch::async, [path = options_.png, frame = packed(last_.get())] {
        return writePNG(path, frame);
      });
    }
    nextPng_ += seconds(options_.pngEvery);
  }

  // Waits for the next frame, or the next thing to do: false ends the run.
  bool waitForFrame() {
    std::unique_lock lock(signal_.mutex);
    uint64_t seen = signal_.generation;
    // Wake at least every 100 ms for reports, snapshots and signals.
    auto wake = std::min({deadline_, end_, nextPng_, nextReport_, Clock::now() + std::chrono::milliseconds(100)});
    if (CMSimpleQueueGetCount(queue_) == 0) {
      signal_.changed.wait_until(lock, wake, [&] { return signal_.generation != seen; });
    }
    lock.unlock();
    // A restarted camera comes back by itself; one that stays away ends the capture.
    if (deviceLost(device_)) {
      lostDevice_ = true;
      outageMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastArrival_).count();
      return false;
    }
    if (Clock::now() >= deadline_) {
      timedOut_ = true;
      return false;
    }
    return true;
  }

  // One frame: counted, measured and written to the outputs.
  void take(CMSampleBufferRef sample) {
    ++interval_.frames;
    auto arrivedAt = Clock::now();
    lastArrival_ = arrivedAt;
    CMTime arrival = CMClockGetTime(CMClockGetHostTimeClock());
    double ageMs =
        (CMTimeGetSeconds(arrival) - CMTimeGetSeconds(CMSampleBufferGetPresentationTimeStamp(sample))) * 1000.0;
    std::optional<double> latencyMs;
    ++received_;
    CVPixelBufferRef pixel = CMSampleBufferGetImageBuffer(sample);
    if (pixel && CVPixelBufferGetWidth(pixel) == frameWidth && CVPixelBufferGetHeight(pixel) == frameHeight) {
      last_ = Ref<CVPixelBuffer>::retain(pixel);
      if (options_.stamped) latencyMs = stampLatency(pixel, static_cast<uint64_t>(arrival.value));
      if (out_.raw &&
          !withRows(pixel, [&](const uint8_t* base, size_t stride) { return writeRaw(out_.raw.get(), base, stride); })) {
        outputFailed_ = true;
      }
      if (out_.video &&
          !withRows(pixel, [&](const uint8_t* base, size_t stride) { return writeY4MFrame(out_.video, base, stride); })) {
        outputFailed_ = true;
      }
    }
    stats_.arrived(arrivedAt, ageMs, latencyMs);
  }

  // The time from the producer's stamp to `nowNanos`, for a frame with a new stamp.
  std::optional<double> stampLatency(CVPixelBufferRef pixel, uint64_t nowNanos) {
    uint64_t stamp = withRows(pixel, [](const uint8_t* base, size_t) { return stampOf(base); });
    std::optional<double> latencyMs = stamps_.latencyMs(stamp, nowNanos);
    if (latencyMs) {
      interval_.latencySumMs += *latencyMs;
      ++interval_.latencyCount;
    }
    return latencyMs;
  }

  // What the current status interval saw.
  struct Interval {
    long frames = 0;
    double latencySumMs = 0;
    long latencyCount = 0;
    uint64_t lostBefore = 0;  // the stream's lost count when it began
  };

  const Options& options_;
  Outputs& out_;
  CMIODeviceID device_ = 0;
  CMIOStreamID source_ = 0;
  Signal signal_;
  CMSimpleQueueRef queue_ = nullptr;
  Clock::time_point started_, deadline_, end_, nextPng_, nextReport_, lastArrival_;
  Interval interval_;
  long received_ = 0;
  FrameStats stats_;
  Ref<CVPixelBuffer> last_;  // the newest full frame, held (not copied) for snapshots
  bool outputFailed_ = false;
  StampTimer stamps_;
  bool timedOut_ = false;
  bool lostDevice_ = false;
  long long outageMs_ = 0;  // how long no frame had come when the device was found lost
  std::future<bool> snapshot_;
};

}  // namespace

int run(const Options& options, const std::atomic<bool>& stop) {
  Outputs outputs;
  if (!outputs.open(options)) return 1;
  Session session(options, outputs);
  if (int failed = session.start(stop)) return failed;
  session.read(stop);
  return session.finish();
}

}  // namespace orvanta::capture
