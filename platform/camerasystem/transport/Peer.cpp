#include "platform/camerasystem/transport/Peer.h"

#include <sys/socket.h>

#include <optional>
#include <utility>

#include "platform/corevideo/PixelFormats.h"
#include "platform/os/Log.h"

namespace cmio {
namespace {

// Row padding a producer may add beyond its pixels (alignment, extended pixels).
constexpr uint64_t kMaxRowPadding = 4096;

}  // namespace

Peer::Peer(os::UniqueFd fd, std::string who, std::string_view logName, size_t leaseCap,
           std::shared_ptr<LeaseBudget> budget)
    : socket_(std::make_shared<Socket>(Socket{std::move(fd)})),
      who_(std::move(who)),
      logName_(logName),
      leases_(leaseCap, std::move(budget)) {}

os::Status Peer::Socket::post(const wire::Writer& message, int passedFd) const {
  bool mayDrop = wire::deliveryOf(message.type()) == wire::Delivery::mayDrop;
  os::Status sent = wire::send(fd.get(), message, passedFd, mayDrop);
  // What had to arrive did not: the connection is broken, and its reader
  // sees the end at once instead of the next message that would be lost.
  if (!sent && !mayDrop) os::calls().shutdown(fd.get(), SHUT_RDWR);
  return sent;
}

Peer::Lent Peer::sendLent(uint32_t lease, const wire::Writer& message, CVPixelBufferRef pixel) {
  if (socket_->post(message, CVPixelBufferGetSurfaceFdForLease(pixel))) return Lent::sent;
  leases_.giveBack(lease);
  return Lent::notSent;
}

void Peer::close() {
  os::calls().shutdown(fd(), SHUT_RDWR);
  // Only now: a frame lent after this finds the socket shut and comes back at once.
  leases_.dropAll();
}

bool Peer::takeRelease(const wire::Message& message) {
  wire::Release release;
  if (!wire::decode(message, release)) return false;
  leases_.giveBack(release.lease);  // a forged or repeated lease changes nothing
  return true;
}

bool Peer::acceptFrame(wire::Message& message, const wire::Frame& frame, uint32_t lease, std::string_view what,
                       std::function<void()> then, Ref<CMSampleBuffer>& sample, std::string& why) {
  // The frame may outlive the connection (a camera keeps its newest frame).
  auto giveBack = [socket = std::weak_ptr<Socket>(socket_), lease, then = std::move(then)] {
    if (auto live = socket.lock()) (void)live->post(wire::encode(wire::Release{lease}), -1);
    if (then) then();
  };
  wire::ReceivedFrame received = wire::receiveFrame(std::move(message.fd), frame, std::move(giveBack));
  if (!received.surfaceValid) {
    why = std::string(what) + "'s " + received.refused;
    return false;
  }
  sample = std::move(received.sample);
  return true;
}

void Peer::logRefusal(const wire::Message& message, const std::string& why) const {
  os::logRefusal(logName_, who_ + ": " + wire::refusalReason(message, why));
}

void Peer::logRefusal(std::string_view why) const { os::logRefusal(logName_, who_ + ": " + std::string(why)); }

bool frameFits(const wire::Frame& frame, const std::vector<FrameShape>& shapes) {
  for (const FrameShape& shape : shapes) {
    if (frame.width != shape.width || frame.height != shape.height || frame.pixelFormat != shape.pixelFormat) continue;
    std::optional<size_t> pixels = CVPixelFormatRowBytes(frame.pixelFormat, frame.width);
    if (!pixels) continue;
    if (frame.bytesPerRow >= *pixels && frame.bytesPerRow <= *pixels + kMaxRowPadding) return true;
  }
  return false;
}

}  // namespace cmio
