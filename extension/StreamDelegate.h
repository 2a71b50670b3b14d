// The source object of one stream: admits clients, counts readers, keeps the
// single producer and starts and stops the pump timer, all on the camera.
// Thread rule: every callback on the camera queue.
#pragma once

#include <atomic>

#include "extension/Camera.h"
#include "platform/cmio/CMIOExtension.h"

namespace orvanta {

class StreamDelegate final : public NSObject, public CMIOExtensionStreamSource {
 public:
  Ref<NSArray> formats() override;
  Ref<NSSet> availableProperties() override;
  Ref<CMIOExtensionStreamProperties> streamPropertiesForProperties(NSSet* properties, NSErrorOut error) override;
  bool setStreamProperties(CMIOExtensionStreamProperties* properties, NSErrorOut error) override;
  bool authorizedToStartStreamForClient(CMIOExtensionClient* client) override;
  bool startStreamAndReturnError(NSErrorOut error) override;
  bool stopStreamAndReturnError(NSErrorOut error) override;

  // Set once by main before the service starts.
  bool sink() const { return sink_.load(std::memory_order_relaxed); }
  void setSink(bool sink) { sink_.store(sink, std::memory_order_relaxed); }
  // Strong for the caller's use only; the delegate holds the camera weakly.
  Ref<Camera> camera() const { return camera_.lock(); }
  void setCamera(const Ref<Camera>& camera) { camera_ = WeakRef<Camera>(camera); }

 private:
  std::atomic<bool> sink_{false};
  WeakRef<Camera> camera_;
};

}  // namespace orvanta
