// Serves one provider to the other processes of this user: a listening
// socket in the runtime directory and one thread that waits on it and on
// every connection (epoll). That thread handles the frame path's messages
// (sink buffers, releases) itself and hands a connection's other requests to
// its own serial queue on the dispatch pool, which calls the ProviderHost;
// an idle connection holds no thread. Each greeted connection is one
// CMIOExtensionClient.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/camerasystem/host/Outlet.h"
#include "platform/camerasystem/host/ProviderHost.h"
#include "platform/camerasystem/transport/Leases.h"
#include "platform/os/Result.h"

namespace cmio {

class Service final : public Outlet {
 public:
  // How many connections it serves at once; past either, a new peer gets a
  // Refusal with the reason. Only peers of this user are served at all, so
  // `connections` is also the cap for that user. A greeted connection that
  // runs no stream, opened no sink and asked nothing for `idleExpiry` is
  // closed; with the table full, the one quiet longest (at least
  // `evictableAfter`) is closed to make room for a new peer. Either is told
  // why in a Refusal before the end, and the object model connects again
  // when it next needs the provider.
  struct Limits {
    size_t connections = kServiceConnections;
    size_t connectionsPerProcess = 8;
    std::chrono::milliseconds idleExpiry = std::chrono::seconds(30);
    std::chrono::milliseconds evictableAfter = std::chrono::seconds(1);
  };

  // Refused when the endpoint cannot be made. Thread rule: any thread.
  static os::Result<std::unique_ptr<Service>> start(Ref<ProviderHost> host, Limits limits);
  static os::Result<std::unique_ptr<Service>> start(Ref<ProviderHost> host) { return start(std::move(host), Limits()); }
  // Stops accepting, ends every connection (each client is disconnected from
  // the provider as if it had gone) and joins the threads. Thread rule: not
  // on the provider's client queue; blocks.
  ~Service() override;
  std::string_view name() const override { return "camera service"; }

  // Testing: how long a reader's returns may wait for its next frame before
  // its socket is watched again; zero restores the default (200 ms).
  static void setParkedReaderWindowForTesting(std::chrono::milliseconds window);

  struct State;

 private:
  explicit Service(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace cmio
