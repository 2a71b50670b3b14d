// The providers this process serves: startServiceWithProvider puts a
// provider under a ProviderHost, the socket Service and the PipeWire
// publisher; the registry keeps them until stopServiceWithProvider.
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/cmio/CMIOExtension.h"
#include "platform/camerasystem/host/ProviderHost.h"
#include "platform/camerasystem/service/Service.h"
#include "platform/os/Log.h"
#include "platform/camerasystem/pipewire/Publisher.h"
#include "platform/camerasystem/v4l2/Outlet.h"

namespace {

struct Served {
  Ref<cmio::ProviderHost> host;
  std::unique_ptr<cmio::Service> service;  // null if no endpoint could be made
  std::unique_ptr<pipewire::Publisher> publisher;  // null if PipeWire cannot run here
  std::unique_ptr<v4l2::Outlet> outlet;            // null without a loopback device
};

struct Registry {
  std::mutex mutex;
  std::vector<Served> served;
};

Registry& registry() {
  static auto* instance = new Registry;
  return *instance;
}

}  // namespace

void CMIOExtensionProvider::startServiceWithProvider(CMIOExtensionProvider* provider) {
  if (!provider) return;
  std::lock_guard lock(registry().mutex);
  for (const auto& entry : registry().served) {
    if (entry.host->provider() == provider) return;
  }
  Served entry{cmio::ProviderHost::hostWithProvider(provider), nullptr, nullptr, nullptr};
  auto service = cmio::Service::start(entry.host);
  if (service) {
    entry.service = std::move(service.value());
  } else {
    // The framework's own diagnostic; the extension itself reports nothing.
    os::logRefusal("CMIOExtension", "the provider is not served: " + service.error().describe());
  }
  Ref<NSArray> devices = provider->devices();
  for (const auto& object : devices->objects()) {
    auto* device = static_cast<CMIOExtensionDevice*>(object.get());
    os::logInfo("camera service", "publishes the device \"" + device->localizedName()->string() + "\" (" +
                                       device->deviceID()->UUIDString()->string() + ")");
  }
  // Next to the socket service; without a daemon it only says so, once.
  entry.publisher = pipewire::Publisher::start(entry.host);
  // Beside it, for applications that read only /dev/video*.
  entry.outlet = v4l2::Outlet::start(entry.host);
  registry().served.push_back(std::move(entry));
}

void CMIOExtensionProvider::stopServiceWithProvider(CMIOExtensionProvider* provider) {
  Served stopped;
  {
    std::lock_guard lock(registry().mutex);
    auto& served = registry().served;
    auto found = std::find_if(served.begin(), served.end(),
                              [&](const auto& entry) { return entry.host->provider() == provider; });
    if (found == served.end()) return;
    stopped = std::move(*found);
    served.erase(found);
  }
  // The publisher stops its nodes and the service ends its connections
  // here, outside the registry's lock.
}

namespace cmio {

Ref<ProviderHost> ProviderHost::runningHostForProvider(CMIOExtensionProvider* provider) {
  std::lock_guard lock(registry().mutex);
  for (const auto& entry : registry().served) {
    if (entry.host->provider() == provider) return entry.host;
  }
  return nullptr;
}

}  // namespace cmio
