#include "platform/camerasystem/v4l2/LoopbackOutlet.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/camerasystem/host/FramePort.h"
#include "platform/camerasystem/host/SourceStreams.h"
#include "platform/camerasystem/host/VideoLayouts.h"
#include "platform/corevideo/CoreVideo.h"
#include "platform/os/Log.h"
#include "platform/os/os.h"
#include "platform/camerasystem/v4l2/DeviceReaders.h"
#include "platform/camerasystem/v4l2/LoopbackDevice.h"

namespace v4l2 {
namespace {

constexpr std::string_view kLogName = "V4L2 outlet";
constexpr int kRetryMillis = 2000;
// While nobody reads, the last frame is queued again this often, so that a
// reader the count missed (another user's, opened before the watch) gets a
// frame now and then instead of waiting for ever.
constexpr int kRestingRepeatMillis = 1000;
// How long the camera runs on after the last reader closed: an application
// that lists cameras opens each device for a moment.
constexpr uint64_t kRestAfterNanos = 3'000'000'000;

// The configured device, if any.
std::optional<std::string> configuredDevice() {
  const char* path = std::getenv("ORVANTA_V4L2_DEVICE");
  if (!path || !*path) return std::nullopt;
  return std::string(path);
}

// The format ORVANTA_V4L2_FORMAT names, if any; a name that is none of
// ours is said once and the default order is used.
std::optional<OSType> configuredFormat() {
  const char* name = std::getenv("ORVANTA_V4L2_FORMAT");
  if (!name || !*name) return std::nullopt;
  std::optional<OSType> format = formatNamed(name);
  if (!format) {
    os::logNotice(kLogName, "ORVANTA_V4L2_FORMAT: \"" + std::string(name) +
                                "\" is not one of YUYV, I420, NV12, BGRx; takes the first the device keeps");
  }
  return format;
}

}  // namespace

struct LoopbackOutlet::State {
  Ref<cmio::ProviderHost> host;
  std::optional<std::string> configured;
  std::optional<OSType> format;
  Ref<cmio::FramePort> port;
  os::UniqueFd stop;   // eventfd: readable once the outlet ends
  os::UniqueFd epoll;  // the port's wake-up, `stop`, and the readers' watch
  std::thread thread;

  // Outlet thread only.
  Ref<CMIOExtensionStream> stream;
  uint32_t width = 0;
  uint32_t height = 0;
  Ref<CMIOExtensionClient> client;  // while the camera runs for the device
  std::unique_ptr<LoopbackDevice> device;
  std::unique_ptr<DeviceReaders> readers;  // null: not known, so the camera always runs
  uint64_t quietSince = 0;                 // when the last reader closed; 0 while someone reads
  std::string notRunning;  // why it stopped writing, said once; empty while it writes

  struct Woken {
    bool stop = false;
    bool frame = false;
    bool readers = false;
  };

  void run();
  bool findStream();
  void openDevice();
  void closeDevice();
  bool startCamera();
  void stopCamera();
  void says(const std::string& reason);
  void writeFrame();
  // Waits for a frame, a reader, the end, or the timeout (nothing woken).
  Woken wait(int timeoutMillis);
};

void LoopbackOutlet::State::says(const std::string& reason) {
  // One line for each time it stops, not one for each try after that.
  if (!notRunning.empty()) return;
  notRunning = reason;
  os::logNotice(kLogName, "not writing: " + reason + "; tries again every 2 s");
}

bool LoopbackOutlet::State::findStream() {
  // The first source stream of any device whose frames the outlet can take.
  return !cmio::forEachDevice(host->provider(), [&](CMIOExtensionDevice* camera) {
    cmio::forEachSourceStream(*host, camera, [&](CMIOExtensionStream* candidate,
                                                 const std::optional<cmio::ProviderHost::Picture>& picture) {
      if (!picture || !cmio::sendsConvertibleFrames(*picture)) return true;
      stream = Ref<CMIOExtensionStream>::retain(candidate);
      width = picture->width;
      height = picture->height;
      return false;
    });
    return !stream;
  });
}

void LoopbackOutlet::State::openDevice() {
  std::optional<std::string> path = configured ? configured : findDeviceLabelled(kCardLabel);
  if (!path) {
    says("no video device is labelled \"" + std::string(kCardLabel) + "\" any more");
    return;
  }
  auto opened = LoopbackDevice::open(*path, width, height, format);
  if (!opened) {
    says(opened.error().describe());
    return;
  }
  device = std::move(opened.value());
  auto watched = DeviceReaders::watch(*path);
  std::string unwatched = watched ? "" : watched.error().describe();
  if (watched) {
    readers = std::move(watched.value());
    if (os::Status added = os::watchDescriptor(epoll.get(), EPOLL_CTL_ADD, readers->fd(), EPOLLIN,
                                               "for the readers' watch");
        !added) {
      unwatched = added.error().describe();
      readers.reset();
    }
  }
  if (!readers) {
    os::logInfo(kLogName, "cannot tell who reads " + *path + " (" + unwatched +
                              "); the camera runs while the device is open");
  }
  quietSince = os::monotonicNanos();
  notRunning.clear();
  os::logInfo(kLogName, "writes the camera to " + device->path() + " as " + std::to_string(device->layout().width) +
                            "x" + std::to_string(device->layout().height) + " " + nameOf(device->layout().format));
}

bool LoopbackOutlet::State::startCamera() {
  cmio::SourceClient started = cmio::startSourceClient(*host, port, stream.get());
  client = std::move(started.client);
  if (client) {
    if (readers) os::logInfo(kLogName, "someone reads " + device->path() + ": the camera runs for it");
    return true;
  }
  says("the camera's stream did not start (status " + std::to_string(started.status) + ")");
  return false;
}

void LoopbackOutlet::State::stopCamera() { cmio::stopSourceClient(*host, client, *port); }

void LoopbackOutlet::State::closeDevice() {
  stopCamera();
  readers.reset();  // closing it takes it out of the epoll set
  device.reset();
}

LoopbackOutlet::State::Woken LoopbackOutlet::State::wait(int timeoutMillis) {
  epoll_event events[3];
  Woken woken;
  int ready = os::retryInterrupted([&] { return os::calls().epollWait(epoll.get(), events, 3, timeoutMillis); });
  for (int i = 0; i < ready; ++i) {
    int fd = events[i].data.fd;
    woken.stop = woken.stop || fd == stop.get();
    woken.frame = woken.frame || fd == port->wakeFd();
    woken.readers = woken.readers || (readers && fd == readers->fd());
  }
  return woken;
}

void LoopbackOutlet::State::writeFrame() {
  port->clearWake();
  Ref<CMSampleBuffer> sample = Ref<CMSampleBuffer>::adopt(port->take());
  if (!sample) return;
  CVPixelBufferRef pixel = CMSampleBufferGetImageBuffer(sample.get());
  if (!pixel || CVPixelBufferGetWidth(pixel) != width || CVPixelBufferGetHeight(pixel) != height ||
      CVPixelBufferGetPixelFormatType(pixel) != cmio::kSourceFormat ||
      CVPixelBufferLockBaseAddress(pixel, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) {
    return;
  }
  os::Status written = device->write(static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(pixel)),
                                     CVPixelBufferGetBytesPerRow(pixel));
  CVPixelBufferUnlockBaseAddress(pixel, kCVPixelBufferLock_ReadOnly);
  if (!written) {
    std::string path = device->path();
    closeDevice();
    says(written.error().code == ENODEV ? path + " went away" : written.error().describe());
  }
}

void LoopbackOutlet::State::run() {
  if (!findStream()) {
    os::logNotice(kLogName, "not writing: the camera has no source stream of BGRA frames");
    return;
  }
  for (;;) {
    if (!device) {
      openDevice();
      if (!device) {
        if (wait(kRetryMillis).stop) break;
        continue;
      }
    }
    // The camera runs while anyone may read the device, and rests a moment
    // after the last one closed; the device streams throughout, so
    // applications list it either way.
    uint64_t now = os::monotonicNanos();
    bool read = !readers || readers->any();
    if (read) {
      quietSince = 0;
    } else if (quietSince == 0) {
      quietSince = now;
    }
    uint64_t quiet = read ? 0 : os::nanosSince(quietSince, now);
    if (read && !client) {
      if (!startCamera()) {
        closeDevice();
        if (wait(kRetryMillis).stop) break;
        continue;
      }
    } else if (client && quiet >= kRestAfterNanos) {
      stopCamera();
      os::logInfo(kLogName, "nobody reads " + device->path() + ": the camera rests; the device stays listed");
    }
    int timeout = !client ? kRestingRepeatMillis
                  : read  ? -1
                          : static_cast<int>((kRestAfterNanos - quiet) / 1'000'000) + 1;
    Woken woken = wait(timeout);
    if (woken.stop) break;
    if (woken.readers) readers->refresh();
    if (woken.frame) writeFrame();
    if (!woken.frame && !woken.readers && !client && device) {
      if (os::Status repeated = device->repeat(); !repeated) {
        std::string path = device->path();
        closeDevice();
        says(repeated.error().code == ENODEV ? path + " went away" : repeated.error().describe());
      }
    }
  }
  closeDevice();
}

std::unique_ptr<LoopbackOutlet> LoopbackOutlet::start(Ref<cmio::ProviderHost> host) {
  if (!host) return nullptr;
  auto state = std::make_unique<State>();
  state->configured = configuredDevice();
  state->format = configuredFormat();
  if (!state->configured && !findDeviceLabelled(kCardLabel)) {
    os::logInfo(kLogName, "not started: ORVANTA_V4L2_DEVICE is not set and no video device is labelled \"" +
                              std::string(kCardLabel) + "\"");
    return nullptr;
  }
  state->host = std::move(host);
  state->port = cmio::FramePort::make();
  const os::Calls& calls = os::calls();
  state->stop = os::UniqueFd(calls.eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  state->epoll = os::UniqueFd(calls.epollCreate1(EPOLL_CLOEXEC));
  bool ready = state->port && state->stop && state->epoll;
  int failure = ready ? 0 : errno;
  for (int fd : {state->port ? state->port->wakeFd() : -1, state->stop.get()}) {
    if (!ready) break;
    os::Status watched = os::watchDescriptor(state->epoll.get(), EPOLL_CTL_ADD, fd, EPOLLIN, "for the V4L2 outlet");
    ready = watched.ok();
    if (!ready) failure = watched.error().code;
  }
  if (!ready) {
    os::logNotice(kLogName, os::Error{failure, "eventfd", "for the V4L2 outlet"}.describe() + "; not started");
    return nullptr;
  }
  // Looking at the camera's formats waits for its client queue, which the
  // caller may be on: that happens on the outlet's thread.
  state->thread = std::thread([raw = state.get()] { raw->run(); });
  return std::unique_ptr<LoopbackOutlet>(new LoopbackOutlet(std::move(state)));
}

LoopbackOutlet::LoopbackOutlet(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::string_view LoopbackOutlet::name() const { return kLogName; }

LoopbackOutlet::~LoopbackOutlet() {
  uint64_t one = 1;
  if (os::calls().write(state_->stop.get(), &one, sizeof one) != sizeof one) {
    os::logNotice(kLogName, os::lastError("write", "the outlet's stop").describe());
  }
  state_->thread.join();
}

}  // namespace v4l2
