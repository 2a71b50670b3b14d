/*
 * Keeps the served list under one mutex. start builds a host and runs every factory while holding
 * the lock, stop unlinks an entry under the lock and destroys its outlets after releasing it, and
 * runningHost looks up a host under the same lock.
 */
#include "platform/camerasystem/host/ProviderRegistry.h"

#include <algorithm>

namespace cmio {

ProviderRegistry::~ProviderRegistry() {
  // Newest provider first; no lock is taken here.
  for (auto entry = served_.rbegin(); entry != served_.rend(); ++entry) stopOutlets(*entry);
}

void ProviderRegistry::start(CMIOExtensionProvider* provider) {
  if (!provider) return;
  // The lock stays held while factories run, so a second start for the same provider cannot add it
  // twice.
  std::lock_guard lock(mutex_);
  for (const auto& entry : served_) {
    if (entry.host->provider() == provider) return;
  }
  Served entry{ProviderHost::hostWithProvider(provider), {}};
  for (const auto& factory : factories_) {
    // A null outlet has said why it cannot run here.
    if (auto outlet = factory(entry.host)) entry.outlets.push_back(std::move(outlet));
  }
  served_.push_back(std::move(entry));
}

void ProviderRegistry::stop(CMIOExtensionProvider* provider) {
  Served stopped;
  {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(served_.begin(), served_.end(),
                              [&](const auto& entry) { return entry.host->provider() == provider; });
    if (found == served_.end()) return;
    // Moved out so that its outlets are destroyed after the lock is released.
    stopped = std::move(*found);
    served_.erase(found);
  }
  stopOutlets(stopped);
}

void ProviderRegistry::stopOutlets(Served& served) {
  // The reverse of the order they started in, the last one first.
  while (!served.outlets.empty()) served.outlets.pop_back();
}

Ref<ProviderHost> ProviderRegistry::runningHost(CMIOExtensionProvider* provider) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : served_) {
    if (entry.host->provider() == provider) return entry.host;
  }
  return nullptr;
}

}  // namespace cmio
