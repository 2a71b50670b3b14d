/*
 * Lets a sink stream's producers hand buffers to the extension, and records which clients run the
 * stream. A SinkChannel holds at most one pending completion: request stores it, fulfil answers it
 * from the local queue or asks a remote producer through the client's port, supply answers it with
 * a remote buffer, and close refuses it. Answers taken from the queue and all refusals run later
 * on a global dispatch queue, while supply runs its completion inline. StreamClients keeps running
 * entries and open channels under one mutex; start and openChannel link the two, so a running
 * client gets its channel whichever call comes first.
 */
#include "platform/cmio/StreamClients.h"

#include <algorithm>

#include "platform/cmio/ClientPort.h"

namespace cmio {
namespace {

// Runs a completion on a framework thread, as the real framework does.
void completeLater(CMIOConsumeCompletion completion, CMSampleBufferRef owned, uint64_t sequence, bool more,
                   Ref<NSError> error) {
  // Always asynchronous, so the completion never runs under the channel's lock. request refuses
  // while holding mutex_, and a completion that called request again at once would otherwise
  // deadlock on that lock.
  dispatch_async(dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0),
                 [completion = std::move(completion), owned, sequence, more, error = std::move(error)] {
                   completion(owned, sequence, CMIOExtensionStreamDiscontinuityFlagNone, more, error.get());
                   // The completion is done with the buffer by now, so the reference handed in as
                   // `owned` is dropped here.
                   if (owned) CFRelease(owned);
                 });
}

void refuseLater(CMIOConsumeCompletion completion, NSInteger code, std::string_view why) {
  // A refusal carries no buffer, sequence 0 and more=false; only the error tells the extension
  // why.
  completeLater(std::move(completion), nullptr, 0, false, NSError::errorWithDomain(CMIOExtensionErrorDomain, code, why));
}

// Each queued element holds one reference; dequeuing until empty drops all of them.
void releaseAll(CMSimpleQueueRef queue) {
  while (const void* element = CMSimpleQueueDequeue(queue)) CFRelease(static_cast<CFTypeRef>(element));
}

}  // namespace

SinkChannel::SinkChannel(Ref<CMIOExtensionClient> client, CMIOExtensionStream* stream, Ref<CMSimpleQueue> queue)
    : client_(std::move(client)), stream_(stream), queue_(std::move(queue)) {}

void SinkChannel::request(CMIOConsumeCompletion completion) {
  {
    std::lock_guard lock(mutex_);
    if (pending_) {
      // One request at a time; the second is refused, the first stays.
      refuseLater(std::move(completion), CMIOExtensionErrorInvalidArgument, "A buffer request is already outstanding.");
      return;
    }
    pending_ = std::move(completion);
  }
  fulfil();
}

void SinkChannel::fulfil() {
  // No queue means the producer is in another process, so the buffer must be asked for through its
  // port.
  if (!queue_) {
    // Under the lock, so that whoever fulfils next sees whether this ask went
    // out; the port's ask never blocks.
    std::lock_guard lock(mutex_);
    // At most one ask goes out per waiting request; asked_ stays set until supply or close clears
    // it.
    if (!pending_ || asked_) return;
    auto* port = client_->port();
    // Not asked when it could not be sent: the next frame that goes back to the producer asks again.
    asked_ = !port || port->requestSinkBuffer(stream_);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Returns early when nothing waits, so no buffer is taken from the queue for nobody.
    if (!pending_) return;
  }
  CMIOConsumeCompletion completion;
  const void* element = nullptr;
  uint64_t sequence = 0;
  bool more = false;
  {
    std::lock_guard lock(mutex_);
    // Checked again because the lock was released in between, and another thread may have answered
    // the request meanwhile.
    if (!pending_) return;
    element = CMSimpleQueueDequeue(queue_.get());
    // With an empty queue the request keeps waiting; the next fulfil after the producer enqueues
    // answers it.
    if (!element) return;
    completion = std::move(pending_);
    pending_ = nullptr;
    // One counter per channel, shared with supply: the first answer gets 0, the next 1, and so on.
    sequence = nextSequence_++;
    // Tells the extension whether another buffer is already queued: with 3 queued and one just
    // taken, more is true.
    more = CMSimpleQueueGetCount(queue_.get()) > 0;
  }
  // The queue's reference passes to the completion, which drops it after the call.
  completeLater(std::move(completion), const_cast<CMSampleBufferRef>(static_cast<const CMSampleBuffer*>(element)),
                sequence, more, nullptr);
}

void SinkChannel::supply(CMSampleBufferRef sample) {
  CMIOConsumeCompletion completion;
  uint64_t sequence = 0;
  {
    std::lock_guard lock(mutex_);
    // Any arriving buffer clears asked_, so the next fulfil may ask the producer again.
    asked_ = false;
    if (!pending_) return;  // nobody waits any more: the caller drops it
    completion = std::move(pending_);
    pending_ = nullptr;
    sequence = nextSequence_++;
  }
  // The caller is the thread that received the buffer, a framework thread of
  // its own: the completion runs there, without a hand-off per frame.
  completion(sample, sequence, CMIOExtensionStreamDiscontinuityFlagNone, false, nullptr);
}

void SinkChannel::close(std::string_view why) {
  CMIOConsumeCompletion completion;
  {
    std::lock_guard lock(mutex_);
    completion = std::move(pending_);
    pending_ = nullptr;
    asked_ = false;
    // Released under the lock, so a fulfil running at the same moment cannot dequeue a buffer that
    // is being dropped.
    if (queue_) releaseAll(queue_.get());
  }
  if (completion) refuseLater(std::move(completion), CMIOExtensionErrorStopped, why);
}

bool StreamClients::start(CMIOExtensionClient* client) {
  std::lock_guard lock(mutex_);
  for (const auto& entry : running_) {
    if (entry.client->isEqual(client)) return false;
  }
  // The channel stays null unless one was opened for this client before it started; openChannel
  // fills it in otherwise.
  Running entry{Ref<CMIOExtensionClient>::retain(client), nullptr};
  for (const auto& channel : channels_) {
    if (channel->client()->isEqual(client)) entry.channel = channel;
  }
  running_.push_back(std::move(entry));
  return true;
}

bool StreamClients::stop(CMIOExtensionClient* client, std::shared_ptr<SinkChannel>* channel) {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(running_.begin(), running_.end(),
                            [&](const Running& entry) { return entry.client->isEqual(client); });
  if (found == running_.end()) return false;
  // `channel` may be null when the caller does not want it. The channel stays in channels_; only
  // the running entry goes.
  if (channel) *channel = found->channel;
  running_.erase(found);
  return true;
}

bool StreamClients::isRunning(CMIOExtensionClient* client) const {
  std::lock_guard lock(mutex_);
  return std::any_of(running_.begin(), running_.end(),
                     [&](const Running& entry) { return entry.client->isEqual(client); });
}

bool StreamClients::anyRunning() const {
  std::lock_guard lock(mutex_);
  return !running_.empty();
}

std::vector<Ref<CMIOExtensionClient>> StreamClients::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<Ref<CMIOExtensionClient>> clients;
  clients.reserve(running_.size());
  for (const auto& entry : running_) clients.push_back(entry.client);
  return clients;
}

std::shared_ptr<SinkChannel> StreamClients::runningChannelFor(CMIOExtensionClient* client) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : running_) {
    // A running client without an open channel gives null here too.
    if (entry.client->isEqual(client)) return entry.channel;
  }
  return nullptr;
}

std::shared_ptr<SinkChannel> StreamClients::channelFor(CMIOExtensionClient* client) const {
  std::lock_guard lock(mutex_);
  for (const auto& channel : channels_) {
    if (channel->client()->isEqual(client)) return channel;
  }
  return nullptr;
}

std::shared_ptr<SinkChannel> StreamClients::openChannel(CMIOExtensionClient* client,
                                                        const std::function<std::shared_ptr<SinkChannel>()>& make) {
  std::lock_guard lock(mutex_);
  for (const auto& channel : channels_) {
    if (channel->client()->isEqual(client)) return channel;
  }
  std::shared_ptr<SinkChannel> channel = make();
  // A null from make records nothing, so a later call tries make again.
  if (!channel) return nullptr;
  for (auto& entry : running_) {
    if (entry.client->isEqual(client)) entry.channel = channel;
  }
  channels_.push_back(channel);
  return channel;
}

std::shared_ptr<SinkChannel> StreamClients::removeChannel(CMIOExtensionClient* client) {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(channels_.begin(), channels_.end(),
                            [&](const auto& channel) { return channel->client()->isEqual(client); });
  if (found == channels_.end()) return nullptr;
  std::shared_ptr<SinkChannel> channel = std::move(*found);
  channels_.erase(found);
  return channel;
}

std::vector<std::shared_ptr<SinkChannel>> StreamClients::removeAllChannels() {
  std::lock_guard lock(mutex_);
  // Leaves channels_ empty; running entries still hold their own pointers to the removed channels.
  return std::exchange(channels_, {});
}

}  // namespace cmio
