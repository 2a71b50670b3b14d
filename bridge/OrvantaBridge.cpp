/*
 * Turns each outcome of an extension activation request into a StatusRecord queued to the
 * JavaScript callback through the thread-safe function; deliver runs on the JavaScript side and
 * frees the record whether or not it made the call. A finishing status releases the function and
 * clears active and activeEnvironment, which ends the activation. gRecords counts records
 * allocated and not yet freed, so a balanced run returns it to zero.
 */
#include "bridge/OrvantaBridge.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace orvanta::bridge {

Ref<OrvantaBridge> active;
napi_env activeEnvironment = nullptr;

namespace {
// Incremented for each record allocated, decremented in deliver.
std::atomic<long> gRecords{0};
}

long statusRecordsOutstanding() { return gRecords.load(); }

void OrvantaBridge::send(const char* state, const char* message, bool finished) {
  if (!callback()) return;  // no longer wanted: dropped before anything is made
  // calloc starts both pointers null; deliver reads a null string as "" and frees it without harm.
  auto* record = static_cast<StatusRecord*>(std::calloc(1, sizeof(StatusRecord)));
  if (record) {
    gRecords.fetch_add(1);
    record->state = strdup(state);
    record->message = strdup(message);
    // If the call is refused, the record goes straight to deliver with no environment, which only
    // frees it and counts it off.
    if (napi_call_threadsafe_function(callback(), record, napi_tsfn_nonblocking) != napi_ok) {
      deliver(nullptr, nullptr, nullptr, record);  // only frees it: this status is lost
    }
  }
  // Reached even when the record could not be allocated, so a finishing status still ends the
  // activation.
  if (finished) {
    // Release, not abort: what was queued, the final status included, is still delivered.
    napi_release_threadsafe_function(callback(), napi_tsfn_release);
    setCallback(nullptr);
    // With activeEnvironment cleared, the environment cleanup hook finds nothing of this
    // activation to end.
    activeEnvironment = nullptr;
    active = nullptr;  // last: nothing of this object is used afterwards
  }
}

void OrvantaBridge::requestNeedsUserApproval(OSSystemExtensionRequest*) {
  send("awaiting-approval", "Approve the camera extension in System Settings.", false);
}

OSSystemExtensionReplacementAction OrvantaBridge::requestActionForReplacingExtension(OSSystemExtensionRequest*,
                                                                                     OSSystemExtensionProperties*,
                                                                                     OSSystemExtensionProperties*) {
  // An installed version of the extension is always replaced by the requested one.
  return OSSystemExtensionReplacementActionReplace;
}

void OrvantaBridge::requestDidFailWithError(OSSystemExtensionRequest*, NSError* error) {
  Ref<NSString> description = error->localizedDescription();
  send("error", description->UTF8String(), true);
}

void OrvantaBridge::requestDidFinishWithResult(OSSystemExtensionRequest*, OSSystemExtensionRequestResult result) {
  // Both outcomes finish the activation; only a pending reboot is reported differently.
  if (result == OSSystemExtensionRequestWillCompleteAfterReboot) {
    send("reboot-required", "Restart macOS to finish installation.", true);
  } else {
    send("completed", "Camera extension activation completed.", true);
  }
}

// With no env or function (the thread-safe function torn down, or the direct free from send), the
// JavaScript call is skipped, but the record is still freed and counted off. The call's result is
// ignored.
void deliver(napi_env env, napi_value function, void*, void* item) {
  auto* record = static_cast<StatusRecord*>(item);
  if (env && function) {
    napi_value receiver, state, message, result;
    napi_get_undefined(env, &receiver);
    napi_create_string_utf8(env, record->state ? record->state : "", NAPI_AUTO_LENGTH, &state);
    napi_create_string_utf8(env, record->message ? record->message : "", NAPI_AUTO_LENGTH, &message);
    napi_value arguments[2] = {state, message};
    napi_call_function(env, receiver, function, 2, arguments, &result);
  }
  std::free(record->state);
  std::free(record->message);
  std::free(record);
  gRecords.fetch_sub(1);
}

}  // namespace orvanta::bridge
