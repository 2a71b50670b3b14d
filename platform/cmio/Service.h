// Serves one provider to the other processes of this user: a listening
// socket in the runtime directory, one thread that accepts, and one thread
// per connection that reads its requests and calls the ProviderHost. Each
// connection is one CMIOExtensionClient.
#pragma once

#include <memory>
#include <string>

#include "platform/cmio/CMIOExtensionHost.h"
#include "platform/os/Result.h"

namespace cmio {

class Service {
 public:
  // Refused when the endpoint cannot be made. Thread rule: any thread.
  static os::Result<std::unique_ptr<Service>> start(Ref<ProviderHost> host);
  // Stops accepting, ends every connection (each client is disconnected from
  // the provider as if it had gone) and joins the threads. Thread rule: not
  // on the provider's client queue; blocks.
  ~Service();

  struct State;

 private:
  explicit Service(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace cmio
