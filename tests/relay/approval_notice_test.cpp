// Approval where the user is: an activation that waits for approval shows
// one desktop notification, through a private session bus and a scripted
// notification server of the test's own, and that notification's actions
// answer the request as sysextctl would.
#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Constants.h"
#include "tests/relay/AppTesting.h"
#include "tests/relay/StatusLines.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using relay_testing::expectLines;
using relay_testing::statusLines;
using relay_testing::appRelay;
using testing_support::binary;
using testing_support::Child;
using testing_support::waitUntil;

// A notification server as a desktop runs one: it owns
// org.freedesktop.Notifications, records what it is asked to show, and
// invokes an action when the test says so. Its bus is used on its own thread only.
class NotificationServer {
 public:
  struct Shown {
    uint32_t id;
    std::string summary;
    std::vector<std::string> actions;
    std::string asker;  // the unique bus name of the connection that asked
  };

  explicit NotificationServer(const std::string& address) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
      return;
    }
    if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                 kVtable, this) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0) < 0) {
      return;
    }
    ready_ = true;
    thread_ = std::thread([this] { loop(); });
  }
  ~NotificationServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ready() const { return ready_; }
  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::vector<uint32_t> closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  void invoke(uint32_t id, const std::string& action) {
    std::lock_guard lock(mutex_);
    invocations_.emplace_back(id, action);
  }

 private:
  void loop() {
    while (!stop_) {
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      std::vector<std::pair<uint32_t, std::string>> pending;
      {
        std::lock_guard lock(mutex_);
        pending.swap(invocations_);
      }
      for (const auto& [id, action] : pending) {
        sd_bus_emit_signal(bus_, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked",
                           "us", id, action.c_str());
      }
      sd_bus_wait(bus_, 20'000);
    }
  }

  static int notify(sd_bus_message* message, void* self, sd_bus_error*) {
    auto* server = static_cast<NotificationServer*>(self);
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    uint32_t replaces = 0;
    char** actions = nullptr;
    if (sd_bus_message_read(message, "susss", &app, &replaces, &icon, &summary, &body) < 0 ||
        sd_bus_message_read_strv(message, &actions) < 0) {
      return -EINVAL;
    }
    const char* sender = sd_bus_message_get_sender(message);
    Shown shown{0, summary, {}, sender ? sender : ""};
    for (char** action = actions; action && *action; ++action) {
      shown.actions.emplace_back(*action);
      std::free(*action);
    }
    std::free(actions);
    {
      std::lock_guard lock(server->mutex_);
      shown.id = ++server->lastId_;
      server->shown_.push_back(shown);
    }
    return sd_bus_reply_method_return(message, "u", shown.id);
  }
  static int close(sd_bus_message* message, void* self, sd_bus_error*) {
    auto* server = static_cast<NotificationServer*>(self);
    uint32_t id = 0;
    if (sd_bus_message_read(message, "u", &id) < 0) return -EINVAL;
    {
      std::lock_guard lock(server->mutex_);
      server->closed_.push_back(id);
    }
    return sd_bus_reply_method_return(message, "");
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("CloseNotification", "u", "", close, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("ActionInvoked", "us", 0),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  uint32_t lastId_ = 0;                                       // under mutex_
  std::vector<Shown> shown_;                                  // under mutex_
  std::vector<uint32_t> closed_;                              // under mutex_
  std::vector<std::pair<uint32_t, std::string>> invocations_;  // under mutex_
};

// Another program of the same user on the session bus, which owns no name:
// it sends ActionInvoked signals as the notification server would, straight
// to the connection that asked (a unicast signal, which the bus delivers
// whatever the asker's match rules say), one for each id from `first` to
// `last`.
void impersonateServer(const std::string& address, const std::string& asker, uint32_t first, uint32_t last,
                       const char* action) {
  sd_bus* bus = nullptr;
  ASSERT_GE(sd_bus_new(&bus), 0);
  ASSERT_GE(sd_bus_set_address(bus, address.c_str()), 0);
  ASSERT_GE(sd_bus_set_bus_client(bus, 1), 0);
  ASSERT_GE(sd_bus_start(bus), 0);
  for (uint32_t id = first; id <= last; ++id) {
    sd_bus_message* signal = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(bus, &signal, "/org/freedesktop/Notifications",
                                        "org.freedesktop.Notifications", "ActionInvoked"),
              0);
    ASSERT_GE(sd_bus_message_set_destination(signal, asker.c_str()), 0);
    ASSERT_GE(sd_bus_message_append(signal, "us", id, action), 0);
    ASSERT_GE(sd_bus_send(bus, signal, nullptr), 0);
    sd_bus_message_unref(signal);
  }
  sd_bus_flush_close_unref(bus);
}

class ApprovalOnTheDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path dir = fs::path(std::getenv("XDG_STATE_HOME")).parent_path() / "bus";
    fs::create_directories(dir);
    std::string socket = (dir / "bus").string();
    // A session bus that starts nothing by itself.
    std::ofstream(dir / "session.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket
        << "</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    daemon_ = std::make_unique<Child>("/usr/bin/dbus-daemon",
                                      std::vector<std::string>{"--config-file=" + (dir / "session.conf").string(),
                                                               "--nofork", "--nosyslog"});
    ASSERT_TRUE(waitUntil([&] { return fs::exists(socket); })) << daemon_->errors();
    address_ = "unix:path=" + socket;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    // The socket's file is there once it is bound, which may be before the daemon listens.
    ASSERT_TRUE(waitUntil([&] {
      server_ = std::make_unique<NotificationServer>(address_);
      return server_->ready();
    })) << daemon_->errors();
  }
  void TearDown() override {
    Child reset(binary("sysextctl"), {"reset"});
    EXPECT_EQ(reset.wait(), 0);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    server_.reset();
    if (daemon_) daemon_->kill(SIGTERM);
  }

  std::string address_;
  std::unique_ptr<Child> daemon_;
  std::unique_ptr<NotificationServer> server_;
};

TEST_F(ApprovalOnTheDesktop, OneNoticePerWaitingActivationWhoseActionsAnswerIt) {
  struct Case {
    const char* action;
    int exitStatus;
    std::vector<std::pair<std::string, std::string>> lines;
  };
  const std::string denied =
      std::string("The user denied the system extension \"") + orvanta::extensionBundleIdentifier + "\".";
  const Case cases[] = {
      {"allow", 0,
       {{"awaiting-approval", "Approve the camera extension in macOS System Settings."},
        {"ready", "Camera device enumerates."}}},
      {"deny", 1, {{"awaiting-approval", "Approve the camera extension in macOS System Settings."}, {"error", denied}}},
  };
  size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    Child relay(appRelay(), {"activate"});
    ASSERT_TRUE(relay.waitForLines(1)) << relay.errors();
    ASSERT_TRUE(waitUntil([&] { return server_->shown().size() > before; })) << relay.errors();
    auto shown = server_->shown();
    ASSERT_EQ(shown.size(), before + 1) << "one notification per waiting activation";
    const auto& notice = shown.back();
    EXPECT_EQ(notice.actions, (std::vector<std::string>{"allow", "Allow", "deny", "Deny"}));
    // An action of another notification answers nothing.
    server_->invoke(notice.id + 100, "allow");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(relay.running());
    server_->invoke(notice.id, c.action);
    EXPECT_EQ(relay.wait(), c.exitStatus) << relay.output() << relay.errors();
    expectLines(relay, c.lines);
    EXPECT_TRUE(waitUntil([&] {
      auto closed = server_->closed();
      return std::find(closed.begin(), closed.end(), notice.id) != closed.end();
    })) << "the answered notice is withdrawn";
    before = server_->shown().size();
    EXPECT_EQ(before, shown.size());
    Child reset(binary("sysextctl"), {"reset"});
    EXPECT_EQ(reset.wait(), 0);
  }
}

// Only the notification server answers: a signal from any other connection,
// sent straight to the asker with the right id, approves nothing, and a
// flood of them does not keep the server's answer from being heard.
TEST_F(ApprovalOnTheDesktop, AnActionFromAnyoneButTheNotificationServerIsIgnored) {
  Child relay(appRelay(), {"activate"});
  ASSERT_TRUE(relay.waitForLines(1)) << relay.errors();
  ASSERT_TRUE(waitUntil([&] { return server_->shown().size() == 1; })) << relay.errors();
  const auto notice = server_->shown().back();
  ASSERT_FALSE(notice.asker.empty());
  impersonateServer(address_, notice.asker, notice.id, notice.id, "allow");
  impersonateServer(address_, notice.asker, 1, 1000, "allow");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(relay.running()) << "approved by an impostor: " << relay.output();
  Child list(binary("sysextctl"), {"list"});
  ASSERT_EQ(list.wait(), 0);
  EXPECT_NE(list.output().find("activated_waiting_for_user"), std::string::npos) << list.output();

  server_->invoke(notice.id, "allow");
  EXPECT_EQ(relay.wait(), 0) << relay.output() << relay.errors();
}

// sysextctl still answers while the notice is shown, and the notice goes.
TEST_F(ApprovalOnTheDesktop, AnAnswerFromSysextctlWithdrawsTheNotice) {
  Child relay(appRelay(), {"activate"});
  ASSERT_TRUE(relay.waitForLines(1)) << relay.errors();
  ASSERT_TRUE(waitUntil([&] { return server_->shown().size() == 1; }));
  Child approve(binary("sysextctl"), {"approve", orvanta::extensionBundleIdentifier});
  ASSERT_EQ(approve.wait(), 0);
  EXPECT_EQ(relay.wait(), 0) << relay.errors();
  EXPECT_TRUE(waitUntil([&] { return server_->closed().size() == 1; }));
}

}  // namespace
