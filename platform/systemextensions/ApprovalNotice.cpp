#include "platform/systemextensions/ApprovalNotice.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/systemextensions/ExtensionService.h"

namespace sysext {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr uint64_t kCallTimeoutUsec = 3'000'000;

os::Error busError(int negativeErrno, const sd_bus_error& error, const char* call) {
  std::string what = error.message ? error.message : std::strerror(-negativeErrno);
  return os::Error{-negativeErrno, call, what};
}

}  // namespace

std::unique_ptr<ApprovalNotice> ApprovalNotice::show(const std::string& identifier) {
  // No session bus is no desktop to ask on: nothing to say.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return nullptr;
  sd_bus* bus = nullptr;
  if (int opened = sd_bus_open_user(&bus); opened < 0) {
    logFailure("no approval notice", os::Error{-opened, "sd_bus_open_user", address});
    return nullptr;
  }
  sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
  std::unique_ptr<ApprovalNotice> notice(new ApprovalNotice(bus, 0));
  // Listening before asking, so that no answer can come first. The match
  // keeps out broadcasts from others, but a signal sent straight to this
  // connection reaches it whatever the match says: onAction takes answers
  // only from the connection that answered Notify, the name's owner.
  int matched = sd_bus_match_signal(bus, &notice->match_, kService, kPath, kInterface, "ActionInvoked",
                                    &ApprovalNotice::onAction, notice.get());
  if (matched < 0) {
    logFailure("no approval notice", os::Error{-matched, "sd_bus_match_signal", kService});
    return nullptr;
  }
  std::string body = "An application asks to install the system extension " + identifier +
                     ". Allow it here, or with: sysextctl approve " + identifier;
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  sd_bus_message* reply = nullptr;
  int called = sd_bus_call_method(bus, kService, kPath, kInterface, "Notify", &error, &reply, "susssasa{sv}i",
                                  "System Extensions", 0u, "camera-web", "A camera extension waits for approval",
                                  body.c_str(), 4, "allow", "Allow", "deny", "Deny", 0, 0);
  if (called >= 0) called = sd_bus_message_read(reply, "u", &notice->id_);
  if (called >= 0) {
    const char* server = sd_bus_message_get_sender(reply);
    notice->server_ = server ? server : "";
  }
  sd_bus_message_unref(reply);
  if (called < 0 || notice->id_ == 0 || notice->server_.empty()) {
    // A session without a notification server, or one that failed.
    logFailure("no approval notice", busError(called < 0 ? called : -EPROTO, error, "Notify"));
    sd_bus_error_free(&error);
    notice->id_ = 0;
    return nullptr;
  }
  return notice;
}

int ApprovalNotice::onAction(sd_bus_message* message, void* self, sd_bus_error*) {
  auto* notice = static_cast<ApprovalNotice*>(self);
  const char* sender = sd_bus_message_get_sender(message);
  if (!sender || notice->server_ != sender) {
    ++notice->impostors_;
    return 0;
  }
  uint32_t id = 0;
  const char* key = nullptr;
  if (sd_bus_message_read(message, "us", &id, &key) < 0 || id == 0 || id != notice->id_ || !key) return 0;
  if (std::strcmp(key, "allow") == 0) notice->answer_ = Answer::allow;
  if (std::strcmp(key, "deny") == 0) notice->answer_ = Answer::deny;
  return 0;
}

std::optional<ApprovalNotice::Answer> ApprovalNotice::poll() {
  owner_.assertOwner();
  while (!answer_ && sd_bus_process(bus_, nullptr) > 0) {
  }
  return answer_;
}

ApprovalNotice::~ApprovalNotice() {
  owner_.assertOwner();
  sd_bus_slot_unref(match_);
  if (impostors_ > 0) {
    logFailure("approval notice", os::Error{EPERM, "ActionInvoked",
                                            std::to_string(impostors_) +
                                                " answers ignored: sent by a connection other than the "
                                                "notification server " + server_});
  }
  // Answered here or elsewhere (sysextctl): the notice goes either way.
  if (id_ != 0) sd_bus_call_method(bus_, kService, kPath, kInterface, "CloseNotification", nullptr, nullptr, "u", id_);
  sd_bus_flush_close_unref(bus_);
}

}  // namespace sysext
