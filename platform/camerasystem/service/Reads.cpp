// Who reads a connection, and when. The epoll thread reads a readable
// connection and handles the frame path's messages (a producer's sink
// buffer, a reader's release) on the spot; any other message goes to the
// connection's serial queue, which handles it and watches the socket again.
// A reader that only returns frames is parked: its socket is watched only
// for a hang-up, and the thread that lends it its next frame first collects
// its returns. Connection::reads says who may read (ServiceState.h).
#include <sys/epoll.h>
#include <unistd.h>

#include <optional>

#include "platform/camerasystem/service/ServiceState.h"
#include "platform/os/Log.h"
#include "platform/os/os.h"

namespace cmio {

using namespace service;

namespace {

// A busy peer then waits for its next turn, so it cannot keep the reading
// thread from the others.
constexpr int kMessagesAtOnce = 32;

// What the epoll thread handles itself: the frame path, once greeted.
bool takesOnTheSpot(const Request& request, wire::Type type) {
  return request.connection.client && isFramePath(type);
}

// What a lending thread reads of a parked reader: only its returns.
bool takesReturns(const Request&, wire::Type type) { return type == wire::Type::release; }

}  // namespace

void Service::State::watchFor(const std::shared_ptr<Connection>& connection, int operation, uint32_t events) {
  // The refusal names the peer, so nothing is built for each re-arm.
  os::Status watched = os::watchDescriptor(epoll.get(), operation, connection->port->fd(), events, "its socket");
  if (watched) return;
  connection->port->peer().logRefusal(watched.error().describe() + ": nobody would read it; it is ended");
  dispatch_async(connection->queue.get(), [this, connection] { end(connection); });
}

void Service::State::watch(const std::shared_ptr<Connection>& connection, int operation) {
  watchFor(connection, operation, EPOLLIN | EPOLLRDHUP | EPOLLONESHOT);
}

void Service::State::watchForHangUp(const std::shared_ptr<Connection>& connection) {
  // Arriving messages do not wake the loop; a closed peer still does
  // (EPOLLHUP always counts), also if it closed before this call.
  watchFor(connection, EPOLL_CTL_MOD, EPOLLRDHUP | EPOLLONESHOT);
}

std::optional<ReadResult> Service::State::readOnTheSpot(const std::shared_ptr<Connection>& connection,
                                                        wire::Message& message,
                                                        bool (*takes)(const Request&, wire::Type)) {
  Request request{*this, *connection};
  ReadResult read = connection->port->peer().read(request, requestHandlers(), message,
                                                  ReadTurn<Request>{false, kMessagesAtOnce, takes});
  switch (read.end) {
    case ReadEnd::declined:
      handToQueue(connection, std::exchange(message, {}));
      return std::nullopt;
    case ReadEnd::closed:
    case ReadEnd::refused:
      endOnQueue(connection);
      return std::nullopt;
    case ReadEnd::drained:
    case ReadEnd::bounded:
      break;
  }
  return read;
}

void Service::State::serve(const std::shared_ptr<Connection>& connection) {
  epollThread.assertOwner();
  std::optional<ReadResult> read = readOnTheSpot(connection, servedMessage, takesOnTheSpot);
  if (!read) return;
  // A reader that is lent frames and sends nothing else is parked; a
  // producer never is, its buffers go to the camera as they arrive. Only
  // releases are taken on the spot from a connection without a sink.
  auto lentLately = [&] {
    uint64_t lent = connection->port->lastLent();  // the lending thread may stamp it after the clock is read
    return os::nanosSince(lent, os::monotonicNanos()) < gParkedReaderNanos.load(std::memory_order_relaxed);
  };
  std::lock_guard lock(mutex);
  if (read->end == ReadEnd::drained && read->handled > 0 && lentLately() && connection->port->sinkShapes().empty()) {
    connection->reads = Reads::parked;
    connection->hangUpWhileCollecting = false;
    watchForHangUp(connection);
    return;
  }
  watch(connection, EPOLL_CTL_MOD);
}

void Service::State::collectReturns(const std::shared_ptr<Connection>& connection) {
  {
    std::lock_guard lock(mutex);
    if (connection->reads != Reads::parked) return;
    connection->reads = Reads::collecting;
  }
  thread_local wire::Message message;
  std::optional<ReadResult> read = readOnTheSpot(connection, message, takesReturns);
  if (!read) return;
  std::lock_guard lock(mutex);
  if (read->end == ReadEnd::drained) {
    connection->reads = Reads::parked;
    // The watch stays armed unless its one report came while this thread
    // read; then it is armed again, and a hang-up still there is reported.
    if (std::exchange(connection->hangUpWhileCollecting, false)) watchForHangUp(connection);
  } else {
    connection->reads = Reads::epoll;  // a flood goes to the epoll thread
    connection->hangUpWhileCollecting = false;
    watch(connection, EPOLL_CTL_MOD);
  }
}

void Service::State::handToQueue(const std::shared_ptr<Connection>& connection, wire::Message message) {
  {
    std::lock_guard lock(mutex);
    connection->reads = Reads::handing;
  }
  auto handed = std::make_shared<wire::Message>(std::move(message));
  dispatch_async(connection->queue.get(), [this, connection, handed] {
    if (connection->ended) return;
    bool ok = connection->client ? handleRequest(*connection, *handed) : greet(*connection, *handed);
    if (!ok) return end(connection);
    // Under the lock, so the epoll thread sees everything this queue did
    // once it is told the socket is readable again.
    std::lock_guard lock(mutex);
    connection->reads = Reads::epoll;
    watch(connection, EPOLL_CTL_MOD);
  });
}

void Service::State::endOnQueue(const std::shared_ptr<Connection>& connection) {
  {
    std::lock_guard lock(mutex);
    connection->reads = Reads::handing;
  }
  dispatch_async(connection->queue.get(), [this, connection] { end(connection); });
}

void Service::State::end(const std::shared_ptr<Connection>& connection) {
  dispatch_assert_queue(connection->queue.get());
  if (connection->ended) return;
  connection->ended = true;
  int fd = connection->port->fd();
  // A connection whose watch could not be set is not in the set: nothing to take out.
  (void)os::watchDescriptor(epoll.get(), EPOLL_CTL_DEL, fd, 0, "");
  connection->port->peer().close();
  if (connection->client) {
    host->disconnectClient(connection->client.get());
    os::log(connection->pid == ::getppid() ? os::LogLevel::debug : os::LogLevel::info, kLogName,
            "pid " + std::to_string(connection->pid) + " disconnected");
  }
  std::lock_guard lock(mutex);
  // Taken out only now, so the socket's number is not reused while it is watched.
  connections.erase(fd);
  idle.notify_all();
}

}  // namespace cmio
