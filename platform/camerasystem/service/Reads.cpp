// Who reads a connection, and when. The epoll thread reads a readable
// connection itself and handles the frame path's messages (a producer's
// sink buffer, a reader's release) on the spot; at the first other message
// it hands the reads to the connection's serial queue, which drains the
// socket and gives them back. A reader that only returns frames is parked:
// its socket is watched only for a hang-up, and the thread that lends it
// its next frame first collects its returns. Connection::reads says who
// holds them (see ServiceState.h for the thread rule this makes).
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/camerasystem/service/ServiceState.h"
#include "platform/os/Log.h"
#include "platform/os/os.h"

namespace cmio {

using namespace service;

void Service::State::watch(int fd, int operation) {
  epoll_event interest{};
  interest.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  interest.data.fd = fd;
  os::calls().epollCtl(epoll.get(), operation, fd, &interest);
}

void Service::State::watchForHangUp(int fd) {
  // Arriving messages do not wake the loop; a closed peer still does
  // (EPOLLHUP always counts), also if it closed before this call.
  epoll_event interest{};
  interest.events = EPOLLRDHUP | EPOLLONESHOT;
  interest.data.fd = fd;
  os::calls().epollCtl(epoll.get(), EPOLL_CTL_MOD, fd, &interest);
}

Service::State::Turn Service::State::readInline(const std::shared_ptr<Connection>& connection,
                                                wire::Message& message, bool (*inlined)(wire::Type),
                                                Inlined& seen) {
  // A busy peer then waits for its next turn, so it cannot keep the reading
  // thread from the others.
  constexpr int kMessagesAtOnce = 32;
  int fd = connection->port->fd();
  for (; seen.count < kMessagesAtOnce; ++seen.count) {
    wire::ReceiveResult received = wire::receive(fd, message, true);
    if (received == wire::ReceiveResult::wouldBlock) return Turn::drained;
    if (received == wire::ReceiveResult::closed) {
      handToQueue(connection, std::nullopt, Then::end);
      return Turn::handedOn;
    }
    if (received == wire::ReceiveResult::error) {
      connection->port->peer().logRefusal(message.refused);
      handToQueue(connection, std::nullopt, Then::end);
      return Turn::handedOn;
    }
    if (!connection->client || !inlined(message.type)) {
      handToQueue(connection, std::exchange(message, {}), Then::drain);
      return Turn::handedOn;
    }
    seen.onlyReleases = seen.onlyReleases && message.type == wire::Type::release;
    if (!handleLogged(*connection, message)) {
      handToQueue(connection, std::nullopt, Then::end);
      return Turn::handedOn;
    }
  }
  return Turn::bounded;
}

void Service::State::serve(const std::shared_ptr<Connection>& connection) {
  Inlined seen;
  Turn turn = readInline(connection, servedMessage, isFramePath, seen);
  if (turn == Turn::handedOn) return;
  int fd = connection->port->fd();
  // A reader that is lent frames and sends nothing else is parked; a
  // producer never is, its buffers go to the camera as they arrive.
  auto lentLately = [&] {
    uint64_t lent = connection->port->lastLent();  // the lending thread may stamp it after the clock is read
    return os::nanosSince(lent, os::monotonicNanos()) < gParkedReaderNanos.load(std::memory_order_relaxed);
  };
  if (turn == Turn::drained && seen.count > 0 && seen.onlyReleases && lentLately() &&
      connection->port->sinkShapes().empty()) {
    std::lock_guard lock(mutex);
    connection->reads = Reads::parked;
    connection->hangUpWhileCollecting = false;
    watchForHangUp(fd);
    return;
  }
  watch(fd, EPOLL_CTL_MOD);
}

void Service::State::collectReturns(const std::shared_ptr<Connection>& connection) {
  {
    std::lock_guard lock(mutex);
    if (connection->reads != Reads::parked) return;
    connection->reads = Reads::collecting;
  }
  thread_local wire::Message message;
  Inlined seen;
  Turn turn = readInline(connection, message, [](wire::Type type) { return type == wire::Type::release; }, seen);
  if (turn == Turn::handedOn) return;
  int fd = connection->port->fd();
  std::lock_guard lock(mutex);
  if (turn == Turn::drained) {
    connection->reads = Reads::parked;
    // The watch stays armed unless its one report came while this thread
    // read; then it is armed again, and a hang-up still there is reported.
    if (std::exchange(connection->hangUpWhileCollecting, false)) watchForHangUp(fd);
  } else {
    connection->reads = Reads::epoll;  // a flood goes to the epoll thread
    connection->hangUpWhileCollecting = false;
    watch(fd, EPOLL_CTL_MOD);
  }
}

void Service::State::handToQueue(const std::shared_ptr<Connection>& connection, std::optional<wire::Message> first,
                                 Then then) {
  {
    std::lock_guard lock(mutex);
    connection->reads = Reads::queue;
  }
  auto message = std::make_shared<std::optional<wire::Message>>(std::move(first));
  dispatch_async(connection->queue.get(), [this, connection, message, then] {
    if (connection->ended) return;
    if (then == Then::end) return end(connection);
    if (*message) {
      bool ok = connection->client ? handleLogged(*connection, **message) : greet(*connection, **message);
      if (!ok) return end(connection);
    }
    drain(connection);
  });
}

void Service::State::drain(const std::shared_ptr<Connection>& connection) {
  if (connection->ended) return;
  int fd = connection->port->fd();
  wire::Message message;
  for (;;) {
    wire::ReceiveResult received = wire::receive(fd, message, true);
    if (received == wire::ReceiveResult::wouldBlock) {
      // Under the lock, so the epoll thread sees everything this queue did
      // once it is told the socket is readable again.
      std::lock_guard lock(mutex);
      connection->reads = Reads::epoll;
      watch(fd, EPOLL_CTL_MOD);
      return;
    }
    if (received == wire::ReceiveResult::closed) break;
    if (received == wire::ReceiveResult::error) {
      connection->port->peer().logRefusal(message.refused);
      break;
    }
    if (!connection->client) {
      if (!greet(*connection, message)) break;
      continue;
    }
    if (!handleLogged(*connection, message)) break;
  }
  end(connection);
}

void Service::State::end(const std::shared_ptr<Connection>& connection) {
  if (connection->ended) return;
  connection->ended = true;
  int fd = connection->port->fd();
  os::calls().epollCtl(epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
  os::calls().shutdown(fd, SHUT_RDWR);
  if (connection->client) {
    host->disconnectClient(connection->client.get());
    os::log(connection->pid == ::getppid() ? os::LogLevel::debug : os::LogLevel::info, kLogName,
            "pid " + std::to_string(connection->pid) + " disconnected");
  }
  connection->port->peer().leases().dropAll();
  std::lock_guard lock(mutex);
  // Taken out only now, so the socket's number is not reused while it is watched.
  connections.erase(fd);
  idle.notify_all();
}

}  // namespace cmio
