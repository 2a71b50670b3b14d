// The host that serves a provider started with startServiceWithProvider, or
// null: a look into the camera system's private registry of served
// providers, for tests only. Defined beside that registry, in
// platform/camerasystem/ServiceRegistry.cpp. Thread rule: any thread; waits
// while another thread starts a provider's outlets.
#pragma once

#include "platform/camerasystem/host/ProviderHost.h"

namespace cmio {

Ref<ProviderHost> runningHostForProvider(CMIOExtensionProvider* provider);

}  // namespace cmio
