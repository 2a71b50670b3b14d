// What the camera system does with a served provider: starts and stops on
// its client queue, fans samples out, hands out sink queues.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/camerasystem/host/ProviderHost.h"
#include "platform/camerasystem/transport/Runtime.h"
#include "platform/camerasystem/service/Service.h"
#include "platform/cmio/StreamClients.h"
#include "platform/camerasystem/transport/Wire.h"
#include "platform/os/Log.h"
#include "tests/support/TestSupport.h"
#include "tests/platform/ProviderTesting.h"

namespace {

using namespace provider_testing;
using testing_support::RecordingPort;
using testing_support::waitUntil;

// Each real start adds an "authorize" and a "start" to the source's log. Disconnecting stops every
// stream the client still runs before the final "disconnect", and `offQueueCall` checks that every
// call reached the source on its own queue.
TEST(ProviderHost, StartsAndStopsOnTheClientQueueAndMatchesEveryStartOnDisconnect) {
  Graph graph;
  ASSERT_TRUE(graph.link());
  auto host = cmio::ProviderHost::hostWithProvider(graph.provider.get());
  auto client = host->connectClient(makeRef<RecordingPort>(), 7, nullptr);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->pid(), 7);
  EXPECT_EQ(host->startStream(client.get(), graph.sourceStream.get()), kCMIOHardwareNoError);
  EXPECT_EQ(host->startStream(client.get(), graph.sinkStream.get()), kCMIOHardwareNoError);
  // The repeated start adds nothing to the log, which is why the expected list has only two
  // starts.
  EXPECT_EQ(host->startStream(client.get(), graph.sinkStream.get()), kCMIOHardwareNoError)
      << "starting a running stream again is a no-op";
  host->disconnectClient(client.get());
  std::vector<std::string> expected = {"connect", "authorize", "start", "authorize", "start", "stop", "stop", "disconnect"};
  EXPECT_EQ(graph.source->log(), expected);
  EXPECT_FALSE(graph.source->offQueueCall());
  // Disconnect has already stopped the source stream for this client, so a later stop finds
  // nothing running.
  EXPECT_EQ(host->stopStream(client.get(), graph.sourceStream.get()), kCMIOHardwareNotRunningError);
}

TEST(ProviderHost, RefusedClientGetsAnErrorAndNoStart) {
  Graph graph;
  ASSERT_TRUE(graph.link());
  // With `admit` false, the source refuses authorization, so the host must not go on to start the
  // stream.
  graph.source->admit = false;
  auto host = cmio::ProviderHost::hostWithProvider(graph.provider.get());
  auto client = host->connectClient(makeRef<RecordingPort>(), 1, nullptr);
  EXPECT_NE(host->startStream(client.get(), graph.sinkStream.get()), kCMIOHardwareNoError);
  host->disconnectClient(client.get());
  std::vector<std::string> expected = {"connect", "authorize", "disconnect"};
  // Authorization is attempted and refused; since no start succeeded, disconnect issues no stop.
  EXPECT_EQ(graph.source->log(), expected) << "a refused start is never stopped";
}

TEST(ProviderHost, SendReachesOnlyClientsThatStartedTheStreamWithoutCopying) {
  Graph graph;
  ASSERT_TRUE(graph.link());
  auto host = cmio::ProviderHost::hostWithProvider(graph.provider.get());
  auto readerPort = makeRef<RecordingPort>();
  auto idlePort = makeRef<RecordingPort>();
  auto reader = host->connectClient(readerPort, 1, nullptr);
  auto idle = host->connectClient(idlePort, 2, nullptr);
  ASSERT_EQ(host->startStream(reader.get(), graph.sourceStream.get()), 0);
  auto sample = makeSample();
  graph.sourceStream->sendSampleBuffer(sample.get(), 0, 1234);
  // The host time 1234 must reach the reader unchanged.
  graph.sinkStream->sendSampleBuffer(sample.get(), 0, 1234);  // not a source stream: ignored
  auto delivered = readerPort->samples();
  ASSERT_EQ(delivered.size(), 1u);
  // Pointer equality shows the very same sample object was handed over rather than a copy.
  EXPECT_EQ(delivered[0].sample.get(), sample.get());
  EXPECT_EQ(delivered[0].hostTime, 1234u);
  // The idle client never started the stream, so nothing reaches its port.
  EXPECT_EQ(idlePort->sampleCount(), 0u);
  host->disconnectClient(reader.get());
  host->disconnectClient(idle.get());
}

TEST(ProviderHost, SinkQueueHasTheStreamsCapacityAndConsumeWaitsForABuffer) {
  // The live sample count is read before the block and checked after it. This shows that the
  // graph, host, queue and samples together leave no sample buffer alive.
  long samplesBefore = CMSampleBufferLiveCountForTesting();
  {
    Graph graph;
    ASSERT_TRUE(graph.link());
    auto host = cmio::ProviderHost::hostWithProvider(graph.provider.get());
    auto producer = host->connectClient(makeRef<RecordingPort>(), 1, nullptr);
    CMSimpleQueueRef queue = nullptr;
    ASSERT_EQ(host->copyBufferQueue(producer.get(), graph.sinkStream.get(), &queue), 0);
    Ref<CMSimpleQueue> owned = Ref<CMSimpleQueue>::adopt(queue);
    // The queue's capacity of 3 comes from the sink stream.
    EXPECT_EQ(CMSimpleQueueGetCapacity(queue), 3);
    ASSERT_EQ(host->startStream(producer.get(), graph.sinkStream.get()), 0);

    std::mutex mutex;
    std::vector<uint64_t> sequences;
    std::vector<CMSampleBufferRef> received;
    std::atomic<bool> onCallerThread{false};
    auto callerThread = std::this_thread::get_id();
    // Each call registers one consume request. The completion may run on another thread, so it
    // records under the mutex and notes whether it ran on the test thread.
    auto ask = [&] {
      graph.sinkStream->consumeSampleBufferFromClient(
          producer.get(), [&](CMSampleBufferRef sample, uint64_t sequence, uint32_t, bool, NSError* error) {
            if (std::this_thread::get_id() == callerThread) onCallerThread = true;
            EXPECT_EQ(error, nullptr);
            std::lock_guard lock(mutex);
            sequences.push_back(sequence);
            received.push_back(sample);
          });
    };
    auto count = [&] {
      std::lock_guard lock(mutex);
      return received.size();
    };
    ask();
    auto first = makeSample();
    auto second = makeSample();
    // No buffer is queued yet, so the first request stays pending rather than completing empty.
    EXPECT_EQ(count(), 0u) << "an empty queue makes the request wait";
    // The queue takes over one reference, so the sample is retained before enqueueing; the test's
    // own `Ref` keeps the other.
    ASSERT_EQ(CMSimpleQueueEnqueue(queue, CFRetain(first.get())), 0);
    ASSERT_TRUE(waitUntil([&] { return count() == 1; }));
    ASSERT_EQ(CMSimpleQueueEnqueue(queue, CFRetain(second.get())), 0);
    ask();
    ASSERT_TRUE(waitUntil([&] { return count() == 2; }));
    EXPECT_EQ(received[0], first.get());
    EXPECT_EQ(received[1], second.get());
    // Sequence numbers increase from one delivered buffer to the next.
    EXPECT_LT(sequences[0], sequences[1]);
    EXPECT_FALSE(onCallerThread);
    // The framework dropped the queue's references after each completion.
    EXPECT_TRUE(waitUntil([&] { return CFGetRetainCount(second.get()) == 1; }));

    // A buffer left in the queue is released when the producer goes.
    ASSERT_EQ(CMSimpleQueueEnqueue(queue, CFRetain(first.get())), 0);
    // Disconnecting the producer drains the queue and releases the reference the queue held, so
    // `first` drops back to the test's single reference and the queue is empty.
    host->disconnectClient(producer.get());
    EXPECT_EQ(CFGetRetainCount(first.get()), 1);
    EXPECT_EQ(CMSimpleQueueGetCount(queue), 0);
  }
  // This is polled rather than checked once, because releases may still be happening on other
  // threads when the scope ends.
  EXPECT_TRUE(waitUntil([&] { return CMSampleBufferLiveCountForTesting() == samplesBefore; }));
}

TEST(ProviderHost, StoppingTheSinkEndsAWaitingRequestWithAnError) {
  Graph graph;
  ASSERT_TRUE(graph.link());
  auto host = cmio::ProviderHost::hostWithProvider(graph.provider.get());
  auto producer = host->connectClient(makeRef<RecordingPort>(), 1, nullptr);
  CMSimpleQueueRef queue = nullptr;
  ASSERT_EQ(host->copyBufferQueue(producer.get(), graph.sinkStream.get(), &queue), 0);
  Ref<CMSimpleQueue> owned = Ref<CMSimpleQueue>::adopt(queue);
  ASSERT_EQ(host->startStream(producer.get(), graph.sinkStream.get()), 0);
  std::atomic<int> calls{0};
  std::atomic<bool> gotBuffer{false};
  std::atomic<bool> gotError{false};
  graph.sinkStream->consumeSampleBufferFromClient(producer.get(),
                                                  [&](CMSampleBufferRef sample, uint64_t, uint32_t, bool, NSError* error) {
                                                    gotBuffer = sample != nullptr;
                                                    gotError = error != nullptr;
                                                    calls.fetch_add(1);
                                                  });
  // Stopping the sink finishes the pending request exactly once, with an error and no buffer.
  EXPECT_EQ(host->stopStream(producer.get(), graph.sinkStream.get()), 0);
  ASSERT_TRUE(waitUntil([&] { return calls.load() == 1; }));
  EXPECT_FALSE(gotBuffer);
  EXPECT_TRUE(gotError);

  // A client that does not run the sink gets an error, never a hang.
  std::atomic<bool> refused{false};
  // After the stop this client no longer runs the sink, so a new request must be answered at once
  // with an error instead of waiting.
  graph.sinkStream->consumeSampleBufferFromClient(producer.get(),
                                                  [&](CMSampleBufferRef, uint64_t, uint32_t, bool, NSError* error) {
                                                    refused = error != nullptr;
                                                  });
  EXPECT_TRUE(waitUntil([&] { return refused.load(); }));
  host->disconnectClient(producer.get());
}

// A reader served over the socket that takes frames and never releases them.

}  // namespace
