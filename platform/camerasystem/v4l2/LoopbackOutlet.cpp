#include "platform/camerasystem/v4l2/LoopbackOutlet.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/corevideo/CoreVideo.h"
#include "platform/os/Log.h"
#include "platform/os/os.h"
#include "platform/camerasystem/pipewire/FramePort.h"
#include "platform/camerasystem/v4l2/LoopbackDevice.h"

namespace v4l2 {
namespace {

constexpr std::string_view kLogName = "V4L2 outlet";
constexpr int kRetryMillis = 2000;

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
  Ref<pipewire::FramePort> port;
  os::UniqueFd stop;   // eventfd: readable once the outlet ends
  os::UniqueFd epoll;  // the port's wake-up and `stop`
  std::thread thread;

  // Outlet thread only.
  Ref<CMIOExtensionStream> stream;
  uint32_t width = 0;
  uint32_t height = 0;
  Ref<CMIOExtensionClient> client;
  std::unique_ptr<LoopbackDevice> device;
  std::string notRunning;  // why it stopped writing, said once; empty while it writes

  void run();
  bool findStream();
  void openDevice();
  void closeDevice();
  void says(const std::string& reason);
  // Waits for a frame or the end; false at the end.
  bool wait(int timeoutMillis);
};

void LoopbackOutlet::State::says(const std::string& reason) {
  // One line for each time it stops, not one for each try after that.
  if (!notRunning.empty()) return;
  notRunning = reason;
  os::logNotice(kLogName, "not writing: " + reason + "; tries again every 2 s");
}

bool LoopbackOutlet::State::findStream() {
  Ref<NSArray> devices = host->provider()->devices();
  for (const auto& object : devices->objects()) {
    auto* cameraDevice = static_cast<CMIOExtensionDevice*>(object.get());
    Ref<NSArray> streams = cameraDevice->streams();
    for (const auto& streamObject : streams->objects()) {
      auto* candidate = static_cast<CMIOExtensionStream*>(streamObject.get());
      if (candidate->direction() != CMIOExtensionStreamDirectionSource) continue;
      std::optional<cmio::ProviderHost::Picture> picture = host->streamPicture(candidate);
      if (!picture || picture->pixelFormat != pipewire::kSourceFormat || picture->width == 0 || picture->height == 0) {
        continue;
      }
      stream = Ref<CMIOExtensionStream>::retain(candidate);
      width = picture->width;
      height = picture->height;
      return true;
    }
  }
  return false;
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
  client = host->connectClient(port, ::getpid(), nullptr);
  OSStatus status = client ? host->startStream(client.get(), stream.get()) : kCMIOHardwareUnspecifiedError;
  if (status != kCMIOHardwareNoError) {
    if (client) host->disconnectClient(client.get());
    client = nullptr;
    says("the camera's stream did not start (status " + std::to_string(status) + ")");
    return;
  }
  device = std::move(opened.value());
  notRunning.clear();
  os::logInfo(kLogName, "writes the camera to " + device->path() + " as " + std::to_string(device->layout().width) +
                            "x" + std::to_string(device->layout().height) + " " + nameOf(device->layout().format));
}

void LoopbackOutlet::State::closeDevice() {
  if (client) {
    host->disconnectClient(client.get());  // stops the stream this client started
    client = nullptr;
  }
  port->clear();
  device.reset();
}

bool LoopbackOutlet::State::wait(int timeoutMillis) {
  epoll_event events[2];
  int ready = os::retryInterrupted([&] { return os::calls().epollWait(epoll.get(), events, 2, timeoutMillis); });
  for (int i = 0; i < ready; ++i) {
    if (events[i].data.fd == stop.get()) return false;
  }
  return true;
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
        if (!wait(kRetryMillis)) break;
        continue;
      }
    }
    if (!wait(-1)) break;
    port->clearWake();
    Ref<CMSampleBuffer> sample = Ref<CMSampleBuffer>::adopt(port->take());
    if (!sample) continue;
    CVPixelBufferRef pixel = CMSampleBufferGetImageBuffer(sample.get());
    if (!pixel || CVPixelBufferGetWidth(pixel) != width || CVPixelBufferGetHeight(pixel) != height ||
        CVPixelBufferGetPixelFormatType(pixel) != pipewire::kSourceFormat ||
        CVPixelBufferLockBaseAddress(pixel, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) {
      continue;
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
  state->port = pipewire::FramePort::make();
  const os::Calls& calls = os::calls();
  state->stop = os::UniqueFd(calls.eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  state->epoll = os::UniqueFd(calls.epollCreate1(EPOLL_CLOEXEC));
  bool ready = state->port && state->stop && state->epoll;
  for (int fd : {state->port ? state->port->wakeFd() : -1, state->stop.get()}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ready = ready && calls.epollCtl(state->epoll.get(), EPOLL_CTL_ADD, fd, &event) == 0;
  }
  if (!ready) {
    os::logNotice(kLogName, os::lastError("eventfd", "for the V4L2 outlet").describe() + "; not started");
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
