// Admission: who is served, and for how long. New peers are taken (only
// this user's; at most so many, and so many per process, making room by
// closing the connection quiet longest), must greet within a deadline, and
// a connection that does nothing is closed; out of descriptors, the
// listener waits. Thread rule: the epoll thread, under State::mutex where a
// function says so; greet() the connection's queue.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "platform/camerasystem/service/ServiceState.h"
#include "platform/os/Log.h"
#include "platform/os/os.h"

namespace cmio {

using namespace service;

namespace {

// Out of descriptors, new peers wait in the backlog and are tried again this often.
constexpr uint64_t kAcceptRetryNanos = 100'000'000;

}  // namespace

bool Service::State::idleFor(const Connection& connection, uint64_t now, std::chrono::milliseconds quiet) const {
  if (!connection.greeted || connection.closing || connection.port->busy()) return false;
  // Its queue may have heard it after `now` was read.
  return os::nanosSince(connection.port->lastHeard(), now) >=
         static_cast<uint64_t>(std::chrono::nanoseconds(quiet).count());
}

void Service::State::dismiss(int fd, Connection& connection, const std::string& why) {
  connection.closing = true;
  os::logInfo(kLogName, "pid " + std::to_string(connection.pid) + ": closed: " + why);
  // Its queue or this thread sees the end and cleans up; the reason is read first.
  wire::refuse(fd, why);
  os::calls().shutdown(fd, SHUT_RDWR);
}

std::string Service::State::refusalFor(pid_t pid) {
  // A process past its own cap is refused before anyone is closed for it.
  auto fromPid = std::count_if(connections.begin(), connections.end(),
                               [&](const auto& entry) { return entry.second->pid == pid && !entry.second->closing; });
  if (static_cast<size_t>(fromPid) >= limits.connectionsPerProcess) {
    return "too many connections from process " + std::to_string(pid) + " (at most " +
           std::to_string(limits.connectionsPerProcess) + ")";
  }
  auto counted = static_cast<size_t>(
      std::count_if(connections.begin(), connections.end(), [](const auto& entry) { return !entry.second->closing; }));
  if (counted < limits.connections) return {};
  // Room is made by closing the connection that has been quiet longest, so
  // connections that only sit there never keep a reader or producer out.
  uint64_t now = os::monotonicNanos();
  std::pair<const int, std::shared_ptr<Connection>>* quietest = nullptr;
  for (auto& entry : connections) {
    if (!idleFor(*entry.second, now, limits.evictableAfter)) continue;
    if (!quietest || entry.second->port->lastHeard() < quietest->second->port->lastHeard()) quietest = &entry;
  }
  if (!quietest) return "too many connections (the camera service serves " + std::to_string(limits.connections) + ")";
  uint64_t quietMs = os::nanosSince(quietest->second->port->lastHeard(), now) / 1'000'000;
  dismiss(quietest->first, *quietest->second,
          "idle for " + std::to_string(quietMs) + " ms, closed to make room for pid " + std::to_string(pid));
  return {};
}

// Out of descriptors: the spare one makes room to take the waiting peer and
// tell it so, then is taken back; without it the peer would wait in the
// backlog, and the listener would wake us again at once. False when that
// did not work (another thread took the freed descriptor, or the spare
// cannot be had back): the caller then stops accepting for a while instead
// of spinning, and the connections it serves are still served.
bool Service::State::takeWhileOutOfDescriptors() {
  if (!spareDescriptor) spareDescriptor = os::UniqueFd(os::calls().open("/dev/null", O_RDONLY | O_CLOEXEC, 0));
  if (!spareDescriptor) return false;
  spareDescriptor.reset();
  os::UniqueFd connection(os::calls().accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  bool took = static_cast<bool>(connection);
  if (took) {
    os::logRefusal(kLogName, "a connection: out of descriptors");
    wire::refuse(connection.get(), "the camera service is out of descriptors");
  }
  connection.reset();
  spareDescriptor = os::UniqueFd(os::calls().open("/dev/null", O_RDONLY | O_CLOEXEC, 0));
  return took && spareDescriptor;
}

void Service::State::pauseAccepting() {
  epollThread.assertOwner();
  if (acceptAgainAt == 0) {
    os::logRefusal(kLogName, "new connections wait: out of descriptors (tried again every " +
                                 std::to_string(kAcceptRetryNanos / 1'000'000) + " ms)");
  }
  acceptAgainAt = os::monotonicNanos() + kAcceptRetryNanos;
  // The listener is level-triggered: left watched, its waiting peer would wake this thread at once, forever.
  if (os::Status paused = os::watchDescriptor(epoll.get(), EPOLL_CTL_MOD, listener.get(), 0, "the listener"); !paused) {
    os::logRefusal(kLogName, paused.error().describe() + "; new connections may wake the service in vain");
  }
}

void Service::State::acceptAgainIfDue(uint64_t now) {
  epollThread.assertOwner();
  if (acceptAgainAt == 0 || now < acceptAgainAt) return;
  if (!spareDescriptor) spareDescriptor = os::UniqueFd(os::calls().open("/dev/null", O_RDONLY | O_CLOEXEC, 0));
  if (!spareDescriptor) {
    acceptAgainAt = now + kAcceptRetryNanos;
    return;
  }
  if (os::Status resumed = os::watchDescriptor(epoll.get(), EPOLL_CTL_MOD, listener.get(), EPOLLIN, "the listener");
      !resumed) {
    // Unwatched, the listener would never be heard again: tried again later.
    os::logRefusal(kLogName, resumed.error().describe() + "; new connections wait");
    acceptAgainAt = now + kAcceptRetryNanos;
    return;
  }
  acceptAgainAt = 0;
  os::logNotice(kLogName, "accepts connections again: descriptors are free");
}

void Service::State::acceptWaiting() {
  epollThread.assertOwner();
  // A flood of peers waits for the next turn, so the connections served
  // meanwhile are still read.
  constexpr int kAcceptsAtOnce = 64;
  for (int accepted = 0; accepted < kAcceptsAtOnce; ++accepted) {
    int fd = os::calls().accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        if (takeWhileOutOfDescriptors()) continue;
        pauseAccepting();
      }
      return;  // EAGAIN: no one else waits
    }
    os::UniqueFd socket(fd);
    pid_t pid = 0;
    uid_t uid = 0;
    if (!runtime::peerIsSameUser(socket.get(), &pid, &uid)) {
      os::logRefusal(kLogName, "pid " + std::to_string(pid) + " of uid " + std::to_string(uid) + ", another user");
      continue;  // closes it
    }
    std::lock_guard lock(mutex);
    if (std::string why = refusalFor(pid); !why.empty()) {
      os::logRefusal(kLogName, "pid " + std::to_string(pid) + ": " + why);
      wire::refuse(socket.get(), why);
      continue;
    }
    // A peer that does not read what it asked for holds a pool thread at most this long.
    timeval sendLimit{kHelloDeadline.count(), 0};
    os::calls().setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    auto connection = std::make_shared<Connection>();
    connection->pid = pid;
    connection->queue = dispatch_queue_create("camera service connection", DISPATCH_QUEUE_SERIAL);
    connection->greetBy = os::monotonicNanos() + std::chrono::nanoseconds(kHelloDeadline).count();
    connection->port = makeRef<RemotePort>(std::move(socket), pid, leaseBudget);
    connection->port->heard(os::monotonicNanos());
    connection->port->setBeforeLending([weakState = self, weakConnection = std::weak_ptr<Connection>(connection)] {
      std::shared_ptr<State> state = weakState.lock();
      std::shared_ptr<Connection> live = weakConnection.lock();
      if (state && live) state->collectReturns(live);
    });
    connections[fd] = connection;
    watch(connection, EPOLL_CTL_ADD);
  }
}

int Service::State::nextTimeoutMs() {
  int timeoutMs = -1;
  auto until = [&](uint64_t deadline, uint64_t now) {
    int left = static_cast<int>((deadline - now + 999'999) / 1'000'000);
    timeoutMs = timeoutMs < 0 ? left : std::min(timeoutMs, left);
  };
  uint64_t now = os::monotonicNanos();
  acceptAgainIfDue(now);
  if (acceptAgainAt != 0) until(acceptAgainAt, now);
  for (auto& [fd, connection] : connections) {
    if (connection->reads == Reads::parked) {
      uint64_t watchedAgain = connection->port->lastLent() + gParkedReaderNanos.load(std::memory_order_relaxed);
      if (watchedAgain > now) {
        until(watchedAgain, now);
      } else {
        // No frame is lent to it any more: its requests must not wait for one.
        connection->reads = Reads::epoll;
        watch(connection, EPOLL_CTL_MOD);
      }
    }
    if (connection->greeted) {
      if (idleFor(*connection, now, limits.idleExpiry)) {
        auto expiry = std::chrono::duration_cast<std::chrono::seconds>(limits.idleExpiry).count();
        dismiss(fd, *connection,
                expiry > 0 ? "idle for " + std::to_string(expiry) + " s"
                           : "idle for " + std::to_string(limits.idleExpiry.count()) + " ms");
      }
    }
    // Every connection, busy or not yet greeted too: its queue may greet it,
    // or it may stop its streams, while this thread waits. Its last word is
    // only ever later, so this wakes early, never late.
    uint64_t quietUntil =
        connection->port->lastHeard() + static_cast<uint64_t>(std::chrono::nanoseconds(limits.idleExpiry).count());
    if (!connection->closing && quietUntil > now) until(quietUntil, now);
    if (connection->greetBy == 0) continue;
    if (connection->greetBy <= now) {
      // Its queue sees the end of the connection and cleans up.
      connection->greetBy = 0;
      connection->port->peer().logRefusal("no greeting within " + std::to_string(kHelloDeadline.count()) + " s");
      os::calls().shutdown(fd, SHUT_RDWR);
      continue;
    }
    until(connection->greetBy, now);
  }
  return timeoutMs;
}

bool Service::State::greet(Connection& connection, wire::Message& hello) {
  dispatch_assert_queue(connection.queue.get());
  std::string who = "pid " + std::to_string(connection.pid);
  // Heard and greeted before answered: a peer that goes on once it has the
  // answer must find its greeting counted, or a connection it makes next
  // could find this one not yet greeted (so never the one to make room) or
  // stamped later than a request it sends next.
  connection.port->heard(os::monotonicNanos());
  {
    std::lock_guard lock(mutex);
    connection.greetBy = 0;
    connection.greeted = true;
  }
  if (os::Status greeted = wire::answerGreeting(connection.port->fd(), hello); !greeted) {
    connection.port->peer().logRefusal(greeted.error().describe());
    return false;
  }
  connection.client = host->connectClient(connection.port, connection.pid, nullptr);
  if (!connection.client) {
    connection.port->peer().logRefusal("the provider did not admit the client");
    return false;
  }
  // The supervisor, our parent, greets us every few seconds to see that we
  // answer; its visits would crowd the log.
  os::log(connection.pid == ::getppid() ? os::LogLevel::debug : os::LogLevel::info, kLogName,
          who + " (uid " + std::to_string(::getuid()) + ") connected");
  return true;
}

}  // namespace cmio
