// The service's shared insides, for its four files: Service.cpp (its
// thread and lifetime), Admission.cpp (who is served, and for how long),
// Reads.cpp (who reads a connection, and when) and Requests.cpp (what a
// message does).
//
// Thread rule, the one that shapes all four: a connection's socket is read
// by the epoll thread, and by nobody else but a lending thread collecting a
// parked reader's returns (Connection::reads says which, and only one at a
// time, so messages are handled in order). A message that may wait on the
// provider is handed to the connection's own serial queue, and nobody reads
// the socket until that queue has handled it and watches the socket again.
// Only the thread that reads or handles a message touches the connection's
// client and its RemotePort's sink shapes. The connection table and every
// field marked "under State::mutex" take State::mutex; the epoll thread
// alone owns the listener and the fields marked as its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/camerasystem/host/ProviderHost.h"
#include "platform/camerasystem/service/Service.h"
#include "platform/camerasystem/transport/Leases.h"
#include "platform/camerasystem/transport/Peer.h"
#include "platform/camerasystem/transport/Runtime.h"
#include "platform/camerasystem/transport/Wire.h"
#include "platform/dispatch/dispatch.h"
#include "platform/os/ThreadCheck.h"

namespace cmio::service {

inline constexpr std::string_view kLogName = "camera service";

// Frames one reader may hold mapped at once; past this it is not keeping up
// and loses frames instead of pinning the provider's memory.
inline constexpr size_t kMaxLeasesPerClient = 8;
// What all readers together may hold beyond the two frames each always may;
// all of it stays within what a producer lends (Leases.h).
inline constexpr size_t kMaxLeasesInAll = kReaderLeasesBeyondTwo;
static_assert(Service::Limits{}.connections * LeaseBudget::kAlwaysLent + kMaxLeasesInAll <= kMaxReaderLeases);

// A peer must greet within this, so a silent connection cannot hold a slot.
inline constexpr auto kHelloDeadline = std::chrono::seconds(2);

// A reader's releases wait on its socket until its next frame is lent, and
// are read then, on the lending thread: the service's thread is not woken
// once per reader and frame. When no frame has been lent for this long, its
// socket is watched again, so its other requests are never held longer.
inline constexpr uint64_t kParkedReaderNanos = 200'000'000;
extern std::atomic<uint64_t> gParkedReaderNanos;

inline wire::UUIDBytes bytesOf(NSUUID* uuid) { return uuid->bytes(); }

// The shapes of a sink stream's formats, which its producer's frames must have.
std::vector<FrameShape> shapesOf(NSArray* formats);

// One connected client, as the framework sees it: the connection's Peer
// and what the service keeps about it.
class RemotePort final : public ClientPort {
 public:
  RemotePort(os::UniqueFd fd, pid_t pid, std::shared_ptr<LeaseBudget> budget)
      : peer_(std::move(fd), "pid " + std::to_string(pid), kLogName, kMaxLeasesPerClient, std::move(budget)),
        pid_(pid) {}

  Peer& peer() { return peer_; }
  int fd() const { return peer_.fd(); }
  pid_t pid() const { return pid_; }
  // Runs before each frame is lent: takes back what the reader returned
  // meanwhile. Set once, before the connection is watched.
  void setBeforeLending(std::function<void()> collect) { beforeLending_ = std::move(collect); }
  // Whether this client hears of the stream's scheduled outputs; a producer
  // that does not is spared a message per frame. Any thread.
  void watchScheduledOutput(const wire::UUIDBytes& stream, bool watch);
  // When a frame was last lent to this client (monotonic ns), 0 before the first. Any thread.
  uint64_t lastLent() const { return lastLent_.load(std::memory_order_relaxed); }
  // When it last asked anything but the frame path (monotonic ns). Any thread.
  uint64_t lastHeard() const { return lastHeard_.load(std::memory_order_relaxed); }
  void heard(uint64_t now) { lastHeard_.store(now, std::memory_order_relaxed); }
  // Whether it runs a stream or opened a sink: such a connection is never idle. Any thread.
  bool busy() const { return running_.load(std::memory_order_relaxed) > 0 || openedSink_.load(std::memory_order_relaxed); }
  void ran(bool started) { running_.fetch_add(started ? 1 : -1, std::memory_order_relaxed); }
  void openedSink() { openedSink_.store(true, std::memory_order_relaxed); }
  // The formats of each sink stream this client opened. Thread rule: whoever reads or handles its messages.
  std::map<wire::UUIDBytes, std::vector<FrameShape>>& sinkShapes() { return sinkShapes_; }

  // ClientPort: any thread, never blocks.
  void deliverSample(CMIOExtensionStream* stream, CMSampleBufferRef sample, uint32_t discontinuity,
                     uint64_t hostTime) override;
  void scheduledOutputChanged(CMIOExtensionStream* stream, CMIOExtensionScheduledOutput* output) override;
  bool requestSinkBuffer(CMIOExtensionStream* stream) override;

 private:
  Peer peer_;
  const pid_t pid_;
  std::atomic<uint64_t> nextSequence_{0};
  std::atomic<uint64_t> lastLent_{0};
  std::atomic<uint64_t> lastHeard_{0};
  std::atomic<int> running_{0};
  std::atomic<bool> openedSink_{false};
  std::function<void()> beforeLending_;
  std::mutex watchedMutex_;
  std::vector<wire::UUIDBytes> watched_;  // streams whose scheduled outputs it hears of
  std::map<wire::UUIDBytes, std::vector<FrameShape>> sinkShapes_;
};

// Who may read a connection's socket now. The epoll thread reads a
// readable connection and handles the frame path's messages itself; any
// other message (the greeting, a request that waits on the provider) goes
// to the connection's serial queue on the dispatch pool, and the socket is
// watched again once that queue has handled it. So a frame costs no thread
// hand-off, an idle connection costs no thread, and messages keep their
// order. A reader that only returns frames is parked: its socket is watched
// only for a hang-up, and whoever lends it the next frame reads its
// releases first. That second reader is kept because it is measured: with
// four readers the service's thread woke 1,721 times in 15 s when each
// reader's release woke it, and 450 times (once a frame) with parking
// (docs/performance.md).
enum class Reads {
  epoll,       // the epoll thread, when the socket is readable
  handing,     // nobody: its queue handles a message or ends the connection
  parked,      // the next lending, or the epoll thread at a hang-up or once lending stops
  collecting,  // a lending thread, now
};

struct Connection {
  Ref<RemotePort> port;
  pid_t pid = 0;
  Ref<DispatchQueue> queue;
  Ref<CMIOExtensionClient> client;  // once greeted; whoever reads or handles its messages
  bool ended = false;               // its queue only
  uint64_t greetBy = 0;             // monotonic ns; 0 once greeted or closed. Under State::mutex
  bool greeted = false;             // under State::mutex
  bool closing = false;             // told to go (idle, or to make room): no longer counted. Under State::mutex
  Reads reads = Reads::epoll;       // under State::mutex
  bool hangUpWhileCollecting = false;  // a report the epoll thread left to the lending thread. Under State::mutex
};

// Messages the epoll thread handles itself: they neither block nor wait on
// the provider's queues.
inline bool isFramePath(wire::Type type) { return type == wire::Type::release || type == wire::Type::sinkBuffer; }

// What a message handler is handed besides its message.
struct Request {
  Service::State& state;
  Connection& connection;
  RemotePort& port() { return *connection.port; }
  CMIOExtensionClient* client() { return connection.client.get(); }
  Ref<CMIOExtensionStream> stream(const wire::UUIDBytes& bytes);
};

// What each message a client sends does (Requests.cpp).
const MessageHandlers<Request>& requestHandlers();

}  // namespace cmio::service

namespace cmio {

struct Service::State {
  using Connection = service::Connection;
  using RemotePort = service::RemotePort;
  using Reads = service::Reads;
  Ref<ProviderHost> host;
  runtime::Endpoint endpoint;
  os::UniqueFd listener;
  os::UniqueFd epoll;
  os::UniqueFd wake;  // an eventfd: the loop stops
  // Held so that, out of descriptors, a connection can still be taken and
  // told why it is refused instead of staying in the backlog.
  os::UniqueFd spareDescriptor;
  std::thread loop;
  os::ThreadOwner epollThread;  // checks the rule of what the epoll thread alone runs
  std::mutex mutex;
  std::condition_variable idle;
  Limits limits;
  std::map<int, std::shared_ptr<Connection>> connections;  // by socket; under `mutex`
  std::shared_ptr<LeaseBudget> leaseBudget = std::make_shared<LeaseBudget>(service::kMaxLeasesInAll, kMaxReaderLeases);
  wire::Message servedMessage;  // the epoll thread's, kept so its buffer is reused
  std::weak_ptr<State> self;
  uint64_t checkEndpointAt = 0;  // monotonic ns. The epoll thread's
  bool endpointLost = false;     // said once until it serves again. The epoll thread's

  uint64_t acceptAgainAt = 0;  // monotonic ns; 0 while the listener is watched. The epoll thread's

  // --- Service.cpp: the thread and the endpoint ---

  // The one thread that waits: for new peers, for connections with
  // something to read, and for the deadlines of nextTimeoutMs().
  void run();
  // Binds a new socket when the endpoint's file is gone (the runtime
  // directory removed, as at logout), so that new peers find the camera
  // again; connections made before go on. The epoll thread only.
  void keepEndpoint();

  // --- Admission.cpp: who is served, and for how long ---

  // Takes the peers waiting on the listener. The epoll thread only.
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
  // The epoll thread's wait: until the nearest greeting deadline, idle
  // expiry or accept retry, or until a parked reader is watched again; acts
  // on those that are due. Under `mutex`.
  int nextTimeoutMs();
  // Answers the peer's greeting and connects its client. Its queue only.
  bool greet(Connection& connection, wire::Message& hello);

  // --- Reads.cpp: who reads a connection, and when ---

  // One turn of reading what `takes` accepts, handled where it is read; a
  // message it does not take goes to the connection's queue, and so does
  // the connection's end: then nothing, as the reads went on. Whoever may
  // read the connection.
  std::optional<ReadResult> readOnTheSpot(const std::shared_ptr<Connection>& connection, wire::Message& message,
                                          bool (*takes)(const service::Request&, wire::Type));
  // Reads and handles the frame path's messages of a connection whose
  // reads the epoll thread holds. The epoll thread only.
  void serve(const std::shared_ptr<Connection>& connection);
  // Reads the releases a parked reader sent since its last frame; at
  // anything else, or too many, gives the reads on. The lending thread.
  void collectReturns(const std::shared_ptr<Connection>& connection);
  // Gives `message` (the greeting or a request) to the connection's queue,
  // which handles it and then watches the socket again. Whoever read it.
  void handToQueue(const std::shared_ptr<Connection>& connection, wire::Message message);
  // Ends the connection on its queue. Whoever read its end.
  void endOnQueue(const std::shared_ptr<Connection>& connection);
  // Its queue only; once.
  void end(const std::shared_ptr<Connection>& connection);
  // Watches the socket for one readiness report (EPOLL_CTL_ADD or _MOD),
  // which the epoll thread answers, or only for a hang-up. When the watch
  // cannot be set nobody would read the connection again: it is ended on its
  // queue. Any thread; the caller set Connection::reads under State::mutex.
  void watch(const std::shared_ptr<Connection>& connection, int operation);
  void watchForHangUp(const std::shared_ptr<Connection>& connection);
  void watchFor(const std::shared_ptr<Connection>& connection, int operation, uint32_t events);

  // --- Requests.cpp: what a message does ---

  // Handles a request on the connection's queue; false ends the connection,
  // after one log line. Its queue only.
  bool handleRequest(Connection& connection, wire::Message& message);
};

}  // namespace cmio
