// System-extension requests, shaped like the SystemExtensions framework:
// a request to activate or deactivate the extension with an identifier,
// which must ship inside the main bundle at
// Contents/Library/SystemExtensions/<identifier>.systemextension.
//
// The work happens off the caller's thread; the delegate is called on the
// request's queue and every request ends with exactly one of
// requestDidFailWithError or requestDidFinishWithResult. The user approves
// or denies extensions with sysextctl; the service installs an approved
// extension into the user's state directory and keeps it running.
#pragma once

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/Foundation.h"

enum OSSystemExtensionReplacementAction : NSInteger {
  OSSystemExtensionReplacementActionCancel = 0,
  OSSystemExtensionReplacementActionReplace = 1,
};

enum OSSystemExtensionRequestResult : NSInteger {
  OSSystemExtensionRequestCompleted = 0,
  OSSystemExtensionRequestWillCompleteAfterReboot = 1,
};

extern const char* const OSSystemExtensionErrorDomain;
enum : NSInteger {
  OSSystemExtensionErrorUnknown = 1,
  OSSystemExtensionErrorExtensionNotFound = 4,
  OSSystemExtensionErrorValidationFailed = 9,
  OSSystemExtensionErrorRequestCanceled = 11,
  OSSystemExtensionErrorAuthorizationRequired = 13,
};

class OSSystemExtensionProperties final : public NSObject {
 public:
  static Ref<OSSystemExtensionProperties> make(std::string path, std::string identifier);
  NSString* URL() const { return url_.get(); }
  NSString* bundleIdentifier() const { return identifier_.get(); }

 private:
  Ref<NSString> url_, identifier_;
};

class OSSystemExtensionRequest;

// The delegate interface. Every operation runs on the request's queue.
class OSSystemExtensionRequestDelegate {
 public:
  virtual ~OSSystemExtensionRequestDelegate() = default;
  virtual OSSystemExtensionReplacementAction requestActionForReplacingExtension(
      OSSystemExtensionRequest* request, OSSystemExtensionProperties* existing,
      OSSystemExtensionProperties* extension) = 0;
  virtual void requestNeedsUserApproval(OSSystemExtensionRequest* request) = 0;
  virtual void requestDidFinishWithResult(OSSystemExtensionRequest* request, OSSystemExtensionRequestResult result) = 0;
  virtual void requestDidFailWithError(OSSystemExtensionRequest* request, NSError* error) = 0;
};

class OSSystemExtensionRequest final : public NSObject {
 public:
  static Ref<OSSystemExtensionRequest> activationRequestForExtension(NSString* identifier, dispatch_queue_t queue);
  static Ref<OSSystemExtensionRequest> deactivationRequestForExtension(NSString* identifier, dispatch_queue_t queue);

  NSString* identifier() const { return identifier_.get(); }
  bool isActivation() const { return activation_; }
  dispatch_queue_t queue() const { return queue_.get(); }

  // The delegate is held weakly, as on the real platform.
  template <class Delegate>
  void setDelegate(const Ref<Delegate>& delegate) {
    delegate_ = WeakProtocol<OSSystemExtensionRequestDelegate>(delegate);
  }

  // For the service: the delegate for one call, empty once it is gone.
  WeakProtocol<OSSystemExtensionRequestDelegate>::Use delegate() const { return delegate_.lock(); }

 private:
  Ref<NSString> identifier_;
  Ref<DispatchQueue> queue_;
  bool activation_ = true;
  WeakProtocol<OSSystemExtensionRequestDelegate> delegate_;
};

class OSSystemExtensionManager final : public NSObject {
 public:
  static OSSystemExtensionManager* sharedManager();
  // Keeps the request until it ends. Thread rule: any thread.
  void submitRequest(OSSystemExtensionRequest* request);
};
