// The providers this process serves: startServiceWithProvider puts a
// provider under a ProviderHost and the socket Service; the registry keeps
// both until stopServiceWithProvider.
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/cmio/CMIOExtension.h"
#include "platform/cmio/CMIOExtensionHost.h"
#include "platform/cmio/Service.h"
#include "platform/os/Log.h"

namespace {

struct Served {
  Ref<cmio::ProviderHost> host;
  std::unique_ptr<cmio::Service> service;  // null if no endpoint could be made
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
  Served entry{cmio::ProviderHost::hostWithProvider(provider), nullptr};
  auto service = cmio::Service::start(entry.host);
  if (service) {
    entry.service = std::move(service.value());
  } else {
    // The framework's own diagnostic; the extension itself reports nothing.
    os::logRefusal("CMIOExtension", "the provider is not served: " + service.error().describe());
  }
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
  // The service ends its connections here, outside the registry's lock.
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
