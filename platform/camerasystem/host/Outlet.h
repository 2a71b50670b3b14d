// One way a served provider reaches the world outside its process: the
// socket service, the PipeWire node, the V4L2 output. An outlet is started
// for one ProviderHost by its factory and serves until it is destroyed; it
// reaches the provider only through that host, as one more client of it.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/camerasystem/host/ProviderHost.h"

namespace cmio {

class Outlet {
 public:
  // Stops serving: ends every client it connected through the host (which
  // stops the streams they ran) and joins its threads. Thread rule: any
  // thread but the provider's client queue and the outlet's own threads;
  // blocks.
  virtual ~Outlet() = default;
  // What its log lines start with. Thread rule: any thread.
  virtual std::string_view name() const = 0;

  Outlet(const Outlet&) = delete;
  Outlet& operator=(const Outlet&) = delete;

 protected:
  Outlet() = default;
};

// Starts one kind of outlet for a host, or returns null when that kind cannot
// run here (no endpoint, no daemon, no device), having said why in the log.
// Thread rule: any thread, the provider's client queue too, so it never
// waits for the provider: what needs the provider happens on the outlet's
// own threads.
using OutletFactory = std::function<std::unique_ptr<Outlet>(Ref<ProviderHost> host)>;

}  // namespace cmio
