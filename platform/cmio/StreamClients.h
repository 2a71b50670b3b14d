// The camera system's record of one stream's clients: which clients run it,
// and, for a sink stream, each producer's channel (its sink queue and the
// extension's buffer request waiting on it). Only this class takes the
// record's lock; the provider host and the stream change it through verbs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/cmio/CMIOExtension.h"

namespace cmio {

// One producer's sink channel. Local producers fill `queue`; a producer in
// another process has no queue here and is asked for each buffer through
// its port. Thread rule: every method from any thread; none blocks.
class SinkChannel {
 public:
  SinkChannel(Ref<CMIOExtensionClient> client, CMIOExtensionStream* stream, Ref<CMSimpleQueue> queue);

  CMIOExtensionClient* client() const { return client_.get(); }
  CMSimpleQueueRef queue() const { return queue_.get(); }

  // Takes the extension's request for the next buffer and answers it when a
  // buffer is there. A second request while one waits is refused at once.
  void request(CMIOConsumeCompletion completion);
  // Answers the waiting request if the queue holds a buffer, or asks a
  // remote producer for one (again, when the last ask could not be sent).
  void fulfil();
  // A remote producer's buffer: answers the waiting request, or is dropped.
  // The request's completion runs on the caller's thread, before this returns.
  void supply(CMSampleBufferRef sample);
  // Ends the waiting request with an error and drops what is queued.
  void close(std::string_view why);

 private:
  Ref<CMIOExtensionClient> client_;
  CMIOExtensionStream* stream_;  // the stream owns its record, so it outlives the channel's use
  Ref<CMSimpleQueue> queue_;
  std::mutex mutex_;
  CMIOConsumeCompletion pending_;
  bool asked_ = false;  // a remote producer was asked and has not answered
  uint64_t nextSequence_ = 0;
};

class StreamClients {
 public:
  // Records that `client` runs the stream, with its channel if it has one.
  // False if it ran already. Thread rule: any thread.
  bool start(CMIOExtensionClient* client);
  // Forgets that `client` runs the stream and gives its channel, if any.
  // False if it did not run it. Thread rule: any thread.
  bool stop(CMIOExtensionClient* client, std::shared_ptr<SinkChannel>* channel);
  // Thread rule: any thread, for all of the queries below.
  bool isRunning(CMIOExtensionClient* client) const;
  bool anyRunning() const;
  // The clients that run the stream now.
  std::vector<Ref<CMIOExtensionClient>> snapshot() const;
  // The channel of a client that runs the stream, or null.
  std::shared_ptr<SinkChannel> runningChannelFor(CMIOExtensionClient* client) const;
  // The client's channel, running or not, or null.
  std::shared_ptr<SinkChannel> channelFor(CMIOExtensionClient* client) const;

  // The client's channel; the first call makes it with `make` (which may
  // give null). Thread rule: any thread; `make` runs under the record's lock
  // and must not call back into it.
  std::shared_ptr<SinkChannel> openChannel(CMIOExtensionClient* client,
                                           const std::function<std::shared_ptr<SinkChannel>()>& make);
  // Removes and gives the client's channel, for the caller to close.
  std::shared_ptr<SinkChannel> removeChannel(CMIOExtensionClient* client);
  // Removes and gives every channel (the stream is going).
  std::vector<std::shared_ptr<SinkChannel>> removeAllChannels();

 private:
  struct Running {
    Ref<CMIOExtensionClient> client;
    std::shared_ptr<SinkChannel> channel;  // sink streams only
  };
  mutable std::mutex mutex_;
  std::vector<Running> running_;
  std::vector<std::shared_ptr<SinkChannel>> channels_;
};

}  // namespace cmio
