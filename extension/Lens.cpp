/*
 * Builds the camera graph, links its streams into the device and the device into the provider,
 * then starts the service and gives the thread to the dispatch main loop. buildLens must run
 * before linkDevice, because linking reads the streams that buildLens stored on the camera.
 * publishLens empties the graph on any failure, so the caller never keeps a half-linked camera.
 */
#include "extension/Lens.h"

#include "common/Constants.h"

namespace orvanta {

bool buildLens(Lens& lens) {
  // Cleared first, so a false return leaves an empty graph.
  lens = {};
  Ref<Camera> camera = Camera::init();
  if (!camera) return false;
  auto sourceDelegate = makeRef<StreamDelegate>();
  auto sinkDelegate = makeRef<StreamDelegate>();
  sourceDelegate->setCamera(camera);
  sinkDelegate->setCamera(camera);
  // Only the sink delegate is marked; both delegates answer for the same camera.
  sinkDelegate->setSink(true);

  camera->setSourceStream(CMIOExtensionStream::initWithLocalizedName(
      NSStr(deviceName), NSUUID::UUIDWithString(sourceStreamUID), CMIOExtensionStreamDirectionSource,
      CMIOExtensionStreamClockTypeHostTime, sourceDelegate));
  camera->setSinkStream(CMIOExtensionStream::initWithLocalizedName(
      NSStr(sinkStreamName), NSUUID::UUIDWithString(sinkStreamUID), CMIOExtensionStreamDirectionSink,
      CMIOExtensionStreamClockTypeHostTime, sinkDelegate));

  lens = {std::move(camera), std::move(sourceDelegate), std::move(sinkDelegate)};
  return true;
}

bool linkDevice(Camera* camera) {
  Ref<NSError> error;  // never reported
  return camera->device()->addStream(camera->sourceStream().get(), &error) &&
         camera->device()->addStream(camera->sinkStream().get(), &error) &&
         camera->provider()->addDevice(camera->device().get(), &error);
}

int publishLens(Lens& lens) {
  if (!buildLens(lens)) return 1;
  if (!linkDevice(lens.camera.get())) {
    lens = {};
    return 1;
  }
  CMIOExtensionProvider::startServiceWithProvider(lens.camera->provider().get());
  return 0;
}

int lensMain() {
  // Held for the life of the process; there is no orderly shutdown.
  static Lens lens;
  // dispatch_main does not return, so 1 is the only value this function can give back.
  if (publishLens(lens) != 0) return 1;
  dispatch_main();
}

}  // namespace orvanta
