// Asking the user where they are: while a request waits for approval, a
// desktop notification (freedesktop Notifications, on the session bus) with
// an action to allow and one to deny. An action answers the request as
// `sysextctl approve`/`deny` does; without a session bus or a notification
// server nothing is shown and sysextctl stays the way to answer.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/os/ThreadCheck.h"

namespace sysext {

class ApprovalNotice {
 public:
  enum class Answer { allow, deny };

  // Shows the notice for the request of `identifier`; null when it cannot be
  // shown (the reason is logged once, unless there is simply no session bus).
  // Thread rule: the request's worker thread, which then owns it.
  static std::unique_ptr<ApprovalNotice> show(const std::string& identifier);
  // Withdraws the notice if it is still shown. Thread rule: its owner.
  ~ApprovalNotice();
  ApprovalNotice(const ApprovalNotice&) = delete;
  ApprovalNotice& operator=(const ApprovalNotice&) = delete;

  // The user's answer once they chose an action; never blocks. Thread
  // rule: its owner.
  std::optional<Answer> poll();

 private:
  // A bus connection is for one thread only.
  ApprovalNotice(sd_bus* bus, uint32_t id) : bus_(bus), id_(id) { owner_.claim(); }
  static int onAction(sd_bus_message* message, void* self, sd_bus_error* error);
  sd_bus* bus_;
  uint32_t id_;
  sd_bus_slot* match_ = nullptr;
  std::string server_;       // the unique name of the connection that answered Notify
  uint64_t impostors_ = 0;   // actions from any other connection, ignored
  std::optional<Answer> answer_;
  [[no_unique_address]] os::ThreadOwner owner_;
};

}  // namespace sysext
