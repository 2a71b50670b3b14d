/*
 * Implements one provider connection. open connects and greets under a receive timeout, then
 * starts a detached receiving thread that runs run(). That thread dispatches each message through
 * the Handling table: replies and device lists land in answers_, where awaitAnswer waits on
 * changed_; samples go into source queues; buffer requests and releases drive sink buffers out
 * under leases. queues_, answers_, alive_ and outOfLeases_ are all guarded by mutex_, and buffer
 * releases and altered procs run after it is dropped. When reading ends, alive_ is cleared,
 * waiters are woken, the closed event runs, and only then is the peer closed.
 */
#include "platform/camerasystem/client/ProviderConnection.h"

#include <sys/socket.h>

#include <climits>
#include <thread>

#include "platform/camerasystem/transport/Leases.h"
#include "platform/camerasystem/transport/Runtime.h"
#include "platform/os/Log.h"

namespace cmio::client {
namespace {

constexpr std::chrono::milliseconds kDefaultReplyTimeout = std::chrono::seconds(5);
// Process-wide and atomic, so setReplyTimeout on any thread affects every later wait and connect.
std::atomic<int64_t> gReplyTimeoutMs{kDefaultReplyTimeout.count()};
// Sink buffers lent to the provider at once: more than its readers and the
// camera may hold together (Leases.h), so readers that keep frames never
// stall us; a provider that does not release cannot pin more of our memory.
constexpr size_t kMaxLeasesToProvider = kMaxSinkLeases;

}  // namespace

void setReplyTimeout(std::chrono::milliseconds timeout) {
  // Any non-positive value restores the default: 0 gives 5000 ms, 250 stays 250 ms.
  gReplyTimeoutMs.store(timeout.count() > 0 ? timeout.count() : kDefaultReplyTimeout.count());
}

std::chrono::milliseconds replyTimeout() { return std::chrono::milliseconds(gReplyTimeoutMs.load()); }

// What the provider's messages do: one typed handler each, in one table.
// The receiving thread only.
struct ProviderConnection::Handling {
  static bool reply(ProviderConnection& connection, wire::Reply& reply, wire::Message&, std::string&) {
    // Keyed by the request id the reply carries, which is how request() finds its own answer.
    connection.deliverAnswer(reply.request, reply);
    return true;
  }

  static bool deviceList(ProviderConnection& connection, wire::DeviceList& list, wire::Message&, std::string&) {
    connection.deliverAnswer(list.request, std::move(list));
    return true;
  }

  // Everything but a Refusal, which ends the connection without fault.
  static bool takes(const ProviderConnection&, wire::Type type) { return type != wire::Type::refusal; }

  static bool bufferRequest(ProviderConnection& connection, wire::BufferRequest& request, wire::Message&,
                            std::string&) {
    std::vector<CFTypeRef> skipped;
    {
      std::lock_guard lock(connection.mutex_);
      // operator[] makes an entry if the stream has none yet, so a request that arrives before
      // queueFor still marks it wanted.
      StreamQueue& entry = connection.queues_[request.stream];
      entry.wanted = true;
      if (entry.queue) {
        auto depth = static_cast<uint32_t>(CMSimpleQueueGetCount(entry.queue.get()));
        // The pacer gets the current depth and returns how many of the oldest buffers to skip.
        // Each skipped buffer is counted as dropped.
        for (uint32_t skip = entry.pacer.onRequest(depth); skip > 0; --skip) {
          skipped.push_back(static_cast<CFTypeRef>(CMSimpleQueueDequeue(entry.queue.get())));
          ++entry.dropped;
        }
      }
    }
    // Released only after mutex_ is dropped. Then sendSinkBuffer tries to send the oldest buffer
    // that is left.
    for (CFTypeRef buffer : skipped) CFRelease(buffer);
    connection.sendSinkBuffer(request.stream);
    return true;
  }

  static bool sample(ProviderConnection& connection, wire::Sample& header, wire::Message& message,
                     std::string& why) {
    connection.receiving_.assertOwner();
    Ref<CMSampleBuffer> received;
    // A provider whose frames lie about their memory is dropped.
    if (!connection.peer_.acceptFrame(message, header.frame, header.lease, "a sample", nullptr, received, why)) {
      return false;
    }
    // Accepted, but there is no sample to queue.
    if (!received) return true;
    CMSampleBufferRef sample = received.leak();  // the queue's reference, if it takes it
    CMIODeviceStreamQueueAlteredProc altered = nullptr;
    void* refCon = nullptr;
    CMIOStreamID id = 0;
    bool accepted = false;
    {
      std::lock_guard lock(connection.mutex_);
      auto found = connection.queues_.find(header.stream);
      // Only an existing source queue takes samples. For an unknown stream or a sink, accepted
      // stays false and the sample is released below.
      if (found != connection.queues_.end() && found->second.queue && !found->second.sink) {
        StreamQueue& entry = found->second;
        // Counts gaps in the provider's numbering. With a last sequence of 7, a sample numbered 10
        // adds 2 drops (8 and 9). The first sample after a reset counts no gap, and a sequence
        // that does not move forward adds nothing.
        if (entry.sawSample && header.sequence > entry.lastSequence + 1) {
          entry.dropped += header.sequence - entry.lastSequence - 1;
        }
        entry.sawSample = true;
        entry.lastSequence = header.sequence;
        accepted = CMSimpleQueueEnqueue(entry.queue.get(), sample) == noErr;
        // A failed enqueue, such as into a full queue, also counts as a drop.
        if (!accepted) ++entry.dropped;
        altered = entry.altered;
        refCon = entry.refCon;
        id = entry.id;
      }
    }
    if (!accepted) CFRelease(sample);
    // Runs outside the lock, and only when the sample was queued.
    if (accepted && altered) altered(id, nullptr, refCon);
    return true;
  }

  static bool scheduledOutput(ProviderConnection& connection, wire::ScheduledOutput& output, wire::Message&,
                              std::string&) {
    // Passed to the owner on the receiving thread, when the owner gave a handler.
    if (connection.events_.scheduledOutput) connection.events_.scheduledOutput(output);
    return true;
  }

  static bool release(ProviderConnection& connection, wire::Release&, wire::Message& message, std::string&) {
    bool leaseWaited = false;
    {
      // Under the lock that sendSinkBuffer looks at the leases under, so a lease
      // coming back is never missed by a sender that just found none.
      std::lock_guard lock(connection.mutex_);
      // A release the peer does not accept ends the connection.
      if (!connection.peer_.takeRelease(message)) return false;
      leaseWaited = std::exchange(connection.outOfLeases_, false);
    }
    // Only when a sender had found every lease out: every sink asked meanwhile then gets its
    // buffer.
    if (leaseWaited) connection.sendWaitingSinkBuffers();
    return true;
  }

  static const MessageHandlers<ProviderConnection>& table() {
    // Built once, on first use, and shared by every connection.
    static const MessageHandlers<ProviderConnection> handlers = MessageHandlers<ProviderConnection>()
                                                                    .on<wire::Reply>(reply)
                                                                    .on<wire::DeviceList>(deviceList)
                                                                    .on<wire::BufferRequest>(bufferRequest)
                                                                    .on<wire::Sample>(sample)
                                                                    .on<wire::ScheduledOutput>(scheduledOutput)
                                                                    .on<wire::Release>(release);
    return handlers;
  }
};

std::shared_ptr<ProviderConnection> ProviderConnection::open(const std::string& path, Events events,
                                                             std::string* refused) {
  auto connected = runtime::connectProvider(path);
  if (!connected) {
    // If the connect fails, it is only logged and nothing is returned.
    os::logRefusal(kLogName, connected.error().describe());
    return nullptr;
  }
  os::UniqueFd fd = std::move(connected.value());
  const os::Calls& kernel = os::calls();
  // A provider that accepts but never answers must not hang discovery.
  auto limitMs = replyTimeout().count();
  // Milliseconds are split into seconds and microseconds: 5000 gives {5, 0} and 1500 gives {1,
  // 500000}.
  timeval limit{static_cast<time_t>(limitMs / 1000), static_cast<suseconds_t>(limitMs % 1000 * 1000)};
  kernel.setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (os::Status greeted = wire::greetProvider(fd.get()); !greeted) {
    os::logRefusal(kLogName, path + ": " + greeted.error().describe());
    // Only a refusal message, with its prefix stripped, reaches the caller, and only when the
    // caller passed somewhere to put it.
    if (refused && greeted.error().text.starts_with(wire::kRefusedPrefix)) {
      *refused = greeted.error().text.substr(wire::kRefusedPrefix.size());
    }
    return nullptr;
  }
  timeval none{0, 0};
  // The timeout is lifted after the greeting, so the receiving thread's reads wait as long as the
  // provider stays quiet.
  kernel.setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  auto connection = std::make_shared<ProviderConnection>(path, std::move(fd), std::move(events));
  // The thread holds a shared_ptr, so the connection outlives run() even if every owner lets go.
  std::thread([connection] { connection->run(); }).detach();
  return connection;
}

ProviderConnection::ProviderConnection(std::string path, os::UniqueFd fd, Events events)
    : path_(std::move(path)),
      peer_(std::move(fd), path_, kLogName, kMaxLeasesToProvider),
      events_(std::move(events)) {}

bool ProviderConnection::alive() {
  std::lock_guard lock(mutex_);
  return alive_;
}

std::optional<ProviderConnection::Answer> ProviderConnection::awaitAnswer(uint32_t id) {
  std::unique_lock lock(mutex_);
  // Wakes on this id's answer or on the connection ending. An answer that arrived before the end
  // is still returned.
  bool answered = changed_.wait_for(lock, replyTimeout(), [&] { return answers_.count(id) || !alive_; });
  if (!answered || !answers_.count(id)) return std::nullopt;
  Answer answer = std::move(answers_[id]);
  answers_.erase(id);
  return answer;
}

// altered and refCon are replaced on every call, while id, sink and the capacity apply only when
// the queue is made. A failed create returns null and leaves an entry without a queue.
Ref<CMSimpleQueue> ProviderConnection::queueFor(const UUIDBytes& stream, CMIOStreamID id, bool sink,
                                                int32_t capacity, CMIODeviceStreamQueueAlteredProc altered,
                                                void* refCon) {
  std::lock_guard lock(mutex_);
  StreamQueue& entry = queues_[stream];
  entry.altered = altered;
  entry.refCon = refCon;
  if (entry.queue) return entry.queue;
  CMSimpleQueueRef queue = nullptr;
  if (CMSimpleQueueCreate(kCFAllocatorDefault, capacity, &queue) != noErr) return nullptr;
  entry.id = id;
  entry.sink = sink;
  entry.queue = Ref<CMSimpleQueue>::adopt(queue);
  // Only sink queues get the enqueue listener that pushes buffers to the provider.
  if (sink) listenTo(entry.queue.get(), stream);
  return entry.queue;
}

std::vector<std::pair<UUIDBytes, StreamQueue>> ProviderConnection::takeQueues() {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<UUIDBytes, StreamQueue>> taken;
  for (auto& [stream, entry] : queues_) {
    // Entries without a queue, such as one made by a buffer request, are discarded.
    if (entry.queue) taken.emplace_back(stream, std::move(entry));
  }
  queues_.clear();
  return taken;
}

void ProviderConnection::adoptQueue(const UUIDBytes& stream, StreamQueue entry) {
  // Per-provider state is reset: a pending request, the pacer and the sample numbering. The queue,
  // id, sink flag, altered proc and drop count carry over.
  entry.wanted = false;
  entry.pacer = SinkPacer{};
  entry.sawSample = false;  // the new provider numbers its samples afresh
  std::lock_guard lock(mutex_);
  StreamQueue& adopted = queues_[stream] = std::move(entry);
  if (adopted.sink) listenTo(adopted.queue.get(), stream);
}

void ProviderConnection::stopped(const UUIDBytes& stream) {
  Ref<CMSimpleQueue> queue;
  {
    std::lock_guard lock(mutex_);
    auto found = queues_.find(stream);
    // Source streams and unknown streams are left as they are.
    if (found == queues_.end() || !found->second.sink) return;
    found->second.wanted = false;
    queue = found->second.queue;
  }
  while (const void* element = CMSimpleQueueDequeue(queue.get())) CFRelease(static_cast<CFTypeRef>(element));
}

uint64_t ProviderConnection::dropped(const UUIDBytes& stream) {
  std::lock_guard lock(mutex_);
  auto found = queues_.find(stream);
  // An unknown stream reports 0.
  return found == queues_.end() ? 0 : found->second.dropped;
}

void ProviderConnection::run() {
  // Frames and buffer requests arrive here on the camera's clock; a reader
  // or producer on a busy machine should not add its scheduling delay.
  os::raiseThreadPriority(os::kFramePathPriority);
  // Marks this thread as the receiving one for the assertOwner checks in sample and
  // sendWaitingSinkBuffers.
  receiving_.claim();
  wire::Message message;
  ReadResult read = peer_.read(*this, Handling::table(), message, ReadTurn<ProviderConnection>{true, INT_MAX, Handling::takes});
  // takes rejects a Refusal, so reading ends as declined with that message in hand.
  if (read.end == ReadEnd::declined) {
    if (wire::Refusal refusal; wire::decode(message, refusal)) {
      // Idle, or closed to make room for another: not an outage.
      os::logInfo(kLogName, path_ + ": the camera service closed the connection: " + refusal.reason);
      // The owner reads this through dismissed() to tell an idle close from an outage.
      dismissed_ = true;
    } else {
      peer_.logRefusal(message, {});
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Cleared under the lock and then notified, so every awaitAnswer returns and any later
    // request() returns nothing at once.
    alive_ = false;
  }
  changed_.notify_all();
  // The owner hears of the close before the peer closes.
  if (events_.closed) events_.closed(*this);
  // Last: once the provider sees our end, this side is done with the connection.
  peer_.close();
}

void ProviderConnection::listenTo(CMSimpleQueueRef queue, const UUIDBytes& stream) {
  // The listener holds only a weak pointer, so the queue does not keep the connection alive; once
  // the connection is gone, enqueues send nothing.
  CMSimpleQueueSetEnqueueListener(queue, [weak = weak_from_this(), stream] {
    if (auto live = weak.lock()) live->sendSinkBuffer(stream);
  });
}

void ProviderConnection::deliverAnswer(uint32_t id, Answer answer) {
  {
    std::lock_guard lock(mutex_);
    // An earlier answer with the same id is overwritten.
    answers_[id] = std::move(answer);
  }
  changed_.notify_all();
}

// With every lease out, the request stays wanted and the buffer queued: the
// next frame the provider gives back sends it.
void ProviderConnection::sendSinkBuffer(const UUIDBytes& stream) {
  CMSampleBufferRef sample = nullptr;
  uint32_t lease = 0;
  CMIODeviceStreamQueueAlteredProc altered = nullptr;
  void* refCon = nullptr;
  CMIOStreamID id = 0;
  bool justRanOut = false;
  LeaseTable& leases = peer_.leases();
  {
    std::lock_guard lock(mutex_);
    auto found = queues_.find(stream);
    // Nothing is sent without a pending request, a queue, or a queued buffer. A request that stays
    // wanted is served by the next enqueue, through the listener.
    if (found == queues_.end() || !found->second.wanted || !found->second.queue) return;
    if (CMSimpleQueueGetCount(found->second.queue.get()) == 0) return;
    // Under the lock, so no other sender takes the last lease between this look and the take.
    if (leases.count() >= leases.cap()) {
      justRanOut = !std::exchange(outOfLeases_, true);
    } else {
      sample = static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(found->second.queue.get())));
      // A zero lease lends nothing, but the buffer is still dequeued and released.
      if (sample) lease = leases.take(CMSampleBufferGetImageBuffer(sample));
      // Cleared whether or not a buffer came out, so each request sends at most one buffer.
      found->second.wanted = false;
      altered = found->second.altered;
      refCon = found->second.refCon;
      id = found->second.id;
    }
  }
  if (justRanOut) {
    os::logNotice(kLogName, path_ + ": the provider holds all " + std::to_string(leases.cap()) +
                                " frames lent to it; frames wait until it gives some back");
  }
  if (!sample) return;
  if (lease != 0) {
    (void)peer_.lendLeased(lease, CMSampleBufferGetImageBuffer(sample), wire::SinkBuffer{stream, 0, *wire::frameOf(sample)});
  }
  CFRelease(sample);  // the queue's reference; the lease keeps the pixels for the provider
  // Tells the queue's owner that the queue lost a buffer.
  if (altered) altered(id, nullptr, refCon);
}

void ProviderConnection::sendWaitingSinkBuffers() {
  receiving_.assertOwner();
  std::vector<UUIDBytes> waiting;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [stream, entry] : queues_) {
      if (entry.sink && entry.wanted) waiting.push_back(stream);
    }
  }
  // Sent after the lock is dropped, because sendSinkBuffer takes mutex_ itself and std::mutex is
  // not recursive.
  for (const auto& stream : waiting) sendSinkBuffer(stream);
}

}  // namespace cmio::client
