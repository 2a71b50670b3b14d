// The providers a process serves, each under its ProviderHost with the
// outlets that serve it. One list of outlet factories, in order, starts the
// outlets of every provider; an outlet that cannot run here is left out and
// the others start all the same.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/camerasystem/host/Outlet.h"
#include "platform/camerasystem/host/ProviderHost.h"

namespace cmio {

class ProviderRegistry {
 public:
  explicit ProviderRegistry(std::vector<OutletFactory> factories) : factories_(std::move(factories)) {}
  // Stops the outlets of every provider still served, as stop() does.
  ~ProviderRegistry();
  ProviderRegistry(const ProviderRegistry&) = delete;
  ProviderRegistry& operator=(const ProviderRegistry&) = delete;

  // Puts the provider under a new host and starts its outlets in the order
  // of the list; a provider already served is left as it is. Thread rule:
  // any thread, the provider's client queue too (see OutletFactory).
  void start(CMIOExtensionProvider* provider);
  // Stops the provider's outlets in the reverse order, outside the lock, so
  // an outlet that ends may still ask for hosts. Thread rule: as ~Outlet.
  void stop(CMIOExtensionProvider* provider);
  // The host of a served provider, or null. Thread rule: any thread; waits
  // while another thread starts outlets.
  Ref<ProviderHost> runningHost(CMIOExtensionProvider* provider) const;

 private:
  struct Served {
    Ref<ProviderHost> host;
    std::vector<std::unique_ptr<Outlet>> outlets;  // in the order they started
  };
  static void stopOutlets(Served& served);

  const std::vector<OutletFactory> factories_;
  mutable std::mutex mutex_;
  std::vector<Served> served_;
};

}  // namespace cmio
