#include "platform/camerasystem/service/Service.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/camerasystem/transport/Leases.h"
#include "platform/camerasystem/transport/Runtime.h"
#include "platform/cmio/StreamClients.h"
#include "platform/camerasystem/transport/Wire.h"
#include "platform/dispatch/dispatch.h"
#include "platform/os/Log.h"

namespace cmio {
namespace {

constexpr std::string_view kLogName = "camera service";

// Frames one reader may hold mapped at once; past this it is not keeping up
// and loses frames instead of pinning the provider's memory.
constexpr size_t kMaxLeasesPerClient = 8;
// What all readers together may hold beyond the two frames each always may;
// all of it stays within what a producer lends (Leases.h).
constexpr size_t kMaxLeasesInAll = kReaderLeasesBeyondTwo;
static_assert(Service::Limits{}.connections * LeaseBudget::kAlwaysLent + kMaxLeasesInAll <= kMaxReaderLeases);

// A peer must greet within this, so a silent connection cannot hold a slot.
constexpr auto kHelloDeadline = std::chrono::seconds(2);
// How often the listening socket's file is checked for removal.
constexpr uint64_t kEndpointCheckNanos = 500'000'000;

// Out of descriptors, new peers wait in the backlog and are tried again this often.
constexpr uint64_t kAcceptRetryNanos = 100'000'000;

// A reader's releases wait on its socket until its next frame is lent, and
// are read then, on the lending thread: the service's thread is not woken
// once per reader and frame. When no frame has been lent for this long, its
// socket is watched again, so its other requests are never held longer.
constexpr uint64_t kParkedReaderNanos = 200'000'000;
std::atomic<uint64_t> gParkedReaderNanos{kParkedReaderNanos};

wire::UUIDBytes bytesOf(NSUUID* uuid) { return uuid->bytes(); }

// Row padding a producer may add beyond 4 bytes a pixel (alignment, extended pixels).
constexpr uint64_t kMaxRowPadding = 4096;

// The geometry of one of a sink stream's formats.
struct FrameShape {
  uint32_t width;
  uint32_t height;
  uint32_t pixelFormat;
};

std::vector<FrameShape> shapesOf(NSArray* formats) {
  std::vector<FrameShape> shapes;
  if (!formats) return shapes;
  for (const auto& object : formats->objects()) {
    auto* format = dynamic_cast<CMIOExtensionStreamFormat*>(object.get());
    if (!format || !format->formatDescription()) continue;
    CMVideoDimensions size = CMVideoFormatDescriptionGetDimensions(format->formatDescription());
    if (size.width <= 0 || size.height <= 0) continue;
    shapes.push_back({static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height),
                      CMFormatDescriptionGetMediaSubType(format->formatDescription())});
  }
  return shapes;
}

// Whether the frame is one of the stream's formats, with a row stride no
// larger than its pixels need plus padding: so a peer cannot make us map
// and pin more than a frame of the stream's size.
bool frameFits(const wire::Frame& frame, const std::vector<FrameShape>& shapes) {
  for (const FrameShape& shape : shapes) {
    if (frame.width != shape.width || frame.height != shape.height || frame.pixelFormat != shape.pixelFormat) continue;
    uint64_t pixels = uint64_t{frame.width} * 4;
    if (frame.bytesPerRow >= pixels && frame.bytesPerRow <= pixels + kMaxRowPadding) return true;
  }
  return false;
}

// One connected client, as the framework sees it.
class RemotePort final : public ClientPort {
 public:
  RemotePort(os::UniqueFd fd, pid_t pid, std::shared_ptr<LeaseBudget> budget)
      : fd_(std::move(fd)), pid_(pid), leases_(kMaxLeasesPerClient, std::move(budget)) {}

  int fd() const { return fd_.get(); }
  pid_t pid() const { return pid_; }
  LeaseTable& leases() { return leases_; }
  // Runs before each frame is lent: takes back what the reader returned
  // meanwhile. Set once, before the connection is watched.
  void setBeforeLending(std::function<void()> collect) { beforeLending_ = std::move(collect); }
  // Whether this client hears of the stream's scheduled outputs; a producer
  // that does not is spared a message per frame. Any thread.
  void watchScheduledOutput(const wire::UUIDBytes& stream, bool watch) {
    std::lock_guard lock(watchedMutex_);
    std::erase(watched_, stream);
    if (watch) watched_.push_back(stream);
  }
  // When a frame was last lent to this client (monotonic ns), 0 before the first. Any thread.
  uint64_t lastLent() const { return lastLent_.load(std::memory_order_relaxed); }
  // When it last asked anything but the frame path (monotonic ns). Any thread.
  uint64_t lastHeard() const { return lastHeard_.load(std::memory_order_relaxed); }
  void heard(uint64_t now) { lastHeard_.store(now, std::memory_order_relaxed); }
  // Whether it runs a stream or opened a sink: such a connection is never idle. Any thread.
  bool busy() const { return running_.load(std::memory_order_relaxed) > 0 || openedSink_.load(std::memory_order_relaxed); }
  void ran(bool started) { running_.fetch_add(started ? 1 : -1, std::memory_order_relaxed); }
  void openedSink() { openedSink_.store(true, std::memory_order_relaxed); }
  // The formats of each sink stream this client opened. Thread rule: whoever holds the connection's reads.
  std::map<wire::UUIDBytes, std::vector<FrameShape>>& sinkShapes() { return sinkShapes_; }

  void deliverSample(CMIOExtensionStream* stream, CMSampleBufferRef sample, uint32_t discontinuity,
                     uint64_t hostTime) override {
    CVPixelBufferRef pixel = CMSampleBufferGetImageBuffer(sample);
    uint64_t sequence = nextSequence_.fetch_add(1, std::memory_order_relaxed);
    if (!pixel) return;
    if (beforeLending_) beforeLending_();
    lastLent_.store(os::monotonicNanos(), std::memory_order_relaxed);
    uint32_t lease = leases_.take(pixel);
    if (lease == 0) return;  // this reader holds too many frames: it loses this one
    wire::Sample message{bytesOf(stream->streamID()), lease, discontinuity, hostTime, sequence, *wire::frameOf(sample)};
    // Never block the camera queue: a reader that cannot take the frame now loses it.
    if (!wire::send(fd_.get(), message, CVPixelBufferGetSurfaceFdForLease(pixel), true)) leases_.giveBack(lease);
  }

  void scheduledOutputChanged(CMIOExtensionStream* stream, CMIOExtensionScheduledOutput* output) override {
    {
      std::lock_guard lock(watchedMutex_);
      if (std::find(watched_.begin(), watched_.end(), bytesOf(stream->streamID())) == watched_.end()) return;
    }
    (void)wire::send(fd_.get(),
                     wire::ScheduledOutput{bytesOf(stream->streamID()), output->sequenceNumber(),
                                           output->hostTimeInNanoseconds()},
                     -1, true);
  }

  bool requestSinkBuffer(CMIOExtensionStream* stream) override {
    // Never blocks the camera: a producer whose socket is full is asked again when a frame goes back to it.
    return wire::send(fd_.get(), wire::BufferRequest{bytesOf(stream->streamID())}, -1, true).ok();
  }

 private:
  os::UniqueFd fd_;
  const pid_t pid_;
  std::atomic<uint64_t> nextSequence_{0};
  std::atomic<uint64_t> lastLent_{0};
  std::atomic<uint64_t> lastHeard_{0};
  std::atomic<int> running_{0};
  std::atomic<bool> openedSink_{false};
  std::function<void()> beforeLending_;
  std::mutex watchedMutex_;
  std::vector<wire::UUIDBytes> watched_;  // streams whose scheduled outputs it hears of
  LeaseTable leases_;
  std::map<wire::UUIDBytes, std::vector<FrameShape>> sinkShapes_;
};

// One connection. Its messages are read and handled one at a time, in
// order, by whoever holds its reads: the epoll thread handles the frame
// path's messages itself, and hands everything else (greeting, requests that
// wait on the provider, the end) to the connection's own serial queue on the
// dispatch pool, which keeps the reads until the socket is drained. So a
// frame costs no thread hand-off, and an idle connection costs no thread.
// A reader that only returns frames is parked: its socket is watched only
// for a hang-up, and whoever lends it the next frame reads its releases.
enum class Reads {
  epoll,       // the epoll thread, when the socket is readable
  queue,       // the connection's queue
  parked,      // the next lending, or the epoll thread at a hang-up or once lending stops
  collecting,  // a lending thread, now
};

struct Connection {
  Ref<RemotePort> port;
  pid_t pid = 0;
  Ref<DispatchQueue> queue;
  Ref<CMIOExtensionClient> client;  // once greeted; whoever holds the reads
  bool ended = false;               // its queue only
  uint64_t greetBy = 0;             // monotonic ns; 0 once greeted or closed. Under State::mutex
  bool greeted = false;             // under State::mutex
  bool closing = false;             // told to go (idle, or to make room): no longer counted. Under State::mutex
  Reads reads = Reads::epoll;       // under State::mutex
  bool hangUpWhileCollecting = false;  // a report the epoll thread left to the lending thread. Under State::mutex
};

// Messages the epoll thread handles itself: they neither block nor wait on
// the provider's queues.
bool isFramePath(wire::Type type) { return type == wire::Type::release || type == wire::Type::sinkBuffer; }

}  // namespace

struct Service::State {
  Ref<ProviderHost> host;
  runtime::Endpoint endpoint;
  os::UniqueFd listener;
  os::UniqueFd epoll;
  os::UniqueFd wake;  // an eventfd: the loop stops
  // Held so that, out of descriptors, a connection can still be taken and
  // told why it is refused instead of staying in the backlog.
  os::UniqueFd spareDescriptor;
  std::thread loop;
  std::mutex mutex;
  std::condition_variable idle;
  Limits limits;
  std::map<int, std::shared_ptr<Connection>> connections;  // by socket; under `mutex`
  std::shared_ptr<LeaseBudget> leaseBudget = std::make_shared<LeaseBudget>(kMaxLeasesInAll, kMaxReaderLeases);
  wire::Message servedMessage;  // the epoll thread's, kept so its buffer is reused
  std::weak_ptr<State> self;
  uint64_t checkEndpointAt = 0;  // monotonic ns. The epoll thread's
  bool endpointLost = false;     // said once until it serves again. The epoll thread's

  // Binds a new socket when the endpoint's file is gone (the runtime
  // directory removed, as at logout), so that new peers find the camera
  // again; connections made before go on. The epoll thread only.
  void keepEndpoint();

  // The one thread that waits: for new peers, for connections with
  // something to read (handed to their queues), and for greeting deadlines.
  void run();
  void acceptWaiting();
  // Why a new connection from `pid` is not served; empty when it is. With
  // the table full, closes the connection quiet longest to make room, if
  // one is idle. Under `mutex`.
  std::string refusalFor(pid_t pid);
  // Whether the connection may be closed for want of use, `now`.
  bool idleFor(const Connection& connection, uint64_t now, std::chrono::milliseconds quiet) const;
  // Tells the peer why, ends the connection and leaves a log line. Under `mutex`.
  void dismiss(int fd, Connection& connection, const std::string& why);
  bool takeWhileOutOfDescriptors();
  // Out of descriptors for good for now: the listener is not watched until
  // acceptAgainIfDue finds a descriptor free, a little later. The epoll thread only.
  void pauseAccepting();
  void acceptAgainIfDue(uint64_t now);
  uint64_t acceptAgainAt = 0;  // monotonic ns; 0 while the listener is watched. The epoll thread only
  // How a turn of reading a connection on the spot ended: the socket is
  // empty, the turn's bound was reached, or the reads went to its queue.
  enum class Turn { drained, bounded, handedOn };
  struct Inlined {
    int count = 0;
    bool onlyReleases = true;
  };
  // Reads the connection and handles the messages `inlined` accepts; hands
  // the reads to its queue at the first other message, an error or the
  // end. Whoever holds the reads.
  Turn readInline(const std::shared_ptr<Connection>& connection, wire::Message& message,
                  bool (*inlined)(wire::Type), Inlined& seen);
  // Reads and handles the frame path's messages of a connection whose
  // reads the epoll thread holds. The epoll thread only.
  void serve(const std::shared_ptr<Connection>& connection);
  // Gives the connection's reads to its queue, which handles `first` (if
  // any) and then drains the socket, or ends the connection.
  enum class Then { drain, end };
  void handToQueue(const std::shared_ptr<Connection>& connection, std::optional<wire::Message> first, Then then);
  // Handles one message that is not the greeting; false ends the connection,
  // after one log line. Whoever holds the reads.
  bool handleLogged(Connection& connection, wire::Message& message);
  // Reads what the connection has, then gives the reads back to the epoll
  // thread. Its queue only.
  void drain(const std::shared_ptr<Connection>& connection);
  bool greet(Connection& connection, wire::Message& hello);
  // Its queue only; once.
  void end(const std::shared_ptr<Connection>& connection);
  // Reads the releases a parked reader sent since its last frame; at
  // anything else, or too many, gives the reads on. The lending thread.
  void collectReturns(const std::shared_ptr<Connection>& connection);
  // The epoll thread's wait: until the nearest greeting deadline, or until a
  // parked reader is watched again. Under `mutex`.
  int nextTimeoutMs();
  // Watches the socket for one readiness report, which drain() answers. Any thread.
  void watch(int fd, int operation);
  // Watches a parked reader's socket only for a hang-up. Any thread.
  void watchForHangUp(int fd);
  // False ends the connection: the peer broke the protocol, or an answer
  // could not be sent; `why` then says what, unless the message was malformed.
  bool handle(RemotePort* port, CMIOExtensionClient* client, wire::Message& message, std::string& why);
};

bool Service::State::idleFor(const Connection& connection, uint64_t now, std::chrono::milliseconds quiet) const {
  if (!connection.greeted || connection.closing || connection.port->busy()) return false;
  return now - connection.port->lastHeard() >= static_cast<uint64_t>(std::chrono::nanoseconds(quiet).count());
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
  uint64_t quietMs = (now - quietest->second->port->lastHeard()) / 1'000'000;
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
  if (acceptAgainAt == 0) {
    os::logRefusal(kLogName, "new connections wait: out of descriptors (tried again every " +
                                 std::to_string(kAcceptRetryNanos / 1'000'000) + " ms)");
  }
  acceptAgainAt = os::monotonicNanos() + kAcceptRetryNanos;
  // The listener is level-triggered: left watched, its waiting peer would wake this thread at once, forever.
  epoll_event interest{};
  interest.data.fd = listener.get();
  os::calls().epollCtl(epoll.get(), EPOLL_CTL_MOD, listener.get(), &interest);
}

void Service::State::acceptAgainIfDue(uint64_t now) {
  if (acceptAgainAt == 0 || now < acceptAgainAt) return;
  if (!spareDescriptor) spareDescriptor = os::UniqueFd(os::calls().open("/dev/null", O_RDONLY | O_CLOEXEC, 0));
  if (!spareDescriptor) {
    acceptAgainAt = now + kAcceptRetryNanos;
    return;
  }
  acceptAgainAt = 0;
  os::logNotice(kLogName, "accepts connections again: descriptors are free");
  epoll_event interest{};
  interest.events = EPOLLIN;
  interest.data.fd = listener.get();
  os::calls().epollCtl(epoll.get(), EPOLL_CTL_MOD, listener.get(), &interest);
}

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

void Service::State::acceptWaiting() {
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
    watch(fd, EPOLL_CTL_ADD);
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
        watch(fd, EPOLL_CTL_MOD);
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
      os::logRefusal(kLogName, "pid " + std::to_string(connection->pid) + ": no greeting within " +
                                   std::to_string(kHelloDeadline.count()) + " s");
      os::calls().shutdown(fd, SHUT_RDWR);
      continue;
    }
    until(connection->greetBy, now);
  }
  return timeoutMs;
}

void Service::State::run() {
  // Producers' frames arrive here and go on to the camera from here; a busy
  // machine should not add its scheduling delay to them. Only this user's
  // peers are served, and they may raise themselves as much.
  os::raiseThreadPriority(os::kFramePathPriority);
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
        // connection whose queue reads, or a hang-up that a lending thread
        // reading it will see itself.
        if (found == connections.end()) continue;
        Reads& reads = found->second->reads;
        if (reads == Reads::collecting) found->second->hangUpWhileCollecting = true;
        if (reads == Reads::queue || reads == Reads::collecting) continue;
        reads = Reads::epoll;  // a parked reader's hang-up is read here
        connection = found->second;
      }
      serve(connection);
    }
  }
}

void Service::State::keepEndpoint() {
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
  epoll_event interest{};
  interest.events = EPOLLIN;
  interest.data.fd = bound.value().get();
  if (kernel.epollCtl(epoll.get(), EPOLL_CTL_ADD, bound.value().get(), &interest) != 0) {
    os::logRefusal(kLogName, os::lastError("epoll_ctl", fresh.socketPath).describe() + "; trying again");
    kernel.unlink(fresh.socketPath.c_str());
    return;
  }
  kernel.epollCtl(epoll.get(), EPOLL_CTL_DEL, listener.get(), nullptr);
  listener = std::move(bound.value());
  endpoint = std::move(fresh);
  endpointLost = false;
  os::logInfo(kLogName, lost + " was removed; serves again at " + endpoint.socketPath);
}

bool Service::State::greet(Connection& connection, wire::Message& hello) {
  std::string who = "pid " + std::to_string(connection.pid);
  if (os::Status greeted = wire::answerGreeting(connection.port->fd(), hello); !greeted) {
    os::logRefusal(kLogName, who + ": " + greeted.error().describe());
    return false;
  }
  connection.port->heard(os::monotonicNanos());
  {
    std::lock_guard lock(mutex);
    connection.greetBy = 0;
    connection.greeted = true;
  }
  connection.client = host->connectClient(connection.port, connection.pid, nullptr);
  if (!connection.client) {
    os::logRefusal(kLogName, who + ": the provider did not admit the client");
    return false;
  }
  // The supervisor, our parent, greets us every few seconds to see that we
  // answer; its visits would crowd the log.
  os::log(connection.pid == ::getppid() ? os::LogLevel::debug : os::LogLevel::info, kLogName,
          who + " (uid " + std::to_string(::getuid()) + ") connected");
  return true;
}

bool Service::State::handleLogged(Connection& connection, wire::Message& message) {
  // The frame path's messages come only from connections that stream, which are never idle.
  if (!isFramePath(message.type)) connection.port->heard(os::monotonicNanos());
  std::string why;
  if (handle(connection.port.get(), connection.client.get(), message, why)) return true;
  os::logRefusal(kLogName, "pid " + std::to_string(connection.pid) + ": " + wire::refusalReason(message, why));
  return false;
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
      os::logRefusal(kLogName, "pid " + std::to_string(connection->pid) + ": " + message.refused);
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
    return os::monotonicNanos() - connection->port->lastLent() < gParkedReaderNanos.load(std::memory_order_relaxed);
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
      os::logRefusal(kLogName, "pid " + std::to_string(connection->pid) + ": " + message.refused);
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
  connection->port->leases().dropAll();
  std::lock_guard lock(mutex);
  // Taken out only now, so the socket's number is not reused while it is watched.
  connections.erase(fd);
  idle.notify_all();
}

bool Service::State::handle(RemotePort* port, CMIOExtensionClient* client, wire::Message& message,
                            std::string& why) {
  auto streamFor = [&](const wire::UUIDBytes& bytes) { return host->streamWithID(NSUUID::UUIDWithBytes(bytes).get()); };
  auto answer = [&](const auto& out) {
    os::Status sent = wire::send(port->fd(), out);
    if (!sent) why = "an answer could not be sent: " + sent.error().describe();
    return sent.ok();
  };
  auto reply = [&](uint32_t request, int32_t status, uint32_t value) {
    return answer(wire::Reply{request, status, value});
  };

  switch (message.type) {
    case wire::Type::listDevices: {
      wire::ListDevices request;
      if (!wire::decode(message, request)) return false;
      wire::DeviceList list{request.request, {}};
      Ref<NSArray> devices = host->provider()->devices();
      for (const auto& object : devices->objects()) {
        if (list.devices.size() == wire::kMaxDevices) break;
        auto* device = static_cast<CMIOExtensionDevice*>(object.get());
        wire::DeviceInfo info{bytesOf(device->deviceID()), device->localizedName()->string(),
                              device->legacyDeviceID() ? device->legacyDeviceID()->string() : "", 0, {}};
        Ref<NSArray> streams = device->streams();
        for (const auto& streamObject : streams->objects()) {
          if (info.streams.size() == wire::kMaxStreams) break;
          auto* stream = static_cast<CMIOExtensionStream*>(streamObject.get());
          if (host->streamIsRunning(stream)) info.runningSomewhere = 1;
          info.streams.push_back({bytesOf(stream->streamID()), static_cast<wire::Direction>(stream->direction()),
                                  stream->localizedName()->string()});
        }
        list.devices.push_back(std::move(info));
      }
      return answer(list);
    }
    case wire::Type::startStream: {
      wire::StartStream request;
      if (!wire::decode(message, request)) return false;
      Ref<CMIOExtensionStream> stream = streamFor(request.stream);
      OSStatus status = stream ? host->startStream(client, stream.get()) : kCMIOHardwareBadStreamError;
      if (status == kCMIOHardwareNoError) port->ran(true);
      return reply(request.request, status, 0);
    }
    case wire::Type::stopStream: {
      wire::StopStream request;
      if (!wire::decode(message, request)) return false;
      Ref<CMIOExtensionStream> stream = streamFor(request.stream);
      OSStatus status = stream ? host->stopStream(client, stream.get()) : kCMIOHardwareBadStreamError;
      if (status == kCMIOHardwareNoError) port->ran(false);
      return reply(request.request, status, 0);
    }
    case wire::Type::openSink: {
      wire::OpenSink request;
      if (!wire::decode(message, request)) return false;
      Ref<CMIOExtensionStream> stream = streamFor(request.stream);
      if (!stream) return reply(request.request, kCMIOHardwareBadStreamError, 0);
      int32_t capacity = 0;
      OSStatus status = host->openRemoteSink(client, stream.get(), &capacity);
      if (status == kCMIOHardwareNoError) {
        port->sinkShapes()[request.stream] = shapesOf(host->streamFormats(stream.get()).get());
        port->openedSink();
      }
      return reply(request.request, status, static_cast<uint32_t>(capacity));
    }
    case wire::Type::watchScheduledOutput: {
      wire::WatchScheduledOutput request;
      if (!wire::decode(message, request)) return false;
      if (request.watch > 1) {
        why = "a scheduled-output watch of " + std::to_string(request.watch) + ", not 0 or 1";
        return false;
      }
      Ref<CMIOExtensionStream> stream = streamFor(request.stream);
      if (!stream || stream->direction() != CMIOExtensionStreamDirectionSink) {
        return reply(request.request, kCMIOHardwareBadStreamError, 0);
      }
      port->watchScheduledOutput(request.stream, request.watch == 1);
      return reply(request.request, kCMIOHardwareNoError, 0);
    }
    case wire::Type::sinkBuffer: {
      wire::SinkBuffer buffer;
      if (!wire::decode(message, buffer)) return false;
      // Who sent it and what it claims are checked before anything is mapped:
      // only the stream's producer may send, and only a frame of its formats.
      Ref<CMIOExtensionStream> target = streamFor(buffer.stream);
      std::shared_ptr<SinkChannel> channel;
      if (!target || target->direction() != CMIOExtensionStreamDirectionSink ||
          !(channel = target->clients().runningChannelFor(client))) {
        why = "a sink buffer from a client that does not produce into that stream";
        return false;
      }
      auto shapes = port->sinkShapes().find(buffer.stream);
      if (shapes == port->sinkShapes().end() || !frameFits(buffer.frame, shapes->second)) {
        why = "a sink buffer of " + std::to_string(buffer.frame.width) + "x" + std::to_string(buffer.frame.height) +
              ", stride " + std::to_string(buffer.frame.bytesPerRow) + ", not of the stream's formats";
        return false;
      }
      // The frame may outlive the connection (the camera keeps its newest frame).
      // A frame that comes back is also when a buffer request that could not
      // be sent is sent again.
      auto giveBack = [weak = WeakRef<RemotePort>(port), lease = buffer.lease, weakChannel = std::weak_ptr(channel)] {
        if (Ref<RemotePort> live = weak.lock()) (void)wire::send(live->fd(), wire::Release{lease}, -1, true);
        if (auto waiting = weakChannel.lock()) waiting->fulfil();
      };
      wire::ReceivedFrame received = wire::receiveFrame(std::move(message.fd), buffer.frame, giveBack);
      if (!received.surfaceValid) {  // a surface that does not hold its frame: the peer is broken
        why = "a sink buffer's " + received.refused;
        return false;
      }
      if (!received.sample) return true;
      target->supplySinkBuffer(client, received.sample.get());
      return true;
    }
    case wire::Type::release: {
      wire::Release release;
      if (!wire::decode(message, release)) return false;
      port->leases().giveBack(release.lease);  // a forged or repeated lease changes nothing
      return true;
    }
    default:
      return false;
  }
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
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.fd = fd;
    if (kernel.epollCtl(state->epoll.get(), EPOLL_CTL_ADD, fd, &interest) != 0) return os::lastError("epoll_ctl");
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
