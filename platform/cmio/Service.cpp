#include "platform/cmio/Service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/cmio/Runtime.h"
#include "platform/cmio/Wire.h"

namespace cmio {
namespace {

// Frames one reader may hold mapped at once; past this it is not keeping up
// and loses frames instead of pinning the provider's memory.
constexpr size_t kMaxLeasesPerClient = 8;

wire::UUIDBytes bytesOf(NSUUID* uuid) { return uuid->bytes(); }

// One connected client, as the framework sees it.
class RemotePort final : public ClientPort {
 public:
  explicit RemotePort(os::UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }

  void deliverSample(CMIOExtensionStream* stream, CMSampleBufferRef sample, uint32_t discontinuity,
                     uint64_t hostTime) override {
    CVPixelBufferRef pixel = CMSampleBufferGetImageBuffer(sample);
    uint64_t sequence = nextSequence_.fetch_add(1, std::memory_order_relaxed);
    if (!pixel) return;
    uint32_t lease = takeLease(pixel);
    if (lease == 0) return;  // this reader holds too many frames: it loses this one
    wire::Writer message(wire::Type::sample);
    message.uuid(bytesOf(stream->streamID())).u32(lease).u32(discontinuity).u64(hostTime).u64(sequence).frame(
        *wire::frameOf(sample));
    // Never block the camera queue: a reader that cannot take the frame now loses it.
    if (!wire::send(fd_.get(), message, CVPixelBufferGetSurfaceFdForLease(pixel), true)) returnLease(lease);
  }

  void scheduledOutputChanged(CMIOExtensionStream* stream, CMIOExtensionScheduledOutput* output) override {
    wire::Writer message(wire::Type::scheduledOutput);
    message.uuid(bytesOf(stream->streamID())).u64(output->sequenceNumber()).u64(output->hostTimeInNanoseconds());
    wire::send(fd_.get(), message, -1, true);
  }

  void requestSinkBuffer(CMIOExtensionStream* stream) override {
    wire::Writer message(wire::Type::bufferRequest);
    message.uuid(bytesOf(stream->streamID()));
    // If this fails the connection is dying; its end answers the request.
    wire::send(fd_.get(), message, -1, true);
  }

  void returnLease(uint32_t lease) {
    Ref<CVPixelBuffer> released;
    std::lock_guard lock(mutex_);
    auto found = leases_.find(lease);
    if (found == leases_.end()) return;
    released = std::move(found->second);
    leases_.erase(found);
  }

  void dropLeases() {
    std::map<uint32_t, Ref<CVPixelBuffer>> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(leases_);
  }

 private:
  uint32_t takeLease(CVPixelBufferRef pixel) {
    std::lock_guard lock(mutex_);
    if (leases_.size() >= kMaxLeasesPerClient) return 0;
    uint32_t lease = ++lastLease_;
    if (lease == 0) lease = ++lastLease_;
    leases_.emplace(lease, Ref<CVPixelBuffer>::retain(pixel));
    return lease;
  }

  os::UniqueFd fd_;
  std::atomic<uint64_t> nextSequence_{0};
  std::mutex mutex_;
  uint32_t lastLease_ = 0;
  std::map<uint32_t, Ref<CVPixelBuffer>> leases_;
};

}  // namespace

struct Service::State {
  Ref<ProviderHost> host;
  runtime::Endpoint endpoint;
  os::UniqueFd listener;
  std::thread acceptor;
  std::mutex mutex;
  std::condition_variable idle;
  bool stopping = false;
  std::vector<Ref<RemotePort>> ports;  // live connections

  void accept();
  void serve(Ref<RemotePort> port, pid_t pid);
  bool handle(RemotePort* port, CMIOExtensionClient* client, wire::Message& message);
};

void Service::State::accept() {
  for (;;) {
    int fd = os::calls().accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lock(mutex);
        if (stopping) return;
        continue;
      }
      return;  // the listener was shut down
    }
    os::UniqueFd connection(fd);
    pid_t pid = 0;
    if (!runtime::peerIsSameUser(connection.get(), &pid)) continue;  // closes it
    std::lock_guard lock(mutex);
    if (stopping) return;
    auto port = makeRef<RemotePort>(std::move(connection));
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
  wire::Message message;
  uint32_t magic = 0, version = 0;
  if (wire::receive(port->fd(), message) != wire::ReceiveResult::message || message.type != wire::Type::hello) return;
  wire::Reader hello(message.payload);
  if (!hello.u32(magic) || !hello.u32(version) || !hello.finished() || magic != wire::kMagic ||
      version != wire::kVersion) {
    return;  // another protocol or version: not a client of ours
  }
  if (!wire::send(port->fd(), wire::Writer(wire::Type::hello).u32(wire::kMagic).u32(wire::kVersion))) return;

  Ref<CMIOExtensionClient> client = host->connectClient(port, pid, nullptr);
  if (!client) return;
  while (wire::receive(port->fd(), message) == wire::ReceiveResult::message) {
    if (!handle(port.get(), client.get(), message)) break;  // a malformed message ends the connection
  }
  ::shutdown(port->fd(), SHUT_RDWR);
  host->disconnectClient(client.get());
  port->dropLeases();
}

bool Service::State::handle(RemotePort* port, CMIOExtensionClient* client, wire::Message& message) {
  wire::Reader reader(message.payload);
  uint32_t request = 0;
  wire::UUIDBytes id{};
  auto streamFor = [&](const wire::UUIDBytes& bytes) { return host->streamWithID(NSUUID::UUIDWithBytes(bytes).get()); };
  auto reply = [&](int32_t status, uint32_t value) {
    return wire::send(port->fd(), wire::Writer(wire::Type::reply).u32(request).i32(status).u32(value));
  };

  switch (message.type) {
    case wire::Type::listDevices: {
      if (!reader.u32(request) || !reader.finished()) return false;
      wire::Writer list(wire::Type::deviceList);
      Ref<NSArray> devices = host->provider()->devices();
      list.u32(request).u32(static_cast<uint32_t>(std::min<size_t>(devices->count(), wire::kMaxDevices)));
      size_t written = 0;
      for (const auto& object : devices->objects()) {
        if (written++ == wire::kMaxDevices) break;
        auto* device = static_cast<CMIOExtensionDevice*>(object.get());
        wire::DeviceInfo info{bytesOf(device->deviceID()), device->localizedName()->string(),
                              device->legacyDeviceID() ? device->legacyDeviceID()->string() : "", 0, {}};
        Ref<NSArray> streams = device->streams();
        for (const auto& streamObject : streams->objects()) {
          if (info.streams.size() == wire::kMaxStreams) break;
          auto* stream = static_cast<CMIOExtensionStream*>(streamObject.get());
          if (host->streamIsRunning(stream)) info.runningSomewhere = 1;
          info.streams.push_back({bytesOf(stream->streamID()), static_cast<uint32_t>(stream->direction()),
                                  stream->localizedName()->string()});
        }
        list.device(info);
      }
      return wire::send(port->fd(), list);
    }
    case wire::Type::startStream:
    case wire::Type::stopStream:
    case wire::Type::openSink: {
      if (!reader.u32(request) || !reader.uuid(id) || !reader.finished()) return false;
      Ref<CMIOExtensionStream> stream = streamFor(id);
      if (!stream) return reply(kCMIOHardwareBadStreamError, 0);
      if (message.type == wire::Type::startStream) return reply(host->startStream(client, stream.get()), 0);
      if (message.type == wire::Type::stopStream) return reply(host->stopStream(client, stream.get()), 0);
      int32_t capacity = 0;
      OSStatus status = host->openRemoteSink(client, stream.get(), &capacity);
      return reply(status, static_cast<uint32_t>(capacity));
    }
    case wire::Type::sinkBuffer: {
      uint32_t lease = 0;
      wire::Frame frame;
      if (!reader.uuid(id) || !reader.u32(lease) || !reader.frame(frame) || !reader.finished()) return false;
      // The frame may outlive the connection (the camera keeps its newest frame).
      auto giveBack = [weak = WeakRef<RemotePort>(port), lease] {
        if (Ref<RemotePort> live = weak.lock()) {
          wire::send(live->fd(), wire::Writer(wire::Type::release).u32(lease), -1, true);
        }
      };
      wire::ReceivedFrame received = wire::receiveFrame(std::move(message.fd), frame, giveBack);
      if (!received.surfaceValid) return false;  // a surface that does not hold its frame: the peer is broken
      if (!received.sample) return true;
      if (Ref<CMIOExtensionStream> stream = streamFor(id)) stream->supplySinkBuffer(client, received.sample.get());
      return true;
    }
    case wire::Type::release: {
      uint32_t lease = 0;
      if (!reader.u32(lease) || !reader.finished()) return false;
      port->returnLease(lease);
      return true;
    }
    default:
      return false;
  }
}

std::unique_ptr<Service> Service::start(Ref<ProviderHost> host, std::string* error) {
  auto state = std::make_shared<State>();
  state->host = std::move(host);
  state->listener = runtime::listenProvider(state->endpoint, error);
  if (!state->listener) return nullptr;
  State* raw = state.get();
  state->acceptor = std::thread([raw] { raw->accept(); });
  return std::unique_ptr<Service>(new Service(std::move(state)));
}

Service::~Service() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    ::shutdown(state_->listener.get(), SHUT_RDWR);
    for (const auto& port : state_->ports) ::shutdown(port->fd(), SHUT_RDWR);
  }
  state_->acceptor.join();
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [&] { return state_->ports.empty(); });
  ::unlink(state_->endpoint.socketPath.c_str());
}

const std::string& Service::socketPath() const { return state_->endpoint.socketPath; }

}  // namespace cmio
