#include "platform/systemextensions/SystemExtensions.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/cmio/CMIOHardware.h"
#include "platform/cmio/Runtime.h"
#include "platform/foundation/NSBundle.h"
#include "platform/foundation/PropertyList.h"
#include "platform/systemextensions/ExtensionService.h"
#include "platform/systemextensions/Store.h"

extern char** environ;

const char* const OSSystemExtensionErrorDomain = "OSSystemExtensionErrorDomain";

namespace fs = std::filesystem;

Ref<OSSystemExtensionProperties> OSSystemExtensionProperties::make(std::string path, std::string identifier,
                                                                   std::string version) {
  auto properties = makeRef<OSSystemExtensionProperties>();
  properties->url_ = NSStr(path);
  properties->identifier_ = NSStr(identifier);
  properties->version_ = NSStr(version);
  return properties;
}

Ref<OSSystemExtensionRequest> OSSystemExtensionRequest::activationRequestForExtension(NSString* identifier,
                                                                                      dispatch_queue_t queue) {
  auto request = makeRef<OSSystemExtensionRequest>();
  request->identifier_ = Ref<NSString>::retain(identifier);
  request->queue_ = Ref<DispatchQueue>::retain(queue);
  return request;
}

Ref<OSSystemExtensionRequest> OSSystemExtensionRequest::deactivationRequestForExtension(NSString* identifier,
                                                                                        dispatch_queue_t queue) {
  auto request = activationRequestForExtension(identifier, queue);
  request->activation_ = false;
  return request;
}

OSSystemExtensionManager* OSSystemExtensionManager::sharedManager() {
  static auto* manager = new OSSystemExtensionManager;
  return manager;
}

namespace sysext {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr auto kStartTimeout = std::chrono::seconds(8);

// One request, worked on its own thread.
class Work {
 public:
  explicit Work(Ref<OSSystemExtensionRequest> request)
      : request_(std::move(request)), identifier_(request_->identifier() ? request_->identifier()->string() : "") {}

  void run() {
    if (request_->isActivation()) {
      activate();
    } else {
      deactivate();
    }
  }

 private:
  template <class Call>
  void post(Call call) {
    dispatch_async(request_->queue(), [request = request_, call] {
      if (auto use = request->delegate()) call(use.source);
    });
  }

  void fail(NSInteger code, const std::string& description) {
    Ref<NSError> error = NSError::errorWithDomain(OSSystemExtensionErrorDomain, code, description);
    post([request = request_, error](OSSystemExtensionRequestDelegate* delegate) {
      delegate->requestDidFailWithError(request.get(), error.get());
    });
  }

  void finish(OSSystemExtensionRequestResult result) {
    post([request = request_, result](OSSystemExtensionRequestDelegate* delegate) {
      delegate->requestDidFinishWithResult(request.get(), result);
    });
  }

  std::string quoted() const { return "\"" + identifier_ + "\""; }

  void activate() {
    Bundled bundled;
    if (!findInMainBundle(identifier_, bundled)) {
      fail(OSSystemExtensionErrorExtensionNotFound,
           "The system extension " + quoted() + " was not found in the app bundle.");
      return;
    }
    if (!waitForApproval(bundled.version)) return;

    Record installed = read().extensions[identifier_];
    bool staged = installed.removeStaged || !installed.stagedPath.empty();
    if (!installed.installedPath.empty() && installed.version == bundled.version && !staged) {
      // This version is installed already: make sure it runs.
      if (!ensureSupervisor(identifier_) || !waitUntilServing(installed.installedPath)) {
        fail(OSSystemExtensionErrorValidationFailed, "The system extension " + quoted() + " could not be started.");
        return;
      }
      finish(OSSystemExtensionRequestCompleted);
      return;
    }
    bool replacing = !installed.installedPath.empty() && installed.version != bundled.version;
    if (replacing) {
      auto existing = OSSystemExtensionProperties::make(installed.installedPath, identifier_, installed.version);
      auto incoming = OSSystemExtensionProperties::make(bundled.path, identifier_, bundled.version);
      OSSystemExtensionReplacementAction action = OSSystemExtensionReplacementActionCancel;
      dispatch_sync(request_->queue(), [&] {
        if (auto use = request_->delegate()) {
          action = use->requestActionForReplacingExtension(request_.get(), existing.get(), incoming.get());
        }
      });
      if (action != OSSystemExtensionReplacementActionReplace) {
        fail(OSSystemExtensionErrorRequestCanceled, "The request to replace " + quoted() + " was canceled.");
        return;
      }
    }

    std::string target = extensionDirectory(identifier_) + "/" + bundled.version + "-" + std::to_string(::getpid()) +
                         "-" + std::to_string(Clock::now().time_since_epoch().count());
    std::error_code error;
    fs::create_directories(target, error);
    fs::copy(bundled.path, target, fs::copy_options::recursive | fs::copy_options::overwrite_existing, error);
    std::string executable = target + "/Contents/MacOS/" + bundled.executable;
    if (error || !fs::exists(executable)) {
      fail(OSSystemExtensionErrorValidationFailed, "The system extension " + quoted() + " could not be installed.");
      return;
    }

    if (replacing && cameraInUse(installed.extensionPid)) {
      // The camera is streaming: the change waits until it is idle again.
      update([&](Database& database) {
        Record& record = database.extensions[identifier_];
        record.stagedPath = target;
        record.stagedVersion = bundled.version;
        record.stagedExecutable = executable;
        record.state = stateWaitingForRestart;
      });
      ensureSupervisor(identifier_);
      finish(OSSystemExtensionRequestWillCompleteAfterReboot);
      return;
    }

    std::string previous = installed.installedPath;
    update([&](Database& database) {
      Record& record = database.extensions[identifier_];
      record.version = bundled.version;
      record.installedPath = target;
      record.executable = executable;
      record.state = stateEnabled;
      record.stagedPath.clear();
      record.removeStaged = false;
    });
    if (!ensureSupervisor(identifier_) || !waitUntilServing(target)) {
      fail(OSSystemExtensionErrorValidationFailed, "The system extension " + quoted() + " could not be started.");
      return;
    }
    if (!previous.empty() && previous != target) fs::remove_all(previous, error);
    finish(OSSystemExtensionRequestCompleted);
  }

  // Waits for the user's answer unless the extension is approved already.
  bool waitForApproval(const std::string& version) {
    Database database = read();
    if (sysext::approved(database, identifier_)) return true;
    update([&](Database& changed) {
      Record& record = changed.extensions[identifier_];
      record.approval = approvalPending;
      if (record.installedPath.empty()) {
        record.state = stateWaitingForUser;
        record.version = version;
      }
    });
    post([request = request_](OSSystemExtensionRequestDelegate* delegate) {
      delegate->requestNeedsUserApproval(request.get());
    });
    for (;;) {
      std::this_thread::sleep_for(kPoll);
      Database now = read();
      if (sysext::approved(now, identifier_)) return true;
      if (now.extensions[identifier_].approval == approvalDenied) {
        update([&](Database& changed) {
          Record& record = changed.extensions[identifier_];
          if (record.installedPath.empty()) changed.extensions.erase(identifier_);
        });
        fail(OSSystemExtensionErrorAuthorizationRequired, "The user denied the system extension " + quoted() + ".");
        return false;
      }
    }
  }

  // Up and serving: its process publishes a provider in the runtime directory.
  bool waitUntilServing(const std::string& installedPath) {
    auto deadline = Clock::now() + kStartTimeout;
    while (Clock::now() < deadline) {
      Record record = read().extensions[identifier_];
      if (record.installedPath == installedPath && record.extensionPid > 0 && alive(record.extensionPid)) {
        for (const auto& socket : cmio::runtime::liveProviderSockets()) {
          if (socket.ends_with("/provider-" + std::to_string(record.extensionPid) + ".sock")) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void deactivate() {
    Record installed = read().extensions[identifier_];
    if (installed.installedPath.empty()) {
      fail(OSSystemExtensionErrorExtensionNotFound, "The system extension " + quoted() + " is not installed.");
      return;
    }
    if (cameraInUse(installed.extensionPid)) {
      update([&](Database& database) {
        Record& record = database.extensions[identifier_];
        record.removeStaged = true;
        record.state = stateUninstallOnRestart;
      });
      finish(OSSystemExtensionRequestWillCompleteAfterReboot);
      return;
    }
    update([&](Database& database) { database.extensions[identifier_].state = stateUninstalling; });
    // The supervisor stops the extension, removes it and goes.
    auto deadline = Clock::now() + kStartTimeout;
    for (;;) {
      Database database = read();
      auto found = database.extensions.find(identifier_);
      if (found == database.extensions.end()) break;
      if (!alive(found->second.supervisorPid)) {
        removeExtension(identifier_);  // nobody supervises it: do it here
        break;
      }
      if (Clock::now() > deadline) {
        fail(OSSystemExtensionErrorUnknown, "The system extension " + quoted() + " could not be stopped.");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    finish(OSSystemExtensionRequestCompleted);
  }

  Ref<OSSystemExtensionRequest> request_;
  std::string identifier_;
};

}  // namespace

bool findInMainBundle(const std::string& identifier, Bundled& out) {
  NSBundle* bundle = NSBundle::mainBundle();
  if (!bundle || !bundle->bundlePath() || identifier.empty()) return false;
  fs::path path = fs::path(bundle->bundlePath()->string()) / "Contents" / "Library" / "SystemExtensions" /
                  (identifier + ".systemextension");
  auto info = plist::readStrings((path / "Contents" / "Info.plist").string());
  if (!info || (*info)["CFBundleIdentifier"] != identifier) return false;
  out.path = path.string();
  out.version = (*info)["CFBundleVersion"];
  out.executable = (*info)["CFBundleExecutable"];
  if (out.version.empty() || out.executable.empty() || out.executable.find('/') != std::string::npos) return false;
  return fs::exists(path / "Contents" / "MacOS" / out.executable);
}

bool cameraInUse(pid_t extensionPid) {
  if (extensionPid <= 0) return false;
  CMIOObjectPropertyAddress devices{kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal, 0};
  UInt32 size = 0;
  if (CMIOObjectGetPropertyDataSize(kCMIOObjectSystemObject, &devices, 0, nullptr, &size) != 0) return false;
  std::vector<CMIODeviceID> ids(size / sizeof(CMIODeviceID));
  UInt32 used = 0;
  if (CMIOObjectGetPropertyData(kCMIOObjectSystemObject, &devices, 0, nullptr, size, &used, ids.data()) != 0) {
    return false;
  }
  ids.resize(used / sizeof(CMIODeviceID));
  for (CMIODeviceID device : ids) {
    if (CMIODeviceGetProviderPID(device) != extensionPid) continue;
    CMIOObjectPropertyAddress running{kCMIODevicePropertyDeviceIsRunningSomewhere, kCMIOObjectPropertyScopeGlobal, 0};
    uint32_t value = 0;
    if (CMIOObjectGetPropertyData(device, &running, 0, nullptr, sizeof value, &used, &value) == 0 && value) return true;
  }
  return false;
}

bool ensureSupervisor(const std::string& identifier) {
  Record record = read().extensions[identifier];
  if (alive(record.supervisorPid)) return true;
  // The supervisor detaches itself; the intermediate process ends at once.
  std::string path = ORVANTA_SYSEXTD_PATH;
  std::vector<char*> argv = {path.data(), const_cast<char*>("--detach"), const_cast<char*>(identifier.c_str()), nullptr};
  pid_t child = 0;
  if (::posix_spawn(&child, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void removeExtension(const std::string& identifier) {
  Record record = read().extensions[identifier];
  if (alive(record.extensionPid)) ::kill(record.extensionPid, SIGKILL);
  update([&](Database& database) { database.extensions.erase(identifier); });
  std::error_code error;
  fs::remove_all(extensionDirectory(identifier), error);
}

}  // namespace sysext

void OSSystemExtensionManager::submitRequest(OSSystemExtensionRequest* request) {
  if (!request) return;
  // The request is kept by its worker until it has ended.
  std::thread([work = std::make_shared<sysext::Work>(Ref<OSSystemExtensionRequest>::retain(request))] {
    work->run();
  }).detach();
}
