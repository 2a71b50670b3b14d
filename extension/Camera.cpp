#include "extension/Camera.h"

#include <cstring>
#include <limits>

#include "common/Constants.h"
#include "common/FrameBuffers.h"

namespace orvanta {

namespace {

CMTime frameDuration() { return CMTimeMake(frameDurationValue, frameDurationTimescale); }

// Writes the placeholder into every pixel of a locked frame, row by row
// from one prepared row, so that the fill runs at memory speed. Padding at
// the end of a row is left alone.
void fillPlaceholder(uint8_t* base, size_t bytesPerRow) {
  static const auto* row = [] {
    auto* pixels = new uint8_t[frameRowBytes];
    for (size_t x = 0; x < frameWidth; ++x) {
      std::memcpy(pixels + x * bytesPerPixel, placeholderBGRA.data(), placeholderBGRA.size());
    }
    return pixels;
  }();
  for (size_t y = 0; y < frameHeight; ++y) std::memcpy(base + y * bytesPerRow, row, frameRowBytes);
}

}  // namespace

uint64_t hostNanos() {
  CMTime now = CMClockGetTime(CMClockGetHostTimeClock());
  double nanos = CMTimeGetSeconds(now) * 1'000'000'000.0;
  if (!(nanos > 0.0)) return 0;  // negative, zero or not a number
  if (nanos >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(nanos);
}

Ref<Camera> Camera::init() {
  auto camera = Ref<Camera>::adopt(new Camera());

  // The frame clock runs on this queue: user-interactive, so that frames keep
  // their pace while the machine is busy.
  camera->queue_.store(dispatch_queue_create(
      cameraQueueLabel, dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, QOS_CLASS_USER_INTERACTIVE, 0)));
  camera->provider_.store(CMIOExtensionProvider::initWithSource(camera, camera->queue_.load().get()));

  Ref<NSUUID> deviceID = NSUUID::UUIDWithString(deviceUID);
  camera->device_.store(CMIOExtensionDevice::initWithLocalizedName(NSStr(deviceName), deviceID, NSStr(deviceUID), camera));

  CMVideoFormatDescriptionRef description = nullptr;
  OSStatus status = CMVideoFormatDescriptionCreate(kCFAllocatorDefault, framePixelFormat, frameWidth, frameHeight,
                                                   nullptr, &description);
  // Without a format there is no camera to publish.
  if (status != noErr || !description) return nullptr;

  Ref<CMIOExtensionStreamFormat> format = CMIOExtensionStreamFormat::initWithFormatDescription(
      description, frameDuration(), frameDuration(), nullptr);
  camera->formats_.store(NSArray::arrayWithObjects({format}));
  CFRelease(description);
  return camera;
}

Camera::~Camera() {
  // `latest` owns one reference; give it back rather than leak the frame.
  if (CVPixelBufferRef frame = latest_.exchange(nullptr)) CVPixelBufferRelease(frame);
  // The reference fields are released in reverse order of declaration.
}

// --- Provider and device source ---

Ref<NSSet> Camera::availableProperties() { return NSSet::set(); }

Ref<CMIOExtensionProviderProperties> Camera::providerPropertiesForProperties(NSSet*, NSErrorOut) {
  return CMIOExtensionProviderProperties::initWithDictionary(NSDictionary::dictionary().get());
}

bool Camera::setProviderProperties(CMIOExtensionProviderProperties*, NSErrorOut) { return true; }

bool Camera::connectClient(CMIOExtensionClient*, NSErrorOut) { return true; }

void Camera::disconnectClient(CMIOExtensionClient* client) {
  Ref<CMIOExtensionClient> recorded = producer();
  if (!recorded || !recorded->isEqual(client)) return;
  // The same forgetting as a stop of the sink stream: the next client may produce.
  setProducer(nullptr);
  setGeneration(generation() + 1);
  setPending(false);
}

Ref<CMIOExtensionDeviceProperties> Camera::devicePropertiesForProperties(NSSet*, NSErrorOut) {
  return CMIOExtensionDeviceProperties::initWithDictionary(NSDictionary::dictionary().get());
}

bool Camera::setDeviceProperties(CMIOExtensionDeviceProperties*, NSErrorOut) { return true; }

// --- Stream properties ---

Ref<CMIOExtensionStreamProperties> Camera::streamPropertiesForProperties(NSSet*, NSErrorOut) {
  auto properties = CMIOExtensionStreamProperties::initWithDictionary(NSDictionary::dictionary().get());
  properties->setActiveFormatIndex(NSNumber::numberWithInt(0));
  Ref<NSDictionary> duration = CFAdopt(CMTimeCopyAsDictionary(frameDuration(), kCFAllocatorDefault));
  properties->setFrameDuration(duration);
  return properties;
}

bool Camera::setStreamProperties(CMIOExtensionStreamProperties* properties, NSErrorOut) {
  if (NSNumber* index = properties->activeFormatIndex(); index && index->intValue() != 0) return false;
  if (NSDictionary* duration = properties->frameDuration()) {
    // By time, not by representation: 2/60 s is 1/30 s.
    if (CMTimeCompare(CMTimeMakeFromDictionary(duration), frameDuration()) != 0) return false;
  }
  return true;
}

bool Camera::authorizedToStartStreamForClient(CMIOExtensionClient*) { return true; }
bool Camera::startStreamAndReturnError(NSErrorOut) { return true; }
bool Camera::stopStreamAndReturnError(NSErrorOut) { return true; }

// --- Pump ---

void Camera::consume() {
  if (!producer_.load() || pending_.load(std::memory_order_relaxed)) return;
  pending_.store(true, std::memory_order_relaxed);
  uint64_t requested = generation_.load(std::memory_order_relaxed);
  Ref<CMIOExtensionStream> sink = sinkStream_.load();
  Ref<CMIOExtensionClient> client = producer_.load();

  Ref<Camera> self = Ref<Camera>::retain(this);
  sink->consumeSampleBufferFromClient(
      client.get(), [self, requested](CMSampleBufferRef sampleBuffer, uint64_t sequenceNumber,
                                      CMIOExtensionStreamDiscontinuityFlags, bool, NSError*) {
        // First stage, on a framework thread: only hand the buffer to the queue.
        if (sampleBuffer) CFRetain(sampleBuffer);
        Ref<DispatchQueue> queue = self->queue();
        dispatch_async(queue.get(), [self, requested, sampleBuffer, sequenceNumber] {
          // Second stage, on the camera queue.
          if (requested != self->generation()) {
            // The producer was dropped meanwhile; whoever dropped it cleared `pending`.
            if (sampleBuffer) CFRelease(sampleBuffer);
            return;
          }
          self->setPending(false);
          CVImageBufferRef image = sampleBuffer ? CMSampleBufferGetImageBuffer(sampleBuffer) : nullptr;
          if (image && CVPixelBufferGetWidth(image) == frameWidth && CVPixelBufferGetHeight(image) == frameHeight &&
              CVPixelBufferGetPixelFormatType(image) == framePixelFormat) {
            if (CVPixelBufferRef old = self->latest()) CVPixelBufferRelease(old);
            self->setLatest(CVPixelBufferRetain(image));
            self->setLastFrame(hostNanos());
          }
          if (sampleBuffer) {
            // Every buffer of the current producer is acknowledged, kept or not.
            Ref<CMIOExtensionStream> stream = self->sinkStream();
            Ref<CMIOExtensionScheduledOutput> output =
                CMIOExtensionScheduledOutput::initWithSequenceNumber(sequenceNumber, hostNanos());
            stream->notifyScheduledOutputChanged(output.get());
            CFRelease(sampleBuffer);
          }
        });
      });
}

void Camera::tick() {
  consume();
  if (sourceClients_.load(std::memory_order_relaxed) == 0) return;

  CVPixelBufferRef frame = nullptr;
  CVPixelBufferRef newest = latest_.load(std::memory_order_relaxed);
  if (newest && hostNanos() - lastFrame_.load(std::memory_order_relaxed) < freshnessWindowNanos) {
    // A lastFrame in the future wraps to a huge age and counts as stale.
    frame = CVPixelBufferRetain(newest);
  } else {
    if (newest) {
      CVPixelBufferRelease(newest);
      latest_.store(nullptr, std::memory_order_relaxed);
    }
    frame = newPixel();
    if (!frame) return;
    CVPixelBufferLockBaseAddress(frame, 0);
    fillPlaceholder(static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(frame)), CVPixelBufferGetBytesPerRow(frame));
    CVPixelBufferUnlockBaseAddress(frame, 0);
  }

  if (CMSampleBufferRef sample = sampleForPixel(frame)) {
    sourceStream_.load()->sendSampleBuffer(sample, CMIOExtensionStreamDiscontinuityFlagNone, hostNanos());
    CFRelease(sample);
  }
  CVPixelBufferRelease(frame);
}

}  // namespace orvanta
