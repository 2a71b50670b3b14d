// What a client's message does: one typed handler per message the service
// takes, in one table. Requests that wait on the provider (listing, start,
// stop, opening a sink) are handled on the connection's queue; the frame
// path's (a producer's sink buffer, a reader's release) by whoever reads
// the connection, and never block (ServiceState.h).
#include <algorithm>
#include <type_traits>

#include "platform/camerasystem/host/Devices.h"
#include "platform/camerasystem/service/ServiceState.h"
#include "platform/cmio/StreamClients.h"
#include "platform/os/Log.h"

namespace cmio {

using namespace service;

namespace {

// Posts any wire message to the connection's peer. If the post fails, it writes the described
// error into `why` and returns false, so the handler that called it fails too.
template <class M>
bool answer(Request& request, const M& out, std::string& why) {
  os::Status sent = request.port().peer().post(out);
  if (!sent) why = "an answer could not be sent: " + sent.error().describe();
  return sent.ok();
}

// Each request that carries an id is answered with a Reply holding a status and one value, such as
// openSink's capacity. An unknown stream is answered with an error status; it does not fail the
// handler.
bool reply(Request& request, uint32_t id, int32_t status, uint32_t value, std::string& why) {
  return answer(request, wire::Reply{id, status, value}, why);
}

// Walks the provider's devices and each device's streams. At `kMaxDevices` or `kMaxStreams` the
// callback returns false, which ends that walk, so a larger provider is listed only in part.
bool listDevices(Request& request, wire::ListDevices& message, wire::Message&, std::string& why) {
  wire::DeviceList list{message.request, {}};
  ProviderHost& host = *request.state.host;
  // At most as many devices and streams as a list carries.
  forEachDevice(host.provider(), [&](CMIOExtensionDevice* device) {
    if (list.devices.size() == wire::kMaxDevices) return false;
    wire::DeviceInfo info{bytesOf(device->deviceID()), device->localizedName()->string(),
                          device->legacyDeviceID() ? device->legacyDeviceID()->string() : "", 0, {}};
    forEachStream(device, [&](CMIOExtensionStream* stream) {
      if (info.streams.size() == wire::kMaxStreams) return false;
      // `streamIsRunning` is asked without this client, so the flag is set when a listed stream
      // runs for any client.
      if (host.streamIsRunning(stream)) info.runningSomewhere = 1;
      info.streams.push_back({bytesOf(stream->streamID()), static_cast<wire::Direction>(stream->direction()),
                              stream->localizedName()->string()});
      return true;
    });
    list.devices.push_back(std::move(info));
    return true;
  });
  return answer(request, list, why);
}

// One template serves both messages; `start` is fixed at compile time by the message type. Only a
// success calls `ran()`. For example, a start and then a stop take the running count from 1 to 0,
// so the connection can expire when idle again.
template <class M>
bool startOrStopStream(Request& request, M& message, wire::Message&, std::string& why) {
  constexpr bool start = std::is_same_v<M, wire::StartStream>;
  Ref<CMIOExtensionStream> stream = request.stream(message.stream);
  OSStatus status = kCMIOHardwareBadStreamError;
  if (stream) {
    status = start ? request.state.host->startStream(request.client(), stream.get())
                   : request.state.host->stopStream(request.client(), stream.get());
  }
  if (status == kCMIOHardwareNoError) request.port().ran(start);
  return reply(request, message.request, status, 0, why);
}

// On success it records the stream's format shapes under the stream id, which sinkBuffer checks
// each frame against. It also marks the port as having opened a sink, so `busy()` holds it open.
// The capacity goes back as the reply's value.
bool openSink(Request& request, wire::OpenSink& message, wire::Message&, std::string& why) {
  Ref<CMIOExtensionStream> stream = request.stream(message.stream);
  if (!stream) return reply(request, message.request, kCMIOHardwareBadStreamError, 0, why);
  int32_t capacity = 0;
  OSStatus status = request.state.host->openRemoteSink(request.client(), stream.get(), &capacity);
  if (status == kCMIOHardwareNoError) {
    request.port().sinkShapes()[message.stream] = shapesOf(request.state.host->streamFormats(stream.get()).get());
    request.port().openedSink();
  }
  return reply(request, message.request, status, static_cast<uint32_t>(capacity), why);
}

bool watchScheduledOutput(Request& request, wire::WatchScheduledOutput& message, wire::Message&, std::string& why) {
  // Any value other than 0 or 1 fails the handler without a reply. An unknown stream, or one that
  // is not a sink, is answered with BadStream instead.
  if (message.watch > 1) {
    why = "a scheduled-output watch of " + std::to_string(message.watch) + ", not 0 or 1";
    return false;
  }
  Ref<CMIOExtensionStream> stream = request.stream(message.stream);
  if (!stream || stream->direction() != CMIOExtensionStreamDirectionSink) {
    return reply(request, message.request, kCMIOHardwareBadStreamError, 0, why);
  }
  request.port().watchScheduledOutput(message.stream, message.watch == 1);
  return reply(request, message.request, kCMIOHardwareNoError, 0, why);
}

// A frame is refused before openSink has succeeded, because `sinkShapes` then has no entry for the
// stream.
bool sinkBuffer(Request& request, wire::SinkBuffer& buffer, wire::Message& message, std::string& why) {
  // Who sent it and what it claims are checked before anything is mapped:
  // only the stream's producer may send, and only a frame of its formats.
  Ref<CMIOExtensionStream> target = request.stream(buffer.stream);
  std::shared_ptr<SinkChannel> channel;
  if (!target || target->direction() != CMIOExtensionStreamDirectionSink ||
      !(channel = target->clients().runningChannelFor(request.client()))) {
    why = "a sink buffer from a client that does not produce into that stream";
    return false;
  }
  auto shapes = request.port().sinkShapes().find(buffer.stream);
  if (shapes == request.port().sinkShapes().end() || !frameFits(buffer.frame, shapes->second)) {
    why = "a sink buffer of " + std::to_string(buffer.frame.width) + "x" + std::to_string(buffer.frame.height) +
          ", stride " + std::to_string(buffer.frame.bytesPerRow) + ", not of the stream's formats";
    return false;
  }
  // A frame that comes back is also when a buffer request that could not
  // be sent is sent again.
  Ref<CMSampleBuffer> sample;
  // Holds the channel weakly: the callback does not keep a closed channel alive, and it does
  // nothing once the channel is gone.
  auto fulfil = [waiting = std::weak_ptr(channel)] {
    if (auto live = waiting.lock()) live->fulfil();
  };
  if (!request.port().peer().acceptFrame(message, buffer.frame, buffer.lease, "a sink buffer", fulfil, sample, why)) {
    return false;
  }
  // acceptFrame can succeed without giving a sample. Only a sample that was given goes to the
  // stream.
  if (sample) target->supplySinkBuffer(request.client(), sample.get());
  return true;
}

// The peer's `takeRelease` decides alone whether the release is taken; its false fails the
// handler.
bool release(Request& request, wire::Release&, wire::Message& message, std::string&) {
  return request.port().peer().takeRelease(message);
}

}  // namespace

// Turns the wire bytes into an NSUUID and asks the host for that stream. A null Ref means the id
// is unknown.
Ref<CMIOExtensionStream> service::Request::stream(const wire::UUIDBytes& bytes) {
  return state.host->streamWithID(NSUUID::UUIDWithBytes(bytes).get());
}

const MessageHandlers<Request>& service::requestHandlers() {
  // Built once, on the first call, as a function-local static.
  static const MessageHandlers<Request> table = MessageHandlers<Request>()
                                                    .on<wire::ListDevices>(listDevices)
                                                    .on<wire::StartStream>(startOrStopStream<wire::StartStream>)
                                                    .on<wire::StopStream>(startOrStopStream<wire::StopStream>)
                                                    .on<wire::OpenSink>(openSink)
                                                    .on<wire::WatchScheduledOutput>(watchScheduledOutput)
                                                    .on<wire::SinkBuffer>(sinkBuffer)
                                                    .on<wire::Release>(release);
  return table;
}

// Skips objects that are not stream formats, formats without a description, and sizes that are not
// positive. A null array gives an empty list. For example, a 1280x720 format becomes {1280, 720,
// its media subtype}.
std::vector<FrameShape> service::shapesOf(NSArray* formats) {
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

bool Service::State::handleRequest(Connection& connection, wire::Message& message) {
  // Only non-frame-path messages refresh `lastHeard`, the time that idle expiry is measured from.
  dispatch_assert_queue(connection.queue.get());
  // The frame path's messages come only from connections that stream, which are never idle.
  if (!isFramePath(message.type)) connection.port->heard(os::monotonicNanos());
  Request request{*this, connection};
  return connection.port->peer().handle(request, requestHandlers(), message);
}

}  // namespace cmio
