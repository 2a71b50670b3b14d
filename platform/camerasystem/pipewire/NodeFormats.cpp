/*
 * Turns a device into a Node: its name from the UID, one EnumFormat param for each offered format
 * at the source stream's size and rate, and scratch memory big enough for any of them.
 * nodeProperties gives the stream properties that make it a camera source, formatOf maps a
 * negotiated format back to our pixel format, and bufferParams answers the negotiation with the
 * buffers a frame is converted into.
 */
#include "platform/camerasystem/pipewire/NodeFormats.h"

#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>

#include <cctype>

#include "platform/camerasystem/host/SourceStreams.h"
#include "platform/camerasystem/pipewire/PublisherState.h"
#include "platform/os/Log.h"

namespace pipewire {
namespace {

// Four buffers preferred; the negotiation may settle anywhere from two to eight.
constexpr int kBuffers = 4;
constexpr int kMinBuffers = 2;
constexpr int kMaxBuffers = 8;
// The property under which nodeProperties publishes the device UID.
constexpr const char* kDeviceUIDKey = "orvanta.device-uid";

}  // namespace

// Letters and digits are lowered and anything else becomes '-', so UID "AB_1:x" gives
// "orvanta-camera-ab-1-x".
std::string nodeNameForDevice(std::string_view deviceUID) {
  std::string name = "orvanta-camera-";
  for (char c : deviceUID) {
    auto byte = static_cast<unsigned char>(c);
    name += std::isalnum(byte) ? static_cast<char>(std::tolower(byte)) : '-';
  }
  return name;
}

// Searches every convertible format, not only the offered ones; a format none maps to gives
// nullopt.
std::optional<OSType> formatOf(uint32_t spa) {
  for (OSType format : cmio::kConvertibleFormats) {
    if (spaFormat(format)->spa == spa) return format;
  }
  return std::nullopt;
}

std::unique_ptr<Node> nodeForDevice(cmio::ProviderHost& host, CMIOExtensionDevice* device) {
  std::unique_ptr<Node> node;
  // The device's first source stream, and the picture it sends.
  cmio::forEachSourceStream(host, device, [&](CMIOExtensionStream* stream,
                                              const std::optional<cmio::ProviderHost::Picture>& picture) {
    if (!picture) return false;
    CMTime duration = picture->frameDuration;
    // Only a BGRA picture with a positive frame duration and timescale can be converted and given
    // a rate.
    if (!cmio::sendsConvertibleFrames(*picture) || !CMTIME_IS_VALID(duration) || duration.value <= 0 ||
        duration.timescale <= 0) {
      os::logNotice(kLogName, "device \"" + device->localizedName()->string() +
                                  "\" is not published: its stream sends no BGRA picture at a fixed rate");
      return false;
    }
    node = std::make_unique<Node>();
    node->stream = Ref<CMIOExtensionStream>::retain(stream);
    // The legacy device ID when it is present and not empty, else the device's UUID.
    node->uid = device->legacyDeviceID() && !device->legacyDeviceID()->string().empty()
                    ? device->legacyDeviceID()->string()
                    : device->deviceID()->UUIDString()->string();
    node->description = device->localizedName()->string();
    node->name = nodeNameForDevice(node->uid);
    node->width = picture->width;
    node->height = picture->height;
    // The rate is the duration inverted: value 1001 over timescale 30000 is 30000/1001 fps.
    node->framerate = {static_cast<uint32_t>(duration.timescale), static_cast<uint32_t>(duration.value)};
    // Every EnumFormat pod lives in formatStorage, and formats points into it; offeredFormats
    // names each format at most once, so formatCount stays within formats.
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(node->formatStorage, sizeof node->formatStorage);
    for (OSType offered : offeredFormats()) {
      spa_video_info_raw info{};
      info.format = spaFormat(offered)->spa;
      info.size = {node->width, node->height};
      info.framerate = node->framerate;
      // YCbCr formats state the range and matrix; BGRx states neither.
      if (CVPixelFormatGetGeometry(offered)->ycbcr) {
        // What libyuv's conversion produces.
        info.color_range = SPA_VIDEO_COLOR_RANGE_16_235;
        info.color_matrix = SPA_VIDEO_COLOR_MATRIX_BT601;
      }
      node->formats[node->formatCount++] = spa_format_video_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
      // Scratch grows to the largest need of any offered format, so whichever is negotiated fits.
      if (auto frame = cmio::frameLayout(offered, node->width, node->height)) {
        node->scratch.resize(std::max(node->scratch.size(), cmio::scratchBytes(*frame)));
      }
    }
    return false;
  });
  return node;
}

pw_properties* nodeProperties(const Node& node) {
  // Video/Source with the Camera role is what lists the node as a camera; the pairs end at
  // nullptr.
  return pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
                           PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_NAME, node.description.c_str(),
                           PW_KEY_NODE_NAME, node.name.c_str(), PW_KEY_NODE_DESCRIPTION, node.description.c_str(),
                           kDeviceUIDKey, node.uid.c_str(), nullptr);
}

// Both pods are built in builder and params point into its memory, which must outlive their use.
// Buffers asks for one memfd block of layout.size bytes at layout.stride; Meta adds the header
// that onProcess stamps with the timestamp and sequence.
void bufferParams(spa_pod_builder& builder, const cmio::FrameLayout& layout, const spa_pod* params[2]) {
  spa_pod_frame frame;
  spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
  spa_pod_builder_add(&builder, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(kBuffers, kMinBuffers, kMaxBuffers),
                      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
                      SPA_POD_Int(static_cast<int>(layout.size)), SPA_PARAM_BUFFERS_stride,
                      SPA_POD_Int(static_cast<int>(layout.stride)), SPA_PARAM_BUFFERS_dataType,
                      SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd), 0);
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame));
  spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
  spa_pod_builder_add(&builder, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
                      SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header))), 0);
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame));
}

}  // namespace pipewire
