// Each node's PipeWire stream, on the PipeWire thread: making it (afresh
// when its consumers left it with one format, or hold every buffer), its
// state, the format a consumer negotiated and the buffers for it.
#include <spa/param/video/format-utils.h>

#include <cerrno>

#include "platform/camerasystem/pipewire/NodeFormats.h"
#include "platform/camerasystem/pipewire/PublisherState.h"
#include "platform/corevideo/CoreVideo.h"
#include "platform/os/Log.h"

namespace pipewire {
namespace {

const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = Publisher::State::onStateChanged;
  events.param_changed = Publisher::State::onParamChanged;
  events.add_buffer = Publisher::State::onAddBuffer;
  events.remove_buffer = Publisher::State::onRemoveBuffer;
  events.process = Publisher::State::onProcess;
  return events;
}();

}  // namespace

bool Publisher::State::createStream(Node& node) {
  node.pwStream = pw_stream_new(core, node.name.c_str(), nodeProperties(node));  // owns the properties, also on failure
  if (!node.pwStream) return false;
  spa_zero(node.listener);
  pw_stream_add_listener(node.pwStream, &node.listener, &kStreamEvents, &node);
  auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS);
  return pw_stream_connect(node.pwStream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, node.formats, node.formatCount) >= 0;
}

void Publisher::State::destroyStream(Node& node) {
  if (node.pwStream) {
    // Removes the buffers through onRemoveBuffer, which unmaps them.
    pw_stream_destroy(node.pwStream);
    node.pwStream = nullptr;
  }
  node.streaming = false;
  node.starved = 0;
  node.stale = Node::Stale::no;
  std::erase_if(consumers, [&](const auto& consumer) { return consumer.ours == &node; });
  node.layout.reset();
  node.port->clear();
  setWanted(node, false);
}

void Publisher::State::setWanted(Node& node, bool wanted) {
  if (node.wanted.exchange(wanted) == wanted) return;
  dispatch_async(control.get(), [this, raw = &node] { reconcile(*raw); });
}

void Publisher::State::renewLater(Node& node, bool ifIdle) {
  if (node.stale != Node::Stale::always) node.stale = ifIdle ? Node::Stale::ifIdle : Node::Stale::always;
  // Not inside the stream's or the registry's own callback.
  armTimer(loop, renewal, 0);
}

void Publisher::State::renew() {
  if (!core) return;
  for (auto& node : nodes) {
    if (node->stale == Node::Stale::no) continue;
    // A consumer that came meanwhile (a client may replace its node while
    // it connects) keeps an idle node as it is.
    bool keep = node->stale == Node::Stale::ifIdle && (hasConsumers(*node) || node->streaming);
    node->stale = Node::Stale::no;
    if (keep) continue;
    destroyStream(*node);
    if (!createStream(*node)) {
      lost("cannot create the node " + node->name);
      return;
    }
  }
}

void Publisher::State::onRenewal(void* data, uint64_t) { static_cast<State*>(data)->renew(); }

void Publisher::State::onWake(void* data, int, uint32_t) {
  auto& node = *static_cast<Node*>(data);
  node.port->clearWake();
  if (node.pwStream && node.streaming) {
    pw_stream_trigger_process(node.pwStream);
  } else {
    node.port->clear();
  }
}

void Publisher::State::onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto& node = *static_cast<Node*>(data);
  node.streaming = state == PW_STREAM_STATE_STREAMING;
  node.owner->setWanted(node, node.streaming);
  if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) node.owner->registered();
  if (state == PW_STREAM_STATE_ERROR) {
    node.owner->lost("node " + node.name + " failed (" + (error ? error : "no reason given") + ")");
  }
}

void Publisher::State::onParamChanged(void* data, uint32_t id, const spa_pod* param) {
  auto& node = *static_cast<Node*>(data);
  if (id != SPA_PARAM_Format) return;
  node.layout.reset();
  if (!param) return;
  spa_video_info_raw info{};
  std::optional<OSType> format;
  if (spa_format_video_raw_parse(param, &info) >= 0) format = formatOf(info.format);
  if (!format || info.size.width != node.width || info.size.height != node.height) {
    pw_stream_set_error(node.pwStream, -EINVAL, "unsupported format");
    return;
  }
  node.layout = cmio::frameLayout(*format, node.width, node.height);
  if (!node.layout) return;
  uint8_t storage[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[2];
  bufferParams(builder, *node.layout, params);
  pw_stream_update_params(node.pwStream, params, 2);
}

void Publisher::State::onAddBuffer(void* data, pw_buffer* buffer) {
  auto& node = *static_cast<Node*>(data);
  spa_data& block = buffer->buffer->datas[0];
  if (!node.layout || !(block.type & (1u << SPA_DATA_MemFd))) return;
  // Mapped and populated here, once per negotiation, so no frame pays for
  // page faults; sealed as a surface is, so that no consumer writes into it.
  auto memory = CVSharedMemoryCreate("pipewire-camera-frame", node.layout->size, true);
  if (!memory) {
    os::logNotice(kLogName, os::Error{memory.error().code, "memfd", "a buffer of node " + node.name}.describe());
    return;
  }
  block.type = SPA_DATA_MemFd;
  // Readable only: consumers, and the V4L2 shim for the applications it
  // serves, map it read-only, as its seals allow nothing else.
  block.flags = SPA_DATA_FLAG_READABLE;
  block.fd = memory.value().fd.release();
  block.mapoffset = 0;
  block.maxsize = node.layout->size;
  block.data = memory.value().memory;
}

void Publisher::State::onRemoveBuffer(void*, pw_buffer* buffer) {
  spa_data& block = buffer->buffer->datas[0];
  if (!block.data) return;
  os::calls().munmap(block.data, block.maxsize);
  os::calls().close(static_cast<int>(block.fd));
  block.data = nullptr;
  block.fd = -1;
}

}  // namespace pipewire
