#include "relay/Activation.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/Constants.h"
#include "platform/foundation/NSBundle.h"
#include "common/Discovery.h"
#include "relay/ExitCode.h"
#include "relay/Status.h"

namespace orvanta::relay {
namespace {

// Ends the process from inside a delegate operation, after the line is out;
// nothing else runs afterwards.
[[noreturn]] void endProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// A completed activation has started the extension, but its device may take
// a moment more to answer (a loaded machine, a slow start): it is looked for
// until it does, within a bound, before it is called unavailable.
constexpr auto kEnumerationBound = std::chrono::seconds(10);
constexpr auto kEnumerationPoll = std::chrono::milliseconds(50);

bool deviceEnumeratesWithin(std::chrono::steady_clock::duration bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (device() != kCMIOObjectUnknown) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kEnumerationPoll);
  }
}

}  // namespace

void Activation::requestNeedsUserApproval(OSSystemExtensionRequest*) {
  emit("awaiting-approval", "Approve the camera extension in macOS System Settings.");
  // The line above is what host applications show and parse; where this
  // runs, the user approves with sysextctl or the desktop's notification.
  std::fprintf(stderr,
               "orvanta-relay: the camera extension waits for your approval: run\n"
               "  sysextctl approve %s\n"
               "or choose Allow in the desktop notification, where one is shown.\n",
               extensionBundleIdentifier);
  std::fflush(stderr);
}

OSSystemExtensionReplacementAction Activation::requestActionForReplacingExtension(OSSystemExtensionRequest*,
                                                                                  OSSystemExtensionProperties*,
                                                                                  OSSystemExtensionProperties*) {
  return OSSystemExtensionReplacementActionReplace;
}

void Activation::requestDidFailWithError(OSSystemExtensionRequest*, NSError* error) {
  emit("error", error->localizedDescription()->UTF8String());
  endProcess(exitFailed);
}

void Activation::requestDidFinishWithResult(OSSystemExtensionRequest* request, OSSystemExtensionRequestResult result) {
  if (result == OSSystemExtensionRequestWillCompleteAfterReboot) {
    emit("awaiting-approval", "Request will complete after reboot.");
    endProcess(exitDone);
  }
  // A deactivation has stopped the extension: nothing to wait for.
  bool enumerates = request && request->isActivation() ? deviceEnumeratesWithin(kEnumerationBound)
                                                       : device() != kCMIOObjectUnknown;
  if (enumerates) {
    emit("ready", "Camera device enumerates.");
  } else {
    emit("unavailable", "Request completed; camera device has not enumerated.");
  }
  endProcess(exitDone);
}

int activation(bool activate) {
  NSBundle* bundle = NSBundle::mainBundle();
  if (!bundle || !bundle->bundlePath() || bundle->bundlePath()->pathExtension()->string() != "app") {
    emit("error", "Helper must run inside the signed host .app bundle.");
    return exitUsage;
  }
  static Ref<Activation> delegate = makeRef<Activation>();
  Ref<NSString> identifier = NSStr(extensionBundleIdentifier);
  static Ref<OSSystemExtensionRequest> request =
      activate ? OSSystemExtensionRequest::activationRequestForExtension(identifier.get(), dispatch_get_main_queue())
               : OSSystemExtensionRequest::deactivationRequestForExtension(identifier.get(), dispatch_get_main_queue());
  request->setDelegate(delegate);
  OSSystemExtensionManager::sharedManager()->submitRequest(request.get());
  dispatch_main();
}

}  // namespace orvanta::relay
