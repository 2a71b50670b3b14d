// The activate and deactivate commands: one system-extension request, whose
// delegate reports each step as a status line and ends the process.
#pragma once

#include "platform/systemextensions/SystemExtensions.h"

namespace orvanta::relay {

class Activation final : public NSObject, public OSSystemExtensionRequestDelegate {
 public:
  void requestNeedsUserApproval(OSSystemExtensionRequest* request) override;
  OSSystemExtensionReplacementAction requestActionForReplacingExtension(OSSystemExtensionRequest* request,
                                                                        OSSystemExtensionProperties* existing,
                                                                        OSSystemExtensionProperties* extension) override;
  void requestDidFailWithError(OSSystemExtensionRequest* request, NSError* error) override;
  void requestDidFinishWithResult(OSSystemExtensionRequest* request, OSSystemExtensionRequestResult result) override;
};

// Returns 2 outside an application bundle; otherwise submits the request and
// never returns: the delegate ends the process (1 on failure, 0 on finish).
int activation(bool activate);

}  // namespace orvanta::relay
