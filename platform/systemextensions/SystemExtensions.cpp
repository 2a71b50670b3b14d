/*
 * Carries out system-extension activation and deactivation requests off the caller's thread, and
 * provides the helpers the service uses to find, start, stop and remove extensions. submitRequest
 * hands each request to a RequestWorker on a detached thread. The worker checks the bundled copy,
 * waits for approval, copies it into the extension's state directory, records it through
 * read/update, and starts a supervisor whose lock and provider it polls. Delegate calls are posted
 * to the request's queue, except the replacement question, which blocks the worker with
 * dispatch_sync. The database records and the lock files under extensionDirectory are the state
 * shared with the supervisor and sysextctl.
 */
#include "platform/systemextensions/SystemExtensions.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "platform/cmio/CMIOHardware.h"
#include "platform/camerasystem/transport/Runtime.h"
#include "platform/foundation/NSBundle.h"
#include "platform/foundation/PropertyList.h"
#include "platform/os/os.h"
#include "platform/systemextensions/ApprovalNotice.h"
#include "platform/systemextensions/ExtensionService.h"
#include "platform/systemextensions/Files.h"
#include "platform/systemextensions/Installation.h"
#include "platform/systemextensions/LoginStart.h"
#include "platform/systemextensions/Processes.h"
#include "platform/systemextensions/Store.h"

// The process environment, passed unchanged to the spawned supervisor by posix_spawn in
// ensureSupervisor.
extern char** environ;

// Domain of every NSError built in RequestWorker::fail.
const char* const OSSystemExtensionErrorDomain = "OSSystemExtensionErrorDomain";

// Paths are put together here; the file system itself is reached only
// through the os call table.
namespace fs = std::filesystem;

// Describes one copy of an extension to the delegate: the path is stored as the URL string beside
// the identifier.
Ref<OSSystemExtensionProperties> OSSystemExtensionProperties::make(std::string path, std::string identifier) {
  auto properties = makeRef<OSSystemExtensionProperties>();
  properties->url_ = NSStr(path);
  properties->identifier_ = NSStr(identifier);
  return properties;
}

// Retains both the identifier and the queue; activation_ keeps its default of true.
Ref<OSSystemExtensionRequest> OSSystemExtensionRequest::activationRequestForExtension(NSString* identifier,
                                                                                      dispatch_queue_t queue) {
  auto request = makeRef<OSSystemExtensionRequest>();
  request->identifier_ = Ref<NSString>::retain(identifier);
  request->queue_ = Ref<DispatchQueue>::retain(queue);
  return request;
}

// Shares the activation construction and only clears the flag, so both kinds differ in nothing
// else.
Ref<OSSystemExtensionRequest> OSSystemExtensionRequest::deactivationRequestForExtension(NSString* identifier,
                                                                                        dispatch_queue_t queue) {
  auto request = activationRequestForExtension(identifier, queue);
  request->activation_ = false;
  return request;
}

// Created once, on first use, as a function-local static and never deleted, so the pointer stays
// valid for the whole process.
OSSystemExtensionManager* OSSystemExtensionManager::sharedManager() {
  static auto* manager = new OSSystemExtensionManager;
  return manager;
}

namespace sysext {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
// Interval at which the approval loop rechecks the desktop notice and the database.
constexpr auto kPoll = milliseconds(100);
// Upper bound both for a started extension to serve and for a supervisor to finish removing one.
constexpr auto kStartTimeout = seconds(8);

// Carries out one request on its own thread, from the checks to the delegate's one answer.
class RequestWorker {
 public:
  // A request without an identifier gets an empty string, which later identifier and bundle checks
  // then see.
  explicit RequestWorker(Ref<OSSystemExtensionRequest> request)
      : request_(std::move(request)), identifier_(request_->identifier() ? request_->identifier()->string() : "") {}

  void run() {
    if (request_->isActivation()) {
      activate();
    } else {
      deactivate();
    }
  }

 private:
  // The lambda holds its own reference to the request, so it outlives the worker. The delegate is
  // looked up when the block runs on the queue; if it is gone by then, the answer is dropped.
  template <class Call>
  void post(Call call) {
    dispatch_async(request_->queue(), [request = request_, call] {
      if (auto use = request->delegate()) call(use.source);
    });
  }

  // The one place a failure becomes the request's NSError. The NSError says
  // what failed, as on the real platform; why (the call, errno, the path)
  // is logged, since nothing else shows it.
  void fail(NSInteger code, const std::string& description, const os::Error* cause = nullptr) {
    // Only failures with a system cause are logged; cancellation and denial pass no cause and
    // leave no log line.
    if (cause) logFailure(description, *cause);
    Ref<NSError> error = NSError::errorWithDomain(OSSystemExtensionErrorDomain, code, description);
    post([request = request_, error](OSSystemExtensionRequestDelegate* delegate) {
      delegate->requestDidFailWithError(request.get(), error.get());
    });
  }

  void finish(OSSystemExtensionRequestResult result) {
    // The result is captured by value, so the worker can end before the queue runs the block.
    post([request = request_, result](OSSystemExtensionRequestDelegate* delegate) {
      delegate->requestDidFinishWithResult(request.get(), result);
    });
  }

  // Puts the identifier in double quotes for messages, so a.b appears as "a.b".
  std::string quoted() const { return "\"" + identifier_ + "\""; }

  void failNotInstalled(const os::Error& cause) {
    fail(OSSystemExtensionErrorValidationFailed, "The system extension " + quoted() + " could not be installed.",
         &cause);
  }
  void failNotStarted(const os::Error& cause) {
    fail(OSSystemExtensionErrorValidationFailed, "The system extension " + quoted() + " could not be started.", &cause);
  }
  void failNotStopped(const os::Error& cause) {
    fail(OSSystemExtensionErrorUnknown, "The system extension " + quoted() + " could not be stopped.", &cause);
  }
  // The service's own state failed it: the request cannot go on.
  void failState(const os::Error& cause) {
    // A deactivation reports state failures as "could not be stopped"; an activation reports them
    // as "could not be installed", with the Unknown code rather than ValidationFailed.
    if (!request_->isActivation()) return failNotStopped(cause);
    fail(OSSystemExtensionErrorUnknown, "The system extension " + quoted() + " could not be installed.", &cause);
  }

  // Result of install: the new copy's directory and the executable inside it.
  struct Copy {
    std::string path;        // the installed .systemextension
    std::string executable;  // inside it
  };

  // Copies the bundled extension into a directory of its own.
  os::Result<Copy> install(const Bundled& bundled) {
    // The copy goes to dir/version-pid-nanos, for example 1.2-400-<monotonic nanos>. Each install
    // therefore gets a fresh directory and never writes into the copy that is running.
    // findInMainBundle keeps the version to plain name characters, so it stays one path component.
    auto dir = extensionDirectory(identifier_);
    if (!dir) return dir.error();
    Copy copy;
    copy.path = dir.value() + "/" + bundled.version + "-" + std::to_string(::getpid()) + "-" +
                std::to_string(os::monotonicNanos());
    if (auto made = files::makeDirectories(copy.path); !made) return made.error();
    if (auto copied = files::copyTree(bundled.path, copy.path); !copied) return copied.error();
    copy.executable = copy.path + "/Contents/MacOS/" + bundled.executable;
    // The copy counts only if its executable exists where the bundle's Info.plist named it.
    if (auto there = files::present(copy.executable); !there) return there.error();
    return copy;
  }

  void activate() {
    auto bundled = findInMainBundle(identifier_);
    if (!bundled) {
      fail(OSSystemExtensionErrorExtensionNotFound,
           "The system extension " + quoted() + " was not found in the app bundle.", &bundled.error());
      return;
    }
    // waitForApproval reports its own failure, so a false result just ends the request.
    if (!waitForApproval(bundled.value().version)) return;

    auto found = readRecord(identifier_);
    if (!found) return failState(found.error());
    const Record& installed = found.value();
    // A pending staged change or staged removal means the same version is not settled. Such a
    // request goes through install and the update below, which clear the staged fields.
    bool staged = installed.removeStaged || !installed.stagedPath.empty();
    if (!installed.installedPath.empty() && installed.version == bundled.value().version && !staged) {
      // This version is installed already: make sure it runs, now and at every login.
      registerLoginStart();
      os::Status running = ensureSupervisor(identifier_);
      // Waiting only makes sense when the supervisor could be started; otherwise the start error
      // is reported.
      if (running) running = waitUntilServing(installed.installedPath);
      if (!running) return failNotStarted(running.error());
      finish(OSSystemExtensionRequestCompleted);
      return;
    }
    // The delegate is asked only when a different version is installed; a first install or a
    // re-install of a staged same version goes ahead unasked.
    bool replacing = !installed.installedPath.empty() && installed.version != bundled.value().version;
    if (replacing) {
      auto existing = OSSystemExtensionProperties::make(installed.installedPath, identifier_);
      auto incoming = OSSystemExtensionProperties::make(bundled.value().path, identifier_);
      // Stays Cancel when no delegate is left, so a request without a delegate never replaces.
      OSSystemExtensionReplacementAction action = OSSystemExtensionReplacementActionCancel;
      // Blocks this worker thread until the delegate answers on the request's queue, after any
      // blocks posted earlier to that queue.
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

    // The copy is made before the camera check, so a busy camera stages a complete copy ready to
    // be applied later.
    auto copy = install(bundled.value());
    if (!copy) return failNotInstalled(copy.error());
    const std::string& target = copy.value().path;
    const std::string& executable = copy.value().executable;

    // Swapping a streaming extension would cut the stream, so the new copy is only recorded as
    // staged.
    if (replacing && cameraInUse(runningExtension(identifier_))) {
      // The camera is streaming: the change waits until it is idle again.
      auto recorded = update([&](Database& database) {
        Record& record = database.extensions[identifier_];
        record.stagedPath = target;
        record.stagedVersion = bundled.value().version;
        record.stagedExecutable = executable;
        record.state = stateWaitingForRestart;
      });
      if (!recorded) return failState(recorded.error());
      registerLoginStart();
      // A supervisor started later applies the change as well.
      if (auto supervised = ensureSupervisor(identifier_); !supervised) {
        logFailure("the supervisor of " + identifier_ + " could not be started", supervised.error());
      }
      finish(OSSystemExtensionRequestWillCompleteAfterReboot);
      return;
    }

    // Saved before the update overwrites installedPath, so the old copy can be removed once the
    // new one serves.
    std::string previous = installed.installedPath;
    // The new copy becomes the installed one, and any staged change or staged removal is dropped.
    auto recorded = update([&](Database& database) {
      Record& record = database.extensions[identifier_];
      record.version = bundled.value().version;
      record.installedPath = target;
      record.executable = executable;
      record.state = stateEnabled;
      record.stagedPath.clear();
      record.removeStaged = false;
    });
    if (!recorded) return failState(recorded.error());
    registerLoginStart();
    os::Status running = ensureSupervisor(identifier_);
    if (running) running = waitUntilServing(target);
    if (!running) return failNotStarted(running.error());
    // The old copy is removed only after the new one serves. A failure here is only logged,
    // because the request itself has succeeded.
    if (!previous.empty() && previous != target) {
      os::Status removed = checkInsideExtension(identifier_, previous, false);
      if (removed) removed = files::removeTree(previous);
      if (!removed) {
        logFailure("the replaced copy of " + identifier_ + " could not be removed", removed.error());
      }
    }
    finish(OSSystemExtensionRequestCompleted);
  }

  // Waits for the user's answer unless the extension is approved already.
  bool waitForApproval(const std::string& version) {
    // An approval already on record skips the whole wait.
    auto database = read();
    if (!database) {
      failState(database.error());
      return false;
    }
    if (sysext::approved(database.value(), identifier_)) return true;
    // The state and version are set only when nothing is installed; an installed extension
    // awaiting a new version keeps its running state.
    auto asked = update([&](Database& changed) {
      Record& record = changed.extensions[identifier_];
      record.approval = approvalPending;
      if (record.installedPath.empty()) {
        record.state = stateWaitingForUser;
        record.version = version;
      }
    });
    if (!asked) {
      failState(asked.error());
      return false;
    }
    post([request = request_](OSSystemExtensionRequestDelegate* delegate) {
      delegate->requestNeedsUserApproval(request.get());
    });
    // Asked on the desktop too; an action there answers as sysextctl does.
    auto notice = ApprovalNotice::show(identifier_);
    for (;;) {
      std::this_thread::sleep_for(kPoll);
      // A desktop answer is written through sysext::answer, like a sysextctl answer, and the
      // notice is dropped so it is answered once. The next read below then sees the result.
      if (auto chosen = notice ? notice->poll() : std::nullopt) {
        const char* answer = *chosen == ApprovalNotice::Answer::allow ? approvalApproved : approvalDenied;
        if (auto answered = sysext::answer(identifier_, answer); !answered) {
          logFailure("the answer on the desktop could not be recorded", answered.error());
        }
        notice.reset();
      }
      auto now = read();
      if (!now) {
        failState(now.error());
        return false;
      }
      if (sysext::approved(now.value(), identifier_)) return true;
      // The lookup works on this loop's copy of the database; inserting a missing entry there
      // changes nothing stored.
      if (now.value().extensions[identifier_].approval == approvalDenied) {
        // A denied extension that was never installed loses its record entirely, so the next
        // request asks again.
        auto forgotten = update([&](Database& changed) {
          Record& record = changed.extensions[identifier_];
          if (record.installedPath.empty()) changed.extensions.erase(identifier_);
        });
        if (!forgotten) {
          logFailure("the denied request for " + identifier_ + " could not be forgotten", forgotten.error());
        }
        fail(OSSystemExtensionErrorAuthorizationRequired, "The user denied the system extension " + quoted() + ".");
        return false;
      }
    }
  }

  // The supervisor starts at every login from now on. Nothing here fails
  // the request: the extension runs now either way, and the reason is logged.
  void registerLoginStart() {
    // Each failure here only logs and returns.
    auto program = supervisorProgram();
    if (!program) return logFailure("login start is not registered", program.error());
    auto registered = login::registerSupervisor(program.value());
    if (!registered) return logFailure("login start", registered.error());
    // False means nothing was started by the registration, so there is no supervisor to wait for.
    if (!registered.value()) return;
    // systemd starts it now: give its supervisor the lock rather than race it.
    auto dir = extensionDirectory(identifier_);
    if (!dir) return;
    // Waits up to 3 s, checking every 20 ms, for the just-started supervisor to take its lock.
    // ensureSupervisor then finds it instead of spawning a second one. A lock read error ends the
    // wait early.
    Deadline deadline(seconds(3));
    while (!deadline.passed()) {
      auto supervisor = lockHolder(dir.value() + "/" + supervisorLockName);
      if (!supervisor || supervisor.value().held) return;
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  // Up and serving: the process that holds the extension's lock runs the
  // copy at `installedPath` and publishes a provider in the runtime directory.
  os::Status waitUntilServing(const std::string& installedPath) {
    // Polls every 20 ms for up to kStartTimeout; a lock read error ends the wait with that error.
    auto dir = extensionDirectory(identifier_);
    if (!dir) return dir.error();
    std::string lockPath = dir.value() + "/" + extensionLockName;
    Deadline deadline(kStartTimeout);
    while (!deadline.passed()) {
      auto holder = lockHolder(lockPath);
      if (!holder) return holder.error();
      const Holder& running = holder.value();
      // The trailing "/" keeps a copy at .../1.2-1-5 from matching an executable inside
      // .../1.2-1-50.
      if (running.held && running.pid > 0 && running.executable.starts_with(installedPath + "/") &&
          cmio::runtime::providerServes(running.pid)) {
        return {};
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return os::refusal("timed out", "waiting for " + installedPath + " to serve");
  }

  void deactivate() {
    // Deactivation reads the same record as activation and reports a read failure as "could not be
    // stopped".
    auto found = readRecord(identifier_);
    if (!found) return failState(found.error());
    const Record& installed = found.value();
    if (installed.installedPath.empty()) {
      fail(OSSystemExtensionErrorExtensionNotFound, "The system extension " + quoted() + " is not installed.");
      return;
    }
    // With the camera streaming, removal is only recorded as staged, and the request reports that
    // it will complete after reboot.
    if (cameraInUse(runningExtension(identifier_))) {
      auto recorded = update([&](Database& database) {
        Record& record = database.extensions[identifier_];
        record.removeStaged = true;
        record.state = stateUninstallOnRestart;
      });
      if (!recorded) return failState(recorded.error());
      finish(OSSystemExtensionRequestWillCompleteAfterReboot);
      return;
    }
    // The uninstalling state is what a running supervisor acts on.
    auto asked = update([&](Database& database) { database.extensions[identifier_].state = stateUninstalling; });
    if (!asked) return failState(asked.error());
    // The supervisor stops the extension, removes it and goes.
    auto dir = extensionDirectory(identifier_);
    if (!dir) return failState(dir.error());
    Deadline deadline(kStartTimeout);
    // The record vanishing is the sign of success. The record and the supervisor are checked
    // before the deadline, so one last check runs after the time is up.
    for (;;) {
      auto database = read();
      if (!database) return failState(database.error());
      auto record = database.value().extensions.find(identifier_);
      if (record == database.value().extensions.end()) break;
      auto supervisor = lockHolder(dir.value() + "/" + supervisorLockName);
      if (!supervisor) return failNotStopped(supervisor.error());
      if (!supervisor.value().held) {
        // Nobody supervises it: do it here.
        if (auto removed = removeExtension(identifier_); !removed) return failNotStopped(removed.error());
        break;
      }
      if (deadline.passed()) {
        return failNotStopped(
            os::refusal("timed out", "waiting for the supervisor of " + identifier_ + " to remove it"));
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    finish(OSSystemExtensionRequestCompleted);
  }

  Ref<OSSystemExtensionRequest> request_;
  std::string identifier_;
};

}  // namespace

os::Result<Bundled> findInMainBundle(const std::string& identifier) {
  NSBundle* bundle = NSBundle::mainBundle();
  if (!bundle || !bundle->bundlePath()) return os::refusal("main bundle:", "none");
  // The identifier is checked before it becomes a path component below.
  if (auto valid = checkIdentifier(identifier); !valid) return valid.error();
  fs::path path = fs::path(bundle->bundlePath()->string()) / "Contents" / "Library" / "SystemExtensions" /
                  (identifier + ".systemextension");
  std::string plistPath = (path / "Contents" / "Info.plist").string();
  auto info = plist::readStrings(plistPath);
  if (!info) return os::refusal("unreadable:", plistPath);
  // A bundle whose plist names another identifier is refused, even when its file name matches.
  if ((*info)["CFBundleIdentifier"] != identifier) return os::refusal("another CFBundleIdentifier in", plistPath);
  Bundled out;
  out.path = path.string();
  out.version = (*info)["CFBundleVersion"];
  out.executable = (*info)["CFBundleExecutable"];
  // Both become file names in the extension's directory.
  auto plain = [](const std::string& name) {
    return !name.empty() && name.size() <= 64 && name[0] != '.' &&
           std::all_of(name.begin(), name.end(), [](char c) {
             return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '+';
           });
  };
  if (!plain(out.version) || !plain(out.executable)) {
    return os::refusal("no usable CFBundleVersion and CFBundleExecutable in", plistPath);
  }
  // The executable named in the plist must exist in the bundle.
  if (auto there = files::present((path / "Contents" / "MacOS" / out.executable).string()); !there) {
    return there.error();
  }
  return out;
}

bool cameraInUse(pid_t extensionPid) {
  // No running extension means no camera in use.
  if (extensionPid <= 0) return false;
  CMIOObjectPropertyAddress devices{kCMIOHardwarePropertyDevices, kCMIOObjectPropertyScopeGlobal, 0};
  UInt32 size = 0;
  // Any failed CoreMediaIO query counts as idle, so errors never block an install or removal.
  if (CMIOObjectGetPropertyDataSize(kCMIOObjectSystemObject, &devices, 0, nullptr, &size) != 0) return false;
  // The data size is in bytes; dividing by the ID size gives the number of device slots.
  std::vector<CMIODeviceID> ids(size / sizeof(CMIODeviceID));
  UInt32 used = 0;
  if (CMIOObjectGetPropertyData(kCMIOObjectSystemObject, &devices, 0, nullptr, size, &used, ids.data()) != 0) {
    return false;
  }
  // Trims to the bytes actually written, in case fewer devices came back than the size query
  // allowed for.
  ids.resize(used / sizeof(CMIODeviceID));
  for (CMIODeviceID device : ids) {
    // Only devices this extension's process provides are considered.
    if (CMIODeviceGetProviderPID(device) != extensionPid) continue;
    CMIOObjectPropertyAddress running{kCMIODevicePropertyDeviceIsRunningSomewhere, kCMIOObjectPropertyScopeGlobal, 0};
    uint32_t value = 0;
    // One device of the extension running anywhere is enough to report the camera as in use.
    if (CMIOObjectGetPropertyData(device, &running, 0, nullptr, sizeof value, &used, &value) == 0 && value) return true;
  }
  return false;
}

pid_t runningExtension(const std::string& identifier) {
  // Returns the pid holding the extension lock, or 0 when it is unheld or cannot be read.
  auto dir = extensionDirectory(identifier);
  if (!dir) return 0;
  auto holder = lockHolder(dir.value() + "/" + extensionLockName);
  return holder && holder.value().held ? holder.value().pid : 0;
}

std::vector<pid_t> runningExtensions() {
  std::vector<pid_t> pids;
  auto dir = existingStateDirectory();
  // Without a state directory there is nothing to report, and it is not created here.
  if (!dir || !dir.value()) return pids;
  auto names = files::entries(*dir.value() + "/extensions");
  if (!names) return pids;
  for (const std::string& name : names.value()) {
    // Entries that are not valid identifiers are skipped, so stray files in the directory are
    // ignored.
    if (!checkIdentifier(name)) continue;
    auto holder = lockHolder(*dir.value() + "/extensions/" + name + "/" + extensionLockName);
    if (holder && holder.value().held && holder.value().pid > 0) pids.push_back(holder.value().pid);
  }
  return pids;
}

namespace {

// Unlinks `lockPath`, and `beside` with it, while holding the lock; a lock
// someone holds, or a file that is no longer the one locked, stays.
os::Status removeFreeLock(const std::string& lockPath, const std::string& beside) {
  auto probe = os::probeLock(lockPath);
  // A missing lock file means there is nothing to remove, which is not an error.
  if (!probe) return probe.error().code == ENOENT ? os::Status{} : os::Status(probe.error());
  // A lock some process still holds is left in place.
  if (probe.value().held) return {};
  struct stat locked {}, named {};
  // The locked descriptor and the path are compared by device and inode. A lock file replaced
  // after the probe opened it is left alone.
  if (os::calls().fstat(probe.value().fd.get(), &locked) != 0) return os::lastError("fstat", lockPath);
  if (os::calls().lstat(lockPath.c_str(), &named) != 0 || named.st_ino != locked.st_ino ||
      named.st_dev != locked.st_dev) {
    return {};
  }
  // The companion file goes first, while the lock is still on disk; an already missing file counts
  // as removed.
  if (!beside.empty() && os::calls().unlink(beside.c_str()) != 0 && errno != ENOENT) {
    return os::lastError("unlink", beside);
  }
  if (os::calls().unlink(lockPath.c_str()) != 0 && errno != ENOENT) return os::lastError("unlink", lockPath);
  return {};
}

}  // namespace

os::Status removeProviderFiles(const std::vector<pid_t>& stopped) {
  // Keeps going past failures and returns the first one, so one bad entry does not leave the rest
  // behind.
  auto dir = cmio::runtime::directory();
  if (!dir) return dir.error();
  os::Status first;
  auto keep = [&](os::Status status) {
    // Only the first failure is kept; later ones are dropped.
    if (first && !status) first = std::move(status);
  };
  for (pid_t pid : stopped) {
    if (pid <= 0) continue;
    // Each stopped provider's lock file and socket are removed together, and only when no one
    // holds the lock.
    keep(removeFreeLock(dir.value() + "/" + cmio::runtime::providerLockName(pid),
                        dir.value() + "/" + cmio::runtime::providerSocketName(pid)));
  }
  auto names = files::entries(dir.value());
  if (!names) return names.error();
  for (const std::string& name : names.value()) {
    // Device lock files are swept whatever process made them, but only those nobody holds.
    if (name.starts_with("device-") && name.ends_with(".lock")) keep(removeFreeLock(dir.value() + "/" + name, ""));
  }
  return first;
}

os::Status ensureSupervisor(const std::string& identifier) {
  auto dir = extensionDirectory(identifier);
  if (!dir) return dir.error();
  // A held supervisor lock means one is running already, so nothing is spawned.
  auto supervisor = lockHolder(dir.value() + "/" + supervisorLockName);
  if (!supervisor) return supervisor.error();
  if (supervisor.value().held) return {};
  auto program = supervisorProgram();
  if (!program) return program.error();
  // The supervisor detaches itself; the intermediate process ends at once.
  std::string path = program.value();
  std::vector<char*> argv = {path.data(), const_cast<char*>("--detach"), const_cast<char*>(identifier.c_str()),
                             nullptr};
  pid_t child = 0;
  // posix_spawn returns its error number rather than setting errno, hence the explicit Error.
  if (int failed = ::posix_spawn(&child, path.c_str(), nullptr, nullptr, argv.data(), environ); failed != 0) {
    return os::Error{failed, "posix_spawn", path};
  }
  int status = 0;
  // Waits only for the intermediate process; the call is retried when a signal interrupts it.
  if (os::retryInterrupted([&] { return os::calls().waitpid(child, &status, 0); }) < 0) return os::lastError("waitpid", path);
  // A signal death or nonzero exit is reported with the raw wait status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return os::refusal(path, "ended with wait status " + std::to_string(status));
  }
  return {};
}

os::Status removeExtension(const std::string& identifier) {
  auto dir = extensionDirectory(identifier);
  if (!dir) return dir.error();
  // Whatever still runs the extension goes before its files.
  if (auto stopped = stopHolder(dir.value() + "/" + extensionLockName, milliseconds(0)); !stopped) return stopped;
  // Login start goes with the last extension, before its record does: a
  // request waits for the record to go, and then all of it is gone.
  if (auto database = read(); database) {
    // The last extension is the one with no other record that has an installed or staged copy. If
    // the database cannot be read, login start is left registered.
    bool last = std::none_of(database.value().extensions.begin(), database.value().extensions.end(),
                             [&](const auto& entry) {
                               return entry.first != identifier && (!entry.second.installedPath.empty() ||
                                                                    !entry.second.stagedPath.empty());
                             });
    if (last) {
      if (auto unregistered = login::unregisterSupervisor(); !unregistered) {
        logFailure("login start could not be removed", unregistered.error());
      }
    }
  }
  // The directory is removed only after the record is gone; a failed record update stops removal
  // with the files still present.
  if (auto forgotten = update([&](Database& database) { database.extensions.erase(identifier); }); !forgotten) {
    return forgotten;
  }
  return files::removeTree(dir.value());
}

void logFailure(const std::string& what, const os::Error& why) {
  // Writes one line per failure to stderr: the message, then the cause in parentheses.
  std::fprintf(stderr, "systemextensions: %s (%s)\n", what.c_str(), why.describe().c_str());
}

// Returns the current UTC time. For file names it has no separators and nine nanosecond digits;
// otherwise it has dashes and colons and three millisecond digits. Both end in Z and fit easily in
// the 64-byte buffer.
std::string utcTime(bool forFileName) {
  struct timespec now {};
  os::calls().clockGettime(CLOCK_REALTIME, &now);
  struct tm calendar {};
  ::gmtime_r(&now.tv_sec, &calendar);
  char text[64];
  if (forFileName) {
    size_t used = std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &calendar);
    std::snprintf(text + used, sizeof text - used, ".%09ldZ", now.tv_nsec);
  } else {
    size_t used = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &calendar);
    std::snprintf(text + used, sizeof text - used, ".%03ldZ", now.tv_nsec / 1'000'000);
  }
  return text;
}

}  // namespace sysext

void OSSystemExtensionManager::submitRequest(OSSystemExtensionRequest* request) {
  // A null request is ignored, and no delegate is called.
  if (!request) return;
  // The request is kept by its worker until it has ended.
  std::thread([worker = std::make_shared<sysext::RequestWorker>(Ref<OSSystemExtensionRequest>::retain(request))] {
    worker->run();
  }).detach();
}
