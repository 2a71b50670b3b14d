/*
 * Answers callbacks for one of the camera's two streams. It forwards format and property questions
 * to the camera and adds the sink-only properties when marked as sink. Starting a stream counts a
 * reader and creates the shared frame timer once. Stopping drops the producer or a reader, and
 * when neither is left it cancels the timer and releases the kept frame. Each method locks the
 * weak camera and uses it at once, so the camera must still exist when a callback runs.
 */
#include "extension/StreamDelegate.h"

#include "common/Constants.h"

namespace orvanta {

Ref<NSArray> StreamDelegate::formats() { return camera()->formats(); }

Ref<NSSet> StreamDelegate::availableProperties() {
  auto keys = NSMutableSet::setWithObjects(
      {CMIOKey(CMIOExtensionPropertyStreamActiveFormatIndex), CMIOKey(CMIOExtensionPropertyStreamFrameDuration)});
  if (sink()) {
    keys->addObject(CMIOKey(CMIOExtensionPropertyStreamSinkBufferQueueSize));
    keys->addObject(CMIOKey(CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup));
    keys->addObject(CMIOKey(CMIOExtensionPropertyStreamSinkEndOfData));
  }
  return keys;
}

Ref<CMIOExtensionStreamProperties> StreamDelegate::streamPropertiesForProperties(NSSet* properties,
                                                                                 NSErrorOut error) {
  Ref<CMIOExtensionStreamProperties> answer = camera()->streamPropertiesForProperties(properties, error);
  if (sink()) {
    // Fixed sink values: a queue of three buffers, one buffer needed before startup, and end of
    // data never set.
    answer->setSinkBufferQueueSize(NSNumber::numberWithInt(3));
    answer->setSinkBuffersRequiredForStartup(NSNumber::numberWithInt(1));
    answer->setSinkEndOfData(NSNumber::numberWithBool(false));
  }
  return answer;
}

bool StreamDelegate::setStreamProperties(CMIOExtensionStreamProperties* properties, NSErrorOut error) {
  return camera()->setStreamProperties(properties, error);
}

bool StreamDelegate::authorizedToStartStreamForClient(CMIOExtensionClient* client) {
  if (!sink()) return true;  // any number of readers
  Ref<Camera> owner = camera();
  Ref<CMIOExtensionClient> recorded = owner->producer();
  // A different client is refused while a producer is recorded; the recorded client starting again
  // is admitted and stored again.
  if (recorded && !recorded->isEqual(client)) return false;  // one producer at a time
  owner->setProducer(Ref<CMIOExtensionClient>::retain(client));
  return true;
}

bool StreamDelegate::startStreamAndReturnError(NSErrorOut) {
  Ref<Camera> owner = camera();
  if (!sink()) owner->setSourceClients(owner->sourceClients() + 1);
  // One timer serves both streams, so a later start of either direction keeps the running one.
  if (owner->timer()) return true;

  Ref<DispatchSource> timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, owner->queue().get());
  owner->setTimer(timer);
  // Fires at once, then every frame period with one millisecond of leeway; because the source
  // targets the camera queue, ticks run there.
  dispatch_source_set_timer(timer.get(), DISPATCH_TIME_NOW, framePeriodNanos, 1'000'000);
  // Held weakly so the timer does not keep the camera alive; a tick that fires after the camera is
  // gone does nothing.
  dispatch_source_set_event_handler(timer.get(), [weakCamera = WeakRef<Camera>(owner)] {
    if (Ref<Camera> strong = weakCamera.lock()) strong->tick();
  });
  dispatch_resume(timer.get());
  return true;
}

bool StreamDelegate::stopStreamAndReturnError(NSErrorOut) {
  Ref<Camera> owner = camera();
  if (sink()) {
    // A buffer still on its way from this producer is dropped when it arrives.
    owner->setProducer(nullptr);
    // With the generation moved on, a sample still in flight fails its check in consume and is
    // released unkept and unacknowledged, so pending is cleared here instead.
    owner->setGeneration(owner->generation() + 1);
    owner->setPending(false);
  } else if (owner->sourceClients() > 0) {
    owner->setSourceClients(owner->sourceClients() - 1);
  }
  Ref<DispatchSource> timer = owner->timer();
  // Only when no producer and no reader remain: two readers and one stop leave one reader, and the
  // timer keeps running.
  if (!owner->producer() && owner->sourceClients() == 0 && timer) {
    dispatch_source_cancel(timer.get());
    owner->setTimer(nullptr);
    // Gives back the one reference latest owns, so after a restart the ticks begin with the
    // placeholder.
    if (CVPixelBufferRef frame = owner->latest()) {
      CVPixelBufferRelease(frame);
      owner->setLatest(nullptr);
    }
  }
  return true;
}

}  // namespace orvanta
