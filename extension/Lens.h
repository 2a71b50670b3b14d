// The extension's entry: builds the camera and its two streams, links them
// into the device and the provider, and publishes the provider.
#pragma once

#include "extension/Camera.h"
#include "extension/StreamDelegate.h"

namespace orvanta {

// The object graph that main keeps for the life of the process.
struct Lens {
  Ref<Camera> camera;
  Ref<StreamDelegate> sourceDelegate;
  Ref<StreamDelegate> sinkDelegate;
};

// Builds the camera, both delegates and both streams. False (and an empty
// graph) when the camera cannot be made.
bool buildLens(Lens& lens);

// Adds the source stream, then the sink stream, to the device, then the
// device to the provider; each step only if the one before succeeded.
bool linkDevice(Camera* camera);

// Everything main does before the main loop: 0 with the provider serving
// and `lens` filled, or 1 with nothing published.
int publishLens(Lens& lens);

// The process: publishLens, then the dispatch main loop. Returns only 1.
int lensMain();

}  // namespace orvanta
