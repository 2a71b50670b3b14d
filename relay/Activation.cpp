#include "relay/Activation.h"

#include <cstdio>
#include <cstdlib>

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

}  // namespace

void Activation::requestNeedsUserApproval(OSSystemExtensionRequest*) {
  emit("awaiting-approval", "Approve the camera extension in macOS System Settings.");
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

void Activation::requestDidFinishWithResult(OSSystemExtensionRequest*, OSSystemExtensionRequestResult result) {
  if (result == OSSystemExtensionRequestWillCompleteAfterReboot) {
    emit("awaiting-approval", "Request will complete after reboot.");
    endProcess(exitDone);
  }
  if (device() != kCMIOObjectUnknown) {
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
