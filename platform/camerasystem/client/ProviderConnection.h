// The object model's connection to one provider, as every process that
// reads or feeds a camera has it: requests and their replies, the queues
// of its streams on this side, samples received into them, and sink
// buffers lent to the provider when it asks for them. One receiving thread
// per connection handles everything the provider sends, in order.
// Thread rule: every public method may be called from any thread unless it
// says otherwise; request() blocks until the answer, at most the reply timeout.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/camerasystem/transport/Peer.h"
#include "platform/camerasystem/transport/SinkPacer.h"
#include "platform/camerasystem/transport/Wire.h"
#include "platform/cmio/CMIOHardware.h"
#include "platform/os/ThreadCheck.h"

namespace cmio::client {

using wire::UUIDBytes;

inline constexpr std::string_view kLogName = "camera object model";

// How long a request waits for its answer; zero restores the default (5 s).
void setReplyTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds replyTimeout();

// A stream's queue on this side, and what the system keeps for it.
struct StreamQueue {
  CMIOStreamID id = 0;
  bool sink = false;
  Ref<CMSimpleQueue> queue;
  CMIODeviceStreamQueueAlteredProc altered = nullptr;
  void* refCon = nullptr;
  bool wanted = false;  // the provider asked for a sink buffer
  SinkPacer pacer;
  bool sawSample = false;
  uint64_t lastSequence = 0;
  uint64_t dropped = 0;  // source: samples not received; sink: buffers skipped to end a standing queue
};

class ProviderConnection : public std::enable_shared_from_this<ProviderConnection> {
 public:
  // What the connection tells its owner, on its receiving thread.
  struct Events {
    // Once, after the provider went away or closed the connection.
    std::function<void(ProviderConnection&)> closed;
    // A scheduled output of a sink stream this process watches.
    std::function<void(const wire::ScheduledOutput&)> scheduledOutput;
  };

  // Connects and greets; null when that fails. When the provider refused
  // us, `refused` gets its reason. Blocks at most the reply timeout.
  static std::shared_ptr<ProviderConnection> open(const std::string& path, Events events,
                                                  std::string* refused = nullptr);

  ProviderConnection(std::string path, os::UniqueFd fd, Events events);

  const std::string& path() const { return path_; }
  // The provider closed the connection for want of use, and serves on: the
  // next use connects again. Once `closed` ran.
  bool dismissed() const { return dismissed_.load(); }
  bool alive();

  // Sends a request (ListDevices, or a stream request with its stream set)
  // and waits for its answer, of the type that answers it (a DeviceList or a
  // Reply), at most the reply timeout. Nothing when the connection ended or
  // no answer of that type came.
  template <wire::WireRequest Request>
  std::optional<typename Request::Answer> request(Request message) {
    uint32_t id;
    {
      std::lock_guard lock(mutex_);
      if (!alive_) return std::nullopt;
      id = ++lastRequest_;
    }
    message.request = id;
    if (!peer_.post(message)) return std::nullopt;
    std::optional<Answer> answer = awaitAnswer(id);
    if (!answer) return std::nullopt;
    if (auto* typed = std::get_if<typename Request::Answer>(&*answer)) return std::move(*typed);
    peer_.logRefusal("request " + std::to_string(id) + " was answered with a message of another kind");
    return std::nullopt;
  }

  // The queue of a stream on this side, made on first use.
  Ref<CMSimpleQueue> queueFor(const UUIDBytes& stream, CMIOStreamID id, bool sink, int32_t capacity,
                              CMIODeviceStreamQueueAlteredProc altered, void* refCon);
  // Every queue of this connection, taken away: it is gone.
  std::vector<std::pair<UUIDBytes, StreamQueue>> takeQueues();
  // A queue of a previous connection goes on here: the same queue object,
  // its enqueue path pointed at this provider.
  void adoptQueue(const UUIDBytes& stream, StreamQueue entry);
  // After a stop: a sink's buffers are dropped; nothing more is asked for.
  void stopped(const UUIDBytes& stream);
  uint64_t dropped(const UUIDBytes& stream);

 private:
  struct Handling;
  friend struct Handling;

  using Answer = std::variant<wire::Reply, wire::DeviceList>;
  std::optional<Answer> awaitAnswer(uint32_t id);
  // The receiving thread: reads until the provider goes, then closes.
  void run();
  void listenTo(CMSimpleQueueRef queue, const UUIDBytes& stream);
  void deliverAnswer(uint32_t id, Answer answer);
  // Sends the oldest queued sink buffer if the provider asked for one.
  void sendSinkBuffer(const UUIDBytes& stream);
  // After the provider gave back a frame while every lease was out: each
  // sink it asked meanwhile gets its buffer. The receiving thread.
  void sendWaitingSinkBuffers();

  std::string path_;
  os::ThreadOwner receiving_;  // checks the rule of what the receiving thread alone runs
  Peer peer_;
  Events events_;
  std::atomic<bool> dismissed_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool alive_ = true;
  uint32_t lastRequest_ = 0;
  std::map<uint32_t, Answer> answers_;
  std::map<UUIDBytes, StreamQueue> queues_;
  bool outOfLeases_ = false;  // a wanted buffer waits for a lease to come back; under mutex_
};

}  // namespace cmio::client
