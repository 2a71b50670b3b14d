// The module as Node sees it: its two entry points, the exports activate and
// hostInfo, the environment cleanup hook, and the pump that runs the main
// dispatch queue on the JavaScript main thread.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "bridge/OrvantaBridge.h"
#include "common/Constants.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/NSBundle.h"

namespace orvanta::bridge {
namespace {

// --- The main queue on Node's main thread ---
//
// Request delegates run on the main dispatch queue. A watcher thread waits on
// the queue's descriptor and wakes the JavaScript thread through a
// thread-safe function, which drains the queue there. The function is
// unreferenced, so it never keeps Node's event loop alive.

std::mutex gPumpMutex;
napi_threadsafe_function gPump = nullptr;

void drainMainQueue(napi_env, napi_value, void*, void*) { dispatch_main_queue_drain(); }

void watchMainQueue() {
  int fd = dispatch_main_queue_fd();
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, -1) <= 0) continue;
    uint64_t count;
    [[maybe_unused]] ssize_t got = ::read(fd, &count, sizeof count);
    std::lock_guard lock(gPumpMutex);
    if (!gPump) return;  // the environment is gone
    napi_call_threadsafe_function(gPump, nullptr, napi_tsfn_nonblocking);
  }
}

void stopPump(void*) {
  std::lock_guard lock(gPumpMutex);
  if (!gPump) return;
  napi_release_threadsafe_function(gPump, napi_tsfn_abort);
  gPump = nullptr;
}

void startPump(napi_env env) {
  std::lock_guard lock(gPumpMutex);
  if (gPump || !NSThread::isMainThread()) return;
  napi_value name;
  napi_create_string_utf8(env, "Orvanta main queue", NAPI_AUTO_LENGTH, &name);
  if (napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, nullptr, nullptr, drainMainQueue,
                                      &gPump) != napi_ok) {
    gPump = nullptr;
    return;
  }
  napi_unref_threadsafe_function(env, gPump);
  napi_add_env_cleanup_hook(env, stopPump, nullptr);
  static std::once_flag watcher;
  std::call_once(watcher, [] { std::thread(watchMainQueue).detach(); });
}

// --- Exports ---

napi_value hostInfo(napi_env env, napi_callback_info) {
  NSBundle* bundle = NSBundle::mainBundle();
  const char* path = bundle && bundle->bundlePath() ? bundle->bundlePath()->UTF8String() : "";
  const char* identifier = bundle && bundle->bundleIdentifier() ? bundle->bundleIdentifier()->UTF8String() : "";
  napi_value result, pathValue, identifierValue;
  napi_create_object(env, &result);
  napi_create_string_utf8(env, path, NAPI_AUTO_LENGTH, &pathValue);
  napi_create_string_utf8(env, identifier, NAPI_AUTO_LENGTH, &identifierValue);
  napi_set_named_property(env, result, "bundlePath", pathValue);
  napi_set_named_property(env, result, "bundleIdentifier", identifierValue);
  return result;
}

napi_value activate(napi_env env, napi_callback_info info) {
  size_t count = 1;
  napi_value argument = nullptr;
  napi_get_cb_info(env, info, &count, &argument, nullptr, nullptr);
  napi_valuetype type = napi_undefined;
  if (count != 1 || napi_typeof(env, argument, &type) != napi_ok || type != napi_function) {
    napi_throw_type_error(env, nullptr, "A status callback is required.");
    return nullptr;
  }
  if (!NSThread::isMainThread() || active) {
    napi_throw_error(env, nullptr, "Activation must run once on the app main thread.");
    return nullptr;
  }
  NSBundle* bundle = NSBundle::mainBundle();
  bool host = bundle && bundle->bundleIdentifier() && bundle->bundleIdentifier()->string() == hostBundleIdentifier &&
              bundle->bundlePath() && bundle->bundlePath()->pathExtension()->string() == "app";
  if (!host) {
    napi_throw_error(env, nullptr, "Activation requires the signed Orvanta app.");
    return nullptr;
  }
  napi_value name;
  napi_create_string_utf8(env, "Orvanta camera activation", NAPI_AUTO_LENGTH, &name);
  napi_threadsafe_function handle = nullptr;
  if (napi_create_threadsafe_function(env, argument, nullptr, name, 0, 1, nullptr, nullptr, nullptr, deliver,
                                      &handle) != napi_ok) {
    napi_throw_error(env, nullptr, "Cannot create activation callback.");
    return nullptr;
  }
  napi_unref_threadsafe_function(env, handle);
  active = makeRef<OrvantaBridge>();
  activeEnvironment = env;
  active->setCallback(handle);

  Ref<NSString> identifier = NSStr(extensionBundleIdentifier);
  Ref<OSSystemExtensionRequest> request =
      OSSystemExtensionRequest::activationRequestForExtension(identifier.get(), dispatch_get_main_queue());
  request->setDelegate(active);
  OSSystemExtensionManager::sharedManager()->submitRequest(request.get());

  napi_value undefined;
  napi_get_undefined(env, &undefined);
  return undefined;
}

// Ends the activation only if this environment started it: tearing down a
// worker must not touch the main environment's activation.
void cleanup(void* argument) {
  auto* env = static_cast<napi_env>(argument);
  if (!active || activeEnvironment != env) return;
  if (active->callback()) {
    napi_release_threadsafe_function(active->callback(), napi_tsfn_abort);
    active->setCallback(nullptr);
  }
  activeEnvironment = nullptr;
  active = nullptr;
}

#ifdef ORVANTA_BRIDGE_TESTING
napi_value recordsOutstanding(napi_env env, napi_callback_info) {
  napi_value result;
  napi_create_int64(env, statusRecordsOutstanding(), &result);
  return result;
}
#endif

const napi_property_descriptor kProperties[] = {
    {"activate", nullptr, activate, nullptr, nullptr, nullptr, napi_default, nullptr},
    {"hostInfo", nullptr, hostInfo, nullptr, nullptr, nullptr, napi_default, nullptr},
#ifdef ORVANTA_BRIDGE_TESTING
    {"statusRecordsOutstanding", nullptr, recordsOutstanding, nullptr, nullptr, nullptr, napi_default, nullptr},
#endif
};

napi_value initialize(napi_env env, napi_value exports) {
  napi_property_descriptor properties[std::size(kProperties)];
  std::copy(std::begin(kProperties), std::end(kProperties), properties);
  napi_define_properties(env, exports, std::size(properties), properties);
  napi_add_env_cleanup_hook(env, cleanup, env);
  startPump(env);
  return exports;
}

}  // namespace
}  // namespace orvanta::bridge

extern "C" {

// The version this module was compiled against, so the Node-API surface it
// uses and the version node is told can never disagree.
NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1() { return NAPI_VERSION; }

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return orvanta::bridge::initialize(env, exports);
}
}
