// The activation addon's request delegate: turns each step of the request
// into a (state, message) call of the JavaScript callback, carried to the
// JavaScript thread by a Node-API thread-safe function.
#pragma once

#define NAPI_VERSION 8
#include <node_api.h>

#include "platform/systemextensions/SystemExtensions.h"

namespace orvanta::bridge {

// One status on its way to JavaScript; heap copies, freed by deliver.
struct StatusRecord {
  char* state;
  char* message;
};

class OrvantaBridge final : public NSObject, public OSSystemExtensionRequestDelegate {
 public:
  // Thread rule for all operations: the main thread.
  void send(const char* state, const char* message, bool finished);
  void requestNeedsUserApproval(OSSystemExtensionRequest* request) override;
  OSSystemExtensionReplacementAction requestActionForReplacingExtension(OSSystemExtensionRequest* request,
                                                                        OSSystemExtensionProperties* existing,
                                                                        OSSystemExtensionProperties* extension) override;
  void requestDidFailWithError(OSSystemExtensionRequest* request, NSError* error) override;
  void requestDidFinishWithResult(OSSystemExtensionRequest* request, OSSystemExtensionRequestResult result) override;

  napi_threadsafe_function callback() const { return callback_; }
  void setCallback(napi_threadsafe_function callback) { callback_ = callback; }

 private:
  napi_threadsafe_function callback_ = nullptr;
};

// The activation in flight, or null; touched only on the main thread.
extern Ref<OrvantaBridge> active;
// The environment that started it: only its teardown ends it.
extern napi_env activeEnvironment;

// The thread-safe function's call into JavaScript; frees the record always.
void deliver(napi_env env, napi_value function, void* context, void* item);

// Records made and freed so far (for leak checks in the test build).
long statusRecordsOutstanding();

}  // namespace orvanta::bridge
