// The providers this process serves: startServiceWithProvider puts a
// provider under a ProviderHost and starts its outlets, in the order of the
// list in registry(); they serve until stopServiceWithProvider.
#include <memory>

#include "platform/cmio/CMIOExtension.h"
#include "platform/camerasystem/host/Devices.h"
#include "platform/camerasystem/host/ProviderRegistry.h"
#include "platform/camerasystem/pipewire/Publisher.h"
#include "platform/camerasystem/service/Service.h"
#include "platform/camerasystem/v4l2/LoopbackOutlet.h"
#include "platform/os/Log.h"

namespace {

// The socket service, for readers and the producer in other processes.
std::unique_ptr<cmio::Outlet> serveOverSocket(Ref<cmio::ProviderHost> host) {
  std::unique_ptr<cmio::Outlet> outlet;
  auto service = cmio::Service::start(host);
  if (!service) {
    // The framework's own diagnostic; the extension itself reports nothing.
    // Nothing is published, so nothing more is said.
    os::logRefusal("CMIOExtension", "the provider is not served: " + service.error().describe());
    return outlet;
  }
  outlet = std::move(service.value());
  cmio::forEachDevice(host->provider(), [](CMIOExtensionDevice* device) {
    os::logInfo("camera service", "publishes the device \"" + device->localizedName()->string() + "\" (" +
                                       device->deviceID()->UUIDString()->string() + ")");
    return true;
  });
  return outlet;
}

cmio::ProviderRegistry& registry() {
  // Every provider's outlets, in the order they start; they stop in reverse.
  static auto* instance = new cmio::ProviderRegistry({
      serveOverSocket,
      &pipewire::Publisher::start,   // without a daemon it only says so, once
      &v4l2::LoopbackOutlet::start,  // for applications that read only /dev/video*
  });
  return *instance;
}

}  // namespace

void CMIOExtensionProvider::startServiceWithProvider(CMIOExtensionProvider* provider) {
  registry().start(provider);
}

void CMIOExtensionProvider::stopServiceWithProvider(CMIOExtensionProvider* provider) {
  // Each outlet ends its connections and joins its threads here, outside
  // the registry's lock.
  registry().stop(provider);
}

namespace cmio {

// For tests only; declared in tests/support/ServedProviders.h, as nothing
// of the product needs to ask.
Ref<ProviderHost> runningHostForProvider(CMIOExtensionProvider* provider) {
  return registry().runningHost(provider);
}

}  // namespace cmio
