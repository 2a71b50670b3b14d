#include "platform/cmio/Service.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/cmio/Leases.h"
#include "platform/cmio/Runtime.h"
#include "platform/cmio/StreamClients.h"
#include "platform/cmio/Wire.h"
#include "platform/os/Log.h"

namespace cmio {
namespace {

constexpr std::string_view kLogName = "camera service";

// Frames one reader may hold mapped at once; past this it is not keeping up
// and loses frames instead of pinning the provider's memory.
constexpr size_t kMaxLeasesPerClient = 8;
// What all readers together may hold beyond the one frame each always may.
constexpr size_t kMaxLeasesInAll = 24;

// A peer must greet within this, so a silent connection cannot hold a slot.
constexpr auto kHelloDeadline = std::chrono::seconds(2);

wire::UUIDBytes bytesOf(NSUUID* uuid) { return uuid->bytes(); }

// Row padding a producer may add beyond 4 bytes a pixel (alignment, extended pixels).
constexpr uint64_t kMaxRowPadding = 4096;

// The geometry of one of a sink stream's formats.
struct FrameShape {
  uint32_t width;
  uint32_t height;
  uint32_t pixelFormat;
};

std::vector<FrameShape> shapesOf(NSArray* formats) {
  std::vector<FrameShape> shapes;
  if (!formats) return shapes;
  for (const auto& object : formats->objects()) {
    auto* format = dynamic_cast<CMIOExtensionStreamFormat*>(object.get());
    if (!format || !format->formatDescription()) continue;
    CMVideoDimensions size = CMVideoFormatDescriptionGetDimensions(format->formatDescription());
    if (size.width <= 0 || size.height <= 0) continue;
    shapes.push_back({static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height),
                      CMFormatDescriptionGetMediaSubType(format->formatDescription())});
  }
  return shapes;
}

// Whether the frame is one of the stream's formats, with a row stride no
// larger than its pixels need plus padding: so a peer cannot make us map
// and pin more than a frame of the stream's size.
bool frameFits(const wire::Frame& frame, const std::vector<FrameShape>& shapes) {
  for (const FrameShape& shape : shapes) {
    if (frame.width != shape.width || frame.height != shape.height || frame.pixelFormat != shape.pixelFormat) continue;
    uint64_t pixels = uint64_t{frame.width} * 4;
    if (frame.bytesPerRow >= pixels && frame.bytesPerRow <= pixels + kMaxRowPadding) return true;
  }
  return false;
}

// One connected client, as the framework sees it.
class RemotePort final : public ClientPort {
 public:
  RemotePort(os::UniqueFd fd, pid_t pid, std::shared_ptr<LeaseBudget> budget)
      : fd_(std::move(fd)), pid_(pid), leases_(kMaxLeasesPerClient, std::move(budget)) {}

  int fd() const { return fd_.get(); }
  pid_t pid() const { return pid_; }
  LeaseTable& leases() { return leases_; }
  // The formats of each sink stream this client opened. Thread rule: the connection's thread only.
  std::map<wire::UUIDBytes, std::vector<FrameShape>>& sinkShapes() { return sinkShapes_; }

  void deliverSample(CMIOExtensionStream* stream, CMSampleBufferRef sample, uint32_t discontinuity,
                     uint64_t hostTime) override {
    CVPixelBufferRef pixel = CMSampleBufferGetImageBuffer(sample);
    uint64_t sequence = nextSequence_.fetch_add(1, std::memory_order_relaxed);
    if (!pixel) return;
    uint32_t lease = leases_.take(pixel);
    if (lease == 0) return;  // this reader holds too many frames: it loses this one
    wire::Sample message{bytesOf(stream->streamID()), lease, discontinuity, hostTime, sequence, *wire::frameOf(sample)};
    // Never block the camera queue: a reader that cannot take the frame now loses it.
    if (!wire::send(fd_.get(), message, CVPixelBufferGetSurfaceFdForLease(pixel), true)) leases_.giveBack(lease);
  }

  void scheduledOutputChanged(CMIOExtensionStream* stream, CMIOExtensionScheduledOutput* output) override {
    (void)wire::send(fd_.get(),
                     wire::ScheduledOutput{bytesOf(stream->streamID()), output->sequenceNumber(),
                                           output->hostTimeInNanoseconds()},
                     -1, true);
  }

  void requestSinkBuffer(CMIOExtensionStream* stream) override {
    // If this fails the connection is dying; its end answers the request.
    (void)wire::send(fd_.get(), wire::BufferRequest{bytesOf(stream->streamID())}, -1, true);
  }

 private:
  os::UniqueFd fd_;
  const pid_t pid_;
  std::atomic<uint64_t> nextSequence_{0};
  LeaseTable leases_;
  std::map<wire::UUIDBytes, std::vector<FrameShape>> sinkShapes_;
};

}  // namespace

struct Service::State {
  Ref<ProviderHost> host;
  runtime::Endpoint endpoint;
  os::UniqueFd listener;
  // Held so that, out of descriptors, a connection can still be taken and
  // told why it is refused instead of staying in the backlog.
  os::UniqueFd spareDescriptor;
  std::thread acceptor;
  std::mutex mutex;
  std::condition_variable idle;
  bool stopping = false;
  Limits limits;
  std::vector<Ref<RemotePort>> ports;  // live connections, each with its thread
  std::shared_ptr<LeaseBudget> leaseBudget = std::make_shared<LeaseBudget>(kMaxLeasesInAll);

  void accept();
  // Why a new connection from `pid` is not served; empty when it is. Under `mutex`.
  std::string refusalFor(pid_t pid) const;
  void takeWhileOutOfDescriptors();
  void serve(Ref<RemotePort> port, pid_t pid);
  // False ends the connection: the peer broke the protocol.
  bool handle(RemotePort* port, CMIOExtensionClient* client, wire::Message& message);
};

std::string Service::State::refusalFor(pid_t pid) const {
  if (ports.size() >= limits.connections) {
    return "too many connections (the camera service serves " + std::to_string(limits.connections) + ")";
  }
  auto fromPid = std::count_if(ports.begin(), ports.end(), [&](const Ref<RemotePort>& port) { return port->pid() == pid; });
  if (static_cast<size_t>(fromPid) >= limits.connectionsPerProcess) {
    return "too many connections from process " + std::to_string(pid) + " (at most " +
           std::to_string(limits.connectionsPerProcess) + ")";
  }
  return {};
}

// Out of descriptors: the spare one makes room to take the waiting peer and
// tell it so, then is taken back; without it the peer would wait in the
// backlog, and the listener would wake us again at once.
void Service::State::takeWhileOutOfDescriptors() {
  os::logRefusal(kLogName, "a connection: out of descriptors");
  spareDescriptor.reset();
  os::UniqueFd connection(os::calls().accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (connection) wire::refuse(connection.get(), "the camera service is out of descriptors");
  connection.reset();
  spareDescriptor = os::UniqueFd(os::calls().open("/dev/null", O_RDONLY | O_CLOEXEC, 0));
  // Still out (something else holds them all): give the holder time.
  if (!spareDescriptor) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void Service::State::accept() {
  for (;;) {
    int fd = os::calls().accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE) takeWhileOutOfDescriptors();
        std::lock_guard lock(mutex);
        if (stopping) return;
        continue;
      }
      return;  // the listener was shut down
    }
    os::UniqueFd connection(fd);
    pid_t pid = 0;
    uid_t uid = 0;
    if (!runtime::peerIsSameUser(connection.get(), &pid, &uid)) {
      os::logRefusal(kLogName, "pid " + std::to_string(pid) + " of uid " + std::to_string(uid) + ", another user");
      continue;  // closes it
    }
    std::lock_guard lock(mutex);
    if (stopping) return;
    if (std::string why = refusalFor(pid); !why.empty()) {
      os::logRefusal(kLogName, "pid " + std::to_string(pid) + ": " + why);
      wire::refuse(connection.get(), why);
      continue;
    }
    auto port = makeRef<RemotePort>(std::move(connection), pid, leaseBudget);
    ports.push_back(port);
    // Detached; the service waits for `ports` to empty before it goes.
    std::thread([this, port, pid] {
      serve(port, pid);
      std::lock_guard done(mutex);
      std::erase(ports, port);
      idle.notify_all();
    }).detach();
  }
}

void Service::State::serve(Ref<RemotePort> port, pid_t pid) {
  const os::Calls& kernel = os::calls();
  timeval deadline{kHelloDeadline.count(), 0};
  kernel.setsockopt(port->fd(), SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
  if (os::Status greeted = wire::handshake(port->fd(), wire::Side::provider); !greeted) {
    os::logRefusal(kLogName, "pid " + std::to_string(pid) + ": " + greeted.error().describe());
    return;
  }
  timeval none{0, 0};
  kernel.setsockopt(port->fd(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  Ref<CMIOExtensionClient> client = host->connectClient(port, pid, nullptr);
  if (!client) {
    os::logRefusal(kLogName, "pid " + std::to_string(pid) + ": the provider did not admit the client");
    return;
  }
  os::logInfo(kLogName, "pid " + std::to_string(pid) + " (uid " + std::to_string(::getuid()) + ") connected");
  wire::Message message;
  for (;;) {
    wire::ReceiveResult received = wire::receive(port->fd(), message);
    if (received == wire::ReceiveResult::closed) break;
    if (received != wire::ReceiveResult::message) {
      os::logRefusal(kLogName, "pid " + std::to_string(pid) + ": " + message.refused);
      break;
    }
    if (!handle(port.get(), client.get(), message)) {
      os::logRefusal(kLogName, "pid " + std::to_string(pid) + ": malformed message of type " +
                                   std::to_string(static_cast<unsigned>(message.type)));
      break;
    }
  }
  os::calls().shutdown(port->fd(), SHUT_RDWR);
  host->disconnectClient(client.get());
  port->leases().dropAll();
  os::logInfo(kLogName, "pid " + std::to_string(pid) + " disconnected");
}

bool Service::State::handle(RemotePort* port, CMIOExtensionClient* client, wire::Message& message) {
  auto streamFor = [&](const wire::UUIDBytes& bytes) { return host->streamWithID(NSUUID::UUIDWithBytes(bytes).get()); };
  auto reply = [&](uint32_t request, int32_t status, uint32_t value) {
    return wire::send(port->fd(), wire::Reply{request, status, value}).ok();
  };

  switch (message.type) {
    case wire::Type::listDevices: {
      wire::ListDevices request;
      if (!wire::decode(message, request)) return false;
      wire::DeviceList list{request.request, {}};
      Ref<NSArray> devices = host->provider()->devices();
      for (const auto& object : devices->objects()) {
        if (list.devices.size() == wire::kMaxDevices) break;
        auto* device = static_cast<CMIOExtensionDevice*>(object.get());
        wire::DeviceInfo info{bytesOf(device->deviceID()), device->localizedName()->string(),
                              device->legacyDeviceID() ? device->legacyDeviceID()->string() : "", 0, {}};
        Ref<NSArray> streams = device->streams();
        for (const auto& streamObject : streams->objects()) {
          if (info.streams.size() == wire::kMaxStreams) break;
          auto* stream = static_cast<CMIOExtensionStream*>(streamObject.get());
          if (host->streamIsRunning(stream)) info.runningSomewhere = 1;
          info.streams.push_back({bytesOf(stream->streamID()), static_cast<wire::Direction>(stream->direction()),
                                  stream->localizedName()->string()});
        }
        list.devices.push_back(std::move(info));
      }
      return wire::send(port->fd(), list).ok();
    }
    case wire::Type::startStream: {
      wire::StartStream request;
      if (!wire::decode(message, request)) return false;
      Ref<CMIOExtensionStream> stream = streamFor(request.stream);
      return reply(request.request, stream ? host->startStream(client, stream.get()) : kCMIOHardwareBadStreamError, 0);
    }
    case wire::Type::stopStream: {
      wire::StopStream request;
      if (!wire::decode(message, request)) return false;
      Ref<CMIOExtensionStream> stream = streamFor(request.stream);
      return reply(request.request, stream ? host->stopStream(client, stream.get()) : kCMIOHardwareBadStreamError, 0);
    }
    case wire::Type::openSink: {
      wire::OpenSink request;
      if (!wire::decode(message, request)) return false;
      Ref<CMIOExtensionStream> stream = streamFor(request.stream);
      if (!stream) return reply(request.request, kCMIOHardwareBadStreamError, 0);
      int32_t capacity = 0;
      OSStatus status = host->openRemoteSink(client, stream.get(), &capacity);
      if (status == kCMIOHardwareNoError) port->sinkShapes()[request.stream] = shapesOf(host->streamFormats(stream.get()).get());
      return reply(request.request, status, static_cast<uint32_t>(capacity));
    }
    case wire::Type::sinkBuffer: {
      wire::SinkBuffer buffer;
      if (!wire::decode(message, buffer)) return false;
      // Who sent it and what it claims are checked before anything is mapped:
      // only the stream's producer may send, and only a frame of its formats.
      Ref<CMIOExtensionStream> target = streamFor(buffer.stream);
      if (!target || target->direction() != CMIOExtensionStreamDirectionSink ||
          !target->clients().runningChannelFor(client)) {
        os::logRefusal(kLogName, "a sink buffer from a client that does not produce into that stream");
        return false;
      }
      auto shapes = port->sinkShapes().find(buffer.stream);
      if (shapes == port->sinkShapes().end() || !frameFits(buffer.frame, shapes->second)) {
        os::logRefusal(kLogName, "a sink buffer of " + std::to_string(buffer.frame.width) + "x" +
                                     std::to_string(buffer.frame.height) + ", stride " +
                                     std::to_string(buffer.frame.bytesPerRow) + ", not of the stream's formats");
        return false;
      }
      // The frame may outlive the connection (the camera keeps its newest frame).
      auto giveBack = [weak = WeakRef<RemotePort>(port), lease = buffer.lease] {
        if (Ref<RemotePort> live = weak.lock()) (void)wire::send(live->fd(), wire::Release{lease}, -1, true);
      };
      wire::ReceivedFrame received = wire::receiveFrame(std::move(message.fd), buffer.frame, giveBack);
      if (!received.surfaceValid) return false;  // a surface that does not hold its frame: the peer is broken
      if (!received.sample) return true;
      target->supplySinkBuffer(client, received.sample.get());
      return true;
    }
    case wire::Type::release: {
      wire::Release release;
      if (!wire::decode(message, release)) return false;
      port->leases().giveBack(release.lease);  // a forged or repeated lease changes nothing
      return true;
    }
    default:
      return false;
  }
}

os::Result<std::unique_ptr<Service>> Service::start(Ref<ProviderHost> host, Limits limits) {
  auto state = std::make_shared<State>();
  state->host = std::move(host);
  state->limits = limits;
  // Each connection costs a descriptor and each frame in flight another:
  // the soft limit goes up to what the system allows this process.
  rlimit descriptors{};
  if (os::calls().getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < descriptors.rlim_max) {
    descriptors.rlim_cur = descriptors.rlim_max;
    os::calls().setrlimit(RLIMIT_NOFILE, &descriptors);
  }
  state->spareDescriptor = os::UniqueFd(os::calls().open("/dev/null", O_RDONLY | O_CLOEXEC, 0));
  auto listener = runtime::listenProvider(state->endpoint);
  if (!listener) return listener.error();
  state->listener = std::move(listener.value());
  os::logInfo(kLogName, "serves at " + state->endpoint.socketPath);
  State* raw = state.get();
  state->acceptor = std::thread([raw] { raw->accept(); });
  return std::unique_ptr<Service>(new Service(std::move(state)));
}

Service::~Service() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    os::calls().shutdown(state_->listener.get(), SHUT_RDWR);
    for (const auto& port : state_->ports) os::calls().shutdown(port->fd(), SHUT_RDWR);
  }
  state_->acceptor.join();
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [&] { return state_->ports.empty(); });
  os::calls().unlink(state_->endpoint.socketPath.c_str());
}

}  // namespace cmio
