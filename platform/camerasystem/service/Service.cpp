// The service's thread and lifetime: it starts the endpoint, waits on it
// and on every connection (epoll), hands readiness to admission or to the
// connection's reader, keeps the endpoint bound, and ends every connection
// when it stops. Thread rule: run() and keepEndpoint() are the epoll
// thread's; start() any thread; the destructor not the provider's client queue.
#include "platform/camerasystem/service/Service.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "platform/camerasystem/service/ServiceState.h"
#include "platform/os/Log.h"

namespace cmio {
namespace service {

std::atomic<uint64_t> gParkedReaderNanos{kParkedReaderNanos};

}  // namespace service

using namespace service;

namespace {

// How often the listening socket's file and the device lock files are
// checked for removal.
constexpr uint64_t kEndpointCheckNanos = 500'000'000;

}  // namespace

void Service::State::run() {
  // Producers' frames arrive here and go on to the camera from here; a busy
  // machine should not add its scheduling delay to them. Only this user's
  // peers are served, and they may raise themselves as much.
  os::raiseThreadPriority(os::kFramePathPriority);
  epollThread.claim();
  constexpr int kBatch = 32;
  epoll_event events[kBatch];
  for (;;) {
    int timeoutMs = -1;
    {
      std::lock_guard lock(mutex);
      timeoutMs = nextTimeoutMs();
    }
    uint64_t now = os::monotonicNanos();
    if (now >= checkEndpointAt) {
      keepEndpoint();
      host->provider()->keepDeviceLocks();
      checkEndpointAt = now + kEndpointCheckNanos;
    }
    int untilCheck = static_cast<int>((checkEndpointAt - std::min(now, checkEndpointAt)) / 1'000'000 + 1);
    timeoutMs = timeoutMs < 0 ? untilCheck : std::min(timeoutMs, untilCheck);
    int ready = os::calls().epollWait(epoll.get(), events, kBatch, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      os::logRefusal(kLogName, os::lastError("epoll_wait").describe() + "; no more connections are served");
      return;
    }
    // What the frame path queues for the camera (a sink buffer's second
    // stage) runs on this thread after the batch, not on a woken pool thread.
    DispatchDrainHere drainHere;
    for (int i = 0; i < ready; ++i) {
      int fd = events[i].data.fd;
      if (fd == wake.get()) return;
      if (fd == listener.get()) {
        acceptWaiting();
        continue;
      }
      std::shared_ptr<Connection> connection;
      {
        std::lock_guard lock(mutex);
        auto found = connections.find(fd);
        // Ended meanwhile, or a stale report for a number now reused by a
        // connection whose queue handles a message, or a hang-up that a
        // lending thread reading it will see itself.
        if (found == connections.end()) continue;
        Reads& reads = found->second->reads;
        if (reads == Reads::collecting) found->second->hangUpWhileCollecting = true;
        if (reads == Reads::handing || reads == Reads::collecting) continue;
        reads = Reads::epoll;  // a parked reader's hang-up is read here
        connection = found->second;
      }
      serve(connection);
    }
  }
}

void Service::State::keepEndpoint() {
  epollThread.assertOwner();
  if (runtime::endpointIntact(endpoint)) return;
  // Our own lock file may still be there: its lock goes first, or the new
  // endpoint could not take it.
  std::string lost = endpoint.socketPath;
  runtime::Endpoint fresh;
  endpoint.lock.reset();
  auto bound = runtime::listenProvider(fresh);
  if (!bound) {
    if (!endpointLost) {
      os::logRefusal(kLogName, lost + " is gone and no new socket can be made yet (" + bound.error().describe() +
                                   "); trying again every second");
    }
    endpointLost = true;
    return;
  }
  const os::Calls& kernel = os::calls();
  kernel.fcntl(bound.value().get(), F_SETFL, O_NONBLOCK);
  if (os::Status watched = os::watchDescriptor(epoll.get(), EPOLL_CTL_ADD, bound.value().get(), EPOLLIN, fresh.socketPath);
      !watched) {
    os::logRefusal(kLogName, watched.error().describe() + "; trying again");
    kernel.unlink(fresh.socketPath.c_str());
    return;
  }
  // Closing the old listener below takes it out of the set anyway.
  (void)os::watchDescriptor(epoll.get(), EPOLL_CTL_DEL, listener.get(), 0, "");
  listener = std::move(bound.value());
  endpoint = std::move(fresh);
  endpointLost = false;
  os::logInfo(kLogName, lost + " was removed; serves again at " + endpoint.socketPath);
}

os::Result<std::unique_ptr<Service>> Service::start(Ref<ProviderHost> host, Limits limits) {
  auto state = std::make_shared<State>();
  state->self = state;
  state->host = std::move(host);
  state->limits = limits;
  const os::Calls& kernel = os::calls();
  // Each connection costs a descriptor and each frame in flight another:
  // the soft limit goes up to what the system allows this process.
  rlimit descriptors{};
  if (kernel.getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < descriptors.rlim_max) {
    descriptors.rlim_cur = descriptors.rlim_max;
    kernel.setrlimit(RLIMIT_NOFILE, &descriptors);
  }
  state->spareDescriptor = os::UniqueFd(kernel.open("/dev/null", O_RDONLY | O_CLOEXEC, 0));
  auto listener = runtime::listenProvider(state->endpoint);
  if (!listener) return listener.error();
  state->listener = std::move(listener.value());
  state->epoll = os::UniqueFd(kernel.epollCreate1(EPOLL_CLOEXEC));
  if (!state->epoll) return os::lastError("epoll_create1");
  state->wake = os::UniqueFd(kernel.eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake) return os::lastError("eventfd");
  // The loop accepts until the backlog is empty, so it must not block there.
  kernel.fcntl(state->listener.get(), F_SETFL, O_NONBLOCK);
  for (int fd : {state->listener.get(), state->wake.get()}) {
    if (os::Status watched = os::watchDescriptor(state->epoll.get(), EPOLL_CTL_ADD, fd, EPOLLIN, ""); !watched) {
      return watched.error();
    }
  }
  os::logInfo(kLogName, "serves at " + state->endpoint.socketPath);
  State* raw = state.get();
  state->loop = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Service>(new Service(std::move(state)));
}

void Service::setParkedReaderWindowForTesting(std::chrono::milliseconds window) {
  gParkedReaderNanos = window.count() > 0 ? static_cast<uint64_t>(std::chrono::nanoseconds(window).count())
                                          : kParkedReaderNanos;
}

Service::~Service() {
  uint64_t one = 1;
  os::calls().write(state_->wake.get(), &one, sizeof one);
  state_->loop.join();
  // No new connection now; each that is left ends on its own queue.
  std::vector<std::shared_ptr<Connection>> left;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& entry : state_->connections) left.push_back(entry.second);
  }
  for (const auto& connection : left) {
    dispatch_sync(connection->queue.get(), [&] { state_->end(connection); });
  }
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [&] { return state_->connections.empty(); });
  os::calls().unlink(state_->endpoint.socketPath.c_str());
}

}  // namespace cmio
